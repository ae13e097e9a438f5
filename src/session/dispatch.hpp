#pragma once
// The viewer's data channels: every channel the viewer opens is accepted and
// the newest kept in the session's ChannelSlot; each message is recognised
// in a fixed order and answered, applied to a shared record, handed to a
// viewer service, or passed (as raw text) to the session's input thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "src/capture/frames.hpp"
#include "src/input/input.hpp"
#include "src/session/channel_slot.hpp"
#include "src/session/dispatch_services.hpp"
#include "src/session/shared_stream.hpp"
#include "src/session/teardown.hpp"

namespace peer {

inline constexpr std::size_t MAX_CHANNEL_TEXT = 65536;
inline constexpr std::size_t MAX_SMALL_TEXT = 2048;

// A session's folder, download and open requests, served one at a time
// beside the channels, so that a download going only as fast as the channel
// takes it holds back neither the viewer's input nor its pings.
struct FileLine {
  static constexpr std::size_t MAX_WAITING = 8;
  std::mutex mu;
  std::deque<std::pair<std::shared_ptr<ViewerChannel>, std::string>> waiting;
  bool serving = false;
};

// What the dispatcher works with; made once per session, shared by every
// channel of it.
struct ChannelContext {
  std::uint64_t session = 0;
  std::shared_ptr<input::InputPipe> input;  // 32 texts and the pending move
  std::shared_ptr<input::PictureArea> input_rect;
  std::shared_ptr<capture::StreamRect> picture_rect;
  std::shared_ptr<StreamSlots> streams;
  std::shared_ptr<capture::ScreenActivity> stamp;
  std::shared_ptr<capture::ScreenStatus> status;
  std::shared_ptr<capture::ViewSettings> view;
  Flag sound_on;
  Flag keyframe;  // the shared picture's
  // Asks the picture track's key-frame gate at `now`; true when it grants.
  std::function<bool(qm::Clock::Mono)> picture_gate;
  std::shared_ptr<ChannelSlot> slot = std::make_shared<ChannelSlot>();
  qm::Clock::Mono clock_origin{};
  std::shared_ptr<std::atomic<std::uint64_t>> stats_stamp =
      std::make_shared<std::atomic<std::uint64_t>>(std::numeric_limits<std::uint64_t>::max());
  std::shared_ptr<WindowLimiter> limiter = std::make_shared<WindowLimiter>();
  std::shared_ptr<BusyStamp> busy_stamp = std::make_shared<BusyStamp>();
  std::shared_ptr<FileLine> files = std::make_shared<FileLine>();
  std::shared_ptr<ViewerServices> services;
  qm::Clock* clock = nullptr;  // the session's
  std::chrono::milliseconds busy_pause{300};
};

// Handles one message that came on `channel` (replies go there).
qm::Task<void> handle_channel_message(std::shared_ptr<ChannelContext> ctx, std::shared_ptr<ViewerChannel> channel,
                                      std::string text);

// The session's data-channel handler: keeps the channel in the slot and
// gives it a message handler over `ctx`.
std::function<qm::Task<void>(std::shared_ptr<rtc::DataChannel>)> data_channel_handler(
    std::shared_ptr<ChannelContext> ctx);

// The same for a channel behind the interface (tests; the rtc form calls it):
// `kept` goes into the slot, `replies` answers the channel's requests, and
// `set_handler` attaches the message handler to the channel.
void accept_channel(const std::shared_ptr<ChannelContext>& ctx, std::shared_ptr<ViewerChannel> kept,
                    std::shared_ptr<ViewerChannel> replies,
                    const std::function<void(std::function<qm::Task<void>(std::string)>)>& set_handler);

// ---- texts ----

// {"t":"pong","n":N}: N shortest, never with an exponent, integers without
// a fraction.
std::string pong_text(double n);
std::string winr_text(std::uint64_t seq, const std::optional<std::string>& why);

// ---- the key-frame requests of "kf" while the hardware encoder runs ----

struct KeyframeRequest {
  std::uint64_t session = 0;
  qm::Clock::Mono at;
};
void note_keyframe_request(std::uint64_t session, qm::Clock::Mono at);
std::vector<KeyframeRequest> keyframe_requests();
void clear_keyframe_requests();

// INPUT_OWNER names another session whose typing is under 1.5 s old.
bool other_viewer_active(std::uint64_t session, qm::Clock::Mono now);

}  // namespace peer
