// A viewer's requests on a data channel of our own SCTP (over an in-memory
// pipe) through the session's dispatcher, against the real calls under Wine:
// a real folder and a download of a few megabytes, the real clipboard, and a
// real program's window (Notepad) listed, minimised and restored.
// The runtime's headers bring winsock2.h, which must come before windows.h.
#include "base/runtime.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "platform/clipboard.hpp"
#include "rtc/sctp.hpp"
#include "src/services/viewer/viewer_files.hpp"
#include "src/services/winctl/winctl.hpp"
#include "src/session/dispatch.hpp"
#include "tests/services/notepad.hpp"
#include "tests/support/channel_rig.hpp"
#include "tests/support/waits.hpp"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

std::wstring wide(std::string_view s) {
  auto u = qm::utf8_to_utf16(s);
  return std::wstring(u.begin(), u.end());
}

using test_support::wait_until;

using services_test::Notepad;

// The viewer's end: every text the host sends, parsed (chunks kept whole).
struct Viewer {
  std::mutex mu;
  std::vector<json> got;
  std::size_t size() {
    std::lock_guard lk(mu);
    return got.size();
  }
  // The first text from `from` on that `pred` takes; null when none came in 10 s.
  template <class P>
  json next(std::size_t from, P pred, std::chrono::milliseconds limit = 10s) {
    json out;
    wait_until(
        [&] {
          std::lock_guard lk(mu);
          for (std::size_t i = from; i < got.size(); ++i)
            if (pred(got[i])) {
              out = got[i];
              return true;
            }
          return false;
        },
        limit);
    return out;
  }
};

}  // namespace

TEST(WineChannel, FoldersDownloadClipboardAndWindowsThroughTheDispatcher) {
  Notepad np;
  ASSERT_TRUE(np.started());
  const auto window = np.window();
  ASSERT_NE(window, 0u);

  // A real folder in Documents with a file of 3 MiB and a bit.
  auto roots = files::known_roots();
  std::string docs;
  for (auto& r : roots)
    if (qm::ascii_lower(r).ends_with("documents")) docs = r;
  ASSERT_FALSE(docs.empty());
  const std::string dir = docs + "\\quillmere-channel-test";
  CreateDirectoryW(wide(dir).c_str(), nullptr);
  std::string content(3 * 1024 * 1024 + 777, '\0');
  std::uint32_t seed = 99;
  for (auto& c : content) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  {
    HANDLE h = CreateFileW(wide(dir + "\\Big.bin").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &n, nullptr);
    CloseHandle(h);
    ASSERT_EQ(n, content.size());
  }

  auto rt = std::move(*qm::Runtime::create(3));
  auto ctx = test_support::channel_context();
  auto opened = test_support::open_viewer_channel(*rt, ctx, "input");
  ASSERT_TRUE(opened) << opened.error().text;
  auto ch = opened->channel;
  auto v = std::make_shared<Viewer>();
  ch->on_message([v](qm::Bytes d, bool) -> qm::Task<void> {
    auto j = json::parse(d.begin(), d.end(), nullptr, false);
    std::lock_guard lk(v->mu);
    v->got.push_back(std::move(j));
    co_return;
  });
  auto send = [&](const std::string& t) { ASSERT_TRUE(rt->block_on(ch->send_text(t))); };
  auto of = [](const std::string& t, std::uint64_t id) {
    return [=](const json& j) { return j.is_object() && j.value("t", "") == t && j.value("id", 0ull) == id; };
  };

  // The known folders, then the test's folder as the viewer browses to it.
  auto at = v->size();
  send(R"({"t":"dir","id":1,"path":""})");
  auto top = v->next(at, of("dir", 1));
  ASSERT_TRUE(top.is_object());
  EXPECT_EQ(top["entries"].size(), roots.size()) << top.dump();
  at = v->size();
  send(json{{"t", "dir"}, {"id", 2}, {"path", dir}}.dump());
  auto listing = v->next(at, of("dir", 2));
  ASSERT_TRUE(listing.is_object() && listing["entries"].size() == 1u) << listing.dump();
  EXPECT_EQ(listing["entries"][0]["n"], "Big.bin");
  EXPECT_EQ(listing["entries"][0]["size"], content.size());

  // The download, byte for byte.
  at = v->size();
  send(json{{"t", "get"}, {"id", 3}, {"path", listing["entries"][0]["path"]}}.dump());
  auto last = v->next(at, [](const json& j) { return j.is_object() && j.value("t", "") == "file" && j.value("last", false); }, 60s);
  ASSERT_TRUE(last.is_object());
  std::string b64;
  std::size_t chunks = 0;
  {
    std::lock_guard lk(v->mu);
    for (std::size_t i = at; i < v->got.size(); ++i) {
      auto& j = v->got[i];
      if (j.value("t", "") != "file" || j.value("id", 0) != 3) continue;
      EXPECT_EQ(j.value("seq", -1), static_cast<int>(chunks));
      EXPECT_FALSE(j.contains("error")) << j.dump();
      b64 += j.value("b64", "");
      ++chunks;
    }
  }
  EXPECT_EQ(chunks, (content.size() + 24575) / 24576);
  EXPECT_TRUE(b64 == qm::base64(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())))
      << "the download differs";

  // The clipboard: the viewer's text reaches the system's and comes back.
  const std::string put = "from the viewer \u00e9\U0001F600";
  send(json{{"t", "clip"}, {"dir", "put"}, {"s", put}}.dump());
  EXPECT_TRUE(wait_until([&] { return qm::utf16_to_utf8(platform::clipboard::read_text(8000)) == put; }));
  at = v->size();
  send(R"({"t":"clip","dir":"get"})");
  EXPECT_EQ(v->next(at, [](const json& j) { return j.is_object() && j.value("t", "") == "clip"; }).value("s", ""), put);

  // Notepad's window: minimised and restored, each answer followed by a
  // list that shows it.
  const std::string id = std::to_string(static_cast<std::int64_t>(window));
  auto item_of = [&](const json& wins) {
    json out;
    if (wins.is_object() && wins["items"].is_array())
      for (auto& i : wins["items"])
        if (i.value("id", std::int64_t{0}) == static_cast<std::int64_t>(window)) out = i;
    return out;
  };
  for (auto [seq, op, minimised] : {std::tuple{7, "min", 1}, std::tuple{8, "restore", 0}}) {
    at = v->size();
    testing::internal::CaptureStderr();
    send(R"({"t":"win","seq":)" + std::to_string(seq) + R"(,"id":")" + id + R"(","op":")" + op + R"("})");
    auto winr = v->next(at, [](const json& j) { return j.is_object() && j.value("t", "") == "winr"; });
    auto wins = v->next(at, [](const json& j) { return j.is_object() && j.value("t", "") == "wins"; });
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(winr, json({{"t", "winr"}, {"seq", seq}, {"ok", true}})) << op;
    auto item = item_of(wins);
    ASSERT_TRUE(item.is_object()) << wins.dump();
    EXPECT_EQ(qm::ascii_lower(item.value("p", "")), "notepad.exe");
    EXPECT_EQ(item["m"], minimised) << op;
    EXPECT_EQ(IsIconic(reinterpret_cast<HWND>(window)) != FALSE, minimised == 1) << op;
    EXPECT_NE(log.find(std::string("Quillmere window: ") + op + " by viewer 1 on "), std::string::npos) << log;
  }

  opened->viewer->close();
  opened->host->close();
  std::this_thread::sleep_for(50ms);
  rt->shutdown();
  DeleteFileW(wide(dir + "\\Big.bin").c_str());
  RemoveDirectoryW(wide(dir).c_str());
}
