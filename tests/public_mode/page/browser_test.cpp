// The local page in headless Chromium, on its own port in a network
// namespace of the test's own: the settings form and the switches change the
// sealed settings file, a form posted from another origin changes nothing,
// and privacy-mode codes are made, shown and withdrawn.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "src/guest/privacy.hpp"
#include "src/public_mode/link/signin.hpp"
#include "src/public_mode/page/page.hpp"
#include "src/public_mode/state/app_state.hpp"
#include "src/public_mode/store/settings_store.hpp"
#include "tests/support/chromium.hpp"
#include "tests/support/idle_crowd.hpp"
#include "tests/support/link_neighbours.hpp"
#include "tests/support/test_site.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string KEY(64, 'e');

TEST(PageBrowser, FormsChangeTheSealedSettingsAndForeignOriginsDoNot) {
  std::string why = qm_test::chromium_missing();
  if (why.empty()) why = qm_test::enter_test_network();
  if (!why.empty()) GTEST_SKIP() << why;

  const fs::path dir = fs::temp_directory_path() / ("page-browser-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "public.json";
  public_mode::test_set_save_gate(
      [&](const public_mode::Saved& s) { return public_mode::save_settings_as(file, s, false); });
  guest::test_set_store_path(dir / "guest.json");
  public_mode::attach_guest(&qm::real_clock());
  auto on_disk = [&] { return public_mode::load_settings_at(file, false); };

  auto rt = std::move(*qm::Runtime::create(2));
  test_support::LinkNeighbours nb;
  public_mode::Saved first;
  first.name = "Desk";
  first.token = "link-token";  // a computer signed in to the website: the whole page
  auto state = std::make_shared<public_mode::AppState>(rt->executor(), KEY, first);
  public_mode::PageEnv env;
  env.state = state;
  env.nb = nb.ptr();
  auto listener = public_mode::bind_page_listener(rt->executor(), public_mode::PAGE_PORT);
  ASSERT_TRUE(listener) << listener.error().text;
  rt->spawn(public_mode::page_server_task(std::move(*listener), public_mode::page_router(env)));

  // Another site on this computer whose page posts to ours, key and all.
  qm_test::TestSite evil{qm_test::TestSite::Options{.tls = false}};
  evil.on("/", qm_test::Reply::http(200,
                                    "<!DOCTYPE html><form method=post action=\"http://127.0.0.1:18740/sharing\">"
                                    "<input name=k value=\"" + KEY + "\"></form>",
                                    {{"Content-Type", "text/html"}}));

  qm_test::Chromium browser;
  ASSERT_TRUE(browser.start(dir / "chromium", public_mode::page_url() + "/")) << browser.log_tail();
  auto eval = [&](const std::string& js) {
    auto v = browser.evaluate(js);
    EXPECT_TRUE(v) << (v ? "" : v.error().text) << browser.log_tail();
    return v ? *v : nlohmann::json();
  };
  // Waits until the page that a submission loads shows the condition.
  auto wait_for = [&](const std::string& js) {
    for (int i = 0; i < 100; ++i) {
      auto v = browser.evaluate("document.readyState === 'complete' && !!(" + js + ")");
      if (v && *v == true) return true;
      std::this_thread::sleep_for(100ms);
    }
    auto shown = browser.evaluate("location.href + '\\n' + document.body.innerText.slice(0, 3000)");
    ADD_FAILURE() << "the page never showed: " << js << "\nit shows: " << (shown ? shown->dump() : shown.error().text);
    return false;
  };

  EXPECT_EQ(eval("document.title"), "Quillmere");
  EXPECT_EQ(eval("document.querySelectorAll('input[name=k]').length === document.forms.length"), true);

  // The settings form: programs on, direct only.
  eval(R"((() => { const f = document.querySelector('form[action="/local"]');
           f.querySelector('[name=agent]').checked = true; f.querySelector('[name=direct]').checked = true;
           f.querySelector('button').click(); return 1; })())");
  ASSERT_TRUE(wait_for("document.body.innerText.includes('Allow programs: on')"));
  auto s = on_disk();
  EXPECT_TRUE(s.agent);
  EXPECT_EQ(s.agent_token.size(), 64u);
  EXPECT_FALSE(s.relay);

  // The switches.
  eval(R"(document.querySelector('form[action="/sharing"] button').click(), 1)");
  ASSERT_TRUE(wait_for("document.body.innerText.includes('Sharing: off')"));
  EXPECT_FALSE(on_disk().sharing);
  eval(R"(document.querySelector('form[action="/ask"] button').click(), 1)");
  ASSERT_TRUE(wait_for("document.body.innerText.includes('Ask before a viewer connects: off')"));
  EXPECT_FALSE(on_disk().ask_view);

  // A form from another origin is refused and changes nothing.
  ASSERT_TRUE(browser.navigate(evil.url("127.0.0.1") + "/"));
  eval("document.forms[0].submit(), 1");
  ASSERT_TRUE(wait_for("document.body.innerText.includes('Open this page at http://127.0.0.1:18740')"));
  EXPECT_FALSE(on_disk().sharing);
  EXPECT_FALSE(public_mode::lock_saved(*state)->sharing);

  // Privacy-mode codes: made, shown with their QR codes, withdrawn.
  ASSERT_TRUE(browser.navigate(public_mode::page_url() + "/"));
  eval(R"((() => { const f = document.querySelector('form[action="/guest/add"]');
           f.querySelector('[name=count]').value = '2'; f.querySelector('button').click(); return 1; })())");
  ASSERT_TRUE(wait_for("document.querySelectorAll('div.qr').length === 2"));
  EXPECT_EQ(eval("document.querySelectorAll('div.qr i').length"), 2 * 1089);
  EXPECT_EQ(eval(R"([...document.querySelectorAll('textarea')].filter(t =>
                    /^([A-Z2-7]{4}-){6}[A-Z2-7]{2}$/.test(t.value)).length)"),
            2);
  eval(R"(document.querySelector('form[action="/guest/revoke"] button').click(), 1)");
  ASSERT_TRUE(wait_for("document.querySelectorAll('div.qr').length === 1"));
  {
    std::lock_guard lk(guest::store_mutex());
    EXPECT_EQ(guest::store().codes.size(), 1u);
  }
  // The sealed store holds the one code left.
  {
    std::lock_guard lk(guest::store_mutex());
    guest::store() = {};
  }
  ASSERT_TRUE(guest::load_store_from(dir / "guest.json", false));
  {
    std::lock_guard lk(guest::store_mutex());
    EXPECT_EQ(guest::store().codes.size(), 1u);
  }

  browser.stop();
  rt->shutdown();
  public_mode::test_set_save_gate(nullptr);
  guest::test_set_store_path(std::nullopt);
  guest::attach({});
  {
    std::lock_guard lk(guest::store_mutex());
    guest::store() = {};
    guest::live() = {};
  }
  fs::remove_all(dir);
}

// The owner's browser loads the page while another account connects and
// closes 2,000 times a second: each load shows the page, none is reset.
TEST(PageBrowser, LoadsWhileAnotherAccountBurstsConnects) {
  std::string why = qm_test::chromium_missing();
  if (why.empty() && ::geteuid() != 0) why = "needs root to act as another account";
  if (why.empty()) why = qm_test::enter_test_network();
  if (!why.empty()) GTEST_SKIP() << why;

  const fs::path dir = fs::temp_directory_path() / ("page-burst-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  public_mode::test_set_save_gate(
      [&](const public_mode::Saved& s) { return public_mode::save_settings_as(dir / "public.json", s, false); });
  guest::test_set_store_path(dir / "guest.json");
  public_mode::attach_guest(&qm::real_clock());
  auto rt = std::move(*qm::Runtime::create(2));
  test_support::LinkNeighbours nb;
  public_mode::Saved first;
  first.name = "Desk";
  first.token = "link-token";
  auto state = std::make_shared<public_mode::AppState>(rt->executor(), KEY, first);
  public_mode::PageEnv env;
  env.state = state;
  env.nb = nb.ptr();
  auto listener = public_mode::bind_page_listener(rt->executor(), public_mode::PAGE_PORT);
  ASSERT_TRUE(listener) << listener.error().text;
  rt->spawn(public_mode::page_server_task(std::move(*listener), public_mode::page_router(env)));

  qm_test::Chromium browser;
  ASSERT_TRUE(browser.start(dir / "chromium", public_mode::page_url() + "/")) << browser.log_tail();
  {
    test_support::Burst burst(public_mode::PAGE_PORT, 2000);
    std::this_thread::sleep_for(1500ms);
    for (int i = 0; i < 4; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      auto loaded = browser.navigate(public_mode::page_url() + "/?n=" + std::to_string(i));
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
      auto title = browser.evaluate("document.title");
      std::cout << "a load in the burst: " << took.count() << " ms" << std::endl;
      EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().text);
      EXPECT_TRUE(title && *title == "Quillmere") << (title ? title->dump() : title.error().text);
      EXPECT_LT(took, test_support::SERVED_SOON);
    }
    const auto m = burst.stop();
    std::cout << m.made << " connects of nobody (" << static_cast<long>(m.per_second) << "/s)" << std::endl;
    EXPECT_GT(m.per_second, 1000.0);
  }
  browser.stop();
  rt->shutdown();
  public_mode::test_set_save_gate(nullptr);
  guest::test_set_store_path(std::nullopt);
  guest::attach({});
  fs::remove_all(dir);
}

}  // namespace
