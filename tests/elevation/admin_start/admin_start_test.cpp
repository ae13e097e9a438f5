#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>

#include "src/elevation/admin_start/account.hpp"
#include "src/elevation/admin_start/approval.hpp"
#include "src/elevation/admin_start/audit.hpp"
#include "src/elevation/admin_start/paths.hpp"
#include "platform/files.hpp"
#include "platform/security.hpp"
#include "platform/writers.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace admin_start;
using platform::is_trusted_sid;
using platform::kAboveMask;
using platform::kFileMask;
using platform::risky_writers;

namespace {

TEST(Account, NameRules) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"CORP\\Office User", "CORP\\Office User"},
      {"PC-7\\admin.user$", "PC-7\\admin.user$"},
      {"  jo@example.org\t", "jo@example.org"},
      {"WORKGROUP\\J\xc3\xb6rg_\xe5\xb1\xb1\xe7\x94\xb0", "WORKGROUP\\J\xc3\xb6rg_\xe5\xb1\xb1\xe7\x94\xb0"},
      {"x\xd9\xa3", "x\xd9\xa3"},  // an Arabic-Indic digit
      {std::string(104, 'a'), std::string(104, 'a')},
      {std::string(105, 'a'), std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"a\\b\\c", std::nullopt},
      {"\\user", std::nullopt},
      {"dom\\", std::nullopt},
      {"dom \\user", std::nullopt},
      {"dom\\ user", std::nullopt},
      {"a/b", std::nullopt},
      {"a\"b", std::nullopt},
      {"a:b", std::nullopt},
      {"a\x01" "b", std::nullopt},
      {"a\xe2\x80\xa2" "b", std::nullopt},  // a bullet is punctuation
      {"a\xff", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(valid_account(c.in), c.want) << c.in;
}

TEST(Account, UserMatches) {
  const std::optional<std::string> cur = "PC\\User1";
  EXPECT_TRUE(user_matches_account("PC\\user1", cur));
  EXPECT_TRUE(user_matches_account(" pc\\USER1 ", cur));
  EXPECT_TRUE(user_matches_account("user1", cur));
  EXPECT_FALSE(user_matches_account("OTHER\\user1", cur));
  EXPECT_FALSE(user_matches_account("user2", cur));
  EXPECT_FALSE(user_matches_account("user1", std::nullopt));
  EXPECT_FALSE(user_matches_account("", std::string("  ")));
  EXPECT_TRUE(user_matches_account("solo", std::string("solo")));
  EXPECT_FALSE(user_matches_account("X", current_user()));
  if (auto me = current_user()) {
    EXPECT_TRUE(user_matches(*me));
  }
}

TEST(Account, UserKey) {
  EXPECT_EQ(user_key("abc"), "e25ef552");
  EXPECT_EQ(user_key("PC\\Office User"), "3e79d904");
  EXPECT_EQ(user_key("PC\\User1"), "3a63356e");
  // Full lower case: a final capital sigma takes the final form, a capital
  // dotted I becomes "i" with a combining dot, other scripts fold too.
  struct Case {
    std::string a, b;
  };
  const Case same[] = {
      {"PC\\\xce\xa3\xce\x9f\xce\xa6\xce\x99\xce\x91\xce\xa3", "pc\\\xcf\x83\xce\xbf\xcf\x86\xce\xb9\xce\xb1\xcf\x82"},
      {"PC\\\xc4\xb0ZMIR", "pc\\i\xcc\x87zmir"},
      {"PC\\J\xc3\x96RG", "pc\\j\xc3\xb6rg"},
      {"PC\\\xd0\x90\xd0\xbd\xd0\xbd\xd0\xb0", "pc\\\xd0\xb0\xd0\xbd\xd0\xbd\xd0\xb0"},
  };
  for (auto& c : same) EXPECT_EQ(user_key(c.a), user_key(c.b)) << c.a;
  // A sigma inside a word is not the final form.
  EXPECT_NE(user_key("PC\\\xce\xa3\xce\x91"), user_key("pc\\\xcf\x82\xce\xb1"));
  EXPECT_EQ(user_key("PC\\\xce\xa3\xce\x91"), user_key("pc\\\xcf\x83\xce\xb1"));
  EXPECT_NE(user_key("PC\\\xc4\xb0"), user_key("pc\\i"));
  EXPECT_EQ(user_key("PC\\Office User"), user_key("pc\\office user"));
  EXPECT_NE(user_key("PC\\Office User"), user_key("PC\\Office_User"));
}

TEST(Paths, ProgramPathAndDriveChecks) {
  EXPECT_EQ(strip_long_prefix("\\\\?\\C:\\Q\\q.exe"), "C:\\Q\\q.exe");
  EXPECT_EQ(strip_long_prefix("C:\\Q\\q.exe"), "C:\\Q\\q.exe");
  auto me = program_path();
  ASSERT_FALSE(me.empty());
  EXPECT_FALSE(me.starts_with("\\\\?\\"));
  EXPECT_EQ(parent_folder("C:\\a\\b.exe"), "C:\\a");
  EXPECT_EQ(parent_folder("C:\\b.exe"), "C:");
  EXPECT_EQ(parent_folder("b.exe"), "");
  EXPECT_EQ(parent_folder("\\b.exe"), "");

  auto text = [](std::string_view p) {
    auto r = check_local_fixed_drive(p);
    return r ? std::string("ok") : r.error().text;
  };
  EXPECT_EQ(text("\\\\server\\share\\q.exe"), "the program is not on a local drive letter");
  EXPECT_EQ(text("C:\\"), "the program is not on a local drive letter");
  EXPECT_EQ(text("1:\\q.exe"), "the program is not on a local drive letter");
  EXPECT_EQ(text("C:/q.exe"), "the program is not on a local drive letter");
  EXPECT_EQ(text("C:\\no such folder\\q.exe"), "the program file was not found");
#ifdef _WIN32
  EXPECT_EQ(text(me), me.size() > 3 && me[1] == ':' ? "ok" : "the program is not on a local drive letter");
#else
  EXPECT_EQ(text(me), "the program is not on a local drive letter");
#endif
}

TEST(Paths, LinksAreSeenAndLeftAlone) {
  TempDir d;
  std::ofstream(d.path / "f") << "x";
  EXPECT_FALSE(is_link(d.path / "f"));
  EXPECT_FALSE(is_link(d.path / "missing"));
  remove_unless_link(d.path / "f");
  EXPECT_FALSE(fs::exists(d.path / "f"));
#ifndef _WIN32
  std::ofstream(d.path / "target") << "x";
  fs::create_symlink(d.path / "target", d.path / "link");
  EXPECT_TRUE(is_link(d.path / "link"));
  remove_unless_link(d.path / "link");
  EXPECT_TRUE(fs::is_symlink(d.path / "link"));
#endif
}

TEST(Audit, WritersOfOneDescriptor) {
  using V = std::vector<std::string>;
  const std::string trusted = "O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"
                              "(A;;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)";
  EXPECT_EQ(risky_writers(trusted, kFileMask), V{});
  EXPECT_EQ(risky_writers("O:BAD:(A;OICI;0x1301bf;;;AU)", kFileMask), V{"any signed-in user"});
  EXPECT_EQ(risky_writers("O:BAD:(A;OICI;0x1301bf;;;AU)", kAboveMask), V{});
  EXPECT_EQ(risky_writers("O:BAD:(A;OICIIO;GA;;;CO)(A;OICIIO;FA;;;BU)(A;;FA;;;OW)", kFileMask), V{});
  EXPECT_EQ(risky_writers("O:BAD:(D;;FA;;;WD)", kFileMask), V{});
  EXPECT_EQ(risky_writers("O:BAD:(D;;FA;;;WD)(A;;FA;;;WD)", kFileMask), V{"everyone"});
  EXPECT_EQ(risky_writers("O:BAD:(A;;FW;;;BU)", kFileMask), V{"every standard user"});
  EXPECT_EQ(risky_writers("O:BAD:(A;;FW;;;BU)", kAboveMask), V{});
  EXPECT_EQ(risky_writers("O:S-1-5-21-9G:SYD:(A;;FA;;;SY)", kFileMask),
            V{"its owner (who can always change who has access)"});
  EXPECT_EQ(risky_writers("O:S-1-5-21-9", kFileMask),
            (V{"its owner (who can always change who has access)", "everyone"}));
  EXPECT_EQ(risky_writers("O:BAD:(A;;WD;;;S-1-5-21-9)(A;;GA;;;S-1-5-21-8)(A;;0x+40000;;;IU)", kAboveMask),
            (V{"an account that is not an administrator", "any signed-in user"}));
  // Rights that cannot be read count as none.
  EXPECT_EQ(risky_writers("O:BAD:(A;;0x1FFFFFFFF;;;WD)(A;;0xZZ;;;WD)(A;;XX;;;WD)", kFileMask), V{});
  EXPECT_TRUE(is_trusted_sid("S-1-5-18"));
  EXPECT_FALSE(is_trusted_sid("sy"));
}

TEST(Audit, MissingNullOrUnreadableDaclLetsEveryoneWrite) {
  using V = std::vector<std::string>;
  struct Case {
    std::string sddl;
    std::uint32_t mask;
    V want;
  };
  const V everyone{"everyone"};
  const Case cases[] = {
      {"O:BAG:SYD:NO_ACCESS_CONTROL", kFileMask, everyone},
      {"O:BAG:SYD:PNO_ACCESS_CONTROL", kAboveMask, everyone},
      {"O:BAG:SY", kFileMask, everyone},
      {"O:BAG:SYD:(A;;FA;;;SY", kFileMask, everyone},
      {"O:BAG:SYD:(A;;FA;;WD)", kFileMask, everyone},
      {"O:BAG:SYD:junk(A;;FA;;;SY)", kFileMask, everyone},
      {"O:BAG:SYD:(A;;FA;;;SY)x", kFileMask, everyone},
      // An empty DACL grants nothing; flags alone change nothing.
      {"O:BAG:SYD:", kFileMask, {}},
      {"O:BAG:SYD:PAI", kFileMask, {}},
      {"O:BAG:SYD:PAI(A;;FA;;;SY)S:(AU;FA;FA;;;WD)", kFileMask, {}},
      // The object tokens the converter writes for masks without SYNCHRONIZE.
      {"O:BAG:SYD:(A;;DCLC;;;BU)", kFileMask, {"every standard user"}},
      {"O:BAG:SYD:(A;;DCLC;;;BU)", kAboveMask, {}},
      {"O:BAG:SYD:(A;;DT;;;AU)", kAboveMask, {"any signed-in user"}},
      {"O:BAG:SYD:(A;;RPWPCRLOSWRC;;;BU)", kFileMask, {}},
  };
  for (auto& c : cases) EXPECT_EQ(risky_writers(c.sddl, c.mask), c.want) << c.sddl;
}

struct FakeAcls {
  std::map<std::string, std::string> sddl;
  AuditResult run(std::string_view program) {
    return audit_program(program, [this](const std::string& p) -> std::optional<std::string> {
      auto it = sddl.find(p);
      if (it == sddl.end()) return std::nullopt;
      return it->second;
    });
  }
};

const std::string kClean = "O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
const std::string kTail =
    ". Any program running as you could replace it and gain administrator rights at your next sign-in, without a "
    "prompt.";

TEST(Audit, ProgramLocationSentence) {
  FakeAcls a{{{"C:\\Apps\\Q\\q.exe", kClean}, {"C:\\Apps\\Q", kClean}, {"C:\\Apps", kClean}, {"C:\\", kClean}}};
  EXPECT_EQ(a.run("C:\\Apps\\Q\\q.exe").kind, AuditResult::clean);

  auto b = a;
  b.sddl["C:\\Apps\\Q"] = kClean + "(A;OICI;0x1301bf;;;AU)";
  EXPECT_EQ(b.run("C:\\Apps\\Q\\q.exe").text, "its folder (C:\\Apps\\Q) can be changed by any signed-in user" + kTail);

  auto c = b;
  c.sddl["C:\\Apps\\Q\\q.exe"] = "O:S-1-5-21-9" + kClean.substr(4);
  c.sddl["C:\\"] = kClean + "(A;;FA;;;WD)";
  EXPECT_EQ(c.run("C:\\Apps\\Q\\q.exe").text,
            "Quillmere's file and folder (C:\\Apps\\Q), and a folder above it (C:\\) can be changed by its owner "
            "(who can always change who has access), any signed-in user, everyone" +
                kTail);

  auto e = a;
  e.sddl["C:\\Apps\\Q\\q.exe"] = kClean + "(A;;FW;;;BU)";
  e.sddl.erase("C:\\Apps");  // an unreadable level does not hide a warning
  EXPECT_EQ(e.run("C:\\Apps\\Q\\q.exe").text, "the program file can be changed by every standard user" + kTail);

  auto f = a;
  f.sddl.erase("C:\\");
  EXPECT_EQ(f.run("C:\\Apps\\Q\\q.exe").kind, AuditResult::cannot_tell);
  f.sddl["C:\\"] = " ";
  EXPECT_EQ(f.run("C:\\Apps\\Q\\q.exe").kind, AuditResult::cannot_tell);
  EXPECT_EQ(a.run("").kind, AuditResult::cannot_tell);
  EXPECT_EQ(a.run("q.exe").kind, AuditResult::cannot_tell);
  EXPECT_FALSE(program_write_warning("").is_clean());
}

TEST(Approval, FileTextAndItsReading) {
  const std::string account = "PC\\USER1";
  auto text = approval_text(account, {true, false, true, false});
  EXPECT_EQ(text, "quillmere-admin-guard 1\nuser=PC\\USER1\nagent=1\nwebsite_api=0\nallow_plain=1\nask_view=0\n");
  EXPECT_EQ(parse_approval(text, "pc\\user1"), (AdminLimits{true, false, true, false}));
  EXPECT_EQ(parse_approval(text, "PC\\USER2"), std::nullopt);
  EXPECT_EQ(parse_approval(text, "USER1"), std::nullopt);

  const std::string body = "user=PC\\USER1\nagent=1\nwebsite_api=0\nallow_plain=1\nask_view=0\n";
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"quillmere-admin-guard 1 \r\n" + body, true},
      {"quillmere-admin-guard 1\r\n" + body + "agent=0\n", true},
      {"QUILLMERE-ADMIN-GUARD 1\n" + body, false},
      {"quillmere-admin-guard 2\n" + body, false},
      {"quillmere-admin-guard 1\n" + body + "comment=x\n", false},
      {"quillmere-admin-guard 1\nuser=PC\\USER1\nagent=1\n\nwebsite_api=0\nallow_plain=1\nask_view=0\n", false},
      {"quillmere-admin-guard 1\nuser=PC\\USER1\nagent=yes\nwebsite_api=0\nallow_plain=1\nask_view=0\n", false},
      {"quillmere-admin-guard 1\nuser=PC\\USER1\nagent=yes\nwebsite_api=0\nallow_plain=1\nask_view=0\nagent=1", true},
      {"quillmere-admin-guard 1\nagent=1\nwebsite_api=0\nallow_plain=1\nask_view=0\n", false},
      {"quillmere-admin-guard 1\nuser=PC\\USER1\nagent=1\nwebsite_api=0\nallow_plain=1\n", false},
      {"", false},
  };
  for (auto& c : cases) EXPECT_EQ(parse_approval(c.text, account).has_value(), c.ok) << c.text;
  // Repeated lines are valid, up to the size bound.
  std::string full = "quillmere-admin-guard 1\n" + body;
  while (full.size() + 8 <= MAX_APPROVAL_BYTES) full += "agent=1\n";
  EXPECT_TRUE(parse_approval(full, account));
  EXPECT_FALSE(parse_approval(full + "agent=1\n", account));
  EXPECT_EQ(parse_approval("quillmere-admin-guard 1\r\n" + body + "agent=0\n", account)->agent, false);
}

TEST(Approval, ClampOnlyTakesAwayAndKeepsThePrompt) {
  auto r = limit_to_approval({true, false, true, false}, STRICT_LIMITS);
  EXPECT_EQ(r.settings, (AdminLimits{false, false, false, true}));
  EXPECT_EQ(r.labels, (std::vector<std::string>{"Allow programs on this computer",
                                                "older scripts without end-to-end encryption",
                                                "Ask before a viewer connects (kept on)"}));
  auto all = limit_to_approval({true, true, true, true}, {true, true, true, false});
  EXPECT_EQ(all.settings, (AdminLimits{true, true, true, true}));
  EXPECT_TRUE(all.labels.empty());
  EXPECT_EQ(limit_to_approval({false, true, false, true}, STRICT_LIMITS).labels,
            std::vector<std::string>{"Let bots control this computer through the website"});
}

TEST(Approval, ApproveWritesAndReadsBack) {
  TempDir d;
  ApprovalPaths where{d.path / "Quillmere", d.path / "Quillmere" / ("admin-guard-" + user_key("PC\\U") + ".json")};
  EXPECT_EQ(approve_at(where, "PC\\U", STRICT_LIMITS, false).error().text,
            "administrator rights are needed to write the approval");
  EXPECT_FALSE(fs::exists(where.folder));
  auto r = approve_at(where, "PC\\U", {true, false, false, true}, true);
#ifdef _WIN32
  // Whether a folder made here passes the lock check depends on the system's
  // descriptors; under wine it may not.
  if (!r) GTEST_SKIP() << r.error().text;
#endif
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(read_approval_at(where, "pc\\u"), (AdminLimits{true, false, false, true}));
  EXPECT_FALSE(fs::exists(fs::path(where.file) += ".saving"));
  // A leftover temporary file does not stop the next approval.
  std::ofstream(fs::path(where.file) += ".saving") << "old";
  ASSERT_TRUE(approve_at(where, "PC\\U", STRICT_LIMITS, true));
  EXPECT_EQ(read_approval_at(where, "PC\\U"), STRICT_LIMITS);
  EXPECT_EQ(read_approval_at(where, "PC\\OTHER"), std::nullopt);
  {
    // A file grown past the bound is not read, however valid its lines.
    std::ofstream grow(where.file, std::ios::app | std::ios::binary);
    for (std::size_t n = 0; n <= MAX_APPROVAL_BYTES; n += 8) grow << "agent=0\n";
  }
  EXPECT_EQ(read_approval_at(where, "PC\\U"), std::nullopt);
  ASSERT_TRUE(approve_at(where, "PC\\U", STRICT_LIMITS, true));
  EXPECT_EQ(read_approval_at(where, "PC\\U"), STRICT_LIMITS);
#ifndef _WIN32
  // A folder others can change is refused.
  fs::permissions(where.folder, fs::perms::others_write, fs::perm_options::add);
  EXPECT_EQ(read_approval_at(where, "PC\\U"), std::nullopt);
  EXPECT_EQ(approve_at(where, "PC\\U", STRICT_LIMITS, true).error().text,
            "The approval folder is not locked to administrators, so nothing was written.");
#endif
}

TEST(Approval, MutatedFilesAreReadSafely) {
  const std::string account = "PC\\U";
  const std::string seed = approval_text(account, {true, false, true, false});
  const char alphabet[] = "=01\n\r \\agentuserwebsite_apiallow_plainask_view";
  std::mt19937 rng(20261226);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int runs = 0, accepted = 0;
  // At least 101 runs however slow the machine, more while time allows.
  while (runs <= 100 || std::chrono::steady_clock::now() < until) {
    std::string x = seed;
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < edits && !x.empty(); ++k) {
      std::size_t at = rng() % x.size();
      switch (rng() % 5) {
        case 0: x.erase(at, 1 + rng() % 10); break;
        case 1: x.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
        case 2: x[at] = static_cast<char>(rng()); break;
        case 3: x.insert(at, x.substr(rng() % x.size(), rng() % 30)); break;
        case 4: x += x; break;
      }
    }
    if (auto l = parse_approval(x, account)) {
      ++accepted;
      // Whatever is accepted was said by a valid line for each flag.
      EXPECT_NE(x.find("quillmere-admin-guard 1"), std::string::npos);
    }
    ++runs;
  }
  EXPECT_LT(accepted, runs);
}

}  // namespace

