#pragma once
// The UI Automation tree for agents: the "ui" read with its limits and text
// lines, the one stored tree whose ids live 30 seconds, re-finding a stored
// element in the window in front, and the element actions. The door's
// element routes take `element_steps()` into the input lock's element jobs.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/asio.hpp"
#include "base/result.hpp"
#include "platform/uia.hpp"
#include "src/input/agent.hpp"

namespace uitree {

struct TreeParams {
  std::string scope = "fg";  // "fg" or "all"
  std::string role;          // empty: no filter
  std::string q;             // name filter, trimmed
  std::size_t max = 50;      // 1 to 120
  std::uint32_t depth = 5;   // 1 to 6
};

struct UiElement {
  std::string id;  // "e1", "e2", ...
  std::string role;
  std::string name;
  std::uint64_t window = 0;  // the window in front when the read began
  std::int32_t x = 0, y = 0, w = 0, h = 0;
};

qm::Result<TreeParams> read_params(std::string_view scope, std::string_view depth, std::string_view role,
                                   std::string_view q, std::string_view max);
// The role word of a control type id, or nothing when it is not listed.
std::optional<std::string_view> role_word(std::int32_t control_type);
std::optional<std::int32_t> role_control_type(std::string_view role);
std::string clean_name(std::string_view name);
std::string element_line(const UiElement& e);

struct ScreenRect {
  std::int32_t left = 0, top = 0, width = 1920, height = 1080;
};
ScreenRect first_screen_rect();

// Role, cleaned name and rectangle of a live element, or nothing when it is
// not listable (offscreen, unlisted type, unreadable, empty rectangle).
std::optional<UiElement> element_record(platform::uia::Node& node);

qm::Result<std::vector<UiElement>> read_tree(const TreeParams& p);
// read_tree, then the stored tree is replaced; the element lines.
qm::Result<std::vector<std::string>> read_tree_job(const TreeParams& p);

// ---- the stored tree and element actions ----

qm::Result<UiElement> lookup_element(std::string_view id);
qm::Result<std::unique_ptr<platform::uia::Node>> resolve_live_element(const UiElement& e);
std::optional<std::string> check_input_allowed();
std::optional<std::string> focus_element(std::string_view id);
std::optional<std::string> set_element_text(std::string_view id, std::string_view text);

// The steps the input lock's element jobs call, over the stored tree.
input_lock::ElementSteps element_steps();

#ifdef QM_TEST_HOOKS
void test_forget_tree();
#endif

}  // namespace uitree

namespace vellact {

// "uiset", "uiclick" and "uifocus" ("set", "click", "focus").
qm::Task<std::string> use_element(std::string id, std::string_view op, const nlohmann::json& call);

}  // namespace vellact
