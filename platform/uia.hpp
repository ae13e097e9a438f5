#pragma once
// UI Automation as the agent actions use it: an element tree read one
// property at a time, children found one level down, and the focus, value
// and invoke patterns. Rules about what to list or find live above this
// layer. The stand-in answers from a scripted tree that tests set up.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::uia {

struct Box {  // left, top, right, bottom in desktop pixels
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};

enum class PatternAnswer { done, no_pattern, failed };

// One live element; it holds its own reference and the automation object's.
class Node {
 public:
  virtual ~Node() = default;
  virtual std::optional<bool> offscreen() = 0;  // none: the read failed
  virtual std::optional<std::int32_t> control_type() = 0;
  virtual std::optional<std::u16string> name() = 0;
  virtual std::optional<Box> rect() = 0;
  // The children, at most `limit`; an entry that could not be fetched is
  // null. None when the search itself failed.
  virtual std::optional<std::vector<std::unique_ptr<Node>>> children(std::size_t limit) = 0;
  virtual bool set_focus() = 0;
  // An empty text is set as the null string.
  virtual PatternAnswer set_value(std::u16string_view text) = 0;
  virtual PatternAnswer invoke() = 0;
};

enum class RootError { unavailable, no_root, no_foreground, window_unreadable };

// The window in front (0 when none).
std::uint64_t foreground_window();
// A fresh automation object and the root for the scope: the desktop root
// when `desktop`, else the element of the window in front.
std::expected<std::unique_ptr<Node>, RootError> open_root(bool desktop);

#if !defined(_WIN32)
// The stand-in's scripted tree.
namespace standin {
struct FakeNode {
  std::optional<bool> offscreen = false;
  std::optional<std::int32_t> control_type = 50000;
  std::optional<std::u16string> name;
  std::optional<Box> rect;
  bool children_fail = false;
  std::vector<std::shared_ptr<FakeNode>> children;
  std::vector<bool> child_fetch_fails;  // by index; missing means it works
  PatternAnswer value = PatternAnswer::no_pattern;
  PatternAnswer invoke = PatternAnswer::no_pattern;
  bool focus_ok = true;
  // What was done to it.
  int focused = 0;
  int invoked = 0;
  std::optional<std::u16string> value_set;
};
void reset();
void set_available(bool available);
// The tree of a window, and which window is in front.
void set_window(std::uint64_t window, std::shared_ptr<FakeNode> root);
void set_foreground(std::uint64_t window);
void set_desktop(std::shared_ptr<FakeNode> root);
// Live nodes made since the reset; a walk visits each node once.
std::uint64_t nodes_made();
}  // namespace standin
#endif

}  // namespace platform::uia
