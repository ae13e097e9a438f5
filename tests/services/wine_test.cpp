// Against the real calls under Wine: the known folders and files, the
// clipboard, and a real program's window (Notepad) with an X display.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "platform/capture.hpp"
#include "platform/clipboard.hpp"
#include "platform/windows.hpp"
#include "src/services/viewer/viewer_files.hpp"
#include "src/services/viewer/requests.hpp"
#include "src/services/viewer/window_requests.hpp"
#include "src/services/winctl/winctl.hpp"
#include "tests/services/notepad.hpp"

using nlohmann::json;
namespace pw = platform::windows;

namespace {

std::wstring wide(std::string_view s) {
  auto u = qm::utf8_to_utf16(s);
  return std::wstring(u.begin(), u.end());
}

void write_file(const std::string& path, const std::string& content) {
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
  DWORD n = 0;
  WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &n, nullptr);
  CloseHandle(h);
}

}  // namespace

TEST(WineFiles, KnownFoldersListingDownloadAndTheResolver) {
  auto roots = files::known_roots();
  ASSERT_FALSE(roots.empty());
  std::string docs = roots.size() > 1 ? roots[1] : roots[0];
  std::string dir = docs + "\\quillmere-services-test";
  CreateDirectoryW(wide(dir).c_str(), nullptr);
  CreateDirectoryW(wide(dir + "\\Inner").c_str(), nullptr);
  std::string content;
  for (int i = 0; i < 60000; ++i) content += static_cast<char>('a' + i % 26);
  write_file(dir + "\\Data.bin", content);
  write_file(dir + "\\note.txt", "hi");

  auto top = json::parse(files::list_folder(1, "", roots));
  EXPECT_EQ(top["entries"].size(), roots.size());

  auto listing = json::parse(files::list_folder(2, qm::ascii_lower(dir), roots));
  ASSERT_FALSE(listing.contains("error")) << listing.dump();
  std::string canon = listing["path"];
  EXPECT_TRUE(canon.starts_with("\\\\?\\")) << canon;
  ASSERT_EQ(listing["entries"].size(), 3u);
  EXPECT_EQ(listing["entries"][0]["n"], "Inner");
  EXPECT_TRUE(listing["entries"][0]["dir"].get<bool>());
  EXPECT_EQ(listing["entries"][1]["n"], "Data.bin");
  EXPECT_EQ(listing["entries"][1]["size"], 60000);
  EXPECT_GT(listing["entries"][1]["mtime"].get<std::uint64_t>(), 1700000000u);

  // The entry's own path comes back through the resolver.
  auto r = files::send_file(3, listing["entries"][1]["path"].get<std::string>(), roots);
  std::size_t chunks = 0;
  std::string b64;
  while (auto t = r->next()) {
    auto j = json::parse(*t);
    ASSERT_FALSE(j.contains("error")) << *t;
    b64 += j["b64"].get<std::string>();
    ++chunks;
  }
  EXPECT_EQ(chunks, 3u);
  EXPECT_EQ(b64, qm::base64(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())));

  EXPECT_FALSE(files::resolve_path(dir + "\\Inner\\..\\note.txt", roots));
  EXPECT_FALSE(files::resolve_path(dir + "\\note.txt:hidden", roots));
  EXPECT_FALSE(files::resolve_path("\\\\.\\" + dir + "\\note.txt", roots));
  EXPECT_FALSE(files::resolve_path("C:\\windows\\win.ini", roots));
  EXPECT_FALSE(files::resolve_path(dir + "\\missing.txt", roots));
  EXPECT_TRUE(files::resolve_path("\\\\?\\" + dir + "\\NOTE.TXT", roots));
  testing::internal::CaptureStdout();
  EXPECT_EQ(files::open_file(4, dir + "\\run.bat", roots), R"({"id":4,"ok":false,"t":"opened"})");  // missing
  write_file(dir + "\\run.bat", "echo");
  EXPECT_EQ(files::open_file(4, dir + "\\run.bat", roots), R"({"id":4,"ok":false,"t":"opened","why":"blocked"})");
  testing::internal::GetCapturedStdout();

  for (const char* f : {"\\Data.bin", "\\note.txt", "\\run.bat"}) DeleteFileW(wide(dir + f).c_str());
  RemoveDirectoryW(wide(dir + "\\Inner").c_str());
  RemoveDirectoryW(wide(dir).c_str());
}

TEST(WineClipboard, RoundTripsAndLimits) {
  const std::string text = "caf\u00e9 \xF0\x9F\x98\x80 line\nend";
  ASSERT_TRUE(services::write_clipboard(text));
  EXPECT_EQ(services::read_clipboard(), text);
  ASSERT_TRUE(platform::clipboard::write_text(std::u16string(20000, u'x')));
  EXPECT_EQ(services::read_clipboard().size(), 8000u);
  ASSERT_TRUE(platform::clipboard::write_text(std::u16string(u"ab\0cd", 5)));
  EXPECT_EQ(services::read_clipboard(), "ab");
}

namespace {

using services_test::Notepad;

std::optional<std::string> act(winctl::WindowId w, const std::string& op) {
  auto p = services::parse_window_request(R"({"t":"win","seq":1,"id":")" + std::to_string(static_cast<std::int64_t>(w)) +
                                      R"(",)" + op + "}");
  testing::internal::CaptureStderr();
  auto why = winctl::window_action(std::get<services::WinRequest>(p), 5);
  testing::internal::GetCapturedStderr();
  return why;
}

}  // namespace

TEST(WineWindows, AProgramWindowListedAndActedOn) {
  Notepad np;
  ASSERT_TRUE(np.started());
  auto w = np.window();
  ASSERT_NE(w, 0u);
  auto wins = winctl::wins_message();
  EXPECT_NE(wins.find(R"("id":)" + std::to_string(static_cast<std::int64_t>(w)) + ","), std::string::npos) << wins;
  EXPECT_NE(qm::ascii_lower(wins).find(R"("p":"notepad.exe")"), std::string::npos) << wins;

  EXPECT_EQ(act(w, R"("op":"min")"), std::nullopt);
  EXPECT_TRUE(IsIconic(reinterpret_cast<HWND>(w)));
  EXPECT_NE(winctl::wins_message().find(R"("m":1)"), std::string::npos);
  EXPECT_EQ(act(w, R"("op":"restore")"), std::nullopt);
  EXPECT_FALSE(IsIconic(reinterpret_cast<HWND>(w)));
  EXPECT_EQ(act(w, R"("op":"move","x":40,"y":50,"w":500,"h":400)"), std::nullopt);
  auto o = winctl::screen_origin();
  RECT r;
  GetWindowRect(reinterpret_cast<HWND>(w), &r);
  EXPECT_EQ(r.left, o.x + 40);
  EXPECT_EQ(r.right - r.left, 500);
  EXPECT_EQ(act(w, R"("op":"move","x":-7000,"y":50,"w":500,"h":400)"), "offscreen");
  EXPECT_EQ(act(w, R"("op":"max")"), std::nullopt);
  EXPECT_TRUE(IsZoomed(reinterpret_cast<HWND>(w)));
  EXPECT_EQ(act(w, R"("op":"snap","snap":"left")"), std::nullopt);
  EXPECT_EQ(act(w, R"("op":"focus")"), std::nullopt);
  EXPECT_EQ(platform::capture::foreground_window(), w);

  using R = winctl::WindowActionRequest;
  EXPECT_EQ(winctl::agent_window_action(R{true, static_cast<std::int64_t>(w), "", "min"}), "ok");
  EXPECT_EQ(winctl::agent_window_action(R{false, 0, "NOTEPAD", "restore"}), "ok");
  EXPECT_FALSE(IsIconic(reinterpret_cast<HWND>(w)));

  EXPECT_EQ(act(w, R"("op":"close")"), std::nullopt);
  EXPECT_EQ(WaitForSingleObject(np.process(), 10000), WAIT_OBJECT_0);
}

TEST(WineWindows, TheHostsOwnWindowsAreLeftOut) {
  HWND own = CreateWindowExW(WS_EX_APPWINDOW, L"STATIC", L"Quillmere own window", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10,
                             10, 300, 200, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(own, nullptr);
  auto id = static_cast<winctl::WindowId>(reinterpret_cast<std::uintptr_t>(own));
  EXPECT_FALSE(winctl::is_listed_window(id));
  using R = winctl::WindowActionRequest;
  EXPECT_EQ(winctl::agent_window_action(R{true, static_cast<std::int64_t>(id), "", "min"}), winctl::kOwnWindow);
  EXPECT_FALSE(IsIconic(own));
  EXPECT_EQ(act(id, R"("op":"min")"), "gone");
  DestroyWindow(own);
}
