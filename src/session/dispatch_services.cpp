#include "src/session/dispatch_services.hpp"

#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include "src/capture/frames.hpp"
#include "src/capture/window_stream.hpp"
#include "src/services/viewer/requests.hpp"
#include "src/services/viewer/surface.hpp"
#include "src/services/viewer/window_requests.hpp"
#include "src/services/winctl/winctl.hpp"
#include "src/session/env.hpp"
#include "src/session/teardown.hpp"

namespace peer {

namespace {

void err_line(std::string_view l) {
  auto& f = session_env().err_line;
  if (f) f(l);
}

// The session's stream slots as the second-stream service drives them.
class SlotStreams final : public services::SurfaceStreams {
 public:
  explicit SlotStreams(StreamSlots& s) : s_(s), window_(s.window_handle) {}
  bool closed() const override { return s_.closed.load(); }
  void stop(int slot) override { stop_stream(s_, slot); }
  bool running(int slot) override {
    auto& sl = s_.slot(slot);
    std::lock_guard lk(sl.stop_mu);
    return sl.stop != nullptr;
  }
  void start_monitor(std::uint64_t n) override {
    auto& sl = s_.monitor;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    sl.keyframe->store(true);
    capture::CaptureArgs a;
    a.frame_slot = sl.frames;
    a.rect = sl.rect;
    a.keyframe = sl.keyframe;
    a.stop = stop;
    a.status = std::make_shared<capture::ScreenStatus>();
    a.status->requested.store(static_cast<std::int32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int32_t>::max())));
    a.view = view();
    a.picture = std::make_shared<capture::PicStatus>();
    a.cursor = std::make_shared<capture::CursorState>();
    a.notice = sl.notice;
    a.activity = std::make_shared<capture::ScreenActivity>();
    auto body = second_stream_bodies().monitor;
    store(sl, stop, [body, a = std::move(a)] {
      if (body) body(a);
    });
  }
  void start_window(platform::capture::WindowId w) override {
    auto& sl = s_.window;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    sl.keyframe->store(true);
    programs::WindowStreamArgs a;
    a.window = w;
    a.stop = stop;
    a.view = view();
    a.rect = sl.rect;
    a.keyframe = sl.keyframe;
    a.slot = sl.frames;
    a.notice = sl.notice;
    a.listed = winctl::is_listed_window;
    auto body = second_stream_bodies().window;
    store(sl, stop, [body, a = std::move(a)] {
      if (body) body(a);
    });
  }
  std::atomic<std::uint8_t>& focus() override { return s_.focus; }
  std::atomic<platform::capture::WindowId>& window() override { return window_; }

 private:
  std::shared_ptr<capture::ViewSettings> view() {
    if (!s_.view) s_.view = std::make_shared<capture::ViewSettings>();
    return s_.view;
  }
  // The new stream's thread starts at once and waits for the slot's stopped
  // ones to end before it captures: the request's handling waits for none.
  // While the slot already has MAX_LIVE threads that have not ended (a
  // capture that hangs), no more are started: the newest request waits in
  // the place of the one before it, so the viewer's last choice is the one
  // shown once the slot is free.
  static void store(StreamSlot& sl, Flag stop, std::function<void()> body) {
    std::lock_guard lk(sl.thread_mu);
    if (sl.live->load() >= MAX_LIVE && take_place(sl, stop, body)) return;
    if (sl.thread) {
      // Not stopped by a request before: it gives way to this one.
      {
        std::lock_guard sk(sl.stop_mu);
        if (sl.stop) sl.stop->store(true);
      }
      sl.stopping.push_back(std::move(sl.thread));
    }
    auto queued = std::make_shared<QueuedStream>();
    queued->body = std::move(body);
    queued->stop = stop;
    auto live = sl.live;
    live->fetch_add(1);
    try {
      sl.thread = StreamThread::start(
          [live, queued] {
            struct Count {
              std::shared_ptr<std::atomic<int>> n;
              ~Count() { n->fetch_sub(1); }
            } count{live};
            std::function<void()> run;
            Flag stopped;
            {
              std::lock_guard qk(queued->mu);
              queued->taken = true;
              run = std::move(queued->body);
              stopped = queued->stop;
            }
            // Stopped while it waited for the ones before it: nothing to show.
            if (run && !stopped->load()) run();
          },
          sl.stopping);
    } catch (const std::system_error&) {
      live->fetch_sub(1);
      err_line("Quillmere session: a second stream's thread did not start.");
      return;
    }
    sl.stopping.clear();
    sl.newest = sl.thread;
    sl.queued = std::move(queued);
    std::lock_guard sk(sl.stop_mu);
    sl.stop = std::move(stop);
  }
  // Puts the request in the place of the newest thread's own, when that
  // thread has not begun yet; the request it replaces was stopped before
  // this one came, or is stopped here.
  static bool take_place(StreamSlot& sl, const Flag& stop, std::function<void()>& body) {
    if (!sl.newest || !sl.queued) return false;
    {
      std::lock_guard qk(sl.queued->mu);
      if (sl.queued->taken) return false;
      if (sl.queued->stop) sl.queued->stop->store(true);
      sl.queued->body = std::move(body);
      sl.queued->stop = stop;
      if (!std::exchange(sl.queued->told, true))
        err_line("Quillmere session: the earlier second streams have not stopped; the newest request waits for them.");
    }
    // The thread serves the slot's running stream again (the slot's thread,
    // when there is one, is the newest).
    if (!sl.thread) {
      std::erase(sl.stopping, sl.newest);
      sl.thread = sl.newest;
    }
    std::lock_guard sk(sl.stop_mu);
    sl.stop = stop;
    return true;
  }
  static constexpr int MAX_LIVE = 3;
  StreamSlots& s_;
  std::atomic<platform::capture::WindowId>& window_;
};

class ModuleServices final : public ViewerServices {
 public:
  std::unique_ptr<files::Replies> handle_file_request(std::string_view text) override {
    return services::handle_file_request(text);
  }

  ClipRequest parse_clip_request(std::string_view text) override {
    auto r = services::parse_clip_request(text);
    ClipRequest out;
    if (std::holds_alternative<services::ClipRead>(r)) out.kind = ClipRequest::Kind::get;
    if (auto* w = std::get_if<services::ClipWrite>(&r)) {
      out.kind = ClipRequest::Kind::put;
      out.text = std::move(w->text);
    }
    return out;
  }
  std::string read_clipboard() override { return services::read_clipboard(); }
  bool write_clipboard(std::string_view text) override { return services::write_clipboard(text); }
  std::string clip_reply(std::string_view text) override { return services::clip_reply(text); }

  StatsOutcome log_viewer_stats(std::string_view text, std::atomic<std::uint64_t>& stamp,
                                std::uint64_t now_ms) override {
    std::uint64_t last = stamp.load();
    auto o = services::log_viewer_stats(text, last, now_ms);
    stamp.store(last);
    if (!o.handled) return {};
    if (!o.line) return {StatsOutcome::Kind::quiet, {}};
    return {StatsOutcome::Kind::line, std::move(*o.line)};
  }
  bool is_mon_request(std::string_view text) override { return services::is_mon_request(text); }
  std::optional<QualityRequest> parse_quality_request(std::string_view text) override {
    auto q = services::parse_quality_request(text);
    if (!q) return std::nullopt;
    return QualityRequest{q->level, q->fps};
  }
  bool is_keyframe_request(std::string_view text) override { return services::is_keyframe_request(text); }
  bool is_loss_note(std::string_view text) override { return services::is_loss_note(text); }
  AudioRequest parse_audio_request(std::string_view text) override {
    return static_cast<AudioRequest>(services::parse_audio_request(text));
  }

  bool surface_request(std::string_view text, StreamSlots& slots) override {
    auto r = services::parse_surface_request(text);
    if (std::holds_alternative<std::monostate>(r)) return false;
    SlotStreams s(slots);
    services::apply_surface_request(s, r);
    return true;
  }

  WinParse parse_window_request(std::string_view text) override {
    auto r = services::parse_window_request(text);
    WinParse p;
    if (auto* e = std::get_if<services::WinParseError>(&r)) {
      p.kind = WinParse::Kind::word;
      p.seq = e->seq;
      p.word = e->why;
    } else if (auto* q = std::get_if<services::WinRequest>(&r)) {
      p.kind = WinParse::Kind::request;
      p.seq = p.request.seq = q->seq;
      p.request.close = q->op == services::WinOp::close;
      p.request.text = std::string(text);
    }
    return p;
  }
  bool admit_window_request(WindowLimiter& l, bool close, qm::Clock::Mono now) override {
    services::WindowRateRecord r{std::move(l.recent), l.last_close};
    bool ok = services::admit_window_request(r, close, now);
    l.recent = std::move(r.admitted);
    l.last_close = r.last_close;
    return ok;
  }
  std::optional<std::string> window_action(const WinRequest& q, std::uint64_t session) override {
    auto r = services::parse_window_request(q.text);
    auto* req = std::get_if<services::WinRequest>(&r);
    if (!req) return "bad";
    return winctl::window_action(*req, session);
  }
  std::string wins_message() override { return winctl::wins_message(); }

  bool busy_notice_due(BusyStamp& s, qm::Clock::Mono now) override { return services::busy_notice_due(s.at, now); }
  std::string busy_message(std::string_view title) override { return services::busy_message(title); }
};

std::mutex g_mu;
std::shared_ptr<ViewerServices> g_services;

SecondStreamBodies module_bodies() {
  return {[](capture::CaptureArgs a) { capture::screen_thread_main(std::move(a)); },
          [](programs::WindowStreamArgs a) { programs::window_stream_thread(std::move(a)); }};
}

std::mutex g_bodies_mu;
SecondStreamBodies g_bodies = module_bodies();

}  // namespace

SecondStreamBodies second_stream_bodies() {
  std::lock_guard lk(g_bodies_mu);
  return g_bodies;
}

void set_second_stream_bodies(std::optional<SecondStreamBodies> b) {
  std::lock_guard lk(g_bodies_mu);
  g_bodies = b ? std::move(*b) : module_bodies();
}

std::shared_ptr<ViewerServices> module_viewer_services() { return std::make_shared<ModuleServices>(); }

std::shared_ptr<ViewerServices> viewer_services() {
  std::lock_guard lk(g_mu);
  if (!g_services) g_services = module_viewer_services();
  return g_services;
}

void set_viewer_services(std::shared_ptr<ViewerServices> s) {
  std::lock_guard lk(g_mu);
  g_services = std::move(s);
}

}  // namespace peer
