// A viewer's downloads as a session serves them: the viewer asks on a data
// channel of our own SCTP (over an in-memory pipe), the dispatcher pulls the
// chunk texts one at a time as the channel takes them, and the viewer end
// decodes and hashes what arrives. Printed per run: the bytes' rate, whether
// the SHA-256 matched, and the process's peak memory before and after: it stays where it was whatever
// the file's size, since one chunk is held at a time. A file over 20 MiB is
// refused, so 50 MB go as five downloads of 10 MB, one after another, on the
// same channel.
//
// On Windows the files are real (in Documents); natively the folders'
// stand-in holds them in memory, so there the peak grows by the files
// themselves, made before the "before" figure is taken.
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "platform/user_files.hpp"
#include "rtc/sctp.hpp"
#include "src/services/viewer/viewer_files.hpp"
#include "src/session/dispatch.hpp"
#include "tests/support/channel_rig.hpp"

#if defined(_WIN32)
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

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

class Sha256 {
 public:
  Sha256() { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(const void* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string finish() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, d, &n);
    return std::string(reinterpret_cast<char*>(d), n);
  }

 private:
  EVP_MD_CTX* ctx_ = EVP_MD_CTX_new();
};

qm::Bytes block(std::size_t n, std::uint32_t seed) {
  qm::Bytes b(n);
  for (auto& c : b) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<std::uint8_t>(seed >> 24);
  }
  return b;
}

// Writes a file of `bytes` (a 1 MiB pattern repeated) and returns its path
// and SHA-256.
std::pair<std::string, std::string> make_file(std::size_t bytes, const std::string& name) {
  namespace uf = platform::user_files;
  const qm::Bytes pattern = block(1 << 20, static_cast<std::uint32_t>(bytes));
  Sha256 sha;
  for (std::size_t done = 0; done < bytes; done += pattern.size())
    sha.add(pattern.data(), std::min(pattern.size(), bytes - done));
  std::string digest = sha.finish();
#if defined(_WIN32)
  auto docs = uf::known_folder(uf::Known::documents);
  if (!docs) return {};
  std::string path = qm::utf16_to_utf8(*docs) + "\\" + name;
  auto w = qm::utf8_to_utf16(path);
  HANDLE h = CreateFileW(std::wstring(w.begin(), w.end()).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  for (std::size_t done = 0; done < bytes; done += pattern.size()) {
    DWORD n = 0;
    WriteFile(h, pattern.data(), static_cast<DWORD>(std::min(pattern.size(), bytes - done)), &n, nullptr);
  }
  CloseHandle(h);
#else
  static bool known = false;
  if (!known) {
    uf::standin::set_known(uf::Known::documents, u"C:\\Users\\me\\Documents");
    known = true;
  }
  std::string path = "C:\\Users\\me\\Documents\\" + name;
  qm::Bytes content;
  content.reserve(bytes);
  while (content.size() < bytes)
    content.insert(content.end(), pattern.begin(), pattern.begin() + std::min(pattern.size(), bytes - content.size()));
  uf::standin::add_file(qm::utf8_to_utf16(path), std::move(content));
#endif
  return {path, digest};
}

void remove_file(const std::string& path) {
#if defined(_WIN32)
  auto w = qm::utf8_to_utf16(path);
  DeleteFileW(std::wstring(w.begin(), w.end()).c_str());
#else
  (void)path;
#endif
}

// What the viewer end has received of the download in progress.
struct Received {
  std::mutex mu;
  std::uint64_t id = 0;
  std::unique_ptr<Sha256> sha;
  std::size_t bytes = 0, texts = 0, text_bytes = 0;
  bool last = false;
  std::string error;
  std::string digest;
  std::atomic<bool> done{false};

  void begin(std::uint64_t i) {
    std::lock_guard lk(mu);
    id = i;
    sha = std::make_unique<Sha256>();
    bytes = texts = text_bytes = 0;
    last = false;
    error.clear();
    digest.clear();
    done = false;
  }
  void take(const qm::Bytes& d) {
    auto j = nlohmann::json::parse(d.begin(), d.end(), nullptr, false);
    std::lock_guard lk(mu);
    if (!j.is_object() || j.value("t", "") != "file" || j.value("id", 0ull) != id) return;
    ++texts;
    text_bytes += d.size();
    if (j.contains("error")) {
      error = j["error"].get<std::string>();
      done = true;
      return;
    }
    const auto b64 = j.value("b64", "");
    std::string out(b64.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(b64.data()),
                            static_cast<int>(b64.size()));
    if (n < 0) {
      error = "bad base64";
      done = true;
      return;
    }
    std::size_t len = static_cast<std::size_t>(n);
    if (b64.ends_with("==")) len -= 2;
    else if (b64.ends_with("=")) len -= 1;
    sha->add(out.data(), len);
    bytes += len;
    if (j.value("last", false)) {
      digest = sha->finish();
      done = true;
    }
  }
};

}  // namespace

int main() {
  auto rt = std::move(*qm::Runtime::create(3));
  auto ctx = test_support::channel_context();
  auto opened = test_support::open_viewer_channel(*rt, ctx, "input");
  if (!opened) {
    std::fprintf(stderr, "no channel: %s\n", opened.error().text.c_str());
    return 1;
  }
  auto ch = opened->channel;
  auto got = std::make_shared<Received>();
  ch->on_message([got](qm::Bytes d, bool) -> qm::Task<void> {
    got->take(d);
    co_return;
  });
  std::this_thread::sleep_for(100ms);

  struct Run {
    const char* label;
    std::size_t bytes;
    int times;
  } runs[] = {{"2 MiB", 2u << 20, 1}, {"20 MiB", 20u << 20, 1}, {"50 MB as 5 x 10 MB", 10'000'000, 5},
              {"50 MB in one file", 50'000'000, 1}};
  std::uint64_t id = 0;
  for (const auto& run : runs) {
    auto [path, digest] = make_file(run.bytes, "quillmere-bench-" + std::to_string(run.bytes) + ".bin");
    if (path.empty()) return 1;
    double before = peak_mib();
    std::size_t bytes = 0, texts = 0, text_bytes = 0;
    bool matched = true;
    std::string error;
    auto start = Clock::now();
    for (int i = 0; i < run.times; ++i) {
      got->begin(++id);
      nlohmann::json req = {{"t", "get"}, {"id", id}, {"path", path}};
      if (!rt->block_on(ch->send_text(req.dump()))) return 1;
      auto until = Clock::now() + 300s;
      while (!got->done && Clock::now() < until) std::this_thread::sleep_for(1ms);
      std::lock_guard lk(got->mu);
      bytes += got->bytes;
      texts += got->texts;
      text_bytes += got->text_bytes;
      matched = matched && got->digest == digest;
      if (!got->error.empty()) error = got->error;
      if (!got->done) error = "timed out";
    }
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (!error.empty()) {
      std::printf("%s: answered \"%s\" (%zu text%s) in %.3f s; peak memory %.1f MiB before, %.1f MiB after\n", run.label,
                  error.c_str(), texts, texts == 1 ? "" : "s", s, before, peak_mib());
    } else {
      std::printf("%s: %zu bytes in %zu chunk texts (%.1f MiB of text) in %.3f s, %.1f MB/s of file, SHA-256 %s; "
                  "peak memory %.1f MiB before, %.1f MiB after\n",
                  run.label, bytes, texts, static_cast<double>(text_bytes) / (1 << 20), s,
                  static_cast<double>(bytes) / s / 1e6, matched ? "matches" : "DIFFERS", before, peak_mib());
    }
    remove_file(path);
  }
  opened->viewer->close();
  opened->host->close();
  std::this_thread::sleep_for(50ms);
  rt->shutdown();
  return 0;
}
