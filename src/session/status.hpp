#pragma once
// Status pushes: every 8 ms the session looks at the records other parts
// of the host keep (screen, caret, picture, pointer, administrator blocks,
// agents' cursors, window notes, the window list) and sends the viewer a
// text for each one that changed, on the channel the viewer opened last.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "src/capture/frames.hpp"
#include "src/session/channel_slot.hpp"
#include "src/session/focus.hpp"

namespace peer {

// The program door's agents as the pushes see them: in join order, each
// with its colour number and cursors (in any order).
struct AgentCursorView {
  std::string id;
  std::string label;
  double x = 0, y = 0;
};
struct AgentView {
  std::string id;
  std::uint8_t colour = 0;
  std::vector<AgentCursorView> cursors;
};
struct AgentsView {
  std::uint64_t generation = 0;
  std::vector<AgentView> agents;
};

// What the pushes read of their neighbours. agents drops the agents idle
// for more than 60 s before it answers (empty until the program door's
// registry is joined: then no "agents" text); wins gives the window-list
// text (the window control's by default).
struct StatusNeighbours {
  std::function<AgentsView()> agents;
  std::function<std::string()> wins;
  std::function<std::uint64_t()> admin_blocks;  // the input injection's count by default
};
void set_status_neighbours(StatusNeighbours n);
StatusNeighbours status_neighbours();

// The texts (exposed for tests).
std::string screens_text(const capture::ScreenStatus& s);
std::string caret_text(bool on);
std::string pic_text(const capture::PicStatus& p);
std::string cur_text(const capture::CursorState& c);
std::string agents_text(const AgentsView& v);
std::string winnote_text(std::int64_t id, std::uint8_t reason);
extern const char* const CAPS_TEXT;
extern const char* const ADMIN_TEXT;
std::uint64_t wins_hash(std::string_view text);
// The admin notice when the count moved since `seen` (which then follows).
std::optional<std::string> admin_window_notice(std::uint64_t& seen);

struct StatusInputs {
  std::shared_ptr<ChannelSlot> channel;
  std::shared_ptr<capture::ScreenStatus> screens;
  std::shared_ptr<CaretState> caret;
  std::shared_ptr<capture::PicStatus> picture;
  std::shared_ptr<capture::CursorState> cursor;
};

inline constexpr auto STATUS_TICK = std::chrono::milliseconds(8);

class StatusPush {
 public:
  StatusPush(StatusInputs in, qm::Clock::Mono start);
  // One tick: every due text is sent, one after another.
  qm::Task<void> tick(qm::Clock::Mono now);

 private:
  qm::Task<void> send(ViewerChannel& ch, std::string text, bool* ok = nullptr);
  StatusInputs in_;
  std::uint64_t screens_seen_ = 0, caret_seen_ = 0, pic_seen_ = 0, cur_seen_ = 0, agents_seen_ = 0;
  qm::Clock::Mono agents_stamp_;
  std::uint64_t admin_seen_ = 0, winnote_seen_ = 0;
  std::shared_ptr<ViewerChannel> caps_channel_;
  std::uint64_t wins_hash_ = 0;
  std::uint32_t wins_ticks_ = 0;
};

// Ticks every 8 ms (missed ticks skipped) until the stop flag is set.
qm::Task<void> status_push_task(std::shared_ptr<std::atomic<bool>> stop, StatusInputs in, qm::Clock& clock);

}  // namespace peer
