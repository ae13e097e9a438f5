// Runs the built program: the start-up report, the local page on
// 127.0.0.1:18740, the sealed settings file, and a second copy that finds the
// page port taken. Each test runs in a network namespace of its own.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/spawn.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

fs::path program() { return build_path(QM_PROGRAM); }

// One GET to the local page; the whole answer, or "" when nothing came.
std::string get_page(const std::string& host_header) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  std::string answer;
  std::string req = "GET / HTTP/1.1\r\nHost: " + host_header + "\r\nConnection: close\r\n\r\n";
  std::array<char, 4096> buf;
  std::function<void()> read_more = [&] {
    s.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, std::size_t n) {
      answer.append(buf.data(), n);
      if (!ec) read_more();
    });
  };
  s.async_connect({asio::ip::make_address("127.0.0.1"), 18740}, [&](boost::system::error_code ec) {
    if (ec) return;
    asio::async_write(s, asio::buffer(req), [&](boost::system::error_code ec2, std::size_t) {
      if (!ec2) read_more();
    });
  });
  io.run_for(5s);
  return answer;
}

// Waits until the file has not changed for a while and no ".saving" file
// stands beside it.
void settle(const fs::path& file) {
  auto until = std::chrono::steady_clock::now() + 20s;
  std::error_code ec;
  auto last = fs::last_write_time(file, ec);
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    auto now = fs::last_write_time(file, ec);
    fs::path saving = file;
    saving += ".saving";
    if (now != last || fs::exists(saving, ec)) {
      last = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since > 2s) {
      return;
    }
  }
}

struct Started : ::testing::Test {
  TempDir d;
  fs::path prog = d.path / "prog", local = d.path / "local";
  fs::path exe = prog / program().filename();
  fs::path log = prog / "quillmere.log";

  void SetUp() override {
    fs::create_directories(prog);
    fs::create_directories(local);
    fs::copy_file(program(), exe);
  }

  SpawnOptions opts(bool elevated, const char* out_name) {
    SpawnOptions o;
#ifdef _WIN32
    o.env["QUILLMERE_TEST_NOT_ELEVATED"] = elevated ? std::nullopt : std::optional<std::string>("1");
#else
    o.env["QUILLMERE_TEST_ELEVATED"] = elevated ? std::optional<std::string>("1") : std::nullopt;
    o.env["QUILLMERE_TEST_NOT_ELEVATED"] = std::nullopt;
#endif
    o.env["LOCALAPPDATA"] = local.string();
    o.env["VELL_PUBLIC_SITE"] = "https://site.test";
    o.env["QUILLMERE_TEST_NO_BROWSER"] = "1";
    o.stdout_file = d.path / out_name;
    return o;
  }

  // Everything the copies said: the log beside the program, or their
  // standard output when they kept it.
  std::string said() { return read_all(log) + read_all(d.path / "out1.txt") + read_all(d.path / "out2.txt"); }

  bool wait_for(std::string_view text, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (said().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

TEST_F(Started, ServesThePageSealsItsSettingsAndTurnsASecondCopyAway) {
  auto first = Child::start(exe, opts(false, "out1.txt"));
  ASSERT_TRUE(first);
  std::string page;
  for (int i = 0; i < 200 && page.empty(); ++i) {
    page = get_page("127.0.0.1:18740");
    if (page.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(page.find("HTTP/1.1 200"), std::string::npos) << page;
  EXPECT_NE(page.find("no-store"), std::string::npos) << page;
  EXPECT_NE(get_page("localhost:18740").find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(get_page("127.0.0.1").find("HTTP/1.1 403"), std::string::npos);

  ASSERT_TRUE(wait_for("A router port will not be opened.", 10s)) << said();
  std::string text = said();
  for (const char* line : {"Quillmere build 93", "Quillmere: capturing ", "Computer: ", "Website: https://site.test",
                           "Update checks are on. Turn them off at http://127.0.0.1:18740\n",
                           "A relay is allowed when a direct connection fails."})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;

  // The first start saves the record (the page was opened), sealed, through
  // the ".saving" file that is gone afterwards. Under wine a copy ended while
  // it starts icacls.exe for a save leaves that child hanging, so the saves
  // settle before anything else.
  for (int i = 0; i < 100 && !fs::exists(prog / "public.json"); ++i) std::this_thread::sleep_for(50ms);
  settle(prog / "public.json");
  std::string settings = read_all(prog / "public.json");
  ASSERT_GE(settings.size(), 4u);
  EXPECT_EQ(settings.substr(0, 4), "QMDP");
  EXPECT_EQ(settings.find("\"site\""), std::string::npos);  // not readable as plain text
  EXPECT_FALSE(fs::exists(prog / "public.json.saving"));
  EXPECT_TRUE(fs::exists(prog / "machine.id"));

  // The second copy finds the page port taken before it touches what the
  // first one owns: an update the first is about to start stays.
  std::ofstream(prog / ".quillmere-update.exe") << "MZ the first copy's update";
  SpawnOptions o2 = opts(false, "out2.txt");
  auto second = Child::start(exe, o2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->wait_for(20s), 1);
  EXPECT_TRUE(wait_for("Another copy may already be running.", 5s)) << said();
  EXPECT_NE(said().find("Quillmere could not open its local page ("), std::string::npos);
  EXPECT_TRUE(fs::exists(prog / ".quillmere-update.exe"));
  EXPECT_NE(said().find("Vell: "), std::string::npos);

  first->interrupt();
  EXPECT_TRUE(first->wait_for(10s).has_value());
}

TEST_F(Started, AnElevatedCopyWritesNoSettingsAndSaysWhy) {
  auto c = Child::start(exe, opts(true, "out1.txt"));
  ASSERT_TRUE(c);
  EXPECT_TRUE(wait_for("it reads the settings but never writes them", 20s)) << said();
  std::string page;
  for (int i = 0; i < 100 && page.empty(); ++i) {
    page = get_page("127.0.0.1:18740");
    if (page.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(page.find("HTTP/1.1 200"), std::string::npos) << page;
  c->interrupt();
  EXPECT_TRUE(c->wait_for(10s).has_value());
  EXPECT_FALSE(fs::exists(prog / "public.json"));
  EXPECT_FALSE(fs::exists(prog / "machine.id"));
  EXPECT_FALSE(fs::exists(local / "Quillmere" / "public.json"));
}

}  // namespace
