#include "src/session/session.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/runtime.hpp"
#include "src/audio/audio.hpp"
#include "ice/candidate.hpp"
#include "rtc/ice_agent.hpp"
#include "rtc/srtp.hpp"
#include "src/session/blocking.hpp"
#include "src/session/dispatch.hpp"
#include "src/session/channel_slot.hpp"
#include "src/session/env.hpp"
#include "src/session/feedback.hpp"
#include "src/session/focus.hpp"
#include "src/session/status.hpp"
#include "src/session/health.hpp"
#include "src/session/registry.hpp"
#include "src/session/session_code.hpp"
#include "src/session/shared_stream.hpp"
#include "src/session/teardown.hpp"
#include "src/session/video.hpp"

namespace peer {

namespace asio = qm::asio;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using qm::Task;
using Sender = qm::Sender<std::string>;

namespace {

constexpr auto OFFER_LIMIT = 20s;
constexpr auto RELAY_LIMIT = 3s;
constexpr auto DISCONNECT_LIMIT = 5s;
constexpr std::size_t MAX_EARLY = 64;

void err(std::string_view l) {
  auto& f = session_env().err_line;
  if (f) f(l);
}

struct IdGuard {
  std::uint64_t id = 0;
  IdGuard() = default;
  IdGuard(const IdGuard&) = delete;
  IdGuard& operator=(const IdGuard&) = delete;
  ~IdGuard() {
    if (id) forget_viewer(id);
  }
};

struct StreamsGuard {
  std::shared_ptr<StreamSlots> slots;
  StreamsGuard() = default;
  StreamsGuard(const StreamsGuard&) = delete;
  StreamsGuard& operator=(const StreamsGuard&) = delete;
  ~StreamsGuard() {
    if (!slots) return;
    // Slot threads are joined off the runtime's workers.
    asio::post(qm::blocking_pool(), [s = std::move(slots), work = SessionWork()] {
      try {
        close_streams(*s);
      } catch (...) {
      }
    });
  }
};

// The dispatcher's end of the input channel: once dropped, the input thread
// injects what is still queued and ends.
struct InputSender {
  std::shared_ptr<input::InputPipe> pipe;
  void drop() {
    if (pipe) pipe->close();
    pipe.reset();
  }
  ~InputSender() { drop(); }
};

// The newest channel refers back to the session's records through its own
// message handler; the slot lets go of it however the session ends.
struct SlotGuard {
  std::shared_ptr<ChannelSlot> slot;
  SlotGuard() = default;
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  ~SlotGuard() {
    if (slot) slot->clear();
  }
};

// Written by the local-candidate handler while the session runs.
Task<void> on_local_candidate(std::optional<rtc::CandidateRecord> rec, std::shared_ptr<LocalSignals> out,
                              std::shared_ptr<RelayHold> hold, bool relay_in_use) {
  if (!rec) co_return;
  auto c = rtc::agent_candidate(*rec);
  if (!c) co_return;
  std::string line = "candidate:" + ice::candidate::marshal(**c);
  if (local_candidate_rule(*hold, line, relay_in_use) == LocalDecision::send) send_local_candidate(*out, line, "0", 0);
}

Task<void> on_selected_pair(rtc::CandidatePairRecord pair, std::shared_ptr<RelayHold> hold, std::uint64_t id) {
  std::vector<std::string> addresses;
  {
    std::lock_guard lk(hold->mu);
    addresses = hold->viewer_relay_addresses;
  }
  auto kind = link_kind_of_pair(pair_description(pair), addresses);
  std::uint8_t before = banner_kind(id).value_or(3);
  set_banner_viewer(id, kind, std::nullopt);
  if ((before == 1 || before == 2) && (kind == 1 || kind == 2) && before != kind)
    err("Quillmere session: the connection is now: " + std::string(link_kind_text(kind)) + ".");
  co_return;
}

Task<std::optional<std::string>> session_code_of(Peer& pc) {
  auto local = pc.local_fingerprints();
  auto der = co_await pc.remote_certificate();
  co_return conninfo::code_of(local, der);
}

Task<qm::Result<void>> write_sound(std::shared_ptr<rtc::SampleTrack> track, qm::Bytes data, qm::Clock::Wall at,
                                   std::chrono::nanoseconds d) {
  rtc::Sample s(std::move(data), d, at, 0);
  co_return co_await track->write_sample(std::move(s));
}

}  // namespace

SessionTracks SessionTracks::make() {
  SessionTracks t;
  auto video = track_capability(rtc::MediaKind::video);
  t.picture = std::make_shared<rtc::SampleTrack>(video, "video", "vell-picture");
  t.sound = std::make_shared<rtc::SampleTrack>(track_capability(rtc::MediaKind::audio), "audio", "vell-sound");
  t.monitor = std::make_shared<rtc::SampleTrack>(video, "video", "vell-monitor");
  t.window = std::make_shared<rtc::SampleTrack>(video, "video", "vell-window");
  return t;
}

std::vector<rtc::IceServer> ice_server_list(const ViewerSessionArgs& a, bool& relay_in_use) {
  std::vector<rtc::IceServer> list;
  rtc::IceServer stun;
  stun.urls = a.stun_urls;
  list.push_back(std::move(stun));
  relay_in_use = false;
  if (!a.relay_allowed) return list;
  bool any = false;
  for (auto& s : a.relay_servers) any = any || !s.urls.empty();
  if (!any) return list;
  for (auto& s : a.relay_servers) {
    rtc::IceServer e;
    e.urls = s.urls;
    e.username = s.username;
    e.credential = s.credential;
    e.credential_type = rtc::IceCredentialType::password;
    list.push_back(std::move(e));
  }
  relay_in_use = true;
  return list;
}

void send_local_candidate(LocalSignals& out, const std::string& line, const std::string& sdp_mid,
                          std::uint16_t sdp_mline_index) {
  if (candidate_type(line) == "relay") err("Quillmere: sent a relay candidate");
  out.candidate(candidate_text(line, sdp_mid, sdp_mline_index));
}

Task<void> add_viewer_candidate(Peer& pc, CandidateMessage c) {
  if (c.candidate.empty()) co_return;
  rtc::IceCandidateInit init;
  init.candidate = std::move(c.candidate);
  init.sdp_mid = std::move(c.sdp_mid);
  init.sdp_mline_index = c.sdp_mline_index;
  init.username_fragment = std::move(c.username_fragment);
  (void)co_await pc.add_ice_candidate(std::move(init));
}

Task<void> release_relay(RelayHold& h, Peer& pc, LocalSignals& out) {
  std::vector<HeldCandidate> local;
  std::vector<CandidateMessage> remote;
  {
    std::lock_guard lk(h.mu);
    h.released = true;
    local = std::exchange(h.held_local, {});
    remote = std::exchange(h.held_remote, {});
  }
  link_kind() = 2;
  for (auto& c : local)
    if (may_send_candidate(c.candidate, true)) send_local_candidate(out, c.candidate, c.sdp_mid, c.sdp_mline_index);
  for (auto& c : remote) co_await add_viewer_candidate(pc, std::move(c));
}

Task<qm::Result<VideoSenders>> answer_offer(std::string offer, Peer& pc, const SessionTracks& tracks,
                                            LocalSignals& out) {
  if (auto s = pc.add_track(tracks.sound); !s) err("Vell audio track: " + s.error().text);
  auto picture = pc.add_track(tracks.picture);
  if (!picture) co_return std::unexpected(picture.error());
  VideoSenders senders;
  senders.picture = *picture;
  if (auto m = pc.add_track(tracks.monitor); m) senders.monitor = *m;
  else err("Vell monitor track: " + m.error().text);
  if (auto w = pc.add_track(tracks.window); w) senders.window = *w;
  else err("Vell window track: " + w.error().text);
  std::string remote = offer;
  auto set = co_await pc.set_remote_offer(std::move(remote));
  if (!set) co_return std::unexpected(set.error());
  auto answer = co_await pc.create_answer();
  if (!answer) co_return std::unexpected(answer.error());
  auto applied = co_await pc.set_local_answer(std::move(*answer));
  if (!applied) co_return std::unexpected(applied.error());
  auto local = pc.local_sdp();
  if (!local) co_return qm::fail("missing local description");
  auto text = strip_relay_candidates(*local);
  err(feedback_report(offer, text));
  if (!out.answer(answer_text(text))) co_return qm::fail("phone disconnected");
  co_return senders;
}

Task<qm::Result<void>> run_session(ViewerSessionArgs args) {
  auto& env = session_env();
  auto& clock = *env.clock;
  auto ex = co_await asio::this_coro::executor;
  // The session's own decision to end goes to the link before its line and
  // before the teardown: the viewer may engage again at once.
  auto ending = [hook = args.ending] {
    if (hook) hook();
  };

  // The peer connection, its relay hold and the four tracks.
  rtc::CodecSet codecs;
  if (auto r = codecs.register_codec(rtc::MediaKind::video, h264_registration()); !r) co_return std::unexpected(r.error());
  if (auto r = codecs.register_codec(rtc::MediaKind::audio, opus_registration()); !r) co_return std::unexpected(r.error());
  rtc::HandlerSet handlers;
  if (auto r = handlers.register_defaults(codecs); !r) co_return std::unexpected(r.error());
  rtc::TransportSettings settings;
  if (args.router_mode == 1) {
    settings.set_udp_port_range(args.media_port, args.media_port);
    if (args.router_address) settings.set_nat_1to1({*args.router_address}, rtc::NatCandidateType::host);
  }
  bool relay_in_use = false;
  // Filled field by field: GCC 12 destroys a braced aggregate in a
  // coroutine frame twice.
  PeerPlan plan;
  plan.codecs = codecs;
  plan.handlers = handlers;
  plan.settings = settings;
  plan.config.ice_servers = ice_server_list(args, relay_in_use);
  auto made = env.make_peer(plan, ex);
  if (!made && relay_in_use) {
    err("Quillmere could not use the relay and will stay on a direct connection.");
    relay_in_use = false;
    plan.config.ice_servers.resize(1);
    made = env.make_peer(plan, ex);
  }
  if (!made) co_return std::unexpected(made.error());
  std::shared_ptr<Peer> pc = std::move(*made);
  auto hold = std::make_shared<RelayHold>();
  auto tracks = SessionTracks::make();
  auto sound_on = std::make_shared<std::atomic<bool>>(false);

  // The shared screen stream.
  auto joined = co_await join_shared_stream();
  if (!joined) co_return std::unexpected(joined.error());
  StreamSubscription sub = std::move(*joined);
  Flag keyframe = sub.keyframe();
  auto connected_notice = std::make_shared<Notice>();

  // The input thread, injecting onto the picture the viewer has in focus.
  auto input_pipe = std::make_shared<input::InputPipe>();
  auto input_rect = std::make_shared<input::PictureArea>();
  auto started = input::start_input_thread(input_pipe, input::InputInjector(input_rect));
  if (!started) co_return qm::fail("vell input thread: " + started.error().text);
  std::thread input_thread = std::move(*started);
  InputSender input;
  input.pipe = input_pipe;

  // The teardown record: its first clean-up joins the input thread.
  SessionTeardown teardown;
  teardown.sound_on = sound_on;
  teardown.input = input_pipe;
  teardown.executor = ex;
  teardown.closer = [pc]() -> Task<void> {
    auto r = co_await pc->close();
    if (!r) err("Quillmere session: closing the peer failed: " + r.error().text);
  };
  teardown.callbacks.push_back(join_thread_cleanup(std::move(input_thread)));

  // The four handlers, the stream slots and the session id.
  auto signals_out = std::make_shared<LocalSignals>(args.signals_out);
  pc->on_local_candidate([out = signals_out, hold, relay_in_use](std::optional<rtc::CandidateRecord> c) {
    return on_local_candidate(std::move(c), out, hold, relay_in_use);
  });
  auto slots = std::make_shared<StreamSlots>();
  StreamsGuard streams_guard;
  streams_guard.slots = slots;
  IdGuard id_guard;
  id_guard.id = next_session_id();
  const std::uint64_t id = id_guard.id;
  pc->on_selected_pair([hold, id](rtc::CandidatePairRecord p) { return on_selected_pair(std::move(p), hold, id); });
  // The viewer's data channels; the host never opens one itself.
  auto records = shared_records();
  auto channel_ctx = std::make_shared<ChannelContext>();
  channel_ctx->session = id;
  channel_ctx->input = input_pipe;
  channel_ctx->input_rect = input_rect;
  channel_ctx->picture_rect = sub.rect();
  channel_ctx->streams = slots;
  channel_ctx->stamp = records.stamp;
  channel_ctx->status = records.status;
  channel_ctx->view = records.view;
  slots->view = records.view;
  channel_ctx->sound_on = sound_on;
  channel_ctx->keyframe = keyframe;
  // The key-frame gates of the three streams, shared by the writer, the
  // video feedback and the dispatcher's "kf".
  auto gates = std::make_shared<KeyframeGates>();
  channel_ctx->picture_gate = [gates](qm::Clock::Mono now) {
    auto& g = gates->picture();
    std::lock_guard lk(g.mu);
    return g.gate.ask(now);
  };
  channel_ctx->clock = &clock;
  channel_ctx->clock_origin = clock.now();
  channel_ctx->services = viewer_services();
  pc->on_data_channel(data_channel_handler(channel_ctx));
  SlotGuard slot_guard;
  slot_guard.slot = channel_ctx->slot;
  auto state = std::make_shared<PeerStateShared>();
  pc->on_state([state, keyframe, id, connected_notice](rtc::PeerConnectionState s) -> Task<void> {
    on_peer_state(*state, *connected_notice, *keyframe, id, s, *session_env().clock);
    co_return;
  });

  // The offer wait.
  std::vector<CandidateMessage> early;
  bool viewer_no_direct = false;
  const auto opened = clock.now();
  const auto offer_deadline = opened + OFFER_LIMIT;
  std::optional<std::string> offer;
  bool ended = false;
  while (!offer && !ended) {
    if (clock.now() >= offer_deadline) {
      ending();
      err("Quillmere session: no offer arrived within 20 s. Ending the session.");
      ended = true;
      break;
    }
    auto text = args.signals_in.try_recv();
    if (!text) {
      if (!args.signals_in.is_open()) {
        text = args.signals_in.try_recv();
        if (!text) {
          ended = true;
          break;
        }
      } else {
        auto woke = co_await (args.signals_in.ready() || clock.sleep_until(offer_deadline));
        (void)woke;
        continue;
      }
    }
    auto m = read_client_message(*text);
    if (!m) continue;
    if (m->type == "webrtc_ice_candidate" && m->candidate) {
      if (early.size() >= MAX_EARLY) continue;
      if (note_viewer_candidate(*hold, m->candidate->candidate, relay_in_use)) viewer_no_direct = true;
      CandidateMessage copy = *m->candidate;
      if (!hold_viewer_relay(*hold, std::move(copy), relay_in_use)) early.push_back(std::move(*m->candidate));
    } else if (m->type == "webrtc_offer" && m->offer) {
      offer = std::move(m->offer->sdp);
    }
  }

  VideoSenders senders;
  if (!ended) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - opened).count();
    err("Quillmere session: the offer arrived " + std::to_string(ms) + " ms after the session opened.");
    note_offer_candidates(*hold, *offer);
    auto answered = co_await answer_offer(*offer, *pc, tracks, *signals_out);
    if (!answered) {
      // Released below in the order of a cancelled session; the task prints it.
      auto failure = answered.error();
      ending();
      co_await leave_shared_stream(std::move(sub));
      co_return std::unexpected(failure);
    }
    senders = std::move(*answered);
    for (auto& c : early) co_await add_viewer_candidate(*pc, std::move(c));
    early.clear();
  }

  // The writer and the video feedback of each sender.
  VideoWriter writer;
  writer.gates = gates;
  writer.picture.mailbox = sub.mailbox();
  writer.picture.keyframe = keyframe;
  writer.picture.track = track_write(tracks.picture);
  writer.monitor.mailbox = slots->monitor.frames;
  writer.monitor.keyframe = slots->monitor.keyframe;
  writer.monitor.track = track_write(tracks.monitor);
  writer.window.mailbox = slots->window.frames;
  writer.window.keyframe = slots->window.keyframe;
  writer.window.track = track_write(tracks.window);
  writer.bucket.last = clock.now();
  if (!ended) {
    const std::uint64_t estimate_key = next_estimate_key();
    KeyframeFlags flags;
    flags[0] = keyframe;
    flags[1] = slots->monitor.keyframe;
    flags[2] = slots->window.keyframe;
    std::array<std::shared_ptr<rtc::RtpSender>, 3> video_senders;
    video_senders[0] = senders.picture;
    if (senders.monitor) video_senders[1] = *senders.monitor;
    if (senders.window) video_senders[2] = *senders.window;
    for (int i = 0; i < 3; ++i) {
      if (!video_senders[i]) continue;
      FeedbackState fs;
      fs.stream = i;
      fs.flags = flags;
      fs.gates = writer.gates;
      fs.estimate_key = estimate_key;
      asio::co_spawn(ex, video_rtcp_task(sender_rtcp(video_senders[i]), std::move(fs)), asio::detached);
    }

    // Sound always starts; the sound flag decides whether it is captured.
    audio::SampleWriter sound = [track = tracks.sound](qm::Bytes data, qm::Clock::Wall at,
                                                       std::chrono::nanoseconds d) {
      return write_sound(track, std::move(data), at, d);
    };
    auto audio_started = audio::start(ex, std::move(sound), sound_on, teardown.session_stop);
    if (audio_started) teardown.callbacks.push_back(audio::register_stop(std::move(*audio_started)));
    else err("Quillmere session: " + audio_started.error().text);

    // The focus watch, then the status pushes that report it.
    auto focus = std::make_shared<FocusWatch>(start_focus_watch(teardown.session_stop));
    StatusInputs status_in;
    status_in.channel = channel_ctx->slot;
    status_in.screens = records.status;
    status_in.caret = focus->caret;
    status_in.picture = records.picture;
    status_in.cursor = records.cursor;
    auto pushes = SessionTask::spawn(ex, status_push_task(teardown.session_stop, status_in, clock));
    teardown.cancel_task = [pushes] { pushes.cancel(); };
    teardown.callbacks.push_back([focus] { join_focus_watch(*focus); });
  }

  if (!ended) {
    // The event loop.
    bool video_on = false;
    bool relay_pending = relay_in_use;
    bool connected_logged = false;
    std::optional<qm::Clock::Mono> disconnected_since;
    const auto relay_deadline = clock.now() + RELAY_LIMIT;
    Notice never;
    const std::string no_direct_line =
        "Quillmere: the viewer has no direct (UDP) path: it sent a relay address and no public one. Sending the "
        "relay addresses now.";
    const std::string not_up_line = "Quillmere direct connection is not up. Sending the relay addresses now.";
    const std::string failed_line = "Quillmere session: the viewer's connection failed. Ending the session.";

    if (relay_in_use && viewer_no_direct && !relay_released(*hold)) {
      relay_pending = false;
      err(no_direct_line);
      co_await release_relay(*hold, *pc, *signals_out);
    }

    bool running = true;
    while (running) {
      if (video_on) {
        bool wrote = co_await writer_step(writer, clock);
        if (wrote) continue;
      }
      const auto now = clock.now();
      std::optional<qm::Clock::Mono> disconnect_deadline;
      if (disconnected_since) disconnect_deadline = *disconnected_since + DISCONNECT_LIMIT;

      // The sources in their fixed order; the first ready one is handled.
      if (video_on && sub.notice()->try_take()) continue;
      if (!video_on && connected_notice->try_take()) {
        video_on = true;
        sub.active()->store(1);
        keyframe->store(true);
        (void)sub.mailbox()->take();  // a picture encoded before the connection is never sent
        {
          auto& gate = writer.gates->picture();
          std::lock_guard lk(gate.mu);
          (void)gate.gate.ask(clock.now());
        }
        continue;
      }
      if (slots->monitor.notice->try_take() || slots->window.notice->try_take()) continue;

      std::optional<std::string> text = args.signals_in.try_recv();
      bool signals_closed = false;
      if (!text && !args.signals_in.is_open()) {
        text = args.signals_in.try_recv();
        signals_closed = !text;
      }
      if (signals_closed) break;
      if (text) {
        auto m = read_client_message(*text);
        if (!m) continue;
        if (m->type == "webrtc_offer" && m->offer) {
          err("Quillmere: a second offer was not applied, so the relay allocation stays up.");
          if (!relay_released(*hold) && relay_in_use) {
            err(not_up_line);
            co_await release_relay(*hold, *pc, *signals_out);
          }
          relay_pending = false;
        } else if (m->type == "webrtc_ice_candidate" && m->candidate) {
          bool no_direct = note_viewer_candidate(*hold, m->candidate->candidate, relay_in_use);
          CandidateMessage copy = *m->candidate;
          if (!hold_viewer_relay(*hold, std::move(copy), relay_in_use))
            co_await add_viewer_candidate(*pc, std::move(*m->candidate));
          if (no_direct && relay_pending && !relay_released(*hold)) {
            relay_pending = false;
            err(no_direct_line);
            co_await release_relay(*hold, *pc, *signals_out);
          }
        }
        continue;
      }

      if (state->state_notice.try_take()) {
        auto code = state->state_code.load();
        if (code == 1) {
          if (!connected_logged) {
            connected_logged = true;
            std::array<std::uint32_t, 3> counts;
            bool released = false;
            {
              std::lock_guard lk(hold->mu);
              counts = hold->viewer_counts;
            }
            released = relay_released(*hold);
            err("Quillmere session: connected; the viewer offered host " + std::to_string(counts[0]) + ", public " +
                std::to_string(counts[1]) + ", relay " + std::to_string(counts[2]) + " address(es); relay " +
                (released ? "sent" : "not needed") + ".");
            auto code_text = co_await session_code_of(*pc);
            std::vector<std::string> addresses;
            {
              std::lock_guard lk(hold->mu);
              addresses = hold->viewer_relay_addresses;
            }
            auto pair = co_await pc->selected_pair();
            std::uint8_t kind = 0;
            if (pair) kind = link_kind_of_pair(pair_description(*pair), addresses);
            set_banner_viewer(id, kind, code_text);
            auto shown = banner_kind(id).value_or(kind);
            err("Quillmere session: " + std::string(link_kind_text(shown)) + ", encrypted (DTLS-SRTP); session code " +
                (code_text ? *code_text : std::string("not available")) + ".");
          }
          disconnected_since.reset();
        } else if (code == 2) {
          if (video_on) {
            if (!disconnected_since) disconnected_since = clock.now();
          } else {
            disconnected_since.reset();
          }
        } else if (code == 3 || code == 4) {
          if (video_on || !relay_pending) {
            ending();
            err(failed_line);
            break;
          }
          disconnected_since.reset();
        } else {
          disconnected_since.reset();
        }
        continue;
      }

      if (disconnect_deadline && now >= *disconnect_deadline) {
        if (state->state_code.load() == 2) {
          ending();
          err("Quillmere session: the viewer's connection stayed disconnected for 5 s. Ending the session.");
          break;
        }
        disconnected_since.reset();
        continue;
      }

      bool drop = relay_pending && state->drop_notice.try_take();
      bool timer = !drop && relay_pending && now >= relay_deadline;
      if (drop || timer) {
        relay_pending = false;
        if (drop && state->was_connected.load()) continue;
        if (timer && state->was_connected.load() && pc->connection_state() == rtc::PeerConnectionState::connected) {
          discard_relay(*hold);
          link_kind() = 1;
          continue;
        }
        err(drop ? "Quillmere direct connection dropped. Sending the relay addresses now." : not_up_line);
        co_await release_relay(*hold, *pc, *signals_out);
        // A connection that failed before it came up does not come back by
        // itself: the agent's failure is final, so the session ends here.
        auto code = state->state_code.load();
        if (!video_on && (code == 3 || code == 4)) {
          ending();
          err(failed_line);
          break;
        }
        continue;
      }

      // Nothing is ready: wait for the first source, then look again.
      auto due = now + 24h;
      if (disconnect_deadline) due = std::min(due, *disconnect_deadline);
      if (relay_pending) due = std::min(due, relay_deadline);
      if (video_on && writer.pace_deadline) due = std::min(due, *writer.pace_deadline);
      Notice& dropped = relay_pending ? state->drop_notice : never;
      auto& mon = *slots->monitor.notice;
      auto& win = *slots->window.notice;
      if (video_on) {
        auto woke = co_await (sub.notice()->wait() || mon.wait() || win.wait() || args.signals_in.ready() ||
                              state->state_notice.ready() || dropped.ready() || clock.sleep_until(due));
        (void)woke;
      } else {
        auto woke = co_await (connected_notice->ready() || mon.wait() || win.wait() || args.signals_in.ready() ||
                              state->state_notice.ready() || dropped.ready() || clock.sleep_until(due));
        (void)woke;
      }
    }
  }

  // The end sequence.
  ending();
  co_await leave_shared_stream(std::move(sub));
  auto stop_job = std::make_shared<std::function<void()>>([slots] { close_streams(*slots); });
  co_await on_blocking_pool(stop_job);
  input.drop();
  auto watch = drop_session(teardown);
  if (watch) co_await watch->wait();
  forget_viewer(id);
  co_return qm::ok();
}

Task<void> session_task(ViewerSessionArgs args) {
  SessionWork work;
  auto ending = args.ending;
  auto r = co_await run_session(std::move(args));
  if (!r) {
    if (ending) ending();
    err("Quillmere session: " + r.error().text);
  }
}

namespace {
struct ViewerSessions final : public_mode::SessionStarter {
  Task<void> run(ViewerSessionArgs a) override { return session_task(std::move(a)); }
};
}  // namespace

std::shared_ptr<public_mode::SessionStarter> session_starter() {
  // libsrtp's one-time start runs its self-tests (tens of milliseconds):
  // done here, at start-up, it stays out of the first viewer's set-up. A
  // failure now is tried again, and reported, by the first peer connection.
  if (auto r = rtc::srtp_startup(); !r) err("SRTP start failed: " + r.error().text);
  return std::make_shared<ViewerSessions>();
}

}  // namespace peer
