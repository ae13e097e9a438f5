// The tray thread against the stand-in window (the messages a person's
// clicks make are posted to its queue), and the page's command task.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/channel.hpp"
#include "base/runtime.hpp"
#include "platform/desktop.hpp"
#include "platform/notices.hpp"
#include "src/public_mode/link/neighbours.hpp"
#include "src/public_mode/page/page.hpp"
#include "src/public_mode/state/app_state.hpp"
#include "src/public_mode/store/settings_store.hpp"
#include "src/ui/tray/tray.hpp"
#include "tests/ui/wait.hpp"

namespace {

using namespace notices_test;
using tray::TrayCommand;
namespace ti = platform::tray_icon;
namespace asio = qm::asio;

struct TrayRig : ::testing::Test {
  asio::io_context io;
  qm::Chan<TrayCommand> commands{io.get_executor()};
  std::thread thread;
  TrayRig() { ti::reset(); }
  void start() {
    thread = std::thread([c = commands] { tray::thread_main(c); });
  }
  void start_shown() {
    start();
    ASSERT_TRUE(wait_until([] { return ti::record().shown; }));
  }
  std::vector<TrayCommand> drain() {
    std::vector<TrayCommand> out;
    while (auto c = commands.try_recv()) out.push_back(*c);
    return out;
  }
  ~TrayRig() override {
    if (ti::post(ti::MSG_DESTROY, 0, 0) || thread.joinable()) thread.join();
  }
};

TEST_F(TrayRig, ClicksAndMenuChoicesBecomeOneCommandEach) {
  start_shown();
  ti::post(ti::CALLBACK_MESSAGE, 0, ti::LEFT_DOUBLE_CLICK);
  ti::post(ti::CALLBACK_MESSAGE, 0, 514);  // a single click
  ti::post(ti::MSG_COMMAND, 2, 0);
  ti::post(ti::MSG_COMMAND, 1, 0);
  ti::post(ti::MSG_COMMAND, 9, 0);
  ASSERT_TRUE(wait_until([&] { return commands.size() == 3; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(drain(), (std::vector{TrayCommand::open_page, TrayCommand::toggle_sharing, TrayCommand::open_page}));

  // Quit: its command, then the icon goes and the thread ends.
  ti::post(ti::MSG_COMMAND, 3, 0);
  thread.join();
  EXPECT_EQ(drain(), std::vector{TrayCommand::quit});
  auto r = ti::record();
  EXPECT_FALSE(r.shown);
  EXPECT_EQ(r.adds, 1);
  EXPECT_EQ(r.deletes, 1);
  EXPECT_EQ(r.window, 0);
  EXPECT_TRUE(commands.is_open());
  EXPECT_FALSE(ti::post(ti::MSG_COMMAND, 1, 0));  // no window any more
}

TEST_F(TrayRig, TooltipAndMenuShowTheSharingSwitchAndComeBackWithTheTaskbar) {
  tray::show_sharing(false);  // the saved value, before the thread starts
  start_shown();
  EXPECT_EQ(ti::record().tip, u"Quillmere \u2014 sharing off");
  tray::show_sharing(true);  // switched on the page
  EXPECT_EQ(ti::record().tip, u"Quillmere \u2014 sharing on");
  EXPECT_EQ(ti::record().modifies, 1);
  ti::post(ti::CALLBACK_MESSAGE, 0, ti::RIGHT_BUTTON_UP);
  ASSERT_TRUE(wait_until([] { return ti::record().menus.size() == 1; }));
  EXPECT_EQ(ti::record().menus[0], ti::menu_items(true));
  // Explorer restarted: the icon is added again with the current tooltip.
  tray::show_sharing(false);
  ti::post(ti::taskbar_created_message(), 0, 0);
  ASSERT_TRUE(wait_until([] { return ti::record().adds == 2; }));
  EXPECT_EQ(ti::record().tip, u"Quillmere \u2014 sharing off");
  EXPECT_TRUE(drain().empty());
}

TEST_F(TrayRig, WithoutAWindowTheChannelClosesWithoutAnIconItStaysOpen) {
  ti::fail_next(ti::End::no_window);
  start();
  thread.join();
  EXPECT_FALSE(commands.is_open());
  EXPECT_EQ(ti::record().adds, 0);

  qm::Chan<TrayCommand> second(io.get_executor());
  ti::fail_next(ti::End::no_icon);
  std::thread([second] { tray::thread_main(second); }).join();
  EXPECT_TRUE(second.is_open());
  EXPECT_EQ(ti::record().adds, 0);
}

// The page's command task with the link's neighbours recorded.
struct Exited {
  int code;
};
struct CommandRig : ::testing::Test {
  std::unique_ptr<qm::Runtime> rt = std::move(*qm::Runtime::create(2));
  asio::any_io_executor ex = rt->executor();
  qm::Chan<TrayCommand> commands{ex};
  qm::Chan<bool> close_may_end{ex};
  std::atomic<int> closes{0}, hook_stops{0}, opened{0};
  std::atomic<bool> closed{false};
  std::mutex saves_mu;
  std::vector<bool> saves;
  std::shared_ptr<public_mode::AppState> app;
  public_mode::NeighboursPtr nb;

  struct Port final : public_mode::RouterPort {
    CommandRig* r;
    explicit Port(CommandRig* r) : r(r) {}
    void open(std::string v, public_mode::Sender<std::string> done) override { done.send(std::move(v)); }
    qm::Task<void> close() override {
      ++r->closes;
      co_await r->close_may_end.recv();  // the mapping's removal at the router
      r->closed = true;
    }
    std::optional<std::string> external_address() override { return std::nullopt; }
  };
  struct Input final : public_mode::InputWatch {
    CommandRig* r;
    explicit Input(CommandRig* r) : r(r) {}
    std::shared_ptr<void> session_started() override { return {}; }
    void stop_hook_thread() override { ++r->hook_stops; }
  };
  struct Exit final : public_mode::ProcessExit {
    [[noreturn]] void exit(int code) override { throw Exited{code}; }
  };
  struct Browser final : public_mode::BrowserOpener {
    CommandRig* r;
    explicit Browser(CommandRig* r) : r(r) {}
    void open(std::string_view url) override {
      EXPECT_EQ(url, "http://127.0.0.1:18740");
      ++r->opened;
    }
  };

  CommandRig() {
    public_mode::test_set_save_gate([this](const public_mode::Saved& s) -> qm::Result<void> {
      std::lock_guard lk(saves_mu);
      saves.push_back(s.sharing);
      return qm::ok();
    });
    public_mode::Saved s;
    s.sharing = true;
    app = std::make_shared<public_mode::AppState>(ex, "pagekey", s);
    public_mode::Neighbours n = public_mode::host_neighbours();
    n.router_port = std::make_shared<Port>(this);
    n.input = std::make_shared<Input>(this);
    n.exit = std::make_shared<Exit>();
    n.browser = std::make_shared<Browser>(this);
    nb = std::make_shared<const public_mode::Neighbours>(std::move(n));
  }
  ~CommandRig() override {
    commands.close();
    close_may_end.close();
    rt->shutdown();
    public_mode::test_set_save_gate({});
  }
  std::future<void> run() {
    public_mode::PageEnv env;
    env.state = app;
    env.nb = nb;
    return asio::co_spawn(ex, public_mode::command_task(commands, env), asio::use_future);
  }
};

TEST_F(CommandRig, ToggledThreeTimesInOrderThenOpensThePageAndEndsWithTheChannel) {
  auto done = run();
  commands.send(TrayCommand::toggle_sharing);
  commands.send(TrayCommand::toggle_sharing);
  commands.send(TrayCommand::toggle_sharing);
  commands.send(TrayCommand::open_page);
  commands.close();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  done.get();
  std::lock_guard lk(saves_mu);
  EXPECT_EQ(saves, (std::vector{false, true, false}));
  EXPECT_FALSE(tray::sharing_shown());
  EXPECT_EQ(opened.load(), 1);
}

TEST_F(CommandRig, QuitWaitsForTheRouterPortThenStopsTheHooksAndExitsWithZero) {
  auto done = run();
  commands.send(TrayCommand::quit);
  ASSERT_TRUE(wait_until([&] { return closes.load() == 1; }));
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(hook_stops.load(), 0);
  close_may_end.send(true);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  try {
    done.get();
    ADD_FAILURE() << "the task ended without exiting";
  } catch (const Exited& e) {
    EXPECT_EQ(e.code, 0);
  }
  EXPECT_TRUE(closed.load());
  EXPECT_EQ(hook_stops.load(), 1);
}

}  // namespace
