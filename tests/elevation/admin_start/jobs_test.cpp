// The page's switch and status jobs, the status thread's look and the plain
// autostarts, in a copy that is not elevated: the elevation prompt is played
// by the test, Task Scheduler and the Run key by the tools' stand-in.
#include <gtest/gtest.h>

#include <fstream>
#ifdef _WIN32
#include <windows.h>
#endif

#include "tests/support/spawn.hpp"
#include "src/elevation/admin_start/account.hpp"
#include "src/elevation/admin_start/autostart.hpp"
#include "platform/elevated.hpp"
#include "src/elevation/admin_start/jobs.hpp"
#include "src/elevation/admin_start/paths.hpp"
#include "src/elevation/admin_start/steps.hpp"
#include "src/elevation/admin_start/task.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/runas.hpp"
#include "platform/shortcuts.hpp"
#include "platform/system.hpp"
#include "platform/tools.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace admin_start;

namespace {

TEST(Launcher, ParametersAndExitTexts) {
  EXPECT_EQ(qm::utf16_to_utf8(step_parameters("PC\\Jo Smith", "approve", AdminLimits{true, false, false, false})),
            "--admin-task approve --user \"PC\\Jo Smith\" --limits 1000");
  EXPECT_EQ(qm::utf16_to_utf8(step_parameters("PC\\U", "disable", STRICT_LIMITS)), "--admin-task disable --user \"PC\\U\"");
  EXPECT_EQ(qm::utf16_to_utf8(step_parameters("PC\\U", "enable", std::nullopt)), "--admin-task enable --user \"PC\\U\"");
  EXPECT_EQ(step_exit_text(0), std::nullopt);
  EXPECT_EQ(step_exit_text(5), "The program must be a file on a local drive to start with Windows.");
  EXPECT_EQ(step_exit_text(6),
            "Windows asked for another account's permission. Use the Windows account you are signed in as, then try "
            "again. Nothing was changed.");
  EXPECT_EQ(step_exit_text(4), "The administrator step did not finish (code 4).");
  EXPECT_EQ(step_exit_text(-1073741510), "The administrator step did not finish (code -1073741510).");
}

TEST(Autostart, RunListingLines) {
  const std::string listing =
      "\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\r\n"
      "    Quillmere    REG_SZ    \"C:\\Q\\q.exe\" --hidden\r\n"
      "    Two Words    REG_EXPAND_SZ    C:\\Program Files\\Q\\q.exe   \r\n"
      "    Bin    REG_BINARY    00ff\r\n"
      "        REG_SZ    nameless\r\n"
      "Not indented    REG_SZ    x\r\n\r\n";
  auto v = parse_run_values(listing);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].name, "Quillmere");
  EXPECT_EQ(v[0].command, "\"C:\\Q\\q.exe\" --hidden");
  EXPECT_EQ(v[1].name, "Two Words");
  EXPECT_EQ(v[1].command, "C:\\Program Files\\Q\\q.exe");
}

#ifdef _WIN32
// Under wine every process is elevated: this program runs as a copy that is
// not, and its elevated copies (the built program, started through "runas",
// which wine grants at once without a prompt) run as the real thing.
const bool kNotElevated = [] {
  SetEnvironmentVariableW(L"QUILLMERE_TEST_NOT_ELEVATED", L"1");
  return true;
}();

TEST(Launcher, ElevatedCopyOfTheProgram) {
  ASSERT_FALSE(platform::ELEVATED);
  SetEnvironmentVariableW(L"QUILLMERE_TEST_NOT_ELEVATED", nullptr);
  steer_program_path(build_path(QM_PROGRAM).string());
  auto me = current_user();
  ASSERT_TRUE(me);
  EXPECT_EQ(run_admin_step(*me, "disable", std::nullopt), std::nullopt);
  EXPECT_EQ(run_admin_step("NOBODY\\else", "disable", std::nullopt),
            "Windows asked for another account's permission. Use the Windows account you are signed in as, then try "
            "again. Nothing was changed.");
  EXPECT_EQ(run_admin_step(*me, "enable", STRICT_LIMITS),
            "The program must be a file on a local drive to start with Windows.");
  steer_program_path("Z:\\no\\such\\program.exe");
  auto missing = run_admin_step(*me, "disable", std::nullopt);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->starts_with("Windows could not start the administrator step (")) << *missing;
  steer_program_path(std::nullopt);
}
#endif

#if defined(QM_TEST_HOOKS) && !defined(_WIN32)

struct Elevation : ::testing::Test {
  TempDir data, startup;
  std::string program = program_path();
  std::string account = current_user().value_or("");
  std::vector<std::string> prompts;  // the parameters of every elevated copy
  // What the elevated copy does for each mode: its exit code, or declined.
  std::map<std::string, int> codes{{"enable", 0}, {"disable", 0}, {"approve", 0}};
  bool decline_approve = false, decline_enable = false;

  void SetUp() override {
    ASSERT_FALSE(platform::ELEVATED);
    ASSERT_FALSE(account.empty());
    platform::reset_fake_tools();
    platform::steer_program_data(data.path);
    platform::steer_startup_folder(platform::path_text(startup.path));
    platform::steer_run_elevated([this](const std::string& exe, const std::u16string& params) {
      auto p = qm::utf16_to_utf8(params);
      prompts.push_back(p);
      EXPECT_EQ(exe, program);
      auto mode = p.substr(13, p.find(' ', 13) - 13);
      if ((mode == "approve" && decline_approve) || (mode == "enable" && decline_enable))
        return platform::ElevatedRun{platform::ElevatedRun::declined, 0, {}};
      int code = codes[mode];
      if (code == 0) {
        auto t = platform::fake_tools();
        if (mode == "enable") t->tasks[task_name(account)] = task_xml(account, program);
        if (mode == "disable") t->tasks.erase(task_name(account));
      }
      return platform::ElevatedRun{platform::ElevatedRun::ended, code, {}};
    });
  }
  void TearDown() override {
    platform::steer_run_elevated({});
    platform::steer_startup_folder(std::nullopt);
    platform::steer_program_data(std::nullopt);
    platform::reset_fake_tools();
  }
  void run_value(std::string name, std::string command, std::string type = "REG_SZ") {
    platform::fake_tools()->run.push_back({std::move(name), std::move(type), std::move(command)});
  }
  std::size_t run_count() { return platform::fake_tools()->run.size(); }
};

TEST_F(Elevation, SwitchOnTurnsAutostartsOffAndAsksForApproval) {
  run_value("Quillmere", "\"" + program + "\" --tray");
  run_value("Other", "C:\\Other\\other.exe");
  EXPECT_FALSE(status_job());
  auto out = switch_job({{}, {true, false, false, true}, true, false});
  EXPECT_FALSE(out.failed) << out.text;
  EXPECT_EQ(out.text,
            "Start with Windows as administrator is on. Windows asked once; later sign-ins start Quillmere with no "
            "prompt. 1 other start-with-Windows entry for this program was turned off so it does not start twice. "
            "Windows asked once to approve these settings for administrator starts.");
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[0], "--admin-task enable --user \"" + account + "\" --limits 1001");
  EXPECT_EQ(prompts[1], "--admin-task approve --user \"" + account + "\" --limits 1001");
  ASSERT_EQ(out.moved.size(), 1u);
  EXPECT_EQ(out.moved[0], std::string("run\x1fQuillmere\x1f\"") + program + "\" --tray");
  EXPECT_EQ(run_count(), 1u);
  EXPECT_TRUE(out.audit.is_clean());
  EXPECT_TRUE(status_job());

  // Saved again while the task matches: no enable prompt; the approval is
  // asked for only when the settings go beyond what was approved (nothing
  // was written here, so the strict limits stand).
  prompts.clear();
  auto again = switch_job({out.moved, STRICT_LIMITS, true, true});
  EXPECT_FALSE(again.failed);
  EXPECT_TRUE(prompts.empty());
  EXPECT_EQ(again.moved, out.moved);
}

TEST_F(Elevation, DeclinedPromptsAndFailedSteps) {
  decline_enable = true;
  const std::vector<std::string> moved{"run\x1fX\x1f" + program};
  auto out = switch_job({moved, STRICT_LIMITS, true, false});
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(out.text, "Windows asked for permission and it was declined. Nothing was changed.");
  EXPECT_EQ(out.moved, moved);

  decline_enable = false;
  codes["enable"] = 5;
  EXPECT_EQ(switch_job({{}, STRICT_LIMITS, true, false}).text,
            "The program must be a file on a local drive to start with Windows.");

  // The task is made but the approval is declined: the switch stands.
  codes["enable"] = 0;
  decline_approve = true;
  auto half = switch_job({{}, {false, true, false, true}, true, false});
  EXPECT_FALSE(half.failed);
  EXPECT_EQ(half.text,
            "Start with Windows as administrator is on. Windows asked once; later sign-ins start Quillmere with no "
            "prompt. The new settings were not approved for administrator starts (Windows asked for permission and "
            "it was declined. Nothing was changed.); an administrator start leaves them off until you Save again and "
            "answer the Windows prompt.");

  // A task Windows shows for another program after enabling.
  platform::fake_tools()->tasks.clear();
  codes["enable"] = 4;
  platform::fake_tools()->tasks[task_name(account)] = task_xml(account, "C:\\Elsewhere\\q.exe");
  EXPECT_EQ(switch_job({{}, STRICT_LIMITS, true, false}).text, "The administrator step did not finish (code 4).");
}

TEST_F(Elevation, SwitchOffPutsBackWhatWasTurnedOff) {
  platform::fake_tools()->tasks[task_name(account)] = task_xml(account, program);
  const std::vector<std::string> moved{
      "run\x1fOne\x1f\"" + program + "\"",
      "run\x1fTwo\x1f" + program + " --x",
      "run\x1f" "Bad\\Name\x1f" + program,          // a name with a backslash
      "run\x1fOther\x1f" "C:\\Other\\o.exe",       // another program
      "lnk\x1f" "C:\\Elsewhere\\q.lnk\x1f" "C:\\Elsewhere\\q.lnk.quillmere-admin-start-off",
      "xyz\x1f" "a\x1f" "b",
      "run\x1fonly two",
  };
  auto out = switch_job({moved, STRICT_LIMITS, false, true});
  EXPECT_FALSE(out.failed) << out.text;
  EXPECT_EQ(out.text,
            "Start with Windows as administrator is off. The task was removed. 2 start-with-Windows entries that were "
            "turned off earlier were put back.");
  EXPECT_TRUE(out.moved.empty());
  {
    auto t = platform::fake_tools();
    ASSERT_EQ(t->run.size(), 2u);
    EXPECT_EQ(t->run[0].type, "REG_SZ");
    EXPECT_EQ(t->run[1].data, program + " --x");
    EXPECT_TRUE(t->tasks.empty());
  }
  // A failing add keeps its entry for the next switch.
  platform::fake_tools()->forced_codes["reg add"] = 1;
  std::vector<std::string> keep{"run\x1fOne\x1f" + program};
  EXPECT_EQ(put_back_plain_autostarts(keep), 0);
  EXPECT_EQ(keep.size(), 1u);

  // Off while the setting is off and no task exists: no prompt at all.
  prompts.clear();
  EXPECT_FALSE(status_job());
  auto idle = switch_job({{}, STRICT_LIMITS, false, false});
  EXPECT_FALSE(idle.failed);
  EXPECT_TRUE(prompts.empty());
}

TEST_F(Elevation, ShortcutsToThisProgramAreRenamed) {
  auto write_lnk = [&](const fs::path& p, const std::string& target) { std::ofstream(p) << target << "\n"; };
  write_lnk(startup.path / "Quillmere.lnk", program);
  write_lnk(startup.path / "Again.LNK", program);
  write_lnk(startup.path / "Other.lnk", "C:\\Other\\o.exe");
  write_lnk(startup.path / ".lnk", program);
  fs::create_directories(startup.path / "sub");
  write_lnk(startup.path / "sub" / "Deep.lnk", program);
  std::vector<std::string> moved;
  EXPECT_EQ(turn_off_plain_autostarts(moved), 2);
  EXPECT_TRUE(fs::exists(startup.path / "Quillmere.lnk.quillmere-admin-start-off"));
  EXPECT_TRUE(fs::exists(startup.path / "Again.LNK.quillmere-admin-start-off"));
  EXPECT_TRUE(fs::exists(startup.path / "Other.lnk"));
  EXPECT_TRUE(fs::exists(startup.path / "sub" / "Deep.lnk"));
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_TRUE(moved[0].starts_with("lnk\x1f"));
}

TEST_F(Elevation, StatusThreadNotes) {
  auto look = status_look(false, {});
  EXPECT_FALSE(look.touched_note);
  EXPECT_TRUE(platform::fake_tools()->calls.empty());  // no schtasks when off

  look = status_look(true, {});
  EXPECT_EQ(look.note,
            "Start with Windows as administrator is on, but its task is missing. Save this page (Windows asks once) to "
            "make it again.");
  run_value("Q", program);
  platform::fake_tools()->tasks[task_name(account)] = task_xml(account, program);
  look = status_look(true, {});
  EXPECT_EQ(look.note,
            "Start with Windows as administrator is on. This copy was started without administrator rights; it will "
            "have them from your next sign-in.");
  EXPECT_EQ(look.moved.size(), 1u);

  const TaskState other{TaskState::OtherProgram, "C:\\Gone\\q.exe"};
  EXPECT_EQ(admin_note(other, false, false),
            "The start-as-administrator task points at a file that is gone (the program was moved or renamed). Save "
            "this page (Windows asks once) to fix it.");
  EXPECT_EQ(admin_note(other, true, true),
            "The start-as-administrator task starts another copy of Quillmere. Save this page (no prompt: this copy "
            "already runs as administrator) to point it at this copy.");
  EXPECT_EQ(admin_note({TaskState::Matches, {}}, true, false), "");
  EXPECT_EQ(admin_note({TaskState::CannotTell, {}}, false, false), "");
}

#endif

}  // namespace
