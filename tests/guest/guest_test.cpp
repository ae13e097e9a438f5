// Privacy mode: the stored codes and their file, admission of viewers with a
// code, spending a single-use code once, the hello fields, and the sealed
// signalling of privacy-mode viewers.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "src/guest/privacy.hpp"
#include "base/json_text.hpp"
#include "src/public_mode/startup/startup.hpp"
#include "src/public_mode/store/private_files.hpp"
#include "tests/support/bot.hpp"
#include "tests/support/viewers_rig.hpp"

namespace viewers_test {
namespace {

namespace fs = std::filesystem;
using guest::RestCode;

struct TempDir {
  fs::path path;
  TempDir() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("qm-guest-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void reset_store() {
  std::lock_guard lk(guest::store_mutex());
  guest::store() = {};
  guest::live() = {};
}

RestCode code_for(const ViewerSide& v, std::string id, bool once = false, std::uint64_t exp = 0) {
  return RestCode{std::move(id), v.hash, qm::to_hex(v.key), exp, once, false};
}

void put_codes(std::vector<RestCode> codes, bool privacy = true) {
  std::lock_guard lk(guest::store_mutex());
  auto& s = guest::store();
  s.privacy = privacy;
  s.vell = "0123456789abcdef0123456789abcdef";
  s.rev = 3;
  s.codes = std::move(codes);
}

class Guest : public ::testing::Test {
 protected:
  Guest() {
    reset_store();
    guest::test_set_store_path(dir.path / "guest.json");
  }
  ~Guest() override {
    reset_store();
    guest::test_set_store_path(std::nullopt);
  }
  ControlRig rig;  // the clock the store reads
  TempDir dir;
  ViewerSide alice{"ABCDEFGHIJKLMNOPQRSTUVWXYZ"}, bob{"AAAAAAAAAAAAAAAAAAAAAAAAAA"};
  std::uint64_t now() const { return static_cast<std::uint64_t>(rig.now_ms()); }
};

TEST(GuestFile, WrittenInFixedOrderAndReadStrictly) {
  guest::GuestStore s;
  s.privacy = true;
  s.vell = "v";
  s.rev = 18446744073709551615ull;
  s.codes = {{"i1", "h1", "s1", 0, true, false}, {"i2", "h\"2", "s2", 5, false, true}};
  const std::string text = guest::rest_json(s);
  EXPECT_EQ(text,
            R"({"privacy":true,"vell":"v","rev":18446744073709551615,"codes":[{"id":"i1","hash":"h1","exp":0,"once":true,"spent":false,"seal":"s1"},)"
            R"({"id":"i2","hash":"h\"2","exp":5,"once":false,"spent":true,"seal":"s2"}]})");
  auto back = guest::parse_rest(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->codes, s.codes);
  EXPECT_EQ(back->rev, s.rev);

  auto ok = guest::parse_rest(
      " {\"codes\":[{\"seal\":\"s\",\"spent\":false,\"once\":false,\"exp\":1,\"hash\":\"h\",\"id\":\"i\",\"x\":[]}],"
      "\"vell\":\"\",\"privacy\":false,\"other\":{}}\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->rev, 0u);
  EXPECT_EQ(ok->codes.size(), 1u);

  for (const std::string& bad : std::vector<std::string>{
           std::string(R"({"privacy":true,"vell":"v","codes":[]})") + '\0' + "garbage",
           std::string(R"({"privacy":true,"vell":"v","codes":[]})") + '\0',
           R"({"privacy":true,"vell":"v","codes":[]} x)",
           R"({"privacy":true,"privacy":false,"vell":"v","codes":[]})",
           R"({"privacy":true,"codes":[]})",
           R"({"privacy":1,"vell":"v","codes":[]})",
           R"({"privacy":true,"vell":"v","rev":-1,"codes":[]})",
           R"({"privacy":true,"vell":"v","rev":18446744073709551616,"codes":[]})",
           R"({"privacy":true,"vell":"v","codes":[{"id":"i","hash":"h","exp":0,"once":true,"spent":false}]})",
           R"({"privacy":true,"vell":"v","codes":[{"id":"i","hash":"h","exp":1.0,"once":true,"spent":false,"seal":"s"}]})",
       })
    EXPECT_FALSE(guest::parse_rest(bad)) << bad;
}

// The start-up reader of the sealed file stops at the same faults: a NUL byte
// and whatever follows it, or a nesting too deep to become a value.
TEST_F(Guest, TheStartUpReaderRefusesANulByteAndDeepNesting) {
  const std::string good = R"({"privacy":true,"vell":"v","codes":[]})";
  auto load = [&](const std::string& plain) {
    auto sealed = public_mode::seal(std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
    EXPECT_TRUE(sealed);
    const fs::path file = dir.path / "start.json";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(sealed->data()),
                                                static_cast<std::streamsize>(sealed->size()));
    reset_store();
    return guest::load_store_from(file, false);
  };
  EXPECT_TRUE(load(good + " \n"));
  EXPECT_EQ(guest::store().vell, "v");
  EXPECT_FALSE(load(good + '\0' + "garbage"));
  EXPECT_FALSE(load(R"({"privacy":true,"vell":"v","codes":[],"x":)" + std::string(5000, '[') +
                    std::string(5000, ']') + "}"));
  EXPECT_TRUE(guest::store().vell.empty());
}

TEST_F(Guest, TheFileIsSealedAndReadBack) {
  put_codes({code_for(alice, "a", true)});
  const fs::path file = dir.path / "guest.json";
  ASSERT_TRUE(guest::write_store());
  EXPECT_FALSE(fs::exists(dir.path / "guest.json.saving"));
  std::string bytes;
  {
    std::ifstream f(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(f), {});
  }
  EXPECT_EQ(bytes.substr(0, 4), "QMDP");
  EXPECT_EQ(bytes.find(alice.hash), std::string::npos);

  reset_store();
  guest::load_store_from(file, false);
  {
    std::lock_guard lk(guest::store_mutex());
    EXPECT_EQ(guest::store().codes.size(), 1u);
    EXPECT_EQ(guest::store().vell, "0123456789abcdef0123456789abcdef");
  }
  // An elevated copy reads nothing and writes nothing.
  reset_store();
  guest::load_store_from(file, true);
  EXPECT_TRUE(guest::store().codes.empty());
  EXPECT_FALSE(guest::write_store_to(dir.path / "other.json", true));
  EXPECT_FALSE(fs::exists(dir.path / "other.json"));

  // A plain file without the tag is ignored whole; an empty id is made anew.
  std::ofstream(dir.path / "plain.json") << R"({"privacy":true,"vell":"","codes":[]})";
  guest::load_store_from(dir.path / "plain.json", false);
  EXPECT_TRUE(guest::store().vell.empty());
  {
    std::lock_guard lk(guest::store_mutex());
    guest::store().vell.clear();
  }
  ASSERT_TRUE(guest::write_store());
  reset_store();
  guest::load_store_from(file, false);
  EXPECT_EQ(guest::store().vell.size(), 32u);
  EXPECT_TRUE(qm::is_hex(guest::store().vell));
}

// A file that is there but cannot be read is kept aside, and said so, before
// the next change writes a new one: its codes and spent marks are not lost.
TEST_F(Guest, AnUnreadableFileIsKeptAsideNotReplaced) {
  const fs::path file = dir.path / "guest.json";
  auto slurp = [](const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  const std::string broken = "QMDP not what this computer sealed";
  std::ofstream(file, std::ios::binary) << broken;
  testing::internal::CaptureStderr();
  reset_store();
  EXPECT_FALSE(guest::load_store_from(file, false));
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("Quillmere: the access-code file could not be read, so it was kept as \"guest.json.unreadable\""),
            std::string::npos)
      << said;
  EXPECT_EQ(slurp(dir.path / "guest.json.unreadable"), broken);
  put_codes({code_for(alice, "a", true)});
  ASSERT_TRUE(guest::write_store());
  EXPECT_EQ(slurp(dir.path / "guest.json.unreadable"), broken);
  // A second one goes beside the first; an empty file or none is no loss.
  std::ofstream(file, std::ios::binary) << "{}";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(guest::load_store_from(file, false));
  EXPECT_EQ(slurp(dir.path / "guest.json.unreadable.1"), "{}");
  std::ofstream(file, std::ios::binary).flush();
  EXPECT_FALSE(guest::load_store_from(file, false));
  EXPECT_FALSE(guest::load_store_from(dir.path / "none.json", false));
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("guest.json.unreadable.2"), std::string::npos);
  EXPECT_TRUE(fs::exists(file));
}

TEST(GuestCodes, NewCodesAndNormalising) {
  auto n = guest::new_code(true, 7);
  EXPECT_EQ(n.text.size(), 26u);
  EXPECT_EQ(n.text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  ViewerSide v(n.text);
  EXPECT_EQ(n.code.hash, v.hash);
  EXPECT_EQ(n.code.seal, qm::to_hex(v.key));
  EXPECT_EQ(n.code.id.size(), 16u);
  EXPECT_TRUE(n.code.once);
  EXPECT_EQ(n.code.exp, 7u);

  EXPECT_EQ(guest::normalize_code("abcde fghij-klmno\tpqrst uvwxyz"), "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  EXPECT_EQ(guest::normalize_code("abcdefghijklmnopqrstuvwxy\xc3\x9f"), std::nullopt);  // 27 after mapping
  EXPECT_EQ(guest::normalize_code("abcdefghijklmnopqrstuvwx\xc3\x9f"), "ABCDEFGHIJKLMNOPQRSTUVWXSS");
  EXPECT_FALSE(guest::normalize_code("ABCDEFGHIJKLMNOPQRSTUVWXY"));
  EXPECT_FALSE(guest::normalize_code("ABCDEFGHIJKLMNOPQRSTUVWXYZA"));
  for (char d : {'0', '1', '8', '9'}) EXPECT_FALSE(guest::normalize_code(std::string(25, 'A') + d)) << d;
}

TEST_F(Guest, AdmissionByTheFirstUsableCode) {
  RestCode spent = code_for(alice, "spent", true);
  spent.spent = true;
  RestCode expired = code_for(alice, "expired", false, now());
  put_codes({spent, expired, code_for(alice, "good", false, now() + 1), code_for(bob, "b")});
  EXPECT_TRUE(guest::check_viewer("v1", alice.hash));
  EXPECT_EQ(guest::viewer_key("v1"), alice.key);
  EXPECT_FALSE(guest::check_viewer("v2", "nohash"));
  EXPECT_FALSE(guest::viewer_key("v2"));
  // Admitting the same viewer again replaces its record.
  EXPECT_TRUE(guest::check_viewer("v1", bob.hash));
  EXPECT_EQ(guest::viewer_key("v1"), bob.key);
  EXPECT_EQ(guest::live().viewers.size(), 1u);

  // A broken key on the deciding code refuses, though a later one would do.
  RestCode broken = code_for(alice, "broken");
  broken.seal = "zz";
  put_codes({broken, code_for(alice, "later")});
  EXPECT_FALSE(guest::check_viewer("v3", alice.hash));
}

TEST_F(Guest, ASingleUseCodeIsSpentOnceAtAdmission) {
  put_codes({code_for(alice, "once", true), code_for(bob, "many")});
  // Two viewers pass the check before either is admitted: only one gets in.
  ASSERT_TRUE(guest::check_viewer("v1", alice.hash));
  ASSERT_TRUE(guest::check_viewer("v2", alice.hash));
  auto first = guest::claim_code("v1");
  EXPECT_EQ(first.kind, guest::Claim::spent_now);
  EXPECT_EQ(first.hash, alice.hash);
  EXPECT_EQ(guest::claim_code("v2").kind, guest::Claim::taken);
  EXPECT_FALSE(guest::check_viewer("v3", alice.hash));
  // The answer of its session spends nothing more.
  EXPECT_FALSE(guest::mark_spent("v1"));

  ASSERT_TRUE(guest::check_viewer("v4", bob.hash));
  EXPECT_EQ(guest::claim_code("v4").kind, guest::Claim::not_single_use);
  EXPECT_EQ(guest::claim_code("ordinary").kind, guest::Claim::not_single_use);
  // A code removed between check and admission no longer admits.
  ASSERT_TRUE(guest::check_viewer("v5", bob.hash));
  {
    std::lock_guard lk(guest::store_mutex());
    guest::store().codes.pop_back();
  }
  EXPECT_EQ(guest::claim_code("v5").kind, guest::Claim::taken);
}

TEST_F(Guest, HelloFieldsAndTheLiveList) {
  put_codes({}, true);
  EXPECT_FALSE(guest::hello_fields(""));
  put_codes({code_for(alice, "a")}, false);
  EXPECT_FALSE(guest::hello_fields(""));
  EXPECT_FALSE(guest::any_live_code());

  RestCode spent = code_for(bob, "s", true, now() + 50);
  spent.spent = true;
  put_codes({code_for(alice, "gone", false, now()), spent});
  auto f = guest::hello_fields("");
  ASSERT_TRUE(f);
  EXPECT_EQ(json_text::compact(*f), R"({"guest":[{"exp":)" + std::to_string(now() + 50) + R"(,"hash":")" + bob.hash +
                               R"(","once":true,"spent":true}],"privacy":1,"rev":3,"vell":"0123456789abcdef0123456789abcdef"})");
  EXPECT_FALSE(guest::any_live_code());
  EXPECT_EQ((*guest::hello_fields("ABCDEF0123456789ABCDEF0123456789"))["vell"], "ABCDEF0123456789ABCDEF0123456789");
  EXPECT_EQ((*guest::hello_fields("abc"))["vell"], "0123456789abcdef0123456789abcdef");

  put_codes({code_for(alice, "gone", false, now())});
  EXPECT_EQ((*guest::hello_fields(""))["guest"], json::array());
}

TEST_F(Guest, RemovingACodeQueuesItsViewersInOrder) {
  put_codes({code_for(alice, "a"), code_for(bob, "b")});
  ASSERT_TRUE(guest::check_viewer("v1", alice.hash));
  ASSERT_TRUE(guest::check_viewer("v2", bob.hash));
  ASSERT_TRUE(guest::check_viewer("v3", alice.hash));
  EXPECT_EQ(guest::remove_code("a"), alice.hash);
  EXPECT_FALSE(guest::remove_code("a"));
  EXPECT_EQ(guest::take_revoked(),
            (std::vector<guest::RevokedViewer>{{"v1", alice.hash}, {"v3", alice.hash}}));
  EXPECT_TRUE(guest::take_revoked().empty());
  EXPECT_FALSE(guest::viewer_key("v1"));
  EXPECT_TRUE(guest::store().privacy);
  EXPECT_EQ(guest::store().rev, 4u);
  guest::remove_code("b");
  EXPECT_FALSE(guest::store().privacy);
}

TEST_F(Guest, IncomingSignalsAreOpenedForPrivacyViewersOnly) {
  put_codes({code_for(alice, "a"), code_for(bob, "b")});
  ASSERT_TRUE(guest::check_viewer("p", alice.hash));
  const std::string offer = R"({"sdp":"x","type":"webrtc_offer","viewer":"p"})";
  EXPECT_EQ(guest::open_signal("ordinary", offer), offer);
  EXPECT_EQ(guest::open_signal("p", R"({"type":"hello"})"), R"({"type":"hello"})");
  EXPECT_EQ(guest::open_signal("p", offer), std::nullopt);  // no box
  EXPECT_EQ(guest::open_signal("p", "not json"), std::nullopt);

  json inner = json::parse(offer);
  json sealed = alice.seal(inner, "p");
  EXPECT_EQ(guest::open_signal("p", sealed.dump()), inner.dump());
  // Line breaks inside the box and no padding are fine.
  std::string box = sealed["box"];
  while (!box.empty() && box.back() == '=') box.pop_back();
  box.insert(10, "\r\n");
  json relaxed = sealed;
  relaxed["box"] = box;
  EXPECT_EQ(guest::open_signal("p", relaxed.dump()), inner.dump());

  json wrong = bob.seal(inner, "p");
  EXPECT_EQ(guest::open_signal("p", wrong.dump()), std::nullopt);
  json url_safe = sealed;
  std::string u = sealed["box"];
  for (auto& c : u) c = c == '+' ? '-' : c == '/' ? '_' : c;
  url_safe["box"] = u + (u == std::string(sealed["box"]) ? "-" : "");
  EXPECT_EQ(guest::open_signal("p", url_safe.dump()), std::nullopt);
  json tampered = sealed;
  std::string t = sealed["box"];
  t[20] = t[20] == 'A' ? 'B' : 'A';
  tampered["box"] = t;
  EXPECT_EQ(guest::open_signal("p", tampered.dump()), std::nullopt);
}

// Runs a signal task over `texts` and gives what it sent to the website.
std::vector<std::string> run_signals(ControlRig& rig, const std::string& viewer, std::optional<guest::Key> key,
                                     std::vector<std::string> texts) {
  qm::Chan<std::string> from(rig.ex()), site(rig.ex());
  for (auto& t : texts) from.send(t);
  from.close();
  auto done = run_sync(rig.ex(), [](std::string v, std::optional<guest::Key> k, qm::Chan<std::string> f,
                                    qm::Chan<std::string> s) -> qm::Task<bool> {
    co_await guest::signal_task(std::move(v), k, f, public_mode::Sender<std::string>(s));
    co_return true;
  }(viewer, key, from, site));
  EXPECT_TRUE(done);
  std::vector<std::string> out;
  while (auto t = site.try_recv()) out.push_back(*t);
  return out;
}

TEST_F(Guest, OutgoingSignalsGainTheViewerAndAreSealedForPrivacyViewers) {
  auto plain = run_signals(rig, "o", std::nullopt,
                           {R"({"type":"webrtc_answer","sdp":"a"})", R"({"viewer":"kept","type":"x"})", "[1]"});
  EXPECT_EQ(plain, (std::vector<std::string>{R"({"sdp":"a","type":"webrtc_answer","viewer":"o"})",
                                             R"({"type":"x","viewer":"kept"})", R"({"viewer":"o"})"}));

  put_codes({code_for(alice, "a")});
  ASSERT_TRUE(guest::check_viewer("p", alice.hash));
  auto sealed = run_signals(rig, "p", alice.key,
                            {R"({"type":"webrtc_ice_candidate","candidate":"c"})", R"({"type":"stats"})"});
  ASSERT_EQ(sealed.size(), 2u);
  json env = json::parse(sealed[0]);
  EXPECT_EQ(env.size(), 3u);
  EXPECT_EQ(env["type"], "webrtc_ice_candidate");
  EXPECT_EQ(env["viewer"], "p");
  EXPECT_EQ(alice.open(env), R"({"candidate":"c","type":"webrtc_ice_candidate","viewer":"p"})");
  EXPECT_EQ(sealed[1], R"({"type":"stats","viewer":"p"})");
}

TEST_F(Guest, AnAnswerSpendsAnUnspentSingleUseCodeWrittenBeforeTheNotice) {
  put_codes({code_for(alice, "a", true)});
  ASSERT_TRUE(guest::check_viewer("p", alice.hash));
  auto out = run_signals(rig, "p", alice.key,
                         {R"({"type":"webrtc_answer","sdp":"1"})", R"({"type":"webrtc_answer","sdp":"2"})"});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], R"({"hash":")" + alice.hash + R"(","type":"guest-spent"})");
  EXPECT_EQ(alice.open(json::parse(out[1])), R"({"sdp":"1","type":"webrtc_answer","viewer":"p"})");
  EXPECT_EQ(json::parse(out[2])["type"], "webrtc_answer");
  reset_store();
  guest::load_store_from(dir.path / "guest.json", false);
  ASSERT_EQ(guest::store().codes.size(), 1u);
  EXPECT_TRUE(guest::store().codes[0].spent);
}

// When the spent mark cannot reach the file the answer is held back and the
// viewer released; the code stays spent in memory.
TEST_F(Guest, AnAnswerWhoseSpentMarkCannotBeWrittenIsNeverSent) {
  put_codes({code_for(alice, "a", true)});
  ASSERT_TRUE(guest::check_viewer("p", alice.hash));
  fs::create_directories(dir.path / "guest.json.saving");  // nothing can be written there
  auto out = run_signals(rig, "p", alice.key,
                         {R"({"type":"webrtc_answer","sdp":"1"})", R"({"type":"webrtc_ice_candidate","candidate":"c"})"});
  EXPECT_EQ(out, std::vector<std::string>{R"({"type":"release","viewer":"p"})"});
  std::lock_guard lk(guest::store_mutex());
  ASSERT_EQ(guest::store().codes.size(), 1u);
  EXPECT_TRUE(guest::store().codes[0].spent);
  EXPECT_FALSE(fs::exists(dir.path / "guest.json"));
}

}  // namespace
}  // namespace viewers_test
