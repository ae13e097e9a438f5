#include "rtc/peer_connection.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <exception>

#include "rtc/detail/application.hpp"
#include "rtc/rtcp.hpp"
#include "rtc/sender.hpp"
#include "base/channel.hpp"
#include "base/log.hpp"

namespace rtc {

using namespace boost::asio::experimental::awaitable_operators;

std::string_view state_name(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::unspecified: return "Unspecified";
    case PeerConnectionState::new_: return "new";
    case PeerConnectionState::connecting: return "connecting";
    case PeerConnectionState::connected: return "connected";
    case PeerConnectionState::disconnected: return "disconnected";
    case PeerConnectionState::failed: return "failed";
    case PeerConnectionState::closed: return "closed";
  }
  return "Unspecified";
}

std::string CandidateRecord::to_line() const {
  std::string s = foundation + " " + std::to_string(component) + " " + protocol + " " + std::to_string(priority) + " " +
                  address + " " + std::to_string(port) + " typ " + type;
  if (!tcptype.empty()) s += " tcptype " + tcptype;
  if (!related_address.empty()) s += " raddr " + related_address + " rport " + std::to_string(related_port);
  return s;
}

qm::Result<SessionDescription> SessionDescription::offer(std::string text) {
  SessionDescription d;
  QM_TRY(d.parsed_, sdp::parse(text));
  d.type_ = Type::offer;
  d.text_ = std::move(text);
  return d;
}

qm::Result<SessionDescription> SessionDescription::answer(std::string text) {
  SessionDescription d;
  QM_TRY(d.parsed_, sdp::parse(text));
  d.type_ = Type::answer;
  d.text_ = std::move(text);
  return d;
}

namespace detail {

// One handler slot: events queue up and are handed to the current handler
// one at a time.
template <class Arg>
class Slot : public std::enable_shared_from_this<Slot<Arg>> {
 public:
  using Fn = std::function<qm::Task<void>(Arg)>;
  explicit Slot(asio::any_io_executor ex) : ex_(ex), q_(ex) {}
  void set(Fn f) {
    std::lock_guard lk(mu_);
    fn_ = f ? std::make_shared<Fn>(std::move(f)) : nullptr;
  }
  void start() { asio::co_spawn(ex_, run(this->shared_from_this()), asio::detached); }
  void emit(Arg a) {
    if (!stopped_.load()) q_.send(std::move(a));
  }
  void stop() {
    stopped_ = true;
    q_.close();
  }

 private:
  static qm::Task<void> run(std::shared_ptr<Slot> self) {
    while (auto a = co_await self->q_.recv()) {
      if (self->stopped_.load()) break;
      std::shared_ptr<Fn> f;
      {
        std::lock_guard lk(self->mu_);
        f = self->fn_;
      }
      if (!f) continue;
      try {
        co_await (*f)(std::move(*a));
      } catch (const std::exception& e) {
        qm::err_line(std::string("Quillmere: a peer-connection handler failed: ") + e.what());
      }
    }
  }
  asio::any_io_executor ex_;
  qm::Chan<Arg> q_;
  std::mutex mu_;
  std::shared_ptr<Fn> fn_;
  std::atomic<bool> stopped_{false};
};

struct PcCore : std::enable_shared_from_this<PcCore> {
  PcCore(asio::any_io_executor e, qm::Clock& c) : ex(e), clock(c), outq(e, 4096), stop(e), writer_done(e) {}

  asio::any_io_executor ex;
  qm::Clock& clock;
  CodecSet codecs;
  HandlerSet handlers;
  FactoryOptions opts;
  std::shared_ptr<IceTransport> ice;
  std::shared_ptr<Certificate> cert;
  std::string cname;
  std::uint64_t session_id = 1;
  IceCredentials local_creds;

  std::shared_ptr<Slot<std::optional<CandidateRecord>>> cand_slot;
  std::shared_ptr<Slot<CandidatePairRecord>> pair_slot;
  std::shared_ptr<Slot<std::shared_ptr<DataChannel>>> dc_slot;
  std::shared_ptr<Slot<PeerConnectionState>> state_slot;

  mutable std::mutex mu;
  bool closed = false;
  std::vector<std::shared_ptr<SenderCore>> senders;
  std::optional<SessionDescription> remote, local;
  std::optional<AnswerPlan> plan;
  AnswerOptions answer_opts;
  std::vector<std::string> local_candidates;
  std::size_t remote_candidates = 0;  // handed to the agent, from the offer and trickled
  bool gathering_done = false;
  bool local_applied = false;
  ice::ConnectionState ice_state = ice::ConnectionState::New;
  DtlsState dtls_state = DtlsState::new_;
  bool srtp_failed = false;
  PeerConnectionState state = PeerConnectionState::new_;
  std::shared_ptr<DtlsTransport> dtls;
  ice::PacketConnPtr conn;
  std::shared_ptr<MediaPath> path;
  std::shared_ptr<SrtpSession> rx;
  std::shared_ptr<ApplicationSession> app;
  qm::Chan<qm::Bytes> outq;
  qm::Chan<int> stop;
  qm::Chan<int> writer_done;
  bool writer_started = false;

  PeerConnectionState compute_locked() const {
    if (closed) return PeerConnectionState::closed;
    if (ice_state == ice::ConnectionState::Failed || dtls_state == DtlsState::failed || srtp_failed ||
        ice_state == ice::ConnectionState::Closed)
      return PeerConnectionState::failed;
    if (dtls_state == DtlsState::closed) return PeerConnectionState::closed;
    if (ice_state == ice::ConnectionState::Disconnected) return PeerConnectionState::disconnected;
    bool ice_up = ice_state == ice::ConnectionState::Connected || ice_state == ice::ConnectionState::Completed;
    if (ice_up && dtls_state == DtlsState::connected) return PeerConnectionState::connected;
    if (!local_applied && ice_state == ice::ConnectionState::New && dtls_state == DtlsState::new_) return PeerConnectionState::new_;
    return PeerConnectionState::connecting;
  }

  void update_locked() {
    auto s = compute_locked();
    if (s == state) return;
    state = s;
    if (!closed) state_slot->emit(s);
  }

  void enqueue(qm::Bytes d) { outq.send(std::move(d)); }

  void stop_slots() {
    cand_slot->stop();
    pair_slot->stop();
    dc_slot->stop();
    state_slot->stop();
  }
};

namespace {

constexpr std::size_t recv_buffer = 16 * 1024;

qm::Task<void> writer_loop(std::shared_ptr<PcCore> core, ice::PacketConnPtr conn) {
  while (auto d = co_await core->outq.recv()) {
    (void)co_await conn->send(*d);
  }
  core->writer_done.close();
}

// True when the packet was genuine SRTCP.
bool handle_rtcp(PcCore& core, std::span<const std::uint8_t> data) {
  std::shared_ptr<SrtpSession> rx;
  std::vector<std::shared_ptr<SenderCore>> senders;
  {
    std::lock_guard lk(core.mu);
    rx = core.rx;
    senders = core.senders;
  }
  if (!rx) return false;
  qm::Bytes plain(data.begin(), data.end());
  if (!rx->unprotect_rtcp(plain)) return false;
  auto packets = parse_rtcp(plain);
  if (!packets) return true;
  std::vector<SenderCore*> targets;
  for (auto& p : *packets) {
    if (auto* n = std::get_if<Nack>(&p); n && core.handlers.nack_responder)
      for (auto& s : senders)
        if (s->ssrc() == n->media_ssrc) s->on_nack(*n);
    for (auto ssrc : rtcp_targets(p))
      for (auto& s : senders)
        if (s->ssrc() == ssrc && std::find(targets.begin(), targets.end(), s.get()) == targets.end())
          targets.push_back(s.get());
  }
  for (auto* s : targets) s->deliver(*packets);
  return true;
}

qm::Task<void> receive_loop(std::shared_ptr<PcCore> core, ice::PacketConnPtr conn, std::shared_ptr<DtlsTransport> dtls) {
  std::vector<std::uint8_t> buf(recv_buffer);
  while (true) {
    auto r = co_await (conn->recv(std::span<std::uint8_t>(buf)) || core->stop.recv());
    if (r.index() == 1) break;
    auto& got = std::get<0>(r);
    if (!got) {
      if (got.error().text == "buffer: short") continue;
      break;
    }
    std::span<const std::uint8_t> d(buf.data(), *got);
    if (d.empty()) continue;
    std::uint8_t b = d[0];
    // Only what the keys vouch for keeps the pair alive: the source address
    // of a datagram is anyone's to forge.
    bool genuine = false;
    if (b >= 20 && b <= 63) {
      genuine = dtls->on_datagram(d);
    } else if (b >= 128 && b <= 191) {
      if (looks_like_rtcp(d)) genuine = handle_rtcp(*core, d);
      // The viewer sends no media the host uses; its RTP is dropped.
    }
    if (genuine) core->ice->confirm_heard();
    // STUN (0-3) is the agent's, ZRTP (16-19) and TURN channels (64-79) are
    // not used here; anything else is not ours.
  }
}

qm::Task<void> report_loop(std::shared_ptr<PcCore> core) {
  while (true) {
    auto r = co_await (core->stop.recv() || core->clock.sleep_for(std::chrono::seconds(1)));
    if (r.index() == 0) break;
    std::shared_ptr<MediaPath> path;
    std::vector<std::shared_ptr<SenderCore>> senders;
    {
      std::lock_guard lk(core->mu);
      if (core->closed) break;
      path = core->path;
      senders = core->senders;
    }
    if (!path || !core->handlers.sender_reports) continue;
    for (auto& s : senders) {
      auto rep = s->report(core->clock.wall(), core->clock.now());
      if (!rep) continue;
      if (path->tx->protect_rtcp(*rep)) path->enqueue(std::move(*rep));
    }
  }
}

void on_dtls_state(const std::weak_ptr<PcCore>& weak, DtlsState st, const std::string& why) {
  auto core = weak.lock();
  if (!core) return;
  std::optional<ApplicationStart> app_start;
  {
    std::lock_guard lk(core->mu);
    if (core->closed) return;
    if (st == DtlsState::connected && core->dtls && core->plan) {
      bool media = std::any_of(core->plan->media.begin(), core->plan->media.end(),
                               [](const MediaPlan& m) { return m.accepted && !m.application; });
      auto keys = core->dtls->srtp_keys();
      if (media) {
        if (!keys) {
          core->srtp_failed = true;
          qm::err_line("Quillmere: the viewer agreed on no SRTP profile; the media cannot be protected.");
        } else {
          auto tx = SrtpSession::create(keys->profile, keys->local, SrtpSession::Direction::outbound);
          auto rx = SrtpSession::create(keys->profile, keys->remote, SrtpSession::Direction::inbound);
          if (!tx || !rx) {
            core->srtp_failed = true;
          } else {
            auto path = std::make_shared<MediaPath>();
            path->conn = core->conn;
            path->tx = std::move(*tx);
            path->enqueue = [weak](qm::Bytes d) {
              if (auto c = weak.lock()) c->enqueue(std::move(d));
            };
            core->path = path;
            core->rx = std::shared_ptr<SrtpSession>(std::move(*rx));
            for (auto& s : core->senders)
              if (s->mid()) s->set_path(path);
            asio::co_spawn(core->ex, report_loop(core), asio::detached);
          }
        }
      }
      for (auto& m : core->plan->media) {
        if (!m.accepted || !m.application || !core->opts.application.start) continue;
        ApplicationStart a;
        a.transport = core->dtls;
        a.dtls_role = core->dtls->role();
        a.remote = core->remote->parsed().media[m.index];
        a.local = *m.application;
        a.announce = [weak](std::shared_ptr<DataChannel> ch) {
          if (auto c = weak.lock()) c->dc_slot->emit(std::move(ch));
        };
        a.executor = core->ex;
        app_start = std::move(a);
        break;
      }
    }
    if (st == DtlsState::failed && !why.empty()) qm::err_line("Quillmere: DTLS failed: " + why);
    core->dtls_state = st;
    core->update_locked();
  }
  // The data-channel part starts outside our lock: it may call back in.
  if (app_start) {
    auto app = core->opts.application.start(std::move(*app_start));
    if (!app) {
      qm::err_line("Quillmere: the data channels did not start: " + app.error().text);
      return;
    }
    bool late;
    {
      std::lock_guard lk(core->mu);
      late = core->closed;
      if (!late) core->app = *app;
    }
    if (late) asio::co_spawn(core->ex, (*app)->close(), asio::detached);
  }
}

qm::Task<void> connect_task(std::shared_ptr<PcCore> core, bool controlling, IceCredentials remote, DtlsRole role,
                            std::vector<sdp::Fingerprint> fps) {
  auto r = co_await (core->ice->connect(controlling, std::move(remote)) || core->stop.recv());
  if (r.index() == 1) co_return;
  auto& got = std::get<0>(r);
  std::weak_ptr<PcCore> weak = core;
  std::unique_lock lk(core->mu);
  if (core->closed) co_return;
  if (!got) {
    qm::err_line("Quillmere: ICE did not connect: " + got.error().text);
    core->ice_state = ice::ConnectionState::Failed;
    core->update_locked();
    co_return;
  }
  core->conn = *got;
  DtlsTransport::Config cfg;
  cfg.certificate = core->cert;
  cfg.role = role;
  cfg.remote_fingerprints = std::move(fps);
  cfg.clock = &core->clock;
  cfg.handshake_timeout = core->opts.dtls_handshake_timeout;
  auto dtls = DtlsTransport::create(core->ex, std::move(cfg), [weak](qm::Bytes d) {
    if (auto c = weak.lock()) c->enqueue(std::move(d));
  });
  if (!dtls) {
    qm::err_line("Quillmere: DTLS could not start: " + dtls.error().text);
    core->dtls_state = DtlsState::failed;
    core->update_locked();
    co_return;
  }
  core->dtls = *dtls;
  core->dtls->set_state_handler([weak](DtlsState s, const std::string& why) { on_dtls_state(weak, s, why); });
  core->writer_started = true;
  asio::co_spawn(core->ex, writer_loop(core, core->conn), asio::detached);
  asio::co_spawn(core->ex, receive_loop(core, core->conn, core->dtls), asio::detached);
  auto d = core->dtls;
  lk.unlock();
  d->start();
}

// The asynchronous half of closing; the synchronous half has run already.
constexpr std::chrono::milliseconds kCloseBudget{2500};

qm::Task<void> finish_close(std::shared_ptr<PcCore> core) {
  std::shared_ptr<ApplicationSession> app;
  std::shared_ptr<DtlsTransport> dtls;
  std::vector<std::shared_ptr<SenderCore>> senders;
  bool writer;
  {
    std::lock_guard lk(core->mu);
    app = std::move(core->app);
    dtls = core->dtls;
    senders = core->senders;
    writer = core->writer_started;
    core->path.reset();
  }
  // The whole close fits in kCloseBudget (the session watches it for 3 s);
  // each step gets its own share, but never more than is left.
  auto& clock = core->clock;
  const auto deadline = clock.now() + kCloseBudget;
  auto share = [&](qm::Clock::Dur most) {
    auto left = deadline - clock.now();
    return std::max(qm::Clock::Dur::zero(), std::min(most, std::chrono::duration_cast<qm::Clock::Dur>(left)));
  };
  for (auto& s : senders) s->close();
  if (app) {
    auto step = app->close();
    (void)co_await qm::within(clock, share(std::chrono::seconds(1)), std::move(step));
  }
  if (dtls) dtls->close();  // close_notify goes out through the writer
  core->outq.close();
  if (writer) {
    auto step = [](qm::Chan<int> c) -> qm::Task<void> { (void)co_await c.recv(); }(core->writer_done);
    (void)co_await qm::within(clock, share(std::chrono::milliseconds(500)), std::move(step));
  }
  auto ice_close = core->ice->close();
  (void)co_await qm::within(clock, share(kCloseBudget), std::move(ice_close));
  core->stop.close();
}

// Marks the connection closed and silences every handler; true when this
// call did it.
bool begin_close(PcCore& core) {
  {
    std::lock_guard lk(core.mu);
    if (core.closed) return false;
    core.closed = true;
    core.state = PeerConnectionState::closed;
  }
  core.stop_slots();
  return true;
}

}  // namespace
}  // namespace detail

Factory::Factory(asio::any_io_executor ex, TransportSettings settings, CodecSet codecs, HandlerSet handlers,
                 FactoryOptions options)
    : ex_(ex), settings_(std::move(settings)), codecs_(std::move(codecs)), handlers_(handlers), opts_(std::move(options)) {
  if (!opts_.application.answer && !opts_.application.start) opts_.application = sctp_application();
  // Normally done at start-up already; otherwise here, before any viewer's
  // DTLS set-up waits on it. A failure shows again when a session is keyed.
  (void)srtp_startup();
}

qm::Result<std::shared_ptr<PeerConnection>> Factory::create_peer_connection(const Configuration& config) const {
  if (!opts_.ice) return qm::fail("no ICE agent is set up for this peer-connection factory");
  IceConfig ic;
  ic.servers = config.ice_servers;
  ic.port_min = settings_.port_min();
  ic.port_max = settings_.port_max();
  ic.nat_1to1_ips = settings_.nat_1to1_ips();
  ic.nat_1to1_type = settings_.nat_1to1_type();
  QM_TRY(auto ice, opts_.ice(ic, ex_));
  if (!ice) return qm::fail("the ICE agent could not be made");
  QM_TRY(auto cert, Certificate::generate());
  auto core = std::make_shared<detail::PcCore>(ex_, opts_.clock ? *opts_.clock : qm::real_clock());
  core->codecs = codecs_;
  core->handlers = handlers_;
  core->opts = opts_;
  core->ice = ice;
  core->cert = cert;
  {
    unsigned char r[12];
    RAND_bytes(r, sizeof r);
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (unsigned char c : r) core->cname += a[c & 63];
    std::uint64_t id = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id);
    core->session_id = (id & 0x3fffffffffffffffull) | 1;
  }
  core->local_creds = ice->local_credentials();
  core->cand_slot = std::make_shared<detail::Slot<std::optional<CandidateRecord>>>(ex_);
  core->pair_slot = std::make_shared<detail::Slot<CandidatePairRecord>>(ex_);
  core->dc_slot = std::make_shared<detail::Slot<std::shared_ptr<DataChannel>>>(ex_);
  core->state_slot = std::make_shared<detail::Slot<PeerConnectionState>>(ex_);
  core->cand_slot->start();
  core->pair_slot->start();
  core->dc_slot->start();
  core->state_slot->start();
  std::weak_ptr<detail::PcCore> weak = core;
  IceHandlers h;
  h.on_candidate = [weak](std::optional<CandidateRecord> c) {
    auto core = weak.lock();
    if (!core) return;
    {
      std::lock_guard lk(core->mu);
      if (core->closed) return;
      if (c) core->local_candidates.push_back(c->to_line());
      else core->gathering_done = true;
    }
    core->cand_slot->emit(std::move(c));
  };
  h.on_state = [weak](ice::ConnectionState s) {
    auto core = weak.lock();
    if (!core) return;
    std::lock_guard lk(core->mu);
    core->ice_state = s;
    core->update_locked();
  };
  h.on_selected_pair = [weak](CandidatePairRecord p) {
    if (auto core = weak.lock()) core->pair_slot->emit(std::move(p));
  };
  ice->set_handlers(std::move(h));
  return std::shared_ptr<PeerConnection>(new PeerConnection(core));
}

PeerConnection::PeerConnection(std::shared_ptr<detail::PcCore> c) : core_(c), ice_view_(c), dtls_view_(c) {}

PeerConnection::~PeerConnection() {
  if (detail::begin_close(*core_)) asio::co_spawn(core_->ex, detail::finish_close(core_), asio::detached);
}

void PeerConnection::on_ice_candidate(std::function<qm::Task<void>(std::optional<CandidateRecord>)> h) {
  core_->cand_slot->set(std::move(h));
}
void PeerConnection::on_data_channel(std::function<qm::Task<void>(std::shared_ptr<DataChannel>)> h) {
  core_->dc_slot->set(std::move(h));
}
void PeerConnection::on_connection_state_change(std::function<qm::Task<void>(PeerConnectionState)> h) {
  core_->state_slot->set(std::move(h));
}

void IceTransportView::on_selected_candidate_pair_change(std::function<qm::Task<void>(CandidatePairRecord)> h) {
  core_->pair_slot->set(std::move(h));
}

qm::Task<std::optional<CandidatePairRecord>> IceTransportView::selected_pair() { co_return core_->ice->selected_pair(); }

std::vector<std::shared_ptr<Certificate>> DtlsTransportView::certificates() const { return {core_->cert}; }

qm::Task<qm::Bytes> DtlsTransportView::remote_certificate() {
  std::shared_ptr<DtlsTransport> d;
  {
    std::lock_guard lk(core_->mu);
    d = core_->dtls;
  }
  co_return d ? d->remote_certificate() : qm::Bytes{};
}

std::shared_ptr<DatagramTransport> DtlsTransportView::datagram() const {
  std::lock_guard lk(core_->mu);
  return core_->dtls;
}

DtlsState DtlsTransportView::state() const {
  std::lock_guard lk(core_->mu);
  return core_->dtls ? core_->dtls->state() : DtlsState::new_;
}

qm::Result<std::shared_ptr<RtpSender>> PeerConnection::add_track(std::shared_ptr<SampleTrack> track) {
  if (!track) return qm::fail("no track");
  std::lock_guard lk(core_->mu);
  if (core_->closed) return qm::fail(qm::ErrorKind::closed, "the peer connection is closed");
  if (core_->codecs.codecs(track->kind()).empty())
    return qm::fail(std::string("no ") + std::string(kind_name(track->kind())) + " codec is registered");
  std::lock_guard tk(track->mu_);
  if (track->sender_.lock()) return qm::fail("the track is already added to a peer connection");
  std::uint32_t ssrc;
  do {
    ssrc = detail::random_u32();
  } while (ssrc == 0 || std::any_of(core_->senders.begin(), core_->senders.end(),
                                    [&](auto& s) { return s->ssrc() == ssrc; }));
  auto sc = std::make_shared<detail::SenderCore>(core_->ex, track, ssrc, core_->cname, core_->handlers.nack_history,
                                                 core_->clock, core_->opts.max_rtp_payload, core_->opts.test_drop_rtp);
  track->sender_ = sc;
  core_->senders.push_back(sc);
  return std::make_shared<RtpSender>(sc);
}

qm::Task<qm::Result<void>> PeerConnection::set_remote_description(SessionDescription offer) {
  std::vector<std::string> cands;
  {
    std::lock_guard lk(core_->mu);
    if (core_->closed) co_return qm::fail(qm::ErrorKind::closed, "the peer connection is closed");
    if (offer.type() != SessionDescription::Type::offer)
      co_return qm::fail("the remote description must be an offer: this side answers");
    if (core_->remote) co_return qm::fail("a new offer is not applied: renegotiation is not supported");
    AnswerOptions o;
    o.ice_ufrag = core_->local_creds.ufrag;
    o.ice_pwd = core_->local_creds.pwd;
    o.fingerprint_sha256 = core_->cert->sha256();
    o.cname = core_->cname;
    o.session_id = core_->session_id;
    for (auto& s : core_->senders)
      o.tracks.push_back({s->kind(), s->track()->id(), s->track()->stream_id(), s->ssrc()});
    o.application = core_->opts.application.answer;
    o.accept_transport_cc_extension = core_->opts.accept_transport_cc_extension;
    auto plan = plan_answer(offer.parsed(), core_->codecs, o);
    if (!plan) co_return std::unexpected(plan.error());
    cands = plan->remote_candidates;
    if (cands.size() > kMaxRemoteCandidates) cands.resize(kMaxRemoteCandidates);
    core_->remote_candidates = cands.size();
    core_->answer_opts = std::move(o);
    core_->plan = std::move(*plan);
    core_->remote = std::move(offer);
  }
  for (auto& c : cands) (void)co_await core_->ice->add_remote_candidate(c);
  co_return qm::ok();
}

qm::Task<qm::Result<SessionDescription>> PeerConnection::create_answer() {
  std::string text;
  {
    std::lock_guard lk(core_->mu);
    if (core_->closed) co_return qm::fail(qm::ErrorKind::closed, "the peer connection is closed");
    if (!core_->remote || !core_->plan) co_return qm::fail("there is no remote offer to answer");
    text = write_answer(core_->remote->parsed(), *core_->plan, core_->answer_opts);
  }
  co_return SessionDescription::answer(std::move(text));
}

qm::Task<qm::Result<void>> PeerConnection::set_local_description(SessionDescription answer) {
  bool controlling = false;
  IceCredentials remote;
  DtlsRole role = DtlsRole::client;
  std::vector<sdp::Fingerprint> fps;
  {
    std::lock_guard lk(core_->mu);
    if (core_->closed) co_return qm::fail(qm::ErrorKind::closed, "the peer connection is closed");
    if (answer.type() != SessionDescription::Type::answer) co_return qm::fail("the local description must be an answer");
    if (!core_->remote || !core_->plan) co_return qm::fail("there is no remote offer to answer");
    if (core_->local_applied) co_return qm::fail("the answer is already applied");
    auto& plan = *core_->plan;
    for (auto& m : plan.media) {
      if (!m.accepted || !m.track) continue;
      detail::Binding b;
      b.mid = m.mid;
      b.payload_type = static_cast<std::uint8_t>(m.payload_type);
      for (auto& e : m.extmaps) {
        if (e.uri == ext::abs_send_time && e.id <= 14) b.abs_send_time_id = e.id;
        if (e.uri == ext::sdes_mid && e.id <= 14) b.mid_id = e.id;
        if (e.uri == ext::playout_delay && e.id <= 14) b.playout_delay_id = e.id;
      }
      core_->senders[*m.track]->bind(std::move(b));
    }
    core_->local = std::move(answer);
    core_->local_applied = true;
    // A full agent offering makes this side the controlled one; a lite one
    // cannot control, so this side takes it on.
    controlling = core_->remote->parsed().ice_lite;
    remote = {plan.remote_ufrag, plan.remote_pwd};
    role = plan.setup == sdp::Setup::passive ? DtlsRole::server : DtlsRole::client;
    fps = plan.remote_fingerprints;
    core_->update_locked();
  }
  auto g = co_await core_->ice->gather();
  if (!g) co_return qm::fail("gathering candidates", g.error());
  asio::co_spawn(core_->ex, detail::connect_task(core_, controlling, std::move(remote), role, std::move(fps)),
                 asio::detached);
  co_return qm::ok();
}

std::optional<SessionDescription> PeerConnection::local_description() const {
  std::lock_guard lk(core_->mu);
  if (!core_->local || !core_->plan || !core_->remote) return std::nullopt;
  auto text = write_answer(core_->remote->parsed(), *core_->plan, core_->answer_opts, core_->local_candidates,
                           core_->gathering_done);
  auto d = SessionDescription::answer(std::move(text));
  if (!d) return std::nullopt;
  return *d;
}

std::optional<SessionDescription> PeerConnection::remote_description() const {
  std::lock_guard lk(core_->mu);
  return core_->remote;
}

qm::Task<qm::Result<void>> PeerConnection::add_ice_candidate(IceCandidateInit c) {
  {
    std::lock_guard lk(core_->mu);
    if (core_->closed) co_return qm::fail(qm::ErrorKind::closed, "the peer connection is closed");
    if (!core_->remote || !core_->plan) co_return qm::fail("a candidate needs the remote description first");
    if (c.username_fragment && !c.username_fragment->empty() && *c.username_fragment != core_->plan->remote_ufrag)
      co_return qm::fail("the candidate belongs to another ICE session");
  }
  std::string_view line = c.candidate;
  if (line.starts_with("a=")) line.remove_prefix(2);
  if (line.starts_with("candidate:")) line.remove_prefix(10);
  line = qm::trim(line);
  if (line.empty()) co_return qm::ok();  // the end of the viewer's candidates
  {
    std::lock_guard lk(core_->mu);
    if (core_->remote_candidates >= kMaxRemoteCandidates)
      co_return qm::fail(qm::ErrorKind::invalid_data, "the viewer sent too many candidates");
    ++core_->remote_candidates;
  }
  co_return co_await core_->ice->add_remote_candidate(std::string(line));
}

PeerConnectionState PeerConnection::connection_state() const {
  std::lock_guard lk(core_->mu);
  return core_->state;
}

qm::Task<qm::Result<void>> PeerConnection::close() {
  if (!detail::begin_close(*core_)) co_return qm::ok();
  co_await detail::finish_close(core_);
  co_return qm::ok();
}

}  // namespace rtc
