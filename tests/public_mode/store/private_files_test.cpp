#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/acl.hpp"
#include "platform/dpapi.hpp"
#include "platform/files.hpp"
#include "platform/system.hpp"
#include "src/public_mode/store/private_files.hpp"
#include "src/public_mode/store/identity.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace public_mode;

namespace {

void write(const fs::path& p, std::string_view s) { std::ofstream(p, std::ios::binary) << s; }

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The folder choice over real folders; writability and failed deletes are
// steered, everything else really happens.
struct FolderChoice {
  TempDir d;
  fs::path p = d.path / "prog", base = d.path / "local", l = base / "Quillmere";
  bool writable = true, delete_fails = false, copy_fails = false;
  std::vector<fs::path> restricted;
  std::optional<std::string> notice;

  FolderChoice() { fs::create_directories(p); }

  fs::path choose(bool elevated) {
    FolderEnv e = real_folder_env();
    e.program_folder = p;
    e.local_app_data = platform::path_text(base);
    e.elevated = elevated;
    auto real_create = e.create_new;
    e.create_new = [=, this](const fs::path& f) {
      return writable ? real_create(f) : platform::CreateNew::failed;
    };
    auto real_remove = e.remove;
    e.remove = [=, this](const fs::path& f) { return !(delete_fails && f == p / "public.json") && real_remove(f); };
    auto real_copy = e.copy;
    e.copy = [=, this](const fs::path& a, const fs::path& b) { return !copy_fails && real_copy(a, b); };
    e.restrict = [this](const fs::path& f) { restricted.push_back(f); };
    e.set_notice = [this](std::string t) { notice = std::move(t); };
    return choose_settings_file(e);
  }
};

TEST(SettingsFolder, ChoiceTable) {
  struct Case {
    const char* name;
    bool writable, l_has, elevated, p_has, delete_fails;
    bool want_l;
    bool carried;
  };
  const Case cases[] = {
      {"writable, nothing anywhere", true, false, false, false, false, false, false},
      {"writable keeps its own file", true, false, false, true, false, false, false},
      {"a file under LOCALAPPDATA wins", true, true, false, true, false, true, false},
      {"not writable, nothing to carry", false, false, false, false, false, true, false},
      {"not writable carries over", false, false, false, true, false, true, true},
      {"carried, the old file stays", false, false, false, true, true, true, true},
      {"elevated uses the program folder's file", true, false, true, true, false, false, false},
      {"elevated without a file", true, false, true, false, false, true, false},
      {"elevated, file under LOCALAPPDATA", true, true, true, true, false, true, false},
  };
  for (auto& c : cases) {
    FolderChoice f;
    f.writable = c.writable;
    f.delete_fails = c.delete_fails;
    if (c.p_has) {
      write(f.p / "public.json", "settings");
      write(f.p / "machine.id", "id");
    }
    if (c.l_has) {
      fs::create_directories(f.l);
      write(f.l / "public.json", "mine");
    }
    auto got = f.choose(c.elevated);
    EXPECT_EQ(got, (c.want_l ? f.l : f.p) / "public.json") << c.name;
    EXPECT_FALSE(fs::exists(f.p / (".quillmere-write-test-" + std::to_string(platform::process_id())))) << c.name;
    if (c.carried) {
      EXPECT_EQ(read_all(f.l / "public.json"), "settings") << c.name;
      EXPECT_EQ(read_all(f.l / "machine.id"), "id") << c.name;
      EXPECT_FALSE(fs::exists(f.p / "machine.id")) << c.name;
      EXPECT_EQ(f.restricted, (std::vector<fs::path>{f.l / "public.json", f.l / "machine.id"})) << c.name;
      EXPECT_EQ(fs::exists(f.p / "public.json"), c.delete_fails) << c.name;
      ASSERT_TRUE(f.notice) << c.name;
      EXPECT_EQ(*f.notice, c.delete_fails ? std::string(kOldSettingsNotice) : "") << c.name;
    } else {
      EXPECT_FALSE(f.notice) << c.name;
      EXPECT_TRUE(f.restricted.empty()) << c.name;
      EXPECT_EQ(fs::exists(f.p / "public.json"), c.p_has) << c.name;
    }
  }
  EXPECT_EQ(kOldSettingsNotice.size(), 164u);
}

TEST(SettingsFolder, MissingPlacesAndFailedCarryOver) {
  FolderChoice f;
  FolderEnv e = real_folder_env();
  e.program_folder.reset();
  e.local_app_data.reset();
  EXPECT_EQ(choose_settings_file(e), fs::path("public.json"));
  e.local_app_data = platform::path_text(f.base);
  EXPECT_EQ(choose_settings_file(e), f.l / "public.json");
  e.program_folder = f.p;
  e.local_app_data = "";
  EXPECT_EQ(choose_settings_file(e), f.p / "public.json");

  // A copy that fails leaves the settings where they are.
  FolderChoice g;
  g.writable = false;
  g.copy_fails = true;
  write(g.p / "public.json", "settings");
  EXPECT_EQ(g.choose(false), g.p / "public.json");
  EXPECT_FALSE(fs::exists(g.l / "public.json"));
  EXPECT_TRUE(fs::exists(g.p / "public.json"));

  // A leftover probe of this process's id makes the folder count as not writable.
  FolderChoice h;
  write(h.p / (".quillmere-write-test-" + std::to_string(platform::process_id())), "");
  EXPECT_EQ(h.choose(false), h.l / "public.json");
}

TEST(Seal, RoundTripAndRefusals) {
  auto sealed = seal(bytes("{\"site\":\"x\"}"));
  ASSERT_TRUE(sealed);
  ASSERT_GT(sealed->size(), 4u);
  EXPECT_EQ(std::string(sealed->begin(), sealed->begin() + 4), "QMDP");
  auto opened = unseal(*sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "{\"site\":\"x\"}");

  // The tag is checked before the blob is even offered to the system.
  auto other = *sealed;
  other[3] = 'X';
  EXPECT_FALSE(unseal(other));
  EXPECT_FALSE(unseal(bytes("QMD")));
  EXPECT_FALSE(unseal(bytes("")));
  EXPECT_FALSE(unseal(bytes("QMDPnot a blob")));
}

#if defined(QM_TEST_HOOKS) && !defined(_WIN32)
TEST(Seal, StandInFailuresAndOtherAccounts) {
  struct Reset {
    ~Reset() { platform::steer_dpapi({}); }
  } reset;
  int calls = platform::dpapi_unprotect_calls();
  EXPECT_FALSE(unseal(bytes("QMD")));
  EXPECT_FALSE(unseal(bytes("XXXXblob")));
  EXPECT_EQ(platform::dpapi_unprotect_calls(), calls);

  auto sealed = seal(bytes("secret"));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(std::string(sealed->begin(), sealed->end()).find("secret"), std::string::npos);
  platform::steer_dpapi({.account = 2});
  EXPECT_FALSE(unseal(*sealed));
  platform::steer_dpapi({.fail_protect = true});
  EXPECT_FALSE(seal(bytes("x")));
  platform::steer_dpapi({.empty_protect = true});
  EXPECT_FALSE(seal(bytes("x")));
  platform::steer_dpapi({.fail_unprotect = true});
  EXPECT_FALSE(unseal(*sealed));
}
#endif

TEST(Restrict, ArgumentsAndMissingPieces) {
  EXPECT_EQ(restrict_arguments("f", "S-1-5-21-7", false),
            (std::vector<std::string>{"f", "/inheritance:r", "/grant:r", "*S-1-5-21-7:F", "*S-1-5-18:F"}));
  EXPECT_EQ(restrict_arguments("d", "S-1-5-21-7", true),
            (std::vector<std::string>{"d", "/inheritance:r", "/grant:r", "*S-1-5-21-7:(OI)(CI)F",
                                      "*S-1-5-18:(OI)(CI)F"}));
  EXPECT_TRUE(valid_sid_text("S-1-5-21-1004336348-1177238915-682003330-512"));
  for (auto bad : {"S-1", "S-1-5-x", "s-1-5-18", "S-1-5 18", ""}) EXPECT_FALSE(valid_sid_text(bad)) << bad;
  EXPECT_FALSE(valid_sid_text("S-1-" + std::string(196, '1')));
  EXPECT_TRUE(valid_sid_text("S-1-" + std::string(195, '1')));

  TempDir d;
  write(d.path / "f", "x");
  const std::string msg = "Quillmere could not restrict a private file to this Windows account\n";
  testing::internal::CaptureStderr();
  restrict_with(d.path / "f", std::nullopt, "S-1-5-21-7");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), msg);
  testing::internal::CaptureStderr();
  restrict_with(d.path / "f", fs::path("icacls.exe"), "S-1-5-x");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), msg);
  testing::internal::CaptureStderr();
  restrict_with(d.path / "f", fs::path("icacls.exe"), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), msg);
}

TEST(Restrict, RunsTheToolOnFilesAndFolders) {
  TempDir d;
  write(d.path / "f", "x");
  auto tool = platform::acl_tool();
#ifdef _WIN32
  ASSERT_TRUE(tool);
  restrict_with(d.path / "f", tool, "S-1-5-18");  // the real tool runs and is waited for
  EXPECT_EQ(read_all(d.path / "f"), "x");
#else
  platform::clear_acl_calls();
  restrict_with(d.path / "f", tool, "S-1-5-21-7");
  restrict_with(d.path, tool, "S-1-5-21-7");
  auto calls = platform::acl_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], restrict_arguments(d.path / "f", "S-1-5-21-7", false));
  EXPECT_EQ(calls[1], restrict_arguments(d.path, "S-1-5-21-7", true));
  EXPECT_EQ(fs::status(d.path / "f").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(d.path).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
}

TEST(ReplaceFile, ReplacesInOneStepAfterTheCopyIsOnTheDisk) {
  TempDir d;
  write(d.path / "a.saving", "new");
  write(d.path / "a", "old");
  platform::clear_flush_record();
  EXPECT_TRUE(replace_file(d.path / "a.saving", d.path / "a"));
  EXPECT_EQ(read_all(d.path / "a"), "new");
  EXPECT_FALSE(fs::exists(d.path / "a.saving"));
  std::vector<std::string> want{"file " + platform::path_text(d.path / "a.saving")};
#if !defined(_WIN32)
  want.push_back("folder " + platform::path_text(d.path));
#endif
  EXPECT_EQ(platform::flush_record(), want);
  // Nothing to flush: nothing moves.
  EXPECT_FALSE(replace_file(d.path / "a.saving", d.path / "a"));
  EXPECT_EQ(read_all(d.path / "a"), "new");
  EXPECT_EQ(platform::flush_record(), want);
}

TEST(SettingsNotice, SetAndRead) {
  set_settings_notice("x");
  EXPECT_EQ(SETTINGS_NOTICE.get(), "x");
  set_settings_notice("");
  EXPECT_EQ(SETTINGS_NOTICE.get(), "");
}

const MachinePair kHere{"6f1e2c1a-0b7e-4a5c-9d1e-2f3a4b5c6d7e", "S-1-5-21-1-2-3-1001"};
const std::string kId = std::string(64, 'a');

TEST(MachineId, AcceptsOnlyThisInstallationAndAccount) {
  const std::string g = kHere.first, s = kHere.second;
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {kId + " " + g + " " + s + "\n", kId},
      {"  " + kId + " " + g + " " + s + " \r\n", kId},
      {"ABCDEF0123456789 " + g + " " + s, "ABCDEF0123456789"},  // upper case comes back unchanged
      {std::string(128, 'f') + " " + g + " " + s, std::string(128, 'f')},
      {kId + "  " + g + " " + s, std::nullopt},                 // two spaces: empty machine piece
      {kId + " " + g + " " + s + " extra", std::nullopt},
      {std::string(15, 'a') + " " + g + " " + s, std::nullopt},
      {std::string(129, 'a') + " " + g + " " + s, std::nullopt},
      {std::string(63, 'a') + "g " + g + " " + s, std::nullopt},
      {kId + " other-guid " + s, std::nullopt},
      {kId + " " + g + " S-1-5-21-9", std::nullopt},
      {kId + " " + g, std::nullopt},
      {"", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(parse_machine_id(c.text, kHere), c.want) << c.text;
}

TEST(MachineId, SaveAndLoad) {
  TempDir d;
  auto file = d.path / "sub" / "machine.id";
  save_machine_id_to(file, kId, false, kHere);
  EXPECT_EQ(read_all(file), kId + " " + kHere.first + " " + kHere.second + "\n");
  EXPECT_FALSE(fs::exists(d.path / "sub" / "machine.id.saving"));
  EXPECT_EQ(load_machine_id_from(file, kHere), kId);
  EXPECT_EQ(load_machine_id_from(file, std::nullopt), std::nullopt);
  EXPECT_EQ(load_machine_id_from(file, MachinePair{"other", kHere.second}), std::nullopt);

  // Nothing is written for a bad identity, without the pair, or by an
  // elevated copy; the older file stays as it was.
  save_machine_id_to(file, std::string(15, 'a'), false, kHere);
  save_machine_id_to(file, std::string(63, 'a') + "g", false, kHere);
  save_machine_id_to(file, std::string(64, 'b'), false, std::nullopt);
  save_machine_id_to(file, std::string(64, 'b'), true, kHere);
  EXPECT_EQ(load_machine_id_from(file, kHere), kId);
  auto elevated_file = d.path / "e" / "machine.id";
  save_machine_id_to(elevated_file, kId, true, kHere);
  EXPECT_FALSE(fs::exists(elevated_file));

  write(file, std::string("\xff\xfe ", 3) + kHere.first + " " + kHere.second);
  EXPECT_EQ(load_machine_id_from(file, kHere), std::nullopt);
}

platform::WideRead wide(std::u16string units) {
  auto bytes = units.size() * 2;
  return {std::move(units), bytes};
}

TEST(MachineId, GuidAndSidPair) {
  EXPECT_EQ(machine_pair(wide(u"  abc-def \0junk"), "S-1-5-18"), (MachinePair{"abc-def", "S-1-5-18"}));
  EXPECT_EQ(machine_pair(wide(u"a"), "S-1-5-18"), std::nullopt);  // fewer than 4 bytes
  EXPECT_EQ(machine_pair(wide(u"ab cd"), "S-1-5-18"), std::nullopt);
  EXPECT_EQ(machine_pair(wide(u"   "), "S-1-5-18"), std::nullopt);
  EXPECT_EQ(machine_pair(wide(u"abcd"), "S-1-5 18"), std::nullopt);
  EXPECT_EQ(machine_pair(wide(u"abcd"), std::nullopt), std::nullopt);
  EXPECT_EQ(machine_pair(std::nullopt, "S-1-5-18"), std::nullopt);
  auto real = machine_guid();
  if (real) {
    EXPECT_FALSE(real->first.empty());
    EXPECT_TRUE(real->second.starts_with("S-1-"));
  }
}

TEST(ComputerName, SourcesInOrderWithTheCut) {
  std::u16string sixty(60, u'n');
  std::string sixty8(60, 'n');
  EXPECT_EQ(pick_computer_name(wide(u" DESK-1 \0x"), wide(u"dns"), "env"), "DESK-1");
  EXPECT_EQ(pick_computer_name(wide(sixty), std::nullopt, std::nullopt), std::string(42, 'n'));
  EXPECT_EQ(pick_computer_name(std::nullopt, std::nullopt, sixty8), sixty8);  // the variable is taken whole
  EXPECT_EQ(pick_computer_name(wide(u"  "), wide(u"host"), "env"), "host");
  EXPECT_EQ(pick_computer_name(wide(u"x"), std::nullopt, "env"), "env");    // fewer than 4 bytes
  EXPECT_EQ(pick_computer_name(std::nullopt, wide(sixty), "env"), std::string(42, 'n'));
  EXPECT_EQ(pick_computer_name(std::nullopt, std::nullopt, "\xff"), "Vell");
  EXPECT_EQ(pick_computer_name(std::nullopt, std::nullopt, std::nullopt), "Vell");
  std::u16string accents(50, u'\u00e9');
  std::string want;
  for (int i = 0; i < 42; ++i) want += "\xc3\xa9";
  EXPECT_EQ(pick_computer_name(wide(accents), std::nullopt, std::nullopt), want);  // characters, not bytes
  EXPECT_FALSE(computer_name().empty());
}

}  // namespace

#ifdef _WIN32
// A host ended during a save (killed, or gone before its tool answered)
// takes the tool with it: this program plays the host, and again the tool,
// which only sleeps.
namespace {
const wchar_t* kRole = L"QM_TEST_ACL_ROLE";
const wchar_t* kPidFile = L"QM_TEST_ACL_PID_FILE";

std::wstring env_of(const wchar_t* name) {
  wchar_t b[1024];
  DWORD n = GetEnvironmentVariableW(name, b, 1024);
  return n && n < 1024 ? std::wstring(b, n) : std::wstring();
}
std::wstring this_program() {
  wchar_t b[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, b, MAX_PATH);
  return std::wstring(b, n);
}

const bool played_role = [] {
  const std::wstring role = env_of(kRole);
  if (role == L"tool") {
    // Tells the test who it is, then hangs like the tool that was found.
    std::ofstream(fs::path(env_of(kPidFile))) << GetCurrentProcessId();
    Sleep(120000);
    ExitProcess(0);
  }
  if (role == L"host") {
    SetEnvironmentVariableW(kRole, L"tool");
    platform::run_acl_tool(fs::path(this_program()), {"--gtest_list_tests"});
    ExitProcess(0);
  }
  return true;
}();
}  // namespace

TEST(Restrict, AToolDoesNotOutliveTheHost) {
  ASSERT_TRUE(played_role);
  TempDir d;
  const fs::path pid_file = d.path / "tool.pid";
  SetEnvironmentVariableW(kRole, L"host");
  SetEnvironmentVariableW(kPidFile, pid_file.wstring().c_str());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring line = L"\"" + this_program() + L"\"";
  ASSERT_TRUE(CreateProcessW(this_program().c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                             nullptr, &si, &pi));
  SetEnvironmentVariableW(kRole, nullptr);
  DWORD tool_pid = 0;
  for (int i = 0; i < 600 && !tool_pid; ++i) {
    Sleep(50);
    std::ifstream(pid_file) >> tool_pid;
  }
  ASSERT_NE(tool_pid, 0u) << "the tool did not start";
  HANDLE tool = OpenProcess(SYNCHRONIZE, FALSE, tool_pid);
  ASSERT_NE(tool, nullptr);
  // The host is killed while it waits for its tool.
  TerminateProcess(pi.hProcess, 9);
  WaitForSingleObject(pi.hProcess, 10000);
  const DWORD gone = WaitForSingleObject(tool, 10000);
  if (gone != WAIT_OBJECT_0) {
    HANDLE kill = OpenProcess(PROCESS_TERMINATE, FALSE, tool_pid);
    if (kill) TerminateProcess(kill, 1), CloseHandle(kill);
  }
  EXPECT_EQ(gone, static_cast<DWORD>(WAIT_OBJECT_0)) << "the tool still runs after its host was ended";
  CloseHandle(tool);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}
#endif
