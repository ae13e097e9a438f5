#pragma once
// Program windows: the list viewers see (at most 40, the host's own windows
// left out), its "wins" text, the listed-window test that guards every
// window operation, bringing a window to the front and placing it; and the
// agents' own list and actions, which answer in sentences.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/capture.hpp"

namespace winctl {

using WindowId = platform::capture::WindowId;

struct ProgramWindow {
  std::string title;  // trimmed, at most 80 characters
  WindowId window = 0;
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  std::uint32_t pid = 0;
  bool minimized = false;
};

// The enumeration callback: appends the window when it qualifies; false
// stops the enumeration (the list is full at 40).
bool collect_window(WindowId w, std::vector<ProgramWindow>& list);
std::vector<ProgramWindow> list_windows();
bool is_listed_window(WindowId w);

struct Origin {
  std::int32_t x = 0, y = 0;
};
// The first monitor's corner (top to bottom, then left to right), or (0, 0).
Origin screen_origin();

// The program's file name, at most 48 characters; empty when unknown.
std::string program_name(std::uint32_t pid);
// Whether actions on the window would run into a process with higher rights.
bool needs_admin(WindowId w);

// {"t":"wins","items":[...]} for the current list.
std::string wins_message();

// Restores a minimised listed window and brings it to the front; nothing
// for a window that is not listed.
void bring_to_front(WindowId w);
qm::Result<void> set_window_rect(WindowId w, std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height);

// ---- agents ------------------------------------------------------------------

struct AgentWindow {
  std::string title;
  std::string program;
  WindowId window = 0;
  std::int32_t x = 0, y = 0, w = 0, h = 0;  // x, y relative to the screen origin
  bool front = false;
};

bool collect_agent_window(WindowId w, std::vector<AgentWindow>& list, WindowId foreground, Origin origin);
std::vector<AgentWindow> list_agent_windows();

// Entries of `list` whose title, ASCII letters lower-cased, contains the
// pattern (lower-cased the same way); an empty pattern matches all.
std::vector<AgentWindow> title_matches(const std::vector<AgentWindow>& list, std::string_view pattern);

struct WindowActionRequest {
  bool has_id = false;
  std::int64_t id = 0;
  std::string title;
  std::string action;  // "restore", "move", "min", "max" or "focus"
  std::int32_t x = 0, y = 0, w = 0, h = 0;
};

inline constexpr const char* kNotAWindow = "That id is not a window. Call GET /windows and use an id from the list.";
inline constexpr const char* kNoTitle =
    "No window title contains that text. Call GET /windows and pass id or a shorter title.";
inline constexpr const char* kNotMoved = "That window could not be moved. Call GET /windows and try the id again.";
inline constexpr const char* kNotFront =
    "That window could not be brought to the front. Call GET /windows and try the id again.";
inline constexpr const char* kOwnWindow =
    "That window belongs to the host and is not acted on. Call GET /windows and use an id from the list.";
inline constexpr const char* kOffscreen =
    "That place is off every screen. Call GET /windows and move the window within a screen.";
inline constexpr const char* kNotDone = "The window did not change. Call GET /windows and try the id again.";
std::string many_matches(std::size_t n);

// "ok" or a sentence; runs on a blocking-pool thread.
std::string agent_window_action(const WindowActionRequest& r);

// Whether the title-bar strip of a window placed at (x, y, w, h) (screen
// coordinates) lies on a screen: some monitor touches it, and its overlap
// with the nearest work area is at least 40 by 16 pixels. none when the
// work area could not be read.
std::optional<bool> title_bar_on_screen(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h);

}  // namespace winctl
