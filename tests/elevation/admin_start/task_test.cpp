#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "src/elevation/admin_start/account.hpp"
#include "src/elevation/admin_start/paths.hpp"
#include "src/elevation/admin_start/task.hpp"
#include "src/elevation/admin_start/tools.hpp"
#include "platform/peer_user.hpp"
#include "platform/tools.hpp"

using namespace admin_start;

namespace {

TEST(Paths, CommandProgramAndComparison) {
  struct Case {
    std::string line, program;
  };
  const Case cases[] = {
      {"  \"C:\\Program Files\\Q\\q.exe\" --x  ", "C:\\Program Files\\Q\\q.exe"},
      {"\"C:\\Q\\q.exe", "C:\\Q\\q.exe"},
      {"C:\\Program Files\\Q\\Quillmere.EXE --hidden", "C:\\Program Files\\Q\\Quillmere.EXE"},
      {"rundll32.dll,Entry arg", "rundll32.dll,Entry"},
      {"   ", ""},
  };
  for (auto& c : cases) EXPECT_EQ(command_program(c.line), c.program) << c.line;
  EXPECT_TRUE(same_path("\"C:/Program Files/Q/Q.EXE/\"", "\\\\?\\c:\\program files\\q\\q.exe"));
  EXPECT_FALSE(same_path("", ""));
  EXPECT_FALSE(same_path("C:\\Q\\\xc3\x9c.exe", "C:\\Q\\\xc3\xbc.exe"));  // only ASCII folds
}

TEST(Tools, OnlyTheTwoSystemToolsRun) {
  for (auto name : {"cmd", "schtasks.exe", "", "REG"}) {
    auto out = run_tool(name, owned_args({"/?"}));
    EXPECT_EQ(out.text, "unknown program") << name;
    EXPECT_EQ(out.code, -1);
  }
}

#ifndef _WIN32
TEST(Tools, ChildOutputCodeAndDeadline) {
  auto r = platform::run_program("/bin/sh", {"-c", "printf 'out\\377'; printf err >&2; echo $windir; exit 3"},
                                 {{"windir", "W"}}, std::chrono::seconds(10));
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "out\xef\xbf\xbdW\n");
  EXPECT_EQ(r.err, "err");
  auto start = std::chrono::steady_clock::now();
  auto slow = platform::run_program("/bin/sh", {"-c", "sleep 30"}, {}, std::chrono::milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(slow.code, -1);
  EXPECT_FALSE(platform::run_program("/no/such/tool", {}, {}, std::chrono::seconds(1)).started);
}

// The host's listeners (the page's and the door's, made the one way both
// are) stay with the host: a tool it runs holds none of them, so a port the
// host lets go is free again while the tool runs.
TEST(Tools, AToolHoldsNoListenerOfTheHost) {
  qm::asio::io_context io;
  qm::asio::ip::tcp::acceptor listener(io);
  ASSERT_FALSE(platform::peer_user::listen_loopback(listener, 0));
  const auto port = listener.local_endpoint().port();
  // Every descriptor the tool was given, by what it points at.
  auto r = platform::run_program("/bin/sh", {"-c", "for f in /proc/$$/fd/*; do readlink $f; done"}, {},
                                 std::chrono::seconds(10));
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.out.find("socket:"), std::string::npos) << r.out;
  // A tool that runs on while the listener closes: the port is free at once.
  std::thread tool([] { (void)platform::run_program("/bin/sh", {"-c", "sleep 2"}, {}, std::chrono::seconds(10)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  listener.close();
  qm::asio::ip::tcp::acceptor again(io);
  EXPECT_FALSE(platform::peer_user::listen_loopback(again, port)) << "the port stayed held by the tool";
  tool.join();
}
#endif

TEST(Task, NameKeyAndCleaning) {
  EXPECT_EQ(task_name("PC\\Office User"), "Quillmere start as admin - PC_Office_User - 3e79d904");
  EXPECT_EQ(task_name("pc\\office user"), "Quillmere start as admin - pc_office_user - 3e79d904");
  EXPECT_EQ(task_name("PC\\J\xc3\x9crg@x$-._\xd9\xa3"),
            "Quillmere start as admin - PC_J\xc3\x9crg_x$-._\xd9\xa3 - " + user_key("PC\\J\xc3\x9crg@x$-._\xd9\xa3"));
  // Two accounts that clean alike still get names of their own.
  EXPECT_NE(task_name("PC\\a b"), task_name("PC\\a_b"));
}

TEST(Task, DocumentWrittenAndReadBack) {
  const std::string account = "PC\\O'Brien & <Co>";
  const std::string program = "C:\\Program Files\\Q&A\\quillmere.exe";
  auto xml = task_xml(account, program);
  EXPECT_TRUE(xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<Task version=\"1.2\" "
                              "xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"));
  EXPECT_TRUE(xml.ends_with("</Exec>\n</Actions>\n</Task>\n"));
  EXPECT_EQ(xml.find('\r'), std::string::npos);
  EXPECT_NE(xml.find("<Command>&quot;C:\\Program Files\\Q&amp;A\\quillmere.exe&quot;</Command>\n      "
                     "<WorkingDirectory>C:\\Program Files\\Q&amp;A</WorkingDirectory>\n</Exec>"),
            std::string::npos);
  EXPECT_EQ(std::count(xml.begin(), xml.end(), '\n'), 39);
  EXPECT_EQ(task_xml(account, "q.exe").find("WorkingDirectory"), std::string::npos);

  auto f = parse_task_xml(xml);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->command, "\"" + program + "\"");
  EXPECT_EQ(f->user_id, account);
  EXPECT_TRUE(f->highest_run_level && f->logon_trigger);
  EXPECT_FALSE(f->disabled || f->has_arguments);
  EXPECT_TRUE(task_matches({xml, 0}, program));
  EXPECT_FALSE(task_matches({xml, 1}, program));
  EXPECT_FALSE(task_matches({xml, 0}, "C:\\Other\\quillmere.exe"));

  auto bytes = task_xml_bytes("<a>\xf0\x9f\x98\x80");
  EXPECT_EQ(bytes, std::string("\xFF\xFE<\0a\0>\0\x3D\xD8\x00\xDE", 12));
}

TEST(Task, FactsOfChangedDocuments) {
  const std::string program = "C:\\Q\\q.exe";
  const std::string good = task_xml("PC\\U", program);
  auto with = [&](std::string from, std::string to) {
    std::string x = good;
    x.replace(x.find(from), from.size(), to);
    return x;
  };
  struct Case {
    std::string xml;
    bool matches;
  };
  const Case cases[] = {
      {good, true},
      {with("<Settings>\n", "<Settings>\n<Enabled>false</Enabled>\n"), false},
      // Only the settings' own switch counts, not the trigger's.
      {with("<LogonTrigger>\n<Enabled>true</Enabled>", "<LogonTrigger>\n<Enabled>false</Enabled>"), true},
      {with("</Command>", "</Command><Arguments>  </Arguments>"), true},
      {with("</Command>", "</Command><Arguments>-x</Arguments>"), false},
      {with("<RunLevel>HighestAvailable</RunLevel>", "<RunLevel>LeastPrivilege</RunLevel>"), false},
      {with("<LogonTrigger>", "<BootTrigger>"), false},
      {with("<Command>", "<Cmd>"), false},
  };
  for (auto& c : cases) EXPECT_EQ(task_matches({c.xml, 0}, program), c.matches) << c.xml;
  EXPECT_EQ(parse_task_xml(with("<Command>", "<Cmd>")), std::nullopt);
  EXPECT_EQ(parse_task_xml(with("<Principals>", "<P>"))->user_id, std::nullopt);
}

TEST(Task, EscapesAndPrincipals) {
  EXPECT_EQ(xml_escape("\"&'<>x"), "&quot;&amp;&apos;&lt;&gt;x");
  EXPECT_EQ(xml_unescape("&amp;quot; &amp;lt; &quot;&apos;&lt;&gt;&amp; &nbsp;"), "&quot; &lt; \"'<>& &nbsp;");
  EXPECT_EQ(between_tags("<a>1</a><a>2</a>", "<a>", "</a>"), "1");
  EXPECT_EQ(between_tags("</a><a>", "<a>", "</a>"), std::nullopt);

  const std::optional<std::string> sid = "S-1-5-21-1-2-3-1001";
  EXPECT_TRUE(task_user_matches_sid(" pc\\user1 ", "PC\\User1", sid));
  EXPECT_TRUE(task_user_matches_sid("S-1-5-21-1-2-3-1001", "PC\\User1", sid));
  // Another account's identifier, an empty principal or a bare name do not
  // stand for this account.
  EXPECT_FALSE(task_user_matches_sid("S-1-5-21-1-2-3-1002", "PC\\User1", sid));
  EXPECT_FALSE(task_user_matches_sid("S-1-5-21-1-2-3-1001", "PC\\User1", std::nullopt));
  EXPECT_FALSE(task_user_matches_sid("  ", "PC\\User1", sid));
  EXPECT_FALSE(task_user_matches_sid("User1", "PC\\User1", sid));
  EXPECT_FALSE(task_user_matches_sid("PC\\User12", "PC\\User1", sid));
}

TEST(Task, MutatedDocumentsAreReadSafely) {
  std::mt19937 rng(20261226);
  const std::string seed = task_xml("PC\\U", "C:\\Q\\q.exe");
  const char alphabet[] = "<>/&;\"' \n\\CommandPrincipalsUserIdSettingsEnabledfalseArguments";
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int runs = 0;
  // At least 101 runs however slow the machine, more while time allows.
  while (runs <= 100 || std::chrono::steady_clock::now() < until) {
    std::string x = seed;
    int edits = 1 + static_cast<int>(rng() % 12);
    for (int k = 0; k < edits && !x.empty(); ++k) {
      std::size_t at = rng() % x.size();
      switch (rng() % 4) {
        case 0: x.erase(at, 1 + rng() % 40); break;
        case 1: x.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
        case 2: x[at] = static_cast<char>(rng()); break;
        case 3: x.insert(at, x.substr(rng() % x.size(), rng() % 80)); break;
      }
    }
    if (auto f = parse_task_xml(x)) {
      EXPECT_LE(f->command.size(), x.size());
    }
    (void)task_matches({x, 0}, "C:\\Q\\q.exe");
    ++runs;
  }
  EXPECT_EQ(parse_task_xml(std::string(kMaxTaskXml + 1, ' ') + "<Command>x</Command>"), std::nullopt);
}

}  // namespace
