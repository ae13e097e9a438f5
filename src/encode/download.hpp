#pragma once
// Getting the OpenH264 library: the software-video setting, the download
// thread and its HTTPS fetch.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/mono_wait.hpp"
#include "base/result.hpp"
#include "base/text.hpp"

namespace encode {

inline constexpr std::string_view OPENH264_HOST = "ciscobinary.openh264.org";
inline constexpr std::string_view OPENH264_URL_PATH = "/openh264-2.6.0-win64.dll.bz2";
inline constexpr std::uint64_t DOWNLOAD_LIMIT = 2097152;
inline constexpr std::uint64_t LIBRARY_LIMIT = 8388608;

extern std::atomic<bool> OPENH264_DOWNLOADING;
extern std::atomic<bool> SOFTWARE_VIDEO_TURNED_OFF;

using FetchResult = qm::Result<qm::Bytes>;

// One result, sent once; the receiver may have stopped waiting.
class FetchChannel {
 public:
  void send(FetchResult r);
  // Marks the sender gone (without a result when none was sent).
  void sender_done();
  // The result, or none when the wait ran out or the sender ended silently.
  std::optional<FetchResult> wait(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  qm::MonoCondition cv_;
  std::optional<FetchResult> value_;
  bool done_ = false;
};

struct FetchInput {
  std::shared_ptr<FetchChannel> sender;
  std::string host;
  std::string path;
  std::uint64_t body_limit = DOWNLOAD_LIMIT;
};

// The fetch: at most four GETs, 40 s in all; sends one result.
void https_worker(FetchInput in);
// The result of a fetch run on this thread (what the worker sends).
FetchResult https_fetch(const std::string& host, const std::string& path, std::uint64_t body_limit);
// The body of one raw reply as the fetch reads it (no redirects followed):
// status, location and body, or the error text.
struct ParsedReply {
  std::uint16_t status = 0;
  std::optional<std::string> location;
  qm::Bytes body;
};
qm::Result<ParsedReply> parse_reply(std::span<const std::uint8_t> reply);

// A single bzip2 stream (or the plain library) to at most 8 MiB.
qm::Result<qm::Bytes> unpack_library(std::span<const std::uint8_t> body);

// Applies the software-video setting; starts the download when needed.
void download_thread();

// The viewer session's live-view drop map is emptied through this when the
// setting is applied as off.
void set_live_view_drops_clearer(std::function<void()> fn);

#ifdef QM_TEST_HOOKS
// Where the fetch connects (host and port) and its time limits.
void steer_fetch(std::optional<std::string> host, std::uint16_t port, std::chrono::milliseconds deadline,
                 std::chrono::milliseconds result_wait);
// Waits until no download thread runs (for tests).
bool wait_download_idle(std::chrono::milliseconds limit);
#endif

}  // namespace encode
