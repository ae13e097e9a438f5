// The administrator steps in a copy that runs elevated: natively the token
// stand-in is told so before anything asks; under wine every process is.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#ifdef _WIN32
#include <windows.h>
#endif

#include "src/elevation/admin_start/account.hpp"
#include "platform/elevated.hpp"
#include "src/elevation/admin_start/paths.hpp"
#include "src/elevation/admin_start/steps.hpp"
#include "src/elevation/admin_start/task.hpp"
#include "platform/files.hpp"
#include "platform/system.hpp"
#include "platform/tools.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace admin_start;

namespace {

#ifndef _WIN32
const bool kElevatedStandIn = [] {
  setenv("QUILLMERE_TEST_ELEVATED", "1", 1);
  return true;
}();
#endif

TEST(Steps, ElevatedCopy) { ASSERT_TRUE(platform::ELEVATED); }

#ifdef _WIN32
bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// The system's own Task Scheduler and approval folder, for real.
TEST(SystemSteps, ApproveRegisterDisable) {
  auto account = current_user();
  ASSERT_TRUE(account);
  if (under_wine()) {
    // The prefix is this test's: its first run finds no approval folder, a
    // later one the folder an earlier run made. Both must be refused alike.
    auto where = approval_file_path(*account);
    ASSERT_TRUE(where);
    std::error_code ec;
    fs::remove_all(where->folder, ec);
  }
  auto approved = approve(*account, {true, false, false, true});
  if (under_wine()) {
    // Wine makes the folder with its own descriptor (owned by the user, not
    // by the administrators), so the approval is refused, and nothing was
    // written into the folder it made.
    ASSERT_FALSE(approved);
    EXPECT_EQ(approved.error().text, "The approval folder is not locked to administrators, so nothing was written.");
    EXPECT_FALSE(fs::exists(approval_file_path(*account)->file));
    auto again = approve(*account, {true, false, false, true});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, approved.error().text);
  } else {
    EXPECT_TRUE(approved) << approved.error().text;
  }
  // Wine's schtasks takes the document (exit 0) but keeps neither trigger,
  // run level nor action, and shows nothing for it: the read-back does not
  // match, which is what makes enable remove the task again.
  const std::string program = program_path();
  auto made = register_task(*account, program);
  EXPECT_EQ(made.code, 0) << made.text;
  auto read = run_tool("schtasks", owned_args({"/Query", "/TN", task_name(*account), "/XML"}));
  EXPECT_EQ(task_matches(read, program), !under_wine()) << read.code << " " << read.text;
  auto removed = delete_task(*account);
  EXPECT_TRUE(removed) << removed.error().text;
  auto disabled = disable(*account);
  EXPECT_TRUE(disabled) << disabled.error().text;
  EXPECT_NE(query_task(*account).kind, TaskState::Matches);
  EXPECT_EQ(read_approval(*account), std::nullopt);
}
#endif

#if defined(QM_TEST_HOOKS) && !defined(_WIN32)

struct FakeScheduler : ::testing::Test {
  TempDir data;
  void SetUp() override {
    platform::reset_fake_tools();
    platform::steer_program_data(data.path);
  }
  void TearDown() override {
    platform::steer_program_data(std::nullopt);
    platform::reset_fake_tools();
  }
  static void force(const std::string& key, int code) { platform::fake_tools()->forced_codes[key] = code; }
  static std::optional<std::string> stored(const std::string& name) {
    auto t = platform::fake_tools();
    auto it = t->tasks.find(name);
    if (it == t->tasks.end()) return std::nullopt;
    return it->second;
  }
  static void store(const std::string& name, const std::string& xml) { platform::fake_tools()->tasks[name] = xml; }
};

TEST_F(FakeScheduler, RegisterHandsOverTheDocumentAndCleansUp) {
  const std::string account = "PC\\Office User", program = "C:\\Q\\quillmere.exe";
  // With no locked approval folder the document goes through the Windows
  // temporary folder, here a path the stand-in cannot write.
  auto out = register_task(account, program);
  EXPECT_EQ(out.code, -1);
  ASSERT_TRUE(approve(account, STRICT_LIMITS));
  out = register_task(account, program);
  EXPECT_EQ(out.code, 0) << out.text;
  EXPECT_EQ(stored(task_name(account)), task_xml(account, program));
  {
    auto t = platform::fake_tools();
    ASSERT_FALSE(t->calls.empty());
    auto& call = t->calls.back();
    ASSERT_EQ(call.size(), 7u);
    EXPECT_EQ(call[1], "/Create");
    EXPECT_EQ(call[3], task_name(account));
    EXPECT_TRUE(call[5].starts_with(platform::path_text(data.path / "Quillmere" / "quillmere-task-")));
  }
  force("schtasks /Create", 1);
  EXPECT_EQ(register_task(account, program).code, 1);
  // The temporary file is gone on every road.
  for (auto& e : fs::directory_iterator(data.path / "Quillmere"))
    EXPECT_FALSE(e.path().filename().string().starts_with("quillmere-task-")) << e.path();
}

TEST_F(FakeScheduler, QueryTellsTheStates) {
  const std::string account = "PC\\U", program = "C:\\Q\\q.exe";
  const std::string name = task_name(account);
  const std::string good = task_xml(account, program);
  auto state = [&] { return query_task_for(account, program).kind; };
  EXPECT_EQ(state(), TaskState::Missing);
  store(name, good);
  EXPECT_EQ(state(), TaskState::Matches);
  auto with = [&](std::string from, std::string to) {
    std::string x = good;
    x.replace(x.find(from), from.size(), to);
    return x;
  };
  store(name, with("C:\\Q\\q.exe", "D:\\Elsewhere\\q.exe"));
  auto other = query_task_for(account, program);
  EXPECT_EQ(other.kind, TaskState::OtherProgram);
  EXPECT_EQ(other.program, "D:\\Elsewhere\\q.exe");
  // Another program without the highest run level is not an administrator task.
  store(name, with("<RunLevel>HighestAvailable</RunLevel>", ""));
  EXPECT_EQ(state(), TaskState::NotAdministrator);
  store(name, with("<Settings>\n", "<Settings>\n<Enabled>false</Enabled>\n"));
  EXPECT_EQ(state(), TaskState::Changed);
  store(name, with("<UserId>PC\\U</UserId>\n<LogonType>", "<UserId>PC\\Other</UserId>\n<LogonType>"));
  EXPECT_EQ(state(), TaskState::Changed);
  store(name, with("<UserId>PC\\U</UserId>\n<LogonType>", "<UserId>S-1-5-21-7-7-7-7</UserId>\n<LogonType>"));
  EXPECT_EQ(state(), TaskState::Changed);
  store(name, "Unsupported command\n");
  EXPECT_EQ(state(), TaskState::CannotTell);
  store(name, good);
  force("schtasks /Query", 1);
  EXPECT_EQ(state(), TaskState::CannotTell);
}

TEST_F(FakeScheduler, ListingCountsOnlyTheRootTask) {
  store("Folder\\X", "<Command>a</Command>");
  EXPECT_EQ(task_exists("X"), TaskPresence::Missing);
  EXPECT_EQ(task_exists("folder\\x"), TaskPresence::Present);
  store("x", "<Command>a</Command>");
  EXPECT_EQ(task_exists("X"), TaskPresence::Present);
  force("schtasks /Query", 2);
  EXPECT_EQ(task_exists("X"), TaskPresence::CannotTell);
}

TEST_F(FakeScheduler, DeleteAndDisable) {
  const std::string account = "PC\\U";
  // Nothing there: still done.
  EXPECT_TRUE(delete_task(account));
  ASSERT_TRUE(approve(account, STRICT_LIMITS));
  store(task_name(account), "<Command>x</Command>");
  force("schtasks /Delete", 1);
  auto r = delete_task(account);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Task Scheduler said no (code 1)");
  // A failed disable leaves the approval in place.
  EXPECT_FALSE(disable(account));
  EXPECT_TRUE(fs::exists(approval_file_path(account)->file));
  platform::fake_tools()->forced_codes.clear();
  EXPECT_TRUE(disable(account));
  EXPECT_EQ(stored(task_name(account)), std::nullopt);
  EXPECT_FALSE(fs::exists(approval_file_path(account)->file));
  // The in-place launcher runs the same step.
  EXPECT_EQ(run_admin_step(account, "disable", std::nullopt), std::nullopt);
}

TEST_F(FakeScheduler, EnableApprovesAndChecksTheDrive) {
  const std::string account = "PC\\U";
  // "enable" in place without limits writes the strict ones, then stops at
  // the program's drive (natively the program is no "C:\" file).
  EXPECT_EQ(run_admin_step(account, "enable", std::nullopt), "the program is not on a local drive letter");
  EXPECT_EQ(read_approval(account), STRICT_LIMITS);
  EXPECT_EQ(stored(task_name(account)), std::nullopt);
}

#endif

}  // namespace
