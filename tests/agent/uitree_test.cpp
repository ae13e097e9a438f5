// The UI tree: parameters, the walk's rules and lines over the scripted
// tree, the stored tree's ids on the hand-driven clock, re-finding, and the
// element actions through the real input lock.
#include "src/input/input_lock.hpp"
#include "tests/agent/rig.hpp"

namespace vellact_test {
namespace {

using platform::uia::Box;
using platform::uia::PatternAnswer;
using Fake = platform::uia::standin::FakeNode;

std::shared_ptr<Fake> node(std::int32_t type, std::u16string name, Box r, std::vector<std::shared_ptr<Fake>> kids = {}) {
  auto n = std::make_shared<Fake>();
  n->control_type = type;
  n->name = std::move(name);
  n->rect = r;
  n->children = std::move(kids);
  return n;
}

TEST(UiParams, ChecksRunInOrderWithTheirTexts) {
  const std::string SCOPE = "scope is fg or all. fg is the focused window and is the cheap call.";
  const std::string DEPTH = "depth is a number from 1 to 6.";
  const std::string DEPTH_RANGE = "depth is a number from 1 to 6. Start with depth=3.";
  const std::string ROLE =
      "role is button, edit, text, window, document, checkbox, radio, link, item, menu, image, combo, slider, or tab.";
  const std::string MAX = "max is a number from 1 to 120.";
  const std::string MAX_RANGE = "max is a number from 1 to 120. The walk stops at max.";
  struct Case {
    const char *scope, *depth, *role, *q, *max;
    std::string err;
  } cases[] = {
      {"Fg", "", "", "", "", SCOPE},       {" all", "", "", "", "", SCOPE},    {"fg", "-1", "", "", "", DEPTH},
      {"fg", "3.0", "", "", "", DEPTH},    {"fg", "+", "", "", "", DEPTH},      {"fg", "0", "", "", "", DEPTH_RANGE},
      {"fg", "7", "", "", "", DEPTH_RANGE}, {"", "", "pane", "", "", ROLE},     {"", "", "", "", "0", MAX_RANGE},
      {"", "", "", "", "121", MAX_RANGE},  {"", "", "", "", "ten", MAX},       {"bad", "x", "pane", "", "x", SCOPE},
  };
  for (const auto& c : cases) {
    auto p = uitree::read_params(c.scope, c.depth, c.role, c.q, c.max);
    ASSERT_FALSE(p) << c.scope << "|" << c.depth;
    EXPECT_EQ(p.error().text, c.err) << c.scope << "|" << c.depth << "|" << c.role << "|" << c.max;
  }
  auto d = uitree::read_params("", "", "", "", "");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->scope, "fg");
  EXPECT_EQ(d->depth, 5u);
  EXPECT_EQ(d->max, 50u);
  EXPECT_EQ(uitree::read_params("all", "", "", "", "")->depth, 3u);
  EXPECT_EQ(uitree::read_params("fg", "+3", " Button ", "", "")->role, "button");
  std::string q60;
  for (int i = 0; i < 60; ++i) q60 += "\xd0\xb6";
  EXPECT_TRUE(uitree::read_params("", "", "", q60, ""));
  EXPECT_EQ(uitree::read_params("", "", "", q60 + "x", "").error().text,
            "q is a name filter of at most 60 characters. Example: q=Save.");
}

TEST(UiNames, CleaningAndLines) {
  EXPECT_EQ(uitree::clean_name("  Save \"as\"\tnow  "), "Save as now");
  EXPECT_EQ(uitree::clean_name(std::string(80, 'a')), std::string(60, 'a'));
  EXPECT_EQ(uitree::clean_name(uitree::clean_name(" a\x01\xc2\x85 b ")), "a b");
  uitree::UiElement e{"e3", "button", "Save", 0, 412, 96, 75, 23};
  EXPECT_EQ(uitree::element_line(e), "e3 button \"Save\" 412,96,75,23");
  e.x = -5;
  e.name = "";
  EXPECT_EQ(uitree::element_line(e), "e3 button \"\" -5,96,75,23");
}

struct Tree : Rig {
  std::shared_ptr<Fake> save, field, hidden_parent, inner, nameless;
  Tree() {
    one_screen(1920, 1080, solid(8, 8, 0, 0, 0));
    save = node(50000, u"Save", {100, 100, 175, 123});
    save->invoke = PatternAnswer::done;
    field = node(50004, u"", {10, 200, 310, 230});
    field->value = PatternAnswer::done;
    nameless = node(50000, u"", {10, 10, 40, 40});
    inner = node(50020, u"Deep \"text\"", {-20, 300, 80, 320});
    hidden_parent = node(50033, u"pane", {0, 0, 500, 500}, {inner});
    hidden_parent->offscreen = true;
    auto thin = node(50000, u"Thin", {0, 0, 1, 50});
    auto root = node(50032, u"Editor", {0, 0, 800, 600}, {save, field, nameless, hidden_parent, thin});
    platform::uia::standin::set_window(77, root);
    platform::uia::standin::set_foreground(77);
  }
  std::string ui(json params) {
    params["type"] = "ui";
    params["id"] = "u";
    return run(params);
  }
};

TEST_F(Tree, TheWalkListsWhatItShouldInWalkOrder) {
  auto r = json::parse(ui(json::object()));
  ASSERT_TRUE(r["ok"]) << r;
  EXPECT_EQ(r["live"], 30);
  EXPECT_EQ(r["unit"], "px");
  EXPECT_EQ(r["t"],
            "e1 window \"Editor\" 0,0,800,600\ne2 button \"Save\" 100,100,75,23\ne3 edit \"\" 10,200,300,30\n"
            "e4 text \"Deep text\" -20,300,100,20");
  EXPECT_EQ(r["n"], 4);
  EXPECT_EQ(json::parse(ui({{"max", "2"}}))["t"], "e1 window \"Editor\" 0,0,800,600\ne2 button \"Save\" 100,100,75,23");
  EXPECT_EQ(json::parse(ui({{"depth", "1"}}))["n"], 3);  // the text is at level 2
  EXPECT_EQ(json::parse(ui({{"q", "SAVE"}}))["t"], "e1 button \"Save\" 100,100,75,23");
  EXPECT_EQ(json::parse(ui({{"role", "edit"}, {"q", "x"}}))["n"], 0);  // a nameless edit never matches a q
  platform::uia::standin::set_foreground(0);
  EXPECT_EQ(json::parse(ui(json::object()))["err"], "No window is focused. Click a window, or call GET /ui?scope=all.");
  platform::uia::standin::set_available(false);
  EXPECT_EQ(json::parse(ui(json::object()))["err"], "UI Automation is not available on this computer. Use snapshot or OCR.");
}

TEST_F(Tree, StoredIdsLiveThirtySecondsAndSurviveAFailedRead) {
  EXPECT_EQ(uitree::lookup_element("e1").error().text, "No tree is stored. Call GET /ui first. Ids last 30 seconds.");
  ASSERT_TRUE(json::parse(ui(json::object()))["ok"]);
  EXPECT_EQ(uitree::lookup_element("e2")->name, "Save");
  EXPECT_EQ(uitree::lookup_element("e9").error().text, "Unknown element id. Call GET /ui again and use an id from that tree.");
  platform::uia::standin::set_foreground(0);
  EXPECT_FALSE(json::parse(ui(json::object()))["ok"]);
  clock.advance(std::chrono::milliseconds(29'900));
  EXPECT_TRUE(uitree::lookup_element("e2"));
  clock.advance(std::chrono::milliseconds(100));
  EXPECT_EQ(uitree::lookup_element("e2").error().text,
            "That element id expired. Call GET /ui again. Ids last 30 seconds and change on the next tree.");
}

struct Elements : Tree {
  Elements() {
    input_lock::test_reset();
    input_lock::test_use_clock(&clock);
    input_lock::test_quiet_watch_loop(true);
    input_lock::test_force_healthy(true);
  }
  ~Elements() override {
    input_lock::test_force_healthy(std::nullopt);
    input_lock::test_quiet_watch_loop(false);
    input_lock::test_use_clock(nullptr);
    input_lock::test_reset();
  }
  std::string act(const char* op, json extra) {
    extra["type"] = op;
    extra["id"] = extra.value("id", "e2");
    return run(extra);
  }
};

TEST_F(Elements, ActionsReachTheElementThroughTheLock) {
  ASSERT_TRUE(json::parse(ui(json::object()))["ok"]);
  EXPECT_EQ(act("uiclick", {{"id", " e2 "}}), R"({"id":" e2 ","ok":true,"type":"vell"})");
  EXPECT_EQ(save->invoked, 1);
  EXPECT_EQ(json::parse(act("uiset", {{"id", "e3"}, {"text", "hello"}}))["ok"], true);
  EXPECT_EQ(field->value_set, u"hello");
  EXPECT_EQ(json::parse(act("uifocus", {{"id", "e3"}}))["ok"], true);
  EXPECT_EQ(field->focused, 1);
  EXPECT_EQ(json::parse(act("uiset", {{"id", "e2"}, {"text", "x"}}))["err"],
            "That element has no text value. POST /ui/click, or GET /ui?role=edit.");
  EXPECT_EQ(json::parse(act("uiset", {{"id", "e3"}, {"text", std::string(501, 'a')}}))["err"],
            "text is longer than 500 characters. Send a shorter string.");
  const std::string ID_FORM = "id is required, like {\"id\":\"e3\"}. Call GET /ui and copy an id. Ids last 30 seconds.";
  EXPECT_EQ(json::parse(act("uiclick", {{"id", "E2"}}))["err"], ID_FORM);
  EXPECT_EQ(json::parse(act("uiclick", {{"id", "e1234567890"}}))["err"], ID_FORM);
  EXPECT_EQ(json::parse(act("uiclick", {{"id", "e"}}))["err"], "Unknown element id. Call GET /ui again and use an id from that tree.");
  EXPECT_EQ(json::parse(act("uiset", {{"id", "e3"}}))["err"],
            "set needs text. Example: {\"id\":\"e4\",\"text\":\"hello\"}. At most 500 characters.");

  // The element moved: it is gone; the window in front changed: refused
  // before UI Automation is asked.
  save->rect = Box{101, 100, 176, 123};
  EXPECT_EQ(json::parse(act("uiclick", {{"id", "e2"}}))["err"], "That element is gone. Call GET /ui again. Ids last 30 seconds.");
  platform::uia::standin::set_foreground(78);
  EXPECT_EQ(json::parse(act("uifocus", {{"id", "e3"}}))["err"], "That window changed. Call GET /ui again. Nothing was changed.");
}

TEST_F(Elements, TheActNowCheckGuardsEveryAction) {
  ASSERT_TRUE(json::parse(ui(json::object()))["ok"]);
  EXPECT_EQ(*uitree::check_input_allowed(), "Take the input lock before invoke or set.");  // this thread holds nothing
  input_lock::note_person_input();
  clock.advance(std::chrono::milliseconds(300));
  {
    input_lock::ModeScope holder(input_lock::Mode::Holder);
    EXPECT_EQ(*uitree::check_input_allowed(), "A person is using the computer. Nothing was changed.");
    clock.advance(std::chrono::milliseconds(100));
    EXPECT_FALSE(uitree::check_input_allowed());
  }
  input_lock::test_force_healthy(false);
  EXPECT_EQ(*uitree::check_input_allowed(), "The user-input watch is not running. Nothing was changed.");
}

}  // namespace
}  // namespace vellact_test
