// Stand-in: each window is a message queue served by the thread that made
// it, as a Windows window is; tests post the messages a person's clicks would
// make and read back what was shown.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/text.hpp"
#include "platform/notices.hpp"

namespace platform {
namespace {

constexpr std::int64_t TRAY_BASE = 0x71000000, BANNER_BASE = 0x72000000, BOX_BASE = 0x73000000;

struct Message {
  unsigned message = 0;
  std::uint64_t wparam = 0;
  std::int64_t lparam = 0;
};

// One window's queue.
struct Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Message> q;
  void post(Message m) {
    {
      std::lock_guard lk(mu);
      q.push_back(m);
    }
    cv.notify_one();
  }
  Message next() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !q.empty(); });
    Message m = q.front();
    q.pop_front();
    return m;
  }
};

// ---- tray ----
constexpr unsigned TASKBAR_CREATED = 0xC0DE;
std::mutex g_tray_mu;
std::shared_ptr<Queue> g_tray;
std::int64_t g_tray_count = 0;
tray_icon::Record g_tray_rec;
tray_icon::End g_tray_fail = tray_icon::End::quit;

void add_icon(bool sharing) {
  std::lock_guard lk(g_tray_mu);
  ++g_tray_rec.adds;
  g_tray_rec.last_add_ok = true;
  g_tray_rec.shown = true;
  g_tray_rec.tip = tray_icon::tooltip(sharing);
}

// ---- banner ----
constexpr unsigned BANNER_CLOSE = 1, BANNER_PAINT = 2, BANNER_TOPMOST = 3;
struct FakeBanner {
  Queue queue;
  banner_window::Window info;
};
std::mutex g_banner_mu;
std::condition_variable g_banner_cv;
std::map<banner_window::Handle, std::shared_ptr<FakeBanner>> g_banners;
std::uint64_t g_banner_count = 0;
bool g_banner_hold = false, g_banner_fail = false;
int g_banner_waiting = 0;

void post_banner(banner_window::Handle h, Message m) {
  std::shared_ptr<FakeBanner> b;
  {
    std::lock_guard lk(g_banner_mu);
    auto it = g_banners.find(h);
    if (it == g_banners.end()) return;  // gone: the post fails, as on Windows
    b = it->second;
  }
  b->queue.post(m);
}

// ---- boxes ----
struct OpenBox {
  prompt_box::Box box;
  std::optional<prompt_box::Answer> answer;
  std::uint64_t asker = 0;
};
std::mutex g_box_mu;
std::condition_variable g_box_cv;
std::map<std::uint64_t, OpenBox> g_boxes;
std::uint64_t g_box_count = 0;

}  // namespace

bool is_notice_window(std::int64_t handle) {
  {
    std::lock_guard lk(g_tray_mu);
    if (g_tray && handle == g_tray_rec.window) return true;
  }
  {
    std::lock_guard lk(g_banner_mu);
    if (handle > BANNER_BASE && g_banners.contains(static_cast<banner_window::Handle>(handle))) return true;
  }
  std::lock_guard lk(g_box_mu);
  return handle > BOX_BASE && g_boxes.contains(static_cast<std::uint64_t>(handle - BOX_BASE));
}

namespace tray_icon {

Ended run(const Hooks& hooks) {
  auto queue = std::make_shared<Queue>();
  {
    std::lock_guard lk(g_tray_mu);
    if (g_tray_fail == End::no_window) {
      g_tray_fail = End::quit;
      return {End::no_window, "the stand-in made no window"};
    }
  }
  hooks.window_made();
  {
    std::lock_guard lk(g_tray_mu);
    if (g_tray_fail == End::no_icon) {
      g_tray_fail = End::quit;
      return {End::no_icon, "the stand-in has no icon"};
    }
    g_tray = queue;
    g_tray_rec.window = TRAY_BASE + ++g_tray_count;
  }
  add_icon(hooks.sharing());
  for (bool running = true; running;) {
    Message m = queue->next();
    switch (decide(m.message, m.wparam, m.lparam, TASKBAR_CREATED)) {
      case Step::re_add_icon: add_icon(hooks.sharing()); break;
      case Step::stop: running = false; break;
      case Step::send_open: hooks.command(0); break;
      case Step::send_toggle: hooks.command(1); break;
      case Step::send_quit:
        hooks.command(2);
        running = false;
        break;
      case Step::show_menu: {
        auto items = menu_items(hooks.sharing());
        std::lock_guard lk(g_tray_mu);
        g_tray_rec.menus.push_back(std::move(items));
        break;
      }
      case Step::session_ending:
        if (hooks.session_ending) hooks.session_ending();
        break;
      case Step::session_goes_on:
        if (hooks.session_goes_on) hooks.session_goes_on();
        break;
      case Step::pass_on:
      case Step::nothing: break;
    }
  }
  std::lock_guard lk(g_tray_mu);
  ++g_tray_rec.deletes;
  g_tray_rec.shown = false;
  g_tray_rec.window = 0;
  g_tray.reset();
  return {End::quit, {}};
}

void show_tip(bool sharing) {
  std::lock_guard lk(g_tray_mu);
  if (!g_tray) return;
  ++g_tray_rec.modifies;
  g_tray_rec.tip = tooltip(sharing);
}

Record record() {
  std::lock_guard lk(g_tray_mu);
  return g_tray_rec;
}

bool post(unsigned message, std::uint64_t wparam, std::int64_t lparam) {
  std::shared_ptr<Queue> q;
  {
    std::lock_guard lk(g_tray_mu);
    q = g_tray;
  }
  if (!q) return false;
  q->post({message, wparam, lparam});
  return true;
}

unsigned taskbar_created_message() { return TASKBAR_CREATED; }

void fail_next(End stage) {
  std::lock_guard lk(g_tray_mu);
  g_tray_fail = stage;
}

void reset() {
  std::lock_guard lk(g_tray_mu);
  g_tray_rec = {};
  g_tray_fail = End::quit;
}

}  // namespace tray_icon

namespace banner_window {

bool run(const Hooks& hooks) {
  auto b = std::make_shared<FakeBanner>();
  {
    std::unique_lock lk(g_banner_mu);
    ++g_banner_waiting;
    g_banner_cv.notify_all();
    g_banner_cv.wait(lk, [] { return !g_banner_hold; });
    --g_banner_waiting;
    if (g_banner_fail) return false;
    b->info.handle = static_cast<Handle>(BANNER_BASE) + ++g_banner_count;
    b->info.topmost = hooks.topmost;
    g_banners[b->info.handle] = b;
  }
  const Handle h = b->info.handle;
  hooks.created(h);
  post_banner(h, {BANNER_PAINT, 0, 0});
  for (;;) {
    Message m = b->queue.next();
    if (m.message == BANNER_CLOSE) break;
    if (m.message == BANNER_PAINT) {
      std::u16string text = hooks.text();
      std::lock_guard lk(g_banner_mu);
      b->info.painted = std::move(text);
      ++b->info.paints;
    } else if (m.message == BANNER_TOPMOST) {
      std::lock_guard lk(g_banner_mu);
      b->info.topmost = m.wparam != 0;
    }
  }
  hooks.destroyed(h);
  std::lock_guard lk(g_banner_mu);
  g_banners.erase(h);
  return true;
}

void post_close(Handle h) { post_banner(h, {BANNER_CLOSE, 0, 0}); }
void repaint(Handle h) { post_banner(h, {BANNER_PAINT, 0, 0}); }
void set_topmost(Handle h, bool on) { post_banner(h, {BANNER_TOPMOST, on ? 1u : 0u, 0}); }

std::vector<Window> windows() {
  std::lock_guard lk(g_banner_mu);
  std::vector<Window> out;
  for (auto& [h, b] : g_banners) out.push_back(b->info);
  return out;
}

void hold_creation(bool on) {
  {
    std::lock_guard lk(g_banner_mu);
    g_banner_hold = on;
  }
  g_banner_cv.notify_all();
}

int creations_waiting() {
  std::lock_guard lk(g_banner_mu);
  // Not only while held: a run woken by the hold's end has still to make its
  // window, and a test that took it for settled then would meet that window
  // appearing under its next step.
  return g_banner_waiting;
}

void fail_creation(bool on) {
  std::lock_guard lk(g_banner_mu);
  g_banner_fail = on;
}

}  // namespace banner_window

namespace prompt_box {

Answer ask(std::u16string_view text, std::u16string_view title) {
  std::unique_lock lk(g_box_mu);
  std::uint64_t id = ++g_box_count;
  g_boxes[id] = OpenBox{{id, qm::utf16_to_utf8(text), qm::utf16_to_utf8(title)}, std::nullopt, this_asker()};
  g_box_cv.notify_all();
  g_box_cv.wait(lk, [&] { return g_boxes[id].answer.has_value(); });
  Answer a = *g_boxes[id].answer;
  g_boxes.erase(id);
  return a;
}

void answer_no_all(std::u16string_view title) {
  std::string t = qm::utf16_to_utf8(title);
  {
    std::lock_guard lk(g_box_mu);
    for (auto& [id, b] : g_boxes)
      if (b.box.title == t && !b.answer) b.answer = Answer::no;
  }
  g_box_cv.notify_all();
}

std::uint64_t this_asker() { return std::hash<std::thread::id>{}(std::this_thread::get_id()); }

void answer_no_asked_by(std::u16string_view title, std::uint64_t asker) {
  std::string t = qm::utf16_to_utf8(title);
  {
    std::lock_guard lk(g_box_mu);
    for (auto& [id, b] : g_boxes)
      if (b.box.title == t && b.asker == asker && !b.answer) b.answer = Answer::no;
  }
  g_box_cv.notify_all();
}

std::vector<Box> open_boxes() {
  std::lock_guard lk(g_box_mu);
  std::vector<Box> out;
  for (auto& [id, b] : g_boxes)
    if (!b.answer) out.push_back(b.box);
  return out;
}

bool answer(std::uint64_t id, Answer a) {
  {
    std::lock_guard lk(g_box_mu);
    auto it = g_boxes.find(id);
    if (it == g_boxes.end() || it->second.answer) return false;
    it->second.answer = a;
  }
  g_box_cv.notify_all();
  return true;
}

}  // namespace prompt_box

}  // namespace platform
