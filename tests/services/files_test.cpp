#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "platform/user_files.hpp"
#include "src/services/viewer/viewer_files.hpp"

namespace uf = platform::user_files;
using nlohmann::json;

namespace {

std::u16string u(std::string_view s) { return qm::utf8_to_utf16(s); }

std::vector<json> drain(files::Replies& r) {
  std::vector<json> out;
  while (auto t = r.next()) out.push_back(json::parse(*t));
  return out;
}

qm::Bytes pattern(std::size_t n) {
  qm::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

struct Files : ::testing::Test {
  std::vector<std::string> roots;
  void SetUp() override {
    uf::standin::reset();
    uf::standin::set_known(uf::Known::desktop, u"C:\\Users\\me\\Desktop");
    uf::standin::set_known(uf::Known::documents, u"C:\\Users\\me\\Documents");
    uf::standin::set_known(uf::Known::pictures, u"C:\\Users\\me\\Pictures");
    uf::standin::add_folder(u"C:\\Users\\me\\Desktop");
    uf::standin::add_file(u"C:\\Users\\me\\Documents\\a.txt", {'h', 'i'});
    uf::standin::add_file(u"C:\\Users\\me\\Documents\\Sub\\b.txt", {});
    uf::standin::add_file(u"C:\\Users\\me\\DocumentsOld\\x.txt", {});
    uf::standin::add_file(u"C:\\Users\\me\\Pictures\\p.png", {1});
    uf::standin::add_file(u"C:\\Windows\\win.ini", {2});
    uf::standin::add_link(u"C:\\Users\\me\\Documents\\out", u"C:\\Windows", true);
    uf::standin::add_link(u"C:\\Users\\me\\Documents\\outfile.txt", u"C:\\Windows\\win.ini", false);
    uf::standin::add_link(u"C:\\Users\\me\\Documents\\pic", u"C:\\Users\\me\\Pictures\\p.png", false);
    roots = files::known_roots();
  }
  void TearDown() override { uf::standin::reset(); }
};

}  // namespace

TEST_F(Files, KnownRootsKeepTheirOrderAndSkipFailedLookups) {
  EXPECT_EQ(roots, (std::vector<std::string>{"C:\\Users\\me\\Desktop", "C:\\Users\\me\\Documents", "C:\\Users\\me\\Pictures"}));
  uf::standin::set_known(uf::Known::desktop, std::u16string(u"C:\\bad\xD800"));
  EXPECT_EQ(files::known_roots().size(), 2u);  // a lone surrogate is not valid UTF-16
}

TEST_F(Files, ResolverTable) {
  std::string deep = "C:\\Users\\me\\Documents";
  std::string deep_canon = "\\\\?\\C:\\Users\\me\\Documents";
  for (int i = 0; i < 20; ++i) {
    deep += "\\folder-with-a-long-name-" + std::to_string(i);
    deep_canon += "\\folder-with-a-long-name-" + std::to_string(i);
  }
  uf::standin::add_file(u(deep + "\\z.txt"), {});
  ASSERT_GT(deep.size(), 300u);
  const std::string docs = "\\\\?\\C:\\Users\\me\\Documents";
  struct Case {
    std::string path;
    std::optional<std::string> want;
  } cases[] = {
      {"", std::nullopt},
      {"C:\\Users\\me\\Documents\\a.txt", docs + "\\a.txt"},
      {"c:/users/ME/documents/A.TXT", docs + "\\a.txt"},  // case and slashes
      {"\\\\?\\C:\\Users\\me\\Documents\\a.txt", docs + "\\a.txt"},
      {"C:\\Users\\me\\Documents", docs},
      {"C:\\Users\\me\\Documents\\a.txt. ", docs + "\\a.txt"},  // trailing dot and blank dropped by the system
      {"C:\\Users\\me\\Documents\\..\\Documents\\a.txt", std::nullopt},
      {"C:\\Users\\me\\Documents\\Sub\\..\\a.txt", std::nullopt},
      {"C:/Users/me/Documents/Sub/../a.txt", std::nullopt},
      {"C:\\Users\\me\\Documents\\Sub\\..  \\a.txt", std::nullopt},
      {"C:\\Users\\me\\Documents\\Sub\\.. ", std::nullopt},
      {"C:\\Users\\me\\DocumentsOld\\x.txt", std::nullopt},  // a sibling that only begins with the root's name
      {"C:\\Windows\\win.ini", std::nullopt},
      {"C:\\Users\\me\\Documents\\a.txt:secret", std::nullopt},
      {"C:\\Users\\me\\Documents\\a.txt::$DATA", std::nullopt},
      {"C:\\Users\\me\\Documents\\NUL", std::nullopt},
      {"C:\\Users\\me\\Documents\\con.txt", std::nullopt},
      {"\\\\.\\C:\\Users\\me\\Documents\\a.txt", std::nullopt},
      {"\\\\?\\UNC\\srv\\share\\a.txt", std::nullopt},
      {"\\\\srv\\share\\Users\\me\\Documents\\a.txt", std::nullopt},
      {"C:\\Users\\me\\Documents\\out\\win.ini", std::nullopt},  // junction out of every root
      {"C:\\Users\\me\\Documents\\outfile.txt", std::nullopt},   // symbolic link out of every root
      {"C:\\Users\\me\\Documents\\pic", "\\\\?\\C:\\Users\\me\\Pictures\\p.png"},  // a link into another root
      {"C:\\Users\\me\\Documents\\missing.txt", std::nullopt},
      {std::string("C:\\Users\\me\\Documents\\a.txt\0.png", 33), std::nullopt},
      {deep + "\\z.txt", deep_canon + "\\z.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(files::resolve_path(c.path, roots), c.want) << c.path;
}

TEST_F(Files, NetworkPathsAreRefusedBeforeAnythingOpens) {
  EXPECT_FALSE(files::resolve_path("\\\\srv\\share\\x.txt", roots));
  EXPECT_TRUE(uf::standin::touched().empty());
}

TEST_F(Files, AFolderOnAShareCanBeBrowsedBelowItsFirstLevel) {
  uf::standin::add_file(u"\\\\srv\\home\\me\\Documents\\f\\g.txt", {'g'});
  std::vector<std::string> net{"\\\\srv\\home\\me\\Documents"};
  auto top = json::parse(files::list_folder(1, net[0], net));
  EXPECT_EQ(top["path"], "\\\\srv\\home\\me\\Documents");
  ASSERT_EQ(top["entries"].size(), 1u);
  std::string sub = top["entries"][0]["path"];
  EXPECT_EQ(sub, "\\\\srv\\home\\me\\Documents\\f");
  auto below = json::parse(files::list_folder(2, sub, net));
  ASSERT_EQ(below["entries"].size(), 1u);
  EXPECT_EQ(below["entries"][0]["n"], "g.txt");
  EXPECT_FALSE(files::resolve_path("\\\\?\\UNC\\srv\\home\\me\\Documents\\f", net));
}

TEST_F(Files, ListingOfTheRootsAndErrors) {
  EXPECT_EQ(files::list_folder(7, "", roots),
            R"({"entries":[{"dir":true,"mtime":0,"n":"Desktop","path":"C:\\Users\\me\\Desktop","size":0},)"
            R"({"dir":true,"mtime":0,"n":"Documents","path":"C:\\Users\\me\\Documents","size":0},)"
            R"({"dir":true,"mtime":0,"n":"Pictures","path":"C:\\Users\\me\\Pictures","size":0}],"id":7,"path":"","t":"dir"})");
  EXPECT_EQ(files::list_folder(3, "C:\\Windows", roots), R"({"entries":[],"error":"closed","id":3,"path":"C:\\Windows","t":"dir"})");
  uf::standin::refuse_enumeration(u"C:\\Users\\me\\Documents\\Sub");
  EXPECT_EQ(files::list_folder(3, "c:\\users\\me\\documents\\sub", roots),
            R"({"entries":[],"error":"closed","id":3,"path":"\\\\?\\C:\\Users\\me\\Documents\\Sub","t":"dir"})");
}

TEST_F(Files, ListingHolds200EntriesFoldersFirstSortedWithoutCase) {
  const std::string d = "C:\\Users\\me\\Desktop\\";
  // 1970-01-01 plus 5 s, and a time before 1970.
  uf::standin::add_folder(u(d + "zeta"), 116444736000000000ull + 50000000ull);
  uf::standin::add_folder(u(d + "Alpha"), 1);
  uf::standin::add_link(u(d + "linked"), u"C:\\Windows", true);
  for (int i = 0; i < 247; ++i) uf::standin::add_file(u(d + (i % 2 ? "F" : "f") + std::to_string(1000 + i) + ".txt"), qm::Bytes(i));
  auto j = json::parse(files::list_folder(1, "C:\\USERS\\me\\desktop", roots));
  EXPECT_EQ(j["path"], "\\\\?\\C:\\Users\\me\\Desktop");
  auto& e = j["entries"];
  ASSERT_EQ(e.size(), 200u);
  EXPECT_EQ(e[0]["n"], "Alpha");
  EXPECT_EQ(e[0]["mtime"], 0);
  EXPECT_EQ(e[1]["n"], "zeta");
  EXPECT_EQ(e[1]["mtime"], 5);
  EXPECT_EQ(e[1]["path"], "\\\\?\\C:\\Users\\me\\Desktop\\zeta");
  // The junction is listed as a file.
  EXPECT_EQ(e[2]["n"], "f1000.txt");
  bool found_link = false;
  for (std::size_t i = 2; i < e.size(); ++i) {
    EXPECT_FALSE(e[i]["dir"].get<bool>());
    if (e[i]["n"] == "linked") found_link = true;
    if (i > 2) {
      EXPECT_LT(qm::ascii_lower(e[i - 1]["n"].get<std::string>()), qm::ascii_lower(e[i]["n"].get<std::string>()));
    }
  }
  EXPECT_TRUE(found_link);
  EXPECT_EQ(e[3]["n"], "F1001.txt");
  EXPECT_EQ(e[3]["size"], 1);
}

TEST_F(Files, DownloadChunksAndLimits) {
  const std::string d = "C:\\Users\\me\\Documents\\";
  struct Case {
    std::size_t size;
    std::size_t chunks;
  } cases[] = {{1, 1}, {24576, 1}, {24577, 2}, {3 * 24576, 3}};
  for (auto c : cases) {
    auto content = pattern(c.size);
    uf::standin::add_file(u(d + "f.bin"), content);
    auto texts = drain(*files::send_file(9, d + "f.bin", roots));
    ASSERT_EQ(texts.size(), c.chunks) << c.size;
    qm::Bytes joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(texts[i]["seq"], i);
      EXPECT_EQ(texts[i]["last"], i + 1 == texts.size());
      EXPECT_EQ(texts[i]["name"], "f.bin");
      EXPECT_EQ(texts[i]["id"], 9);
      auto part = qm::base64_decode(texts[i]["b64"].get<std::string>()).value_or(qm::Bytes{});
      if (i + 1 < texts.size()) {
        EXPECT_EQ(texts[i]["b64"].get<std::string>().size(), 32768u);
      }
      joined.insert(joined.end(), part.begin(), part.end());
    }
    EXPECT_EQ(joined, content) << c.size;
  }
  uf::standin::add_file(u(d + "empty.txt"), {});
  EXPECT_EQ(files::send_file(1, d + "empty.txt", roots)->next(),
            R"({"b64":"","id":1,"last":true,"name":"empty.txt","seq":0,"t":"file"})");
  uf::standin::add_file(u(d + "big.bin"), qm::Bytes(files::kMaxFile + 1));
  EXPECT_EQ(files::send_file(1, d + "big.bin", roots)->next(),
            R"({"error":"large","id":1,"name":"big.bin","size":20971521,"t":"file"})");
  EXPECT_EQ(files::send_file(1, d + "Sub", roots)->next(), R"({"error":"closed","id":1,"t":"file"})");
  EXPECT_EQ(files::send_file(1, "C:\\Windows\\win.ini", roots)->next(), R"({"error":"closed","id":1,"t":"file"})");
}

TEST_F(Files, TheLargestFileIsSentWhole) {
  auto content = pattern(files::kMaxFile);
  uf::standin::add_file(u"C:\\Users\\me\\Documents\\max.bin", content);
  auto r = files::send_file(1, "C:\\Users\\me\\Documents\\max.bin", roots);
  std::size_t n = 0;
  std::string last;
  while (auto t = r->next()) ++n, last = std::move(*t);
  EXPECT_EQ(n, 854u);
  EXPECT_NE(last.find(R"("last":true)"), std::string::npos);
}

TEST_F(Files, AReadFailureOrAFailedSendEndsTheDownloadWithClosed) {
  uf::standin::add_file(u"C:\\Users\\me\\Documents\\f.bin", pattern(100000));
  uf::standin::fail_reads(u"C:\\Users\\me\\Documents\\f.bin", 30000);
  auto texts = drain(*files::send_file(4, "C:\\Users\\me\\Documents\\f.bin", roots));
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1], json::parse(R"({"error":"closed","id":4,"name":"f.bin","t":"file"})"));

  uf::standin::add_file(u"C:\\Users\\me\\Documents\\g.bin", pattern(100000));
  auto r = files::send_file(5, "C:\\Users\\me\\Documents\\g.bin", roots);
  ASSERT_TRUE(r->next());
  EXPECT_EQ(r->stopped(), R"({"error":"closed","id":5,"name":"g.bin","t":"file"})");
  EXPECT_FALSE(r->next());
}

TEST_F(Files, RequestIdsAndKinds) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> id;  // none: not a file request
  } cases[] = {
      {R"({"t":"dir","id":12,"path":""})", 12},
      {R"({"t":"dir","path":""})", 0},
      {R"({"t":"dir","id":-3,"path":""})", 0},
      {R"({"t":"dir","id":1.5,"path":""})", 0},
      {R"({"t":"dir","id":18446744073709551615,"path":""})", 18446744073709551615ull},
      {R"({"t":"dir","id":"4","path":""})", 0},
      {R"({"t":"clip","id":1})", std::nullopt},
      {R"({"id":1})", std::nullopt},
      {R"(["dir"])", std::nullopt},
      {R"(not json)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = services::handle_file_request(c.text);
    ASSERT_EQ(r != nullptr, c.id.has_value()) << c.text;
    if (r) {
      EXPECT_EQ(json::parse(*r->next())["id"], *c.id) << c.text;
    }
  }
  auto r = services::handle_file_request(R"({"t":"get","id":2,"path":5})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->next(), R"({"error":"closed","id":2,"t":"file"})");
}

TEST_F(Files, OpeningAllowsFoldersAndListedTypesOnly) {
  const std::string d = "C:\\Users\\me\\Documents\\";
  for (const char* n : {"REPORT.PDF", "archive.tar.gz", ".txt", "noext", "run.exe", "go.bat", "s.ps1", "x.js",
                        "link.lnk", "song.Mp3", "a."})
    uf::standin::add_file(u(d + n), {});
  struct Case {
    std::string path;
    std::string reply;
    const char* log;
  } cases[] = {
      {d + "REPORT.PDF", R"({"id":1,"ok":true,"t":"opened"})", "opened a file"},
      {d + "song.Mp3", R"({"id":1,"ok":true,"t":"opened"})", "opened a file"},
      {d + "Sub", R"({"id":1,"ok":true,"t":"opened"})", "opened a file"},
      {d + "archive.tar.gz", R"({"id":1,"ok":false,"t":"opened","why":"blocked"})", "refused"},
      {d + ".txt", R"({"id":1,"ok":false,"t":"opened","why":"blocked"})", "refused"},
      {d + "noext", R"({"id":1,"ok":false,"t":"opened","why":"blocked"})", "refused"},
      {d + "a.", R"({"id":1,"ok":false,"t":"opened","why":"blocked"})", "refused"},
      {d + "run.exe", R"({"id":1,"ok":false,"t":"opened","why":"blocked"})", "refused"},
      {d + "go.bat", R"({"id":1,"ok":false,"t":"opened","why":"blocked"})", "refused"},
      {d + "s.ps1", R"({"id":1,"ok":false,"t":"opened","why":"blocked"})", "refused"},
      {d + "x.js", R"({"id":1,"ok":false,"t":"opened","why":"blocked"})", "refused"},
      {d + "link.lnk", R"({"id":1,"ok":false,"t":"opened","why":"blocked"})", "refused"},
      {"C:\\Windows\\win.ini", R"({"id":1,"ok":false,"t":"opened"})", nullptr},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(files::open_file(1, c.path, roots), c.reply) << c.path;
    auto out = testing::internal::GetCapturedStdout();
    if (!c.log) {
      EXPECT_EQ(out, "") << c.path;
    } else if (std::string_view(c.log) == "refused") {
      EXPECT_EQ(out, "Quillmere files: a viewer asked to open a program or script; refused\n") << c.path;
    } else {
      EXPECT_EQ(out, "Quillmere files: a viewer opened a file\n") << c.path;
    }
  }
  EXPECT_EQ(uf::standin::shell_calls(), (std::vector<std::u16string>{u"\\\\?\\C:\\Users\\me\\Documents\\REPORT.PDF",
                                                                      u"\\\\?\\C:\\Users\\me\\Documents\\song.Mp3",
                                                                      u"\\\\?\\C:\\Users\\me\\Documents\\Sub"}));
  uf::standin::set_shell_answer(2);
  testing::internal::CaptureStdout();
  EXPECT_EQ(files::open_file(1, d + "REPORT.PDF", roots), R"({"id":1,"ok":false,"t":"opened"})");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Quillmere files: a viewer opened a file\n");
}
