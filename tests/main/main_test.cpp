#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "base/text.hpp"
#include "src/main/arg_split.hpp"
#include "src/main/log_thread.hpp"
#include "src/main/log_choice.hpp"
#include "src/main/task.hpp"
#include "platform/cmdline.hpp"
#include "platform/files.hpp"
#include "platform/stdio.hpp"
#include "base/log.hpp"
#include "base/log_sink.hpp"
#include "tests/support/spawn.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using admin_start::AdminLimits;

namespace {

std::vector<std::string> split8(std::string_view line) {
  std::vector<std::string> out;
  for (auto& a : main::split_command_line(qm::utf8_to_utf16(line))) out.push_back(qm::utf16_to_utf8(a));
  return out;
}

TEST(CommandLine, SplitsLikeWindows) {
  struct Case {
    const char* line;
    std::vector<std::string> want;  // the name first
  };
  const Case cases[] = {
      {"", {""}},
      {"p", {"p"}},
      {"p a\\\\\\\"b", {"p", "a\\\"b"}},          // three backslashes and a quote
      {"p a\\\\\"b c\"", {"p", "a\\b c"}},         // two backslashes, then quoted text
      {"p \"a\"\"b\"", {"p", "a\"b"}},             // two quotes inside quotes
      {"p \"\" x", {"p", "", "x"}},                // empty argument
      {"p \"\"", {"p", ""}},                       // two quotes at the very end
      {"p a  ", {"p", "a"}},                       // trailing blanks make nothing
      {"p\ta\t\tb", {"p", "a", "b"}},
      {"p \"a b\" c", {"p", "a b", "c"}},
      {"p \"a\"b", {"p", "ab"}},
      {"p a\\\\b", {"p", "a\\\\b"}},               // backslashes not before a quote stay
      {"p a\\\\\\\\\"b\"", {"p", "a\\\\b"}},       // four backslashes halve, the quote opens
      {"p \"a\"\"", {"p", "a\""}},
      {"p \"\"\"\"", {"p", "\""}},
      {"\"C:\\Program Files\\q.exe\" x", {"C:\\Program Files\\q.exe", "x"}},
      {"C:\\a\\\"b c", {"C:\\a\\b c"}},            // the name's own rule: backslashes literal
      {"  x", {"", "x"}},
  };
  for (auto& c : cases) EXPECT_EQ(split8(c.line), c.want) << "line: " << c.line;
}

TEST(CommandLine, QuotedArgumentsSplitBackUnchanged) {
  const std::vector<std::u16string> args = {
      u"C:\\Program Files\\Quillmere\\quillmere.exe", u"", u"plain", u"two words", u"tab\there", u"a\"b",
      u"trailing\\", u"\\\\server\\share\\", u"\\\"", u"\"\"", u"WORKGROUP\\Jo Smith", u"\u00e9\u4e2d"};
  EXPECT_EQ(main::split_command_line(platform::join_command_line(args)), args);
}

// A task-mode run against steered administrator code.
struct TaskRun {
  bool elevated = true, matches = true, drive_ok = true, clean = true, step_ok = true;
  std::optional<std::string> current = std::string("PC\\X");
  std::string called;
  std::string account;
  AdminLimits limits;

  int run(std::vector<std::string> args8) {
    std::vector<std::u16string> args;
    for (auto& a : args8) args.push_back(qm::utf8_to_utf16(a));
    main::TaskDeps d;
    auto result = [this]() -> qm::Result<void> { return step_ok ? qm::ok() : qm::fail("no"); };
    d.elevated = [this] { return elevated; };
    d.user_matches = [this](std::string_view) { return matches; };
    d.current_account = [this] { return current; };
    d.program_path = [] { return std::string("C:\\Q\\quillmere.exe"); };
    d.check_local_fixed_drive = [this](std::string_view) -> qm::Result<void> {
      return drive_ok ? qm::ok() : qm::fail("drive");
    };
    d.location_is_clean = [this](std::string_view) { return clean; };
    d.enable = [=, this](std::string_view a, AdminLimits l) {
      called = "enable", account = a, limits = l;
      return result();
    };
    d.approve = [=, this](std::string_view a, AdminLimits l) {
      called = "approve", account = a, limits = l;
      return result();
    };
    d.disable = [=, this](std::string_view a) {
      called = "disable", account = a;
      return result();
    };
    return main::run_task(args, d);
  }
};

TEST(TaskMode, ExitCodesInTheirOrder) {
  struct Case {
    std::vector<std::string> args;
    bool elevated, matches, drive_ok, clean, step_ok;
    int want;
  };
  const std::vector<std::string> disable = {"--admin-task", "disable", "--user", "X"};
  const std::vector<std::string> enable = {"--admin-task", "enable", "--user", "X", "--limits", "1111"};
  const Case cases[] = {
      {disable, true, true, true, true, true, 0},
      {{"--admin-task", "disable", "--user", "X", "--limits", "2"}, true, true, true, true, true, 2},
      {{"--admin-task", "disable", "--user", "X", "--limits", "012x"}, true, true, true, true, true, 2},
      {{"--admin-task", "disable", "--user", "X", "--limits"}, true, true, true, true, true, 2},
      {{"--admin-task", "approve", "--user", "X"}, true, true, true, true, true, 2},
      {{"--admin-task", "enable", "--user", "X"}, true, true, true, true, true, 2},
      {{"--admin-task"}, true, true, true, true, true, 2},
      {{"--admin-task", "frob", "--user", "X", "--limits", "0000"}, true, true, true, true, true, 2},
      {{"--admin-task", "disable", "--user"}, true, true, true, true, true, 2},
      {{"--admin-task", "disable"}, true, true, true, true, true, 2},
      {{"--admin-task", "disable", "--user", "a/b"}, true, true, true, true, true, 2},
      {{"--admin-task", "disable", "--user", "  "}, true, true, true, true, true, 2},
      // Usage comes before elevation, elevation before the account, the
      // account before the program's location.
      {{"--admin-task", "disable", "--user", "X", "--limits", "2"}, false, false, true, true, true, 2},
      {disable, false, false, true, true, true, 3},
      {disable, false, true, true, true, true, 3},
      {disable, true, false, true, true, true, 6},
      {enable, true, false, false, false, true, 6},
      {enable, true, true, false, true, true, 5},
      {enable, true, true, true, false, true, 5},
      {enable, true, true, true, true, false, 4},
      {disable, true, true, true, true, false, 4},
      // The location checks belong to "enable" alone.
      {{"--admin-task", "approve", "--user", "X", "--limits", "0000"}, true, true, false, false, true, 0},
      {disable, true, true, false, false, true, 0},
  };
  for (auto& c : cases) {
    TaskRun t;
    t.elevated = c.elevated, t.matches = c.matches, t.drive_ok = c.drive_ok, t.clean = c.clean, t.step_ok = c.step_ok;
    std::string shown;
    for (auto& a : c.args) shown += a + " ";
    EXPECT_EQ(t.run(c.args), c.want) << shown << " elevated=" << c.elevated << " matches=" << c.matches;
    if (c.want == 2 || c.want == 3 || c.want == 5 || c.want == 6) {
      EXPECT_EQ(t.called, "") << shown;
    }
  }
}

TEST(TaskMode, FindsOptionsAnywhereAndPassesLimitsInOrder) {
  TaskRun a;
  EXPECT_EQ(a.run({"--user", "X", "--limits", "0000", "--admin-task", "approve"}), 0);
  EXPECT_EQ(a.called, "approve");
  EXPECT_EQ(a.limits, (AdminLimits{false, false, false, false}));
  // The bare user name reaches the step as the full account it matched...
  EXPECT_EQ(a.account, "PC\\X");
  // ...and with no full account to stand for it, nothing runs.
  TaskRun none;
  none.current.reset();
  EXPECT_EQ(none.run({"--admin-task", "disable", "--user", "X"}), 6);
  EXPECT_EQ(none.called, "");

  TaskRun e;
  EXPECT_EQ(e.run({"ignored", "--admin-task", "enable", "--user", "  WORKGROUP\\Jo Smith ", "--limits", "1010",
                   "--user", "other"}),
            0);
  EXPECT_EQ(e.called, "enable");
  EXPECT_EQ(e.account, "WORKGROUP\\Jo Smith");
  EXPECT_EQ(e.limits, (AdminLimits{true, false, true, false}));

  EXPECT_FALSE(main::wants_task_mode({u"--ADMIN-TASK", u"disable", u"--user", u"X"}));
  EXPECT_TRUE(main::wants_task_mode({u"x", u"--admin-task"}));
}

TEST(Log, PrefixIsLocalTimeToTheMillisecond) {
  EXPECT_EQ(main::log_prefix({2026, 3, 7, 9, 5, 1, 42}), "2026-03-07 09:05:01.042 ");
  EXPECT_EQ(main::log_prefix({1999, 12, 31, 23, 59, 59, 999}), "1999-12-31 23:59:59.999 ");
}

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Log, OnePrefixPerReadAndPendingTail) {
  main::LineAssembler a;
  EXPECT_EQ(a.feed(bytes("a\nb\nc"), "T1 "), "T1 a\nT1 b\n");
  EXPECT_TRUE(a.pending());
  EXPECT_EQ(a.feed(bytes("d\n"), "T2 "), "T2 cd\n");
  EXPECT_EQ(a.feed(bytes("\n"), "T3 "), "T3 \n");
  EXPECT_EQ(a.feed(bytes("x\r\n"), "T4 "), "T4 x\r\n");
  EXPECT_EQ(a.feed(bytes("no line feed"), "T5 "), "");
  EXPECT_EQ(a.feed(bytes(" yet"), "T6 "), "");
  EXPECT_EQ(a.finish("T7 "), "T7 no line feed yet\n");
  EXPECT_EQ(a.finish("T8 "), "");
  std::string raw("\xff\x00z\n", 4);
  EXPECT_EQ(a.feed(bytes(raw), "T9 "), "T9 " + raw);
}

TEST(Log, AnEndlessLineIsCutAtItsLimit) {
  main::LineAssembler a;
  std::string chunk(4096, 'x');
  std::string out;
  std::size_t fed = 0;
  while (out.empty()) {
    out = a.feed(bytes(chunk), "T ");
    fed += chunk.size();
  }
  EXPECT_GT(fed, main::kLongestPending);
  EXPECT_EQ(out, "T " + std::string(fed, 'x') + "\n");
  EXPECT_FALSE(a.pending());
}

TEST(Log, TheHostsOwnLinesStayWholeBesideAnotherWritersPieces) {
  main::LineAssembler a;
  const std::string mark(1, qm::kOwnLineMark);
  // A library wrote half a line when the host's own line came.
  EXPECT_EQ(a.feed(bytes("[lib] Warning:Pa" + mark + "Quillmere: goog-remb\n"), "T1 "), "T1 Quillmere: goog-remb\n");
  EXPECT_TRUE(a.pending());
  EXPECT_EQ(a.feed(bytes("ramValidation\n"), "T2 "), "T2 [lib] Warning:ParamValidation\n");
  // An own line cut by the end of a read, with a piece of another writer's
  // waiting before it.
  EXPECT_EQ(a.feed(bytes("half " + mark + "Quill"), "T3 "), "");
  EXPECT_EQ(a.feed(bytes("mere: whole\nand the rest\n"), "T4 "), "T4 Quillmere: whole\nT4 half and the rest\n");
  EXPECT_FALSE(a.pending());
  // The end of the pipe writes both unfinished lines, the own one first.
  EXPECT_EQ(a.feed(bytes("theirs" + mark + "mine"), "T5 "), "");
  EXPECT_EQ(a.finish("T6 "), "T6 mine\nT6 theirs\n");
  EXPECT_FALSE(a.pending());
}

// Under the real log capture, with threads of the host writing their lines
// while a library writes its own in pieces into the same standard error:
// every line of the log is one of the lines written, whole.
namespace {
fs::path own_program() {
#ifdef _WIN32
  wchar_t b[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, b, MAX_PATH);
  return fs::path(std::wstring(b, n));
#else
  return fs::read_symlink("/proc/self/exe");
#endif
}

constexpr int kWriters = 4, kOwnLines = 150, kLibraryLines = 150;

// Plays a host whose output the log thread takes, then ends.
const bool played_logging_host = [] {
  const char* log = std::getenv("QM_TEST_LOG_CAPTURE_INTO");
  if (!log || !*log) return false;
  if (main::start_capture(fs::path(log)) != main::Capture::started) std::exit(3);
  std::vector<std::thread> ts;
  for (int w = 0; w < kWriters; ++w)
    ts.emplace_back([w] {
      for (int i = 0; i < kOwnLines; ++i)
        qm::err_line("Quillmere: writer " + std::to_string(w) + " line " + std::to_string(i) + " is whole");
    });
  ts.emplace_back([] {
    for (int i = 0; i < kLibraryLines; ++i) {
      // A library's line in three writes of the C runtime.
      std::fprintf(stderr, "[lib] this = 0x%04d, ", i);
      std::fputs("Warning:Pa", stderr);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      std::fputs("ramValidation done\n", stderr);
    }
  });
  for (auto& t : ts) t.join();
  main::drain_log(std::chrono::milliseconds(5000));
  std::_Exit(0);
}();
}  // namespace

TEST(Log, LinesFromEveryThreadAndLibraryReachTheLogWhole) {
  TempDir d;
  const fs::path log = d.path / "quillmere.log";
  SpawnOptions o;
  o.env["QM_TEST_LOG_CAPTURE_INTO"] = log.string();
  o.args = {"--gtest_filter=-*"};
  ASSERT_EQ(run_program(own_program(), o, std::chrono::seconds(60)), 0);
  const std::string text = read_all(log);
  static const std::regex own(R"(Quillmere: writer (\d) line (\d+) is whole\r?)");
  static const std::regex lib(R"(\[lib\] this = 0x\d{4}, Warning:ParamValidation done\r?)");
  static const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )");
  std::istringstream in(text);
  std::string line;
  int own_lines = 0, lib_lines = 0;
  std::vector<std::string> broken;
  while (std::getline(in, line)) {
    if (line.size() < 24 || !std::regex_match(line.substr(0, 24), stamp)) {
      broken.push_back(line);
      continue;
    }
    const std::string body = line.substr(24);
    if (std::regex_match(body, own)) ++own_lines;
    else if (std::regex_match(body, lib)) ++lib_lines;
    else broken.push_back(line);
  }
  EXPECT_EQ(own_lines, kWriters * kOwnLines);
  EXPECT_EQ(lib_lines, kLibraryLines);
  EXPECT_FALSE(played_logging_host);
  EXPECT_TRUE(broken.empty()) << broken.size() << " lines are not whole, the first: " << broken.front();
}

void write_size(const fs::path& p, std::uintmax_t size) {
  { std::ofstream(p, std::ios::binary) << ""; }
  fs::resize_file(p, size);
}

TEST(Log, RotatesAtFiveMebibytes) {
  TempDir d;
  auto log = d.path / "quillmere.log";
  auto older = d.path / "quillmere.log.1";

  write_size(log, main::kRotateAt - 1);
  main::append_log(log, "x\n");
  EXPECT_EQ(fs::file_size(log), main::kRotateAt + 1);
  EXPECT_FALSE(fs::exists(older));

  write_size(log, main::kRotateAt);
  { std::ofstream(older, std::ios::binary) << "stale"; }
  main::append_log(log, "y\n");
  EXPECT_EQ(read_all(log), "y\n");
  EXPECT_EQ(fs::file_size(older), main::kRotateAt);

  // The single rotation at start moves a big file aside before anything new.
  write_size(log, main::kRotateAt + 100);
  main::rotate_log(log);
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(fs::file_size(older), main::kRotateAt + 100);
  main::rotate_log(log);  // nothing there: nothing happens
  EXPECT_EQ(fs::file_size(older), main::kRotateAt + 100);
}

TEST(Log, PumpWritesLinesAndTheTailAtTheEndOfThePipe) {
  TempDir d;
  auto log = d.path / "gone" / "again" / "quillmere.log";  // a missing folder is made
  auto pipe = platform::make_pipe();
  ASSERT_TRUE(pipe);
  std::string text = "first\nsecond\r\n\ntail";
  ASSERT_TRUE(platform::write_pipe(pipe->write, bytes(text)));
  platform::close_pipe_end(pipe->write);
  int calls = 0;
  main::log_pump(log, pipe->read, [&] {
    ++calls;
    return platform::LocalTime{2026, 3, 7, 9, 5, 1, calls};
  });
  auto got = read_all(log);
  // One read took everything, so the lines share a time; the tail got its own.
  EXPECT_EQ(got,
            "2026-03-07 09:05:01.001 first\n2026-03-07 09:05:01.001 second\r\n2026-03-07 09:05:01.001 \n"
            "2026-03-07 09:05:01.002 tail\n");
}

// The log choice over real folders: the probe really creates and deletes.
struct LogChoice : ::testing::Test {
  TempDir d;
  fs::path program_dir = d.path / "prog";
  fs::path local = d.path / "local";
  fs::path temp = d.path / "temp";
  bool clean = true;
  int audits = 0;

  void SetUp() override {
    fs::create_directories(program_dir);
    fs::create_directories(temp);
  }

  main::LogEnv env(bool elevated) {
    main::LogEnv e = main::real_log_env();
    e.elevated = elevated;
    e.program_path = platform::path_text(program_dir / "quillmere.exe");
    e.location_is_clean = [this](const std::string&) {
      ++audits;
      return clean;
    };
    e.local_app_data = platform::path_text(local);
    e.temp_folder = [this] { return temp; };
    return e;
  }
};

TEST_F(LogChoice, WritableProgramFolderFirstThenTheFallback) {
  EXPECT_EQ(main::choose_log_file(env(false)), program_dir / "quillmere.log");
  EXPECT_FALSE(fs::exists(program_dir / ".quillmere-write-probe"));
  EXPECT_EQ(audits, 0);

  // A leftover probe file makes the probe fail; it is not removed.
  { std::ofstream(program_dir / ".quillmere-write-probe") << ""; }
  EXPECT_EQ(main::choose_log_file(env(false)), local / "Quillmere" / "quillmere.log");
  EXPECT_TRUE(fs::is_directory(local / "Quillmere"));
  EXPECT_TRUE(fs::exists(program_dir / ".quillmere-write-probe"));

  auto no_local = env(false);
  no_local.local_app_data.reset();
  EXPECT_EQ(main::choose_log_file(no_local), temp / "Quillmere" / "quillmere.log");

  auto no_program = env(false);
  no_program.program_path.clear();
  EXPECT_EQ(main::choose_log_file(no_program), local / "Quillmere" / "quillmere.log");
}

TEST_F(LogChoice, ElevatedCopyLogsOnlyBesideAnAuditedProgram) {
  EXPECT_EQ(main::choose_log_file(env(true)), program_dir / "quillmere.log");
  EXPECT_EQ(audits, 1);

  clean = false;
  EXPECT_EQ(main::choose_log_file(env(true)), std::nullopt);
  EXPECT_FALSE(fs::exists(program_dir / ".quillmere-write-probe"));

  clean = true;
  { std::ofstream(program_dir / ".quillmere-write-probe") << ""; }
  EXPECT_EQ(main::choose_log_file(env(true)), std::nullopt);
  EXPECT_FALSE(fs::exists(local / "Quillmere"));
}

TEST_F(LogChoice, LinksAndReparsePointsFailTheProbe) {
  auto e = env(false);
  e.is_link = [this](const fs::path& p) { return p == program_dir; };
  EXPECT_EQ(main::choose_log_file(e), local / "Quillmere" / "quillmere.log");

  e.is_link = [](const fs::path& p) { return p.filename() == ".quillmere-write-probe"; };
  EXPECT_EQ(main::choose_log_file(e), local / "Quillmere" / "quillmere.log");

  bool removed = false;
  e = env(false);
  e.create_new = [](const fs::path&) { return platform::CreateNew::reparse_point; };
  e.remove = [&](const fs::path&) { removed = true; };
  EXPECT_EQ(main::choose_log_file(e), local / "Quillmere" / "quillmere.log");
  EXPECT_FALSE(removed);
}

}  // namespace
