#pragma once
// Viewer input messages and their injection: the strict `InputMsg` reader,
// the key-name table, `InputInjector` (pointer mapping onto the virtual
// desktop, wheel remainders, keys, text, release of what it holds) and the
// per-viewer thread "vell-input".
//
// How a viewer session uses it:
//   auto pipe = std::make_shared<input::InputPipe>();
//   auto area = std::make_shared<input::PictureArea>();           // 0,0,1920x1080
//   auto thread = input::start_input_thread(pipe, input::InputInjector(area));  // Result<std::thread>
//   ... for every input text of the data channel (at most 2,048 bytes):
//   auto msg = input::read_input_msg(text);   // read once; the rest goes by `*msg`
//   area->set(focused picture's rectangle);
//   co_await input::forward(*pipe, std::move(*msg));   // moves coalesced, newest kept
//   ... at the end: pipe->stop(); then join `thread` on the teardown thread.
#include <atomic>
#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/asio.hpp"
#include "base/result.hpp"

namespace input {

// ---- messages ----

// Which of a session's data channels a press came through, so that a channel
// that closes lets go of its own presses only; 0 names none. The host fills
// it in: no text sets it.
using Via = std::uint32_t;

struct Move {
  double x = 0, y = 0;
  bool operator==(const Move&) const = default;
};
struct Down {
  double x = 0, y = 0;
  std::uint8_t b = 0;
  Via via = 0;
  bool operator==(const Down&) const = default;
};
struct Up {
  double x = 0, y = 0;
  std::uint8_t b = 0;
  bool operator==(const Up&) const = default;
};
struct Wheel {
  double x = 0, y = 0, dy = 0, dx = 0;
  bool operator==(const Wheel&) const = default;
};
struct Key {
  bool down = false;
  std::string code;
  Via via = 0;
  bool operator==(const Key&) const = default;
};
struct Text {
  std::uint32_t del = 0;
  std::string s;
  bool operator==(const Text&) const = default;
};
// Not a viewer's: the host's own word to let go of the keys and buttons the
// injector holds, queued behind what the viewer sent before it: those pressed
// through channel `via`, or every one when it is 0. No text reads as one.
struct ReleaseHeld {
  Via via = 0;
  bool operator==(const ReleaseHeld&) const = default;
};
using InputMsg = std::variant<Move, Down, Up, Wheel, Key, Text, ReleaseHeld>;

// Texts longer than this never reach the reader (the dispatcher drops them).
inline constexpr std::size_t MAX_INPUT_TEXT = 2048;

// One JSON object tagged by "t"; anything that breaks the rules is an error.
qm::Result<InputMsg> read_input_msg(std::string_view text);

// ---- key names ----

struct VirtualKey {
  std::uint16_t vk = 0;
  bool extended = false;
  auto operator<=>(const VirtualKey&) const = default;
};
std::optional<VirtualKey> key_code_to_vk(std::string_view name);

// ---- the injector ----

struct Rect {
  std::int32_t left = 0, top = 0, width = 1920, height = 1080;
  bool operator==(const Rect&) const = default;
};

// The picture the viewer (or agent) sees, in virtual-screen pixels, behind
// its own lock; whoever keeps it current writes it.
class PictureArea {
 public:
  PictureArea() = default;
  explicit PictureArea(Rect r) : r_(r) {}
  Rect get() const {
    std::lock_guard lk(mu_);
    return r_;
  }
  void set(Rect r) {
    std::lock_guard lk(mu_);
    r_ = r;
  }

 private:
  mutable std::mutex mu_;
  Rect r_;
};

class InputInjector {
 public:
  explicit InputInjector(std::shared_ptr<PictureArea> area);
  ~InputInjector();  // releases whatever it still holds
  InputInjector(InputInjector&&) noexcept;
  InputInjector& operator=(InputInjector&&) = delete;
  InputInjector(const InputInjector&) = delete;

  std::shared_ptr<PictureArea> area;
  // With the extended flag each was pressed with: a right-hand Ctrl or Alt
  // let go without it stays down for Windows.
  std::set<VirtualKey> held_keys;
  std::set<std::uint8_t> held_buttons;
  // The channel each held key or button was last pressed through, for those
  // pressed through one.
  std::map<VirtualKey, Via> key_via;
  std::map<std::uint8_t, Via> button_via;
  double wheel_h = 0, wheel_v = 0;
  std::optional<std::pair<std::int32_t, std::int32_t>> last_pos;
};

// Injects one message. The caller has set its thread's injection mode.
void inject(InputInjector& inj, const InputMsg& msg);
// Reads and injects one text; invalid texts are dropped silently.
void handle_text(InputInjector& inj, std::string_view text);
// One absolute pointer move with an optional button flag.
void move_pointer(InputInjector& inj, double x, double y, std::uint32_t button_flag = 0);
// Releases every held key and button, or with `via` those pressed through
// that channel (release mode: always admitted).
void release_held_keys(InputInjector& inj, Via via = 0);
void tap_key(std::uint16_t vk);

// Where a pointer fraction lands: absolute 0..65535 coordinates of the
// virtual screen.
struct Screen {
  std::int32_t x = 0, y = 0, w = 0, h = 0;
};
std::pair<std::int32_t, std::int32_t> map_pointer(const Rect& area, const Screen& virtual_screen, double x, double y);

// Administrator-window lines written so far (at most one per 3 s).
std::uint64_t admin_block_count();

// ---- the viewer's input thread ----

// The dispatcher's side and the thread's side of one viewer's input: at most
// 32 waiting messages, already read, so the thread injects exactly what the
// dispatcher counted as a person's input and checked for the busy notice;
// the pending-move slot with the newest move; a stop flag.
class InputPipe {
 public:
  static constexpr std::size_t CAPACITY = 32;
  enum class Offer { sent, full, closed };

  // Never waits.
  Offer offer(InputMsg msg);
  // Waits for room at most `limit` (blocking; for a thread of its own).
  Offer send_waiting(InputMsg msg, std::chrono::milliseconds limit);
  void set_pending_move(Move m);
  std::optional<Move> take_pending_move();
  // Never waits: the thread lets go of what was pressed through `via` (of
  // everything held, with 0) once it has handled the texts already waiting
  // (a word for the same channel is queued once behind them, and a session
  // has few channels, so the queue stays bounded).
  void release_held(Via via = 0);
  // No more texts: the thread drains what is there and ends.
  void close();
  // The thread ends at the start of its next pass.
  void stop();

  // The thread's side.
  bool stopped() const;
  enum class Wait { text, deadline, closed };
  // Waits at most 50 ms for a message; then takes every one already waiting.
  Wait wait_batch(std::vector<InputMsg>& out);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;  // a text came, or it closed
  std::condition_variable room_;
  std::deque<InputMsg> q_;
  bool closed_ = false;
  std::atomic<bool> stop_{false};
  std::mutex slot_mu_;
  std::optional<Move> slot_;
};

// The dispatcher's input path: a move also goes to the pending slot and is
// dropped when the channel is full; any other message waits for room (up to
// 5 s: the thread drains within milliseconds unless it ended).
qm::Task<void> forward(InputPipe& pipe, InputMsg msg);

// Body of "vell-input"; returns when stopped, or closed and drained.
void input_thread_main(InputPipe& pipe, InputInjector& injector);
void inject_pending_move(InputPipe& pipe, InputInjector& injector);

// Starts "vell-input" owning the injector; the session keeps the pipe. An
// error when the system gives no thread.
qm::Result<std::thread> start_input_thread(std::shared_ptr<InputPipe> pipe, InputInjector injector);

}  // namespace input

namespace typing {
// A text, a press, a wheel turn or a key press: what makes a viewer the one
// who owns the keyboard.
bool is_typing_event(const input::InputMsg& msg);
std::string foreground_title();
}  // namespace typing
