#include <map>
#include <mutex>

#include "platform/uia.hpp"

namespace platform::uia {

namespace standin {
namespace {
struct State {
  std::mutex mu;
  bool available = true;
  std::map<std::uint64_t, std::shared_ptr<FakeNode>> windows;
  std::uint64_t foreground = 0;
  std::shared_ptr<FakeNode> desktop;
  std::uint64_t made = 0;
};
State& st() {
  static State s;
  return s;
}
}  // namespace
void reset() {
  auto& s = st();
  std::lock_guard lk(s.mu);
  s.available = true;
  s.windows.clear();
  s.foreground = 0;
  s.desktop.reset();
  s.made = 0;
}
void set_available(bool available) {
  std::lock_guard lk(st().mu);
  st().available = available;
}
void set_window(std::uint64_t window, std::shared_ptr<FakeNode> root) {
  std::lock_guard lk(st().mu);
  st().windows[window] = std::move(root);
}
void set_foreground(std::uint64_t window) {
  std::lock_guard lk(st().mu);
  st().foreground = window;
}
void set_desktop(std::shared_ptr<FakeNode> root) {
  std::lock_guard lk(st().mu);
  st().desktop = std::move(root);
}
std::uint64_t nodes_made() {
  std::lock_guard lk(st().mu);
  return st().made;
}
}  // namespace standin

namespace {

class FakeLive final : public Node {
 public:
  explicit FakeLive(std::shared_ptr<standin::FakeNode> n) : n_(std::move(n)) {
    std::lock_guard lk(standin::st().mu);
    ++standin::st().made;
  }
  std::optional<bool> offscreen() override { return n_->offscreen; }
  std::optional<std::int32_t> control_type() override { return n_->control_type; }
  std::optional<std::u16string> name() override { return n_->name; }
  std::optional<Box> rect() override { return n_->rect; }
  std::optional<std::vector<std::unique_ptr<Node>>> children(std::size_t limit) override {
    if (n_->children_fail) return std::nullopt;
    std::vector<std::unique_ptr<Node>> out;
    for (std::size_t i = 0; i < n_->children.size() && i < limit; ++i) {
      bool fails = i < n_->child_fetch_fails.size() && n_->child_fetch_fails[i];
      if (fails || !n_->children[i]) out.push_back(nullptr);
      else out.push_back(std::make_unique<FakeLive>(n_->children[i]));
    }
    return out;
  }
  bool set_focus() override {
    if (!n_->focus_ok) return false;
    ++n_->focused;
    return true;
  }
  PatternAnswer set_value(std::u16string_view text) override {
    if (n_->value == PatternAnswer::done) n_->value_set = std::u16string(text);
    return n_->value;
  }
  PatternAnswer invoke() override {
    if (n_->invoke == PatternAnswer::done) ++n_->invoked;
    return n_->invoke;
  }

 private:
  std::shared_ptr<standin::FakeNode> n_;
};

}  // namespace

std::uint64_t foreground_window() {
  std::lock_guard lk(standin::st().mu);
  return standin::st().foreground;
}

std::expected<std::unique_ptr<Node>, RootError> open_root(bool desktop) {
  std::shared_ptr<standin::FakeNode> root;
  {
    auto& s = standin::st();
    std::lock_guard lk(s.mu);
    if (!s.available) return std::unexpected(RootError::unavailable);
    if (desktop) {
      if (!s.desktop) return std::unexpected(RootError::no_root);
      root = s.desktop;
    } else {
      if (s.foreground == 0) return std::unexpected(RootError::no_foreground);
      auto it = s.windows.find(s.foreground);
      if (it == s.windows.end() || !it->second) return std::unexpected(RootError::window_unreadable);
      root = it->second;
    }
  }
  return std::make_unique<FakeLive>(std::move(root));
}

}  // namespace platform::uia
