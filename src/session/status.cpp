#include "src/session/status.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "base/json_text.hpp"
#include "src/capture/window_stream.hpp"
#include "src/input/input.hpp"
#include "src/services/winctl/winctl.hpp"

namespace peer {

namespace {

using namespace std::chrono_literals;

std::mutex g_mu;
StatusNeighbours g_neighbours;

const char* b(bool v) { return v ? "true" : "false"; }

std::string four_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", std::isfinite(v) ? v : 0.0);
  return buf;
}

// Rounded to four decimals (half away from zero), shortest form that reads
// back the same, ".0" on whole values; null when not finite.
std::string agent_number(double v) {
  if (!std::isfinite(v)) return "null";
  double r = std::round(v * 10000.0) / 10000.0;
  if (!std::isfinite(r)) r = v;
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, r, std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string take(std::optional<std::string>& text) {
  std::string t = std::move(*text);
  text.reset();
  return t;
}

std::uint64_t admin_count() {
  auto n = status_neighbours();
  return n.admin_blocks ? n.admin_blocks() : 0;
}

}  // namespace

const char* const CAPS_TEXT = R"({"t":"caps","v":1,"win":["focus","min","max","restore","snap","move","close"],"build":93})";
const char* const ADMIN_TEXT =
    R"({"msg":"This window needs admin. Quillmere is not running as administrator, so Windows blocks the mouse and keyboard there.","t":"admin"})";

void set_status_neighbours(StatusNeighbours n) {
  std::lock_guard lk(g_mu);
  g_neighbours = std::move(n);
}

StatusNeighbours status_neighbours() {
  std::lock_guard lk(g_mu);
  auto n = g_neighbours;
  if (!n.admin_blocks) n.admin_blocks = [] { return input::admin_block_count(); };
  if (!n.wins) n.wins = [] { return winctl::wins_message(); };
  return n;
}

std::string screens_text(const capture::ScreenStatus& s) {
  std::string t = R"({"t":"screens","index":)" + std::to_string(s.index) + R"(,"count":)" + std::to_string(s.count) +
                  R"(,"label":)";
  json_text::append_quoted(t, s.label);
  t += R"(,"off":)";
  t += b(s.off);
  t += "}";
  return t;
}

std::string caret_text(bool on) { return std::string(R"({"t":"caret","on":)") + b(on) + "}"; }

std::string pic_text(const capture::PicStatus& p) {
  return R"({"t":"pic","n":)" + std::to_string(p.level) + R"(,"fps":)" + std::to_string(p.fps) + R"(,"gdi":)" +
         b(p.gdi != 0) + "}";
}

std::string cur_text(const capture::CursorState& c) {
  return std::string(R"({"t":"cur","on":)") + b(c.on) + R"(,"x":)" + four_decimals(c.x) + R"(,"y":)" +
         four_decimals(c.y) + R"(,"px":)" + std::to_string(c.px) + R"(,"py":)" + std::to_string(c.py) + R"(,"w":)" +
         std::to_string(c.w) + R"(,"h":)" + std::to_string(c.h) + "}";
}

std::string agents_text(const AgentsView& v) {
  std::string t = R"({"cursors":[)";
  bool first = true;
  for (auto& a : v.agents) {
    std::vector<const AgentCursorView*> cursors;
    for (auto& c : a.cursors) cursors.push_back(&c);
    std::sort(cursors.begin(), cursors.end(), [](auto* l, auto* r) { return l->id < r->id; });
    for (auto* c : cursors) {
      if (!first) t += ",";
      first = false;
      t += R"({"agent":)";
      json_text::append_quoted(t, a.id);
      t += R"(,"c":)" + std::to_string(a.colour) + R"(,"id":)";
      json_text::append_quoted(t, c->id);
      t += R"(,"label":)";
      json_text::append_quoted(t, c->label);
      t += R"(,"x":)" + agent_number(c->x) + R"(,"y":)" + agent_number(c->y) + "}";
    }
  }
  t += R"(],"t":"agents"})";
  return t;
}

std::string winnote_text(std::int64_t id, std::uint8_t reason) {
  return R"({"t":"winnote","id":)" + std::to_string(id) + (reason == 1 ? R"(,"why":"screen"})" : R"(,"why":"behind"})");
}

std::uint64_t wins_hash(std::string_view text) {
  std::uint64_t h = 0;
  for (unsigned char c : text) h = h * 131 + c;
  return h;
}

std::optional<std::string> admin_window_notice(std::uint64_t& seen) {
  auto now = admin_count();
  if (now == seen) return std::nullopt;
  seen = now;
  return std::string(ADMIN_TEXT);
}

StatusPush::StatusPush(StatusInputs in, qm::Clock::Mono start) : in_(std::move(in)), agents_stamp_(start) {
  admin_seen_ = admin_count();
  winnote_seen_ = programs::WINDOW_NOTE.version.load();
}

qm::Task<void> StatusPush::send(ViewerChannel& ch, std::string text, bool* ok) {
  auto r = co_await ch.send_text(std::move(text));
  if (ok) *ok = r.has_value();
}

qm::Task<void> StatusPush::tick(qm::Clock::Mono now) {
  if (!in_.channel) co_return;
  auto ch = in_.channel->get();
  if (!ch) co_return;

  std::optional<std::string> text;
  if (in_.screens) {
    std::lock_guard lk(in_.screens->mu);
    if (in_.screens->version != screens_seen_) {
      screens_seen_ = in_.screens->version;
      text = screens_text(*in_.screens);
    }
  }
  if (text) {
    std::string t = take(text);
    co_await send(*ch, std::move(t));
  }

  if (in_.caret) {
    std::lock_guard lk(in_.caret->mu);
    if (in_.caret->changes != caret_seen_) {
      caret_seen_ = in_.caret->changes;
      text = caret_text(in_.caret->on);
    }
  }
  if (text) {
    std::string t = take(text);
    co_await send(*ch, std::move(t));
  }

  if (in_.picture) {
    std::lock_guard lk(in_.picture->mu);
    if (in_.picture->version != pic_seen_) {
      pic_seen_ = in_.picture->version;
      text = pic_text(*in_.picture);
    }
  }
  if (text) {
    std::string t = take(text);
    co_await send(*ch, std::move(t));
  }

  if (in_.cursor) {
    auto& c = *in_.cursor;
    std::lock_guard lk(c.mu);
    if (c.pending && now - c.published >= STATUS_TICK) {
      c.published = now;
      c.pending = false;
      c.version += 1;
    }
    bool due = false;
    if (c.version != cur_seen_) {
      cur_seen_ = c.version;
      due = true;
    } else if (c.on && now - c.published >= 250ms) {
      c.published = now;
      due = true;
    }
    if (due) text = cur_text(c);
  }
  if (text) {
    std::string t = take(text);
    co_await send(*ch, std::move(t));
  }

  text = admin_window_notice(admin_seen_);
  if (text) {
    std::string t = take(text);
    co_await send(*ch, std::move(t));
  }

  auto neighbours = status_neighbours();
  if (neighbours.agents) {
    auto view = neighbours.agents();
    bool any_cursor = false;
    for (auto& a : view.agents) any_cursor = any_cursor || !a.cursors.empty();
    if (view.generation != agents_seen_ || (any_cursor && now - agents_stamp_ >= 250ms)) {
      std::string t = agents_text(view);
      co_await send(*ch, std::move(t));
      agents_seen_ = view.generation;
      agents_stamp_ = now;
    }
  }

  if (caps_channel_ != ch) {
    bool ok = false;
    std::string t = CAPS_TEXT;
    co_await send(*ch, std::move(t), &ok);
    if (ok) caps_channel_ = ch;
  }

  auto& note = programs::WINDOW_NOTE;
  auto changes = note.version.load();
  if (changes != winnote_seen_) {
    winnote_seen_ = changes;
    std::string t = winnote_text(static_cast<std::int64_t>(note.window.load()), note.reason.load());
    co_await send(*ch, std::move(t));
  }

  if (wins_ticks_ != std::numeric_limits<std::uint32_t>::max()) ++wins_ticks_;
  if (wins_ticks_ >= 250) {
    wins_ticks_ = 0;
    if (neighbours.wins) {
      auto list = neighbours.wins();
      auto h = wins_hash(list);
      if (h != wins_hash_) {
        wins_hash_ = h;
        co_await send(*ch, std::move(list));
      }
    }
  }
}

qm::Task<void> status_push_task(std::shared_ptr<std::atomic<bool>> stop, StatusInputs in, qm::Clock& clock) {
  auto start = clock.now();
  StatusPush push(std::move(in), start);
  auto next = start;
  for (;;) {
    co_await clock.sleep_until(next);
    if (stop->load()) break;
    auto now = clock.now();
    co_await push.tick(now);
    next += STATUS_TICK;
    auto after = clock.now();
    if (next <= after) {
      // Missed ticks are skipped, not made up.
      auto behind = (after - next) / STATUS_TICK + 1;
      next += behind * STATUS_TICK;
    }
  }
}

}  // namespace peer
