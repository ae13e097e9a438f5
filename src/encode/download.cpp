#include "src/encode/download.hpp"

#include <bzlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/detached_thread.hpp"
#include "base/mono_wait.hpp"
#include "base/log.hpp"
#include "platform/desktop.hpp"
#include "platform/files.hpp"
#include "src/encode/encode.hpp"
#include "src/encode/openh264.hpp"
#include "src/encode/problems.hpp"
#include "src/encode/video_encoder.hpp"

namespace encode {

std::atomic<bool> OPENH264_DOWNLOADING{false};
std::atomic<bool> SOFTWARE_VIDEO_TURNED_OFF{false};

namespace {
namespace fs = std::filesystem;
std::mutex g_mu;
// The fetch's own thread, which may run on to its deadline after the
// download gave up waiting for it.
std::atomic<int> g_fetches_running{0};
std::function<void()> g_drops_clearer;
std::chrono::milliseconds g_result_wait{45000};

void report_failure(std::string_view reason) {
  const std::string text = download_failure_text(reason);
  set_last_problem(text);
  qm::err_line("Quillmere: " + text);
}

// The library file as it stands passes the full check.
bool library_verified(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return false;
  qm::Bytes b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return false;
  return verify_download(b).has_value();
}

void end_download(const qm::Result<void>& outcome) {
  OPENH264_DOWNLOADING = false;
  if (SOFTWARE_VIDEO_TURNED_OFF.load() || !SOFTWARE_VIDEO.load()) return;
  if (outcome) {
    OPENH264_DOWNLOAD_FAILED = false;
    OPENH264_MISSING = false;
    DECODER_RETRY_AT = 0;
    ENCODER_GENERATION.fetch_add(1);
  } else {
    OPENH264_DOWNLOAD_FAILED = true;
    report_failure(outcome.error().text);
  }
}

qm::Result<void> run_download() {
  fs::path lib;
  {
    std::lock_guard lk(openh264_file_lock());
    QM_TRY(lib, openh264_path());
    if (library_verified(lib)) return qm::ok();
  }
  auto channel = std::make_shared<FetchChannel>();
  g_fetches_running.fetch_add(1);
  FetchInput in{channel, std::string(OPENH264_HOST), std::string(OPENH264_URL_PATH), DOWNLOAD_LIMIT};
  auto started = qm::start_detached([in = std::move(in)]() mutable {
    platform::desktop::name_this_thread(u"openh264-https");
    auto sender = in.sender;
    https_worker(std::move(in));
    sender->sender_done();
    g_fetches_running.fetch_sub(1);
  });
  if (!started) {
    g_fetches_running.fetch_sub(1);
    return qm::fail("Cisco did not answer");
  }
  std::chrono::milliseconds wait;
  {
    std::lock_guard lk(g_mu);
    wait = g_result_wait;
  }
  auto got = channel->wait(wait);
  if (!got) return qm::fail("Cisco took too long");
  if (!*got) return std::unexpected(got->error());
  QM_TRY(qm::Bytes bytes, unpack_library(**got));
  std::lock_guard lk(openh264_file_lock());
  if (library_verified(lib)) return qm::ok();
  QM_TRY_VOID(verify_download(bytes));
  std::error_code ec;
  fs::create_directories(lib.parent_path(), ec);
  if (ec) return qm::fail(ec.message());
  fs::path part = lib;
  part.replace_extension(".dll.part");
  {
    std::ofstream f(part, std::ios::binary | std::ios::trunc);
    if (!f) return qm::fail(std::strerror(errno));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    f.close();
    if (!f) return qm::fail(std::strerror(errno));
  }
  if (!platform::move_replace(part, lib)) {
    if (!platform::copy_replace(part, lib)) return qm::fail(platform::last_error_message());
  }
  platform::delete_file(part);
  return qm::ok();
}
}  // namespace

void FetchChannel::send(FetchResult r) {
  std::lock_guard lk(mu_);
  if (!value_) value_ = std::move(r);
  done_ = true;
  cv_.notify_all();
}

void FetchChannel::sender_done() {
  std::lock_guard lk(mu_);
  done_ = true;
  cv_.notify_all();
}

std::optional<FetchResult> FetchChannel::wait(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, limit, [&] { return done_; });
  if (!value_) return std::nullopt;
  return std::move(*value_);
}

qm::Result<qm::Bytes> unpack_library(std::span<const std::uint8_t> body) {
  if (body.size() >= 2 && body[0] == 'M' && body[1] == 'Z') return qm::Bytes(body.begin(), body.end());
  bz_stream s{};
  if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return qm::fail("bzip2: invalid parameters");
  qm::Bytes out(LIBRARY_LIMIT + 1);
  s.next_in = const_cast<char*>(reinterpret_cast<const char*>(body.data()));
  s.avail_in = static_cast<unsigned>(body.size());
  s.next_out = reinterpret_cast<char*>(out.data());
  s.avail_out = static_cast<unsigned>(out.size());
  int rc = BZ_OK;
  while (rc == BZ_OK) {
    rc = BZ2_bzDecompress(&s);
    if (rc == BZ_OK && (s.avail_in == 0 || s.avail_out == 0)) break;
  }
  const std::uint64_t produced = out.size() - s.avail_out;
  BZ2_bzDecompressEnd(&s);
  if (produced > LIBRARY_LIMIT) return qm::fail("the OpenH264 file is too large");
  switch (rc) {
    case BZ_STREAM_END:
      out.resize(produced);
      return out;
    case BZ_OK: return qm::fail("decompression not finished but EOF reached");
    case BZ_DATA_ERROR: return qm::fail("bzip2: invalid data");
    case BZ_DATA_ERROR_MAGIC: return qm::fail("bzip2: bz2 header missing");
    case BZ_PARAM_ERROR: return qm::fail("bzip2: invalid parameters");
    case BZ_SEQUENCE_ERROR: return qm::fail("bzip2: sequence of operations invalid");
    case BZ_MEM_ERROR: return qm::fail("bzip2: out of memory");
    default: return qm::fail("bzip2: error " + std::to_string(rc));
  }
}

void download_thread() {
  platform::desktop::name_this_thread(u"openh264-download");
  end_download(run_download());
}

void set_live_view_drops_clearer(std::function<void()> fn) {
  std::lock_guard lk(g_mu);
  g_drops_clearer = std::move(fn);
}

namespace {
void start_download_if_missing() {
  if (OPENH264_DOWNLOADING.load() || OPENH264_DOWNLOAD_FAILED.load()) return;
  auto path = openh264_path();
  // A file that does not pass the full check (digest included) is as good as
  // missing: the loader would refuse it.
  if (path && library_verified(*path)) return;
  if (!SOFTWARE_VIDEO.load()) return;
  OPENH264_DOWNLOADING = true;
  if (!qm::start_detached(download_thread)) {
    OPENH264_DOWNLOADING = false;
    OPENH264_DOWNLOAD_FAILED = true;
    report_failure("the download could not start");
  }
}
}  // namespace

void set_software_video(bool on) {
  if (SOFTWARE_VIDEO.exchange(on) == on) {
    // The switch may have been turned on by the output check or the live
    // view; the setting still provides the library it needs.
    if (on && !elevated()) start_download_if_missing();
    return;
  }
  OPENH264_MISSING = false;
  if (on) {
    SOFTWARE_VIDEO_TURNED_OFF = false;
    OPENH264_DOWNLOAD_FAILED = false;
    DECODER_RETRY_AT = 0;
    if (elevated() && SOFTWARE_VIDEO.load()) {
      set_last_problem(kElevatedRefusal);
    } else {
      start_download_if_missing();
    }
    qm::out_line("H.264 encoder: OpenH264 (software video is on)");
  } else {
    SOFTWARE_VIDEO_TURNED_OFF = true;
    OPENH264_DOWNLOAD_FAILED = false;
    DECODER_RETRY_AT = 0;
    set_last_problem("");
    std::function<void()> clear;
    {
      std::lock_guard lk(g_mu);
      clear = g_drops_clearer;
    }
    if (clear) clear();
  }
  ENCODER_GENERATION.fetch_add(1);
}

bool software_video() { return SOFTWARE_VIDEO; }

#ifdef QM_TEST_HOOKS
void steer_fetch_connect(std::optional<std::string> host, std::uint16_t port, std::chrono::milliseconds deadline);
void steer_fetch(std::optional<std::string> host, std::uint16_t port, std::chrono::milliseconds deadline,
                 std::chrono::milliseconds result_wait) {
  steer_fetch_connect(std::move(host), port, deadline);
  std::lock_guard lk(g_mu);
  g_result_wait = result_wait;
}
bool wait_download_idle(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (OPENH264_DOWNLOADING.load() || g_fetches_running.load() > 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    qm::mono_sleep(std::chrono::milliseconds(10));
  }
  return true;
}
#endif

}  // namespace encode
