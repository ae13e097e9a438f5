#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "tests/support/spawn.hpp"
#include "base/runtime.hpp"
#include "platform/files.hpp"
#include "src/site/site.hpp"
#include "src/elevation/updater/updater.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_site.hpp"
#include "tests/elevation/updater/signer.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace updater;
using qm_test::Reply;
using qm_test::TestSite;

namespace {

std::string program_body(char fill = 'p', std::size_t n = kSmallestProgram) {
  std::string b(n, fill);
  b[0] = 'M';
  b[1] = 'Z';
  return b;
}

std::string read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

struct Updater : ::testing::Test {
  std::unique_ptr<qm::Runtime> rt = std::move(*qm::Runtime::create(2));
  TestSite site;
  TestSigner signer;
  TempDir dir;
  fs::path program = dir.path / "quillmere.exe";
  bool updates = true;
  std::vector<UpdateAnswer> answers;  // one per box shown
  int boxes = 0, turned_off = 0, started = 0;
  std::function<void()> while_asking;
  UpdaterState state;
  UpdaterDeps deps;

  void SetUp() override {
    ASSERT_TRUE(public_mode::test_add_trust_anchor(site.ca_pem()));
    steer_release_key(signer.pub);
    std::ofstream(program, std::ios::binary) << "MZ old program";
    deps.read_settings = [this] { return std::pair<std::string, bool>(site.url(), updates); };
    deps.turn_off = [this] { ++turned_off; };
    deps.ask = [this] {
      if (while_asking) while_asking();
      auto a = boxes < static_cast<int>(answers.size()) ? answers[boxes] : UpdateAnswer::Later;
      ++boxes;
      return a;
    };
    deps.program_path = [this] { return platform::path_text(program); };
    deps.started = [this] { ++started; };
    deps.page_url = [] { return std::string("http://127.0.0.1:18740"); };
  }
  void TearDown() override {
    steer_release_key(std::nullopt);
    public_mode::test_clear_trust_anchors();
  }
  void offer(std::uint32_t build, const std::string& body, std::uint64_t not_after = now_seconds() + 3600) {
    site.on("/api/agent/release", Reply::http(200, signer.offer(build, sha256_hex({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}), not_after)));
    site.on("/download/quillmere.exe", Reply::http(200, body));
  }
  std::string cycle() {
    ::testing::internal::CaptureStderr();
    rt->block_on(update_cycle(state, deps));
    return ::testing::internal::GetCapturedStderr();
  }
  std::size_t downloads() {
    std::size_t n = 0;
    for (auto& r : site.requests()) n += r.target == "/download/quillmere.exe";
    return n;
  }
};

TEST_F(Updater, AsksOnlyAboutNewerSignedBuildsOnce) {
  updates = false;
  cycle();
  EXPECT_TRUE(site.requests().empty());
  updates = true;
  offer(93, program_body());
  EXPECT_EQ(cycle(), "");
  EXPECT_EQ(boxes, 0);
  offer(94, program_body());
  answers = {UpdateAnswer::Later};
  cycle();
  EXPECT_EQ(boxes, 1);
  cycle();  // the same build is not asked about again
  EXPECT_EQ(boxes, 1);
  offer(95, program_body());
  answers = {UpdateAnswer::Later, UpdateAnswer::TurnOff};
  cycle();
  EXPECT_EQ(boxes, 2);
  EXPECT_EQ(turned_off, 1);
  EXPECT_EQ(downloads(), 0u);
  EXPECT_EQ(read(program), "MZ old program");
}

TEST_F(Updater, BadSignatureIsLoggedOnce) {
  offer(94, program_body(), now_seconds() - 1);  // already run out
  EXPECT_EQ(cycle(), "Quillmere: the website offers build 94 without a valid release signature; not offered.\n");
  EXPECT_EQ(cycle(), "");
  steer_release_key(TestSigner().pub);
  offer(96, program_body());
  EXPECT_NE(cycle().find("build 96 without a valid release signature"), std::string::npos);
  EXPECT_EQ(boxes, 0);
}

TEST_F(Updater, DownloadChecks) {
  struct Case {
    std::string served;     // what the download gives
    std::string offered;    // what the offer's digest is made from
    std::string error;
  };
  const std::string good = program_body();
  const Case cases[] = {
      {program_body('p', kSmallestProgram - 1), program_body('p', kSmallestProgram - 1), "the download was not a program"},
      {"XZ" + good.substr(2), "XZ" + good.substr(2), "the download was not a program"},
      {good, program_body('q'), "the download did not match"},
  };
  std::uint32_t build = 100;
  for (auto& c : cases) {
    offer(build++, c.offered);
    site.on("/download/quillmere.exe", Reply::http(200, c.served));
    answers.assign(10, UpdateAnswer::Install);
    EXPECT_EQ(cycle(), "Quillmere could not download the update: " + c.error + "\n");
  }
  offer(build++, good);
  site.on("/download/quillmere.exe", Reply::http(404, "gone"));
  EXPECT_EQ(cycle(), "Quillmere could not download the update: the website returned 404\n");
  // The offer runs out while the box is open.
  offer(build++, good, now_seconds() + 1);
  while_asking = [] { std::this_thread::sleep_for(2100ms); };
  EXPECT_EQ(cycle(), "Quillmere could not download the update: the release signature is not valid\n");
  EXPECT_EQ(read(program), "MZ old program");
  EXPECT_FALSE(fs::exists(dir.path / ".quillmere-update.exe"));
}

TEST_F(Updater, InstallSwapsThroughTheStagedFile) {
  const std::string fresh = program_body('n');
  offer(94, fresh);
  answers = {UpdateAnswer::Install};
  std::ofstream(dir.path / ".quillmere-update.exe") << "leftover";
  std::ofstream(dir.path / ".quillmere-previous.exe") << "older";
  auto log = cycle();
  EXPECT_EQ(read(program), fresh);
  EXPECT_EQ(read(dir.path / ".quillmere-previous.exe"), "MZ old program");
  EXPECT_FALSE(fs::exists(dir.path / ".quillmere-update.exe"));
#ifdef _WIN32
  EXPECT_EQ(started, 0) << log;  // not a program that runs
#else
  // The stand-in cannot start a file beginning "MZ": the new file stays in
  // place and the old one is the previous file.
  EXPECT_EQ(started, 0);
  EXPECT_TRUE(log.starts_with("Quillmere could not replace itself: ")) << log;
#endif
}

#ifdef _WIN32
TEST_F(Updater, NewProgramStartsAfterTheSwap) {
  std::string fresh = read(build_path(QM_NEW_PROGRAM).string());
  ASSERT_GT(fresh.size(), 2u);
  if (fresh.size() < kSmallestProgram) fresh.resize(kSmallestProgram, '\0');  // an overlay the loader ignores
  offer(94, fresh);
  answers = {UpdateAnswer::Install};
  // Standard handles as the host has them: the write end of its log pipe.
  HANDLE log_r = nullptr, log_w = nullptr;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  ASSERT_TRUE(CreatePipe(&log_r, &log_w, &sa, 0));
  HANDLE kept[2] = {GetStdHandle(STD_OUTPUT_HANDLE), GetStdHandle(STD_ERROR_HANDLE)};
  SetStdHandle(STD_OUTPUT_HANDLE, log_w);
  SetStdHandle(STD_ERROR_HANDLE, log_w);
  // The test's stand-in for the end of the process returns, so the cycle
  // goes on to say this copy did not end.
  auto said = cycle();
  SetStdHandle(STD_OUTPUT_HANDLE, kept[0]);
  SetStdHandle(STD_ERROR_HANDLE, kept[1]);
  EXPECT_EQ(said, "Quillmere could not replace itself: the new program started, but this one did not end\n");
  EXPECT_EQ(started, 1);
  EXPECT_EQ(read(program), fresh);
  EXPECT_EQ(read(dir.path / ".quillmere-previous.exe"), "MZ old program");
  auto until = std::chrono::steady_clock::now() + 15s;
  while (!fs::exists(dir.path / "reported.txt") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(200ms);
  // The new copy got none of this one's handles, its log least of all.
  EXPECT_EQ(read(dir.path / "reported.txt"), "build 94");
  CloseHandle(log_w);
  CloseHandle(log_r);
}
#endif

TEST(Install, FailuresLeaveTheProgramAlone) {
  TempDir dir;
  const std::string body = program_body();
  std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  EXPECT_EQ(install(b, "quillmere.exe", [] {}), "the program folder is missing");
  auto missing = platform::path_text(dir.path / "none.exe");
  EXPECT_NE(install(b, missing, [] {}), "");
  EXPECT_FALSE(fs::exists(dir.path / ".quillmere-update.exe"));

  auto p = dir.path / "q.exe";
  std::ofstream(p) << "MZ old";
  EXPECT_TRUE(file_sha256_is(p, sha256_hex({reinterpret_cast<const std::uint8_t*>("MZ old"), 6})));
  auto held = open_if_sha256(p, std::string(64, '0'));
  EXPECT_FALSE(held.matches);
  EXPECT_FALSE(held.file);
  remove_leftover_update();  // beside the test program: nothing to remove, no error
}

}  // namespace
