// A viewer's download as the data-channel dispatcher pulls it: chunk texts
// per second for files of 2 and 20 MiB, and the process's peak memory after
// each, which stays where it was, whatever the file's size: one chunk is
// held at a time. On Windows the file is real (in Documents); natively the
// folders' stand-in holds it in memory, so only the rate is worth reading.
#include <chrono>
#include <cstdio>
#include <string>

#include "base/text.hpp"
#include "platform/user_files.hpp"
#include "src/services/viewer/files.hpp"

#if defined(_WIN32)
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#endif

namespace {

double peak_mib() {
#if defined(_WIN32)
  PROCESS_MEMORY_COUNTERS c{};
  GetProcessMemoryInfo(GetCurrentProcess(), &c, sizeof c);
  return static_cast<double>(c.PeakWorkingSetSize) / (1 << 20);
#else
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024;
#endif
}

std::string make_file(std::size_t bytes, const std::string& name) {
  namespace uf = platform::user_files;
#if defined(_WIN32)
  auto docs = uf::known_folder(uf::Known::documents);
  if (!docs) return {};
  std::string path = qm::utf16_to_utf8(*docs) + "\\" + name;
  auto w = qm::utf8_to_utf16(path);
  HANDLE h = CreateFileW(std::wstring(w.begin(), w.end()).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  std::string block(1 << 20, 'q');
  for (std::size_t done = 0; done < bytes; done += block.size()) {
    DWORD n = 0;
    WriteFile(h, block.data(), static_cast<DWORD>(std::min(block.size(), bytes - done)), &n, nullptr);
  }
  CloseHandle(h);
  return path;
#else
  uf::standin::set_known(uf::Known::documents, u"C:\\Users\\me\\Documents");
  std::string path = "C:\\Users\\me\\Documents\\" + name;
  uf::standin::add_file(qm::utf8_to_utf16(path), qm::Bytes(bytes, 'q'));
  return path;
#endif
}

void remove_file(const std::string& path) {
#if defined(_WIN32)
  auto w = qm::utf8_to_utf16(path);
  DeleteFileW(std::wstring(w.begin(), w.end()).c_str());
#else
  (void)path;
#endif
}

}  // namespace

int main() {
  for (std::size_t mib : {2u, 20u}) {
    std::size_t bytes = mib << 20;
    std::string path = make_file(bytes, "quillmere-bench-" + std::to_string(mib) + ".bin");
    if (path.empty()) return 1;
    auto roots = files::known_roots();
    double before = peak_mib();
    auto start = std::chrono::steady_clock::now();
    auto r = files::send_file(1, path, roots);
    std::size_t texts = 0, sent = 0;
    while (auto t = r->next()) ++texts, sent += t->size();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%zu MiB: %zu chunk texts, %.1f MiB of text in %.3f s (%.0f MiB/s of file), peak memory %.1f MiB before, %.1f MiB after\n",
                mib, texts, static_cast<double>(sent) / (1 << 20), s, static_cast<double>(mib) / s, before, peak_mib());
    remove_file(path);
  }
  return 0;
}
