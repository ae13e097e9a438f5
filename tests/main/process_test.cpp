// Runs the built program itself: task-mode exit codes and where a normal
// start puts its log.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/token.hpp"
#include "tests/support/spawn.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path program() { return build_path(QM_PROGRAM); }

// The environment of a copy that is, or is not, elevated.
std::map<std::string, std::optional<std::string>> elevation(bool elevated) {
#ifdef _WIN32
  // Every wine process is elevated; test builds can run as one that is not.
  return {{"QUILLMERE_TEST_NOT_ELEVATED", elevated ? std::nullopt : std::optional<std::string>("1")}};
#else
  return {{"QUILLMERE_TEST_ELEVATED", elevated ? std::optional<std::string>("1") : std::nullopt},
          {"QUILLMERE_TEST_NOT_ELEVATED", std::nullopt}};
#endif
}

bool wait_for_text(const fs::path& p, std::string_view text, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (read_all(p).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(Process, TaskModeExitCodes) {
  SpawnOptions usage{{"--admin-task", "disable", "--user", "X", "--limits", "2"}, elevation(true)};
  EXPECT_EQ(run_program(program(), usage), 2);
  SpawnOptions plain{{"--admin-task", "disable", "--user", "X"}, elevation(false)};
  EXPECT_EQ(run_program(program(), plain), 3);
  SpawnOptions other{{"--admin-task", "disable", "--user", "X"}, elevation(true)};
  EXPECT_EQ(run_program(program(), other), 6);

  // The steps themselves, for this account: disable with nothing to remove is
  // done (the full account and the bare user name alike); enable stops at the
  // program's location, since a build folder is no place an administrator
  // start may trust.
  auto me = platform::token_account();
  ASSERT_TRUE(me);
  std::string full = me->domain.empty() ? me->user : me->domain + "\\" + me->user;
  for (const auto& who : {full, me->user}) {
    SpawnOptions off{{"--admin-task", "disable", "--user", who}, elevation(true)};
    EXPECT_EQ(run_program(program(), off), 0) << who;
  }
  SpawnOptions on{{"--admin-task", "enable", "--user", full, "--limits", "0001"}, elevation(true)};
  EXPECT_EQ(run_program(program(), on), 5);
  SpawnOptions on_plain{{"--admin-task", "enable", "--user", full, "--limits", "0001"}, elevation(false)};
  EXPECT_EQ(run_program(program(), on_plain), 3);
}

// A copy of the program in a folder of its own, LOCALAPPDATA in another.
struct Start {
  TempDir d;
  fs::path prog = d.path / "prog", local = d.path / "local";
  fs::path exe = prog / program().filename();
  fs::path out = d.path / "stdout.txt";

  Start() {
    fs::create_directories(prog);
    fs::create_directories(local);
    fs::copy_file(program(), exe);
  }

  // Starts the copy, waits for the banner line in `watched`, then stops it.
  void run(bool elevated, const fs::path& watched) {
    SpawnOptions o;
    o.env = elevation(elevated);
    o.env["LOCALAPPDATA"] = local.string();
    o.env["QUILLMERE_TEST_NO_BROWSER"] = "1";
    o.stdout_file = out;
    auto c = Child::start(exe, o);
    ASSERT_TRUE(c);
    EXPECT_TRUE(wait_for_text(watched, "Quillmere build 93", 15s)) << watched;
    c->interrupt();
    auto code = c->wait_for(5s);
#ifndef _WIN32
    EXPECT_EQ(code, 0) << read_all(watched) << read_all(out);  // Ctrl-C ends the host with success
#else
    EXPECT_TRUE(code.has_value());
#endif
  }
};

const std::regex kStampedBanner(R"((^|\n)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} Quillmere build 93\n)");

// One case, run in turn: a running host holds process-wide resources (its
// local ports), so two starts must not overlap.
TEST(Process, NormalStartLogChoice) {
  {
    SCOPED_TRACE("a writable program folder holds the log");
    Start s;
    s.run(false, s.prog / "quillmere.log");
    auto log = read_all(s.prog / "quillmere.log");
    EXPECT_TRUE(std::regex_search(log, kStampedBanner)) << log;
    EXPECT_FALSE(fs::exists(s.prog / ".quillmere-write-probe"));
    EXPECT_FALSE(fs::exists(s.local / "Quillmere" / "quillmere.log"));
    EXPECT_EQ(read_all(s.out).find("Quillmere build 93"), std::string::npos);
  }
  {
    SCOPED_TRACE("a leftover probe file sends the log to LOCALAPPDATA");
    Start s;
    std::ofstream(s.prog / ".quillmere-write-probe") << "";
    auto log = s.local / "Quillmere" / "quillmere.log";
    s.run(false, log);
    EXPECT_TRUE(std::regex_search(read_all(log), kStampedBanner)) << read_all(log);
    EXPECT_FALSE(fs::exists(s.prog / "quillmere.log"));
  }
  {
    SCOPED_TRACE("an elevated copy without a usable program folder leaves its output alone");
    Start s;
    std::ofstream(s.prog / ".quillmere-write-probe") << "";
    s.run(true, s.out);
    EXPECT_FALSE(fs::exists(s.prog / "quillmere.log"));
    EXPECT_FALSE(fs::exists(s.local / "Quillmere"));
    // Output left alone keeps the C runtime's own line ends (CR LF on Windows).
    auto text = read_all(s.out);
    std::erase(text, '\r');
    EXPECT_EQ(text.substr(0, 19), "Quillmere build 93\n");
  }
}

}  // namespace
