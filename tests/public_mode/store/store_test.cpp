#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "platform/dpapi.hpp"
#include "platform/files.hpp"
#include "platform/system.hpp"
#include "src/public_mode/state/app_state.hpp"
#include "src/public_mode/store/private_files.hpp"
#include "src/public_mode/store/identity.hpp"
#include "src/public_mode/store/reported_name.hpp"
#include "src/public_mode/store/settings_store.hpp"

#if defined(_WIN32)
#include <windows.h>
#endif

using namespace public_mode;
namespace fs = std::filesystem;

namespace {

const std::string kKey = "8f2a3bd9c1e04f6a7b8c9d0e1f2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c";

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
void write_file(const fs::path& p, std::string_view s) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(s.data(), static_cast<std::streamsize>(s.size()));
}
std::string opened(const fs::path& p) {
  std::string b = read_file(p);
  auto plain = unseal(std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
  return plain ? std::string(plain->begin(), plain->end()) : std::string("<does not open>");
}
std::string plain_record(std::string_view public_key, std::string_view extra = "") {
  return std::string(R"({"site":"https://h.example","name":"Desk","token":"t1","api_token":"a1","computer_id":"c1",)") +
         R"("name_locked":true,"accounts":[{"email":"jo@example.org","token":"t1"}],"public_key":")" +
         std::string(public_key) + "\"" + std::string(extra) + "}";
}

struct Store : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("qm-store-" + std::to_string(platform::process_id()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::path file = dir / "public.json";
  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir);
    SETTINGS_KEPT = false;
    SEAL_FAILED = false;
    PLAIN_SETTINGS_LEFT = false;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
#if !defined(_WIN32)
    platform::steer_dpapi({});
#endif
  }
  bool exists(const char* name) { return fs::exists(dir / name); }
};

TEST_F(Store, FreshRecordThenSealedSaveReadsBackTheSameBytes) {
  Saved fresh = load_settings_at(file, false);
  EXPECT_FALSE(exists("public.json"));  // reaches the disk with the first save
  EXPECT_FALSE(fresh.upnp);
  EXPECT_FALSE(fresh.allow_plain);
  EXPECT_TRUE(fresh.updates && fresh.relay && fresh.ask_view && fresh.sharing);
  EXPECT_EQ(fresh.public_key.size(), 64u);
  EXPECT_TRUE(parse_hex_key(fresh.e2e_secret) && parse_hex_key(fresh.e2e_psk));
  EXPECT_FALSE(fresh.name.empty());

  fresh.opened_page = true;
  ASSERT_TRUE(save_settings_as(file, fresh, false));
  std::string on_disk = read_file(file);
  ASSERT_GE(on_disk.size(), 4u);
  EXPECT_EQ(on_disk.substr(0, 4), "QMDP");
  EXPECT_FALSE(exists("public.json.saving"));
  EXPECT_EQ(opened(file), settings_json(fresh));

  Saved again = load_settings_at(file, false);
  EXPECT_EQ(again, fresh);
  EXPECT_EQ(read_file(file), on_disk);  // a good sealed file is not rewritten
  // The identity followed the record into "machine.id" (when this machine
  // has an identity to bind it to).
  if (machine_guid()) {
    EXPECT_EQ(load_machine_id_from(dir / "machine.id", machine_guid()), fresh.public_key);
  }
}

TEST_F(Store, OlderPlainFileIsCarriedOverSealed) {
  auto here = machine_guid();
  if (!here) GTEST_SKIP() << "no machine identity on this system";
  save_machine_id_to(dir / "machine.id", kKey, false, here);
  write_file(file, plain_record(kKey));
  Saved kept = load_settings_at(file, false);
  EXPECT_EQ(kept.token, "t1");
  EXPECT_EQ(kept.public_key, kKey);
  EXPECT_TRUE(kept.name_locked);
  EXPECT_EQ(read_file(file).substr(0, 4), "QMDP");
  EXPECT_EQ(opened(file), settings_json(kept));
  EXPECT_FALSE(PLAIN_SETTINGS_LEFT);

  // From another installation: sign-in data goes, a new identity comes.
  write_file(file, plain_record(std::string(64, 'e')));
  Saved foreign = load_settings_at(file, false);
  EXPECT_TRUE(foreign.token.empty() && foreign.api_token.empty() && foreign.computer_id.empty());
  EXPECT_TRUE(foreign.accounts.empty());
  EXPECT_FALSE(foreign.name_locked);
  EXPECT_EQ(foreign.public_key.size(), 64u);
  EXPECT_NE(foreign.public_key, std::string(64, 'e'));
  EXPECT_EQ(foreign.name, "Desk");
  EXPECT_EQ(opened(file), settings_json(foreign));
}

TEST_F(Store, AnUnreadableFileIsMovedAsideNeverOverwritten) {
  const std::string damaged = "QMDP\x01\x02garbage";
  write_file(file, damaged);
  ::testing::internal::CaptureStderr();
  Saved fresh = load_settings_at(file, false);
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("kept as \"public.json.unreadable\""), std::string::npos) << said;
  EXPECT_FALSE(exists("public.json"));
  EXPECT_EQ(read_file(dir / "public.json.unreadable"), damaged);
  ASSERT_TRUE(save_settings_as(file, fresh, false));
  EXPECT_EQ(read_file(dir / "public.json.unreadable"), damaged);

  // A second bad file (plain text that does not parse) keeps the first copy.
  write_file(file, "{\"site\":");
  ::testing::internal::CaptureStderr();
  load_settings_at(file, false);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(dir / "public.json.unreadable"), damaged);
  EXPECT_EQ(read_file(dir / "public.json.unreadable.1"), "{\"site\":");

  // A space before the brace makes it "sealed", which then does not open.
  write_file(file, " {\"site\":\"s\",\"name\":\"n\"}");
  ::testing::internal::CaptureStderr();
  load_settings_at(file, false);
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(exists("public.json.unreadable.2"));

  // An empty file holds nothing to keep.
  write_file(file, "");
  load_settings_at(file, false);
  EXPECT_TRUE(exists("public.json"));
  EXPECT_FALSE(exists("public.json.unreadable.3"));
}

TEST_F(Store, AnUnreadableFileThatCannotBeMovedStopsAllSaves) {
  write_file(file, "QMDPbroken");
  for (const char* n : {"public.json.unreadable"}) fs::create_directories(dir / n);
  for (int i = 1; i < 100; ++i) fs::create_directories(dir / ("public.json.unreadable." + std::to_string(i)));
  ::testing::internal::CaptureStderr();
  Saved fresh = load_settings_at(file, false);
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("could not be moved aside"), std::string::npos) << said;
  EXPECT_TRUE(SETTINGS_KEPT);
  EXPECT_FALSE(save_settings_as(file, fresh, false));
  EXPECT_EQ(read_file(file), "QMDPbroken");
}

TEST_F(Store, AnElevatedCopyReadsButNeverWrites) {
  write_file(file, "QMDPbroken");
  Saved s = load_settings_at(file, true);
  EXPECT_EQ(read_file(file), "QMDPbroken");
  EXPECT_FALSE(exists("public.json.unreadable"));
  EXPECT_FALSE(exists("machine.id"));
  auto refused = save_settings_as(file, s, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "an administrator copy does not write settings");
  EXPECT_TRUE(write_settings_as(file, s, true));
  EXPECT_EQ(read_file(file), "QMDPbroken");
}

TEST_F(Store, WritesGoThroughTheSavingFile) {
  Saved s = fresh_settings(file, false);
  platform::clear_flush_record();
  ASSERT_TRUE(write_settings_as(file, s, false));
  // The sealed copy is on the disk before it replaces the file, and natively
  // the folder's entry after.
  std::vector<std::string> want{"file " + platform::path_text(dir / "public.json.saving")};
#if !defined(_WIN32)
  want.push_back("folder " + platform::path_text(dir));
#endif
  EXPECT_EQ(platform::flush_record(), want);
  std::string before = read_file(file);
  fs::create_directories(dir / "public.json.saving");  // nothing can be created there
  s.name = "Changed";
  EXPECT_FALSE(write_settings_as(file, s, false));
  EXPECT_EQ(read_file(file), before);
}

// A variable set to nothing is not a missing one: VELL_PUBLIC_SITE="" makes
// a fresh record with an empty site (normalised at the next start), and an
// empty COMPUTERNAME or LOCALAPPDATA reaches the rules that read them.
TEST_F(Store, AVariableSetToNothingIsReadAsTheEmptyText) {
  auto set_env = [](const char* name, const char* value) {
#if defined(_WIN32)
    std::wstring n(name, name + std::strlen(name));
    std::wstring v = value ? std::wstring(value, value + std::strlen(value)) : std::wstring();
    SetEnvironmentVariableW(n.c_str(), value ? v.c_str() : nullptr);
#else
    if (value) setenv(name, value, 1); else unsetenv(name);
#endif
  };
  for (const char* name : {"VELL_PUBLIC_SITE", "COMPUTERNAME", "LOCALAPPDATA"}) {
    auto before = platform::env_var(name);
    set_env(name, "");
    EXPECT_EQ(platform::env_var(name), std::optional<std::string>("")) << name;
    if (std::string_view(name) == "VELL_PUBLIC_SITE") {
      EXPECT_EQ(fresh_settings(file, false).site, "");
      set_env(name, nullptr);
      EXPECT_EQ(platform::env_var(name), std::nullopt);
      EXPECT_EQ(fresh_settings(file, false).site, BUILT_IN_SITE);
    }
    set_env(name, before ? before->c_str() : nullptr);
  }
  EXPECT_EQ(pick_computer_name(std::nullopt, std::nullopt, ""), "");
}

#if !defined(_WIN32)
TEST_F(Store, ASealFailureLeavesTheOldFileAndSaysSo) {
  Saved s = fresh_settings(file, false);
  ASSERT_TRUE(write_settings_as(file, s, false));
  std::string before = read_file(file);
  platform::DpapiSteer steer;
  steer.fail_protect = true;
  platform::steer_dpapi(steer);
  ::testing::internal::CaptureStderr();
  auto r = write_settings_as(file, s, false);
  std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "could not seal the sign-in file");
  EXPECT_TRUE(SEAL_FAILED);
  EXPECT_NE(said.find("could not be sealed"), std::string::npos);
  EXPECT_EQ(read_file(file), before);

  // A file sealed by another account does not open: fresh record, file kept.
  platform::steer_dpapi({});
  platform::DpapiSteer other;
  other.account = 2;
  platform::steer_dpapi(other);
  ::testing::internal::CaptureStderr();
  Saved fresh = load_settings_at(file, false);
  ::testing::internal::GetCapturedStderr();
  EXPECT_NE(fresh.e2e_secret, s.e2e_secret);
  EXPECT_EQ(read_file(dir / "public.json.unreadable"), before);
}
#endif

TEST_F(Store, ASealedFileWithBadKeysIsRewrittenAtOnce) {
  Saved s = fresh_settings(file, false);
  s.e2e_psk = "short";
  ASSERT_TRUE(write_settings_as(file, s, false));
  Saved loaded = load_settings_at(file, false);
  EXPECT_NE(loaded.e2e_psk, "short");
  EXPECT_EQ(opened(file), settings_json(loaded));
}

struct NameCase {
  const char* name;
  bool generated;
};

TEST(ReportedName, GeneratedWindowsNames) {
  const NameCase cases[] = {{"DESKTOP-AB12CD3", true}, {"WIN-ABC123", true},   {"DESKTOP-AB12cD3", false},
                            {"DESKTOP-", false},       {"desktop-AB12CD3", false}, {"DESKTOP-AB12CD34", false},
                            {"WIN-", false},           {"Kitchen", false}};
  for (const auto& c : cases) EXPECT_EQ(is_generated_windows_name(c.name), c.generated) << c.name;
}

TEST(ReportedName, FollowsWindowsUnlessTheWebsiteGaveAName) {
  Saved s;
  s.name = "DESKTOP-OLD1234";
  EXPECT_TRUE(refresh_reported_name_with(s, "Office"));
  EXPECT_EQ(s.name, "Office");
  EXPECT_FALSE(s.name_locked);
  EXPECT_EQ(s.windows_name, "Office");
  EXPECT_FALSE(refresh_reported_name_with(s, "Office"));
  EXPECT_FALSE(refresh_reported_name_with(s, ""));

  // A generated name from the website gives way to the Windows name.
  auto g = name_from_website(s.windows_name, "DESKTOP-XYZ9876", "Office");
  EXPECT_EQ(g.name, "Office");
  EXPECT_FALSE(g.name_locked);
  // Any other name sticks; windows_name still follows Windows.
  auto w = name_from_website(s.windows_name, "Kitchen PC", "Office");
  EXPECT_EQ(w.name, "Kitchen PC");
  EXPECT_TRUE(w.name_locked);
  s.name = w.name;
  s.name_locked = w.name_locked;
  s.windows_name = w.windows_name;
  EXPECT_TRUE(refresh_reported_name_with(s, "Study"));
  EXPECT_EQ(s.name, "Kitchen PC");
  EXPECT_TRUE(s.name_locked);
  EXPECT_EQ(s.windows_name, "Study");
  // Windows renamed to exactly the locked name: unlocked from then on.
  EXPECT_TRUE(refresh_reported_name_with(s, "Kitchen PC"));
  EXPECT_FALSE(s.name_locked);
  EXPECT_TRUE(refresh_reported_name_with(s, "Den"));
  EXPECT_EQ(s.name, "Den");
  // The Windows name itself from the website: reported, not locked.
  auto same = name_from_website("Den", "Den", "Den");
  EXPECT_FALSE(same.name_locked);
  // No Windows name: the website's name, not locked, windows_name kept.
  auto none = name_from_website("Den", "Kitchen PC", "");
  EXPECT_EQ(none.name, "Kitchen PC");
  EXPECT_FALSE(none.name_locked);
  EXPECT_EQ(none.windows_name, "Den");
}

struct ApiToken : ::testing::Test {
  std::unique_ptr<qm::Runtime> rt = std::move(*qm::Runtime::create(1));
  std::shared_ptr<AppState> app;
  int saves = 0;
  bool fail = false;
  void SetUp() override {
    Saved s;
    s.token = "t1";
    s.api_token = std::string(64, 'a');
    s.accounts = {{"a@example.org", "t0", "x"}, {"b@example.org", "t1", std::string(64, 'a')}};
    app = std::make_shared<AppState>(rt->executor(), std::string(64, '0'), s);
    test_set_save_gate([this](const Saved&) -> qm::Result<void> {
      ++saves;
      if (fail) return qm::fail("disk full");
      return qm::ok();
    });
  }
  void TearDown() override { test_set_save_gate({}); }
};

TEST_F(ApiToken, StoresValidTokensAndRollsBackAFailedSave) {
  const std::string upper(64, 'B');
  save_api_token(*app, upper);
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(lock_saved(*app)->api_token, upper);
  EXPECT_EQ(lock_saved(*app)->accounts[1].api_token, upper);
  EXPECT_EQ(lock_saved(*app)->accounts[0].api_token, "x");
  save_api_token(*app, upper);  // the same token again: no second save
  EXPECT_EQ(saves, 1);
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}) {
    save_api_token(*app, bad);
    EXPECT_EQ(lock_saved(*app)->api_token, upper);
  }
  EXPECT_EQ(saves, 1);
  fail = true;
  ::testing::internal::CaptureStderr();
  save_api_token(*app, std::string(64, 'c'));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("could not save the website token"), std::string::npos);
  EXPECT_EQ(lock_saved(*app)->api_token, upper);
  EXPECT_EQ(lock_saved(*app)->accounts[1].api_token, upper);
  EXPECT_TRUE(app->api_token_unsaved);
  fail = false;
  save_api_token(*app, upper);
  EXPECT_FALSE(app->api_token_unsaved);
}

TEST(AppStateLocks, AnExceptionUnderALockPoisonsIt) {
  NamedLock<int> lock("waiters", 1);
  try {
    auto g = lock.lock();
    *g = 2;
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(lock.lock_unless_poisoned());
  NamedLock<int> fine("hello", 1);
  { *fine.lock() = 3; }
  ASSERT_TRUE(fine.lock_unless_poisoned());
  EXPECT_EQ(**fine.lock_unless_poisoned(), 3);
}

TEST(AppStateLinkReset, WakesOnlyTheListenersOfTheMoment) {
  auto rt = std::move(*qm::Runtime::create(1));
  AppState app(rt->executor(), "k", Saved{});
  app.link_reset.raise();  // nobody listens: nothing stays behind
  auto l = app.link_reset.listen();
  bool woke = rt->block_on([&]() -> qm::Task<bool> {
    auto early = co_await qm::within(qm::real_clock(), std::chrono::milliseconds(50), l.wait());
    if (early) co_return false;
    app.link_reset.raise();
    auto r = co_await qm::within(qm::real_clock(), std::chrono::seconds(5), l.wait());
    co_return r.has_value();
  }());
  EXPECT_TRUE(woke);
}

}  // namespace
