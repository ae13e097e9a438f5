#include "src/capture/gdi.hpp"

#include <chrono>
#include <system_error>

#include "base/detached_thread.hpp"
#include "base/mono_wait.hpp"
#include "base/log.hpp"
#include "platform/desktop.hpp"
#include "src/encode/video.hpp"

namespace capture {

namespace pc = platform::capture;

namespace {

qm::Result<CopiedPicture> copy_sized(const Rect& r, bool scaled, std::uint32_t height_limit,
                                     std::vector<std::uint8_t> reuse, pc::CopyTarget* keep) {
  if (r.width > 7680 || r.height > 4320) return qm::fail("picture is too large");
  std::int32_t w = r.width < 1 ? 1 : r.width;
  std::int32_t h = r.height < 1 ? 1 : r.height;
  const std::uint32_t fw = static_cast<std::uint32_t>(w), fh = static_cast<std::uint32_t>(h);
  if (!scaled) return pc::gdi_copy(r.x, r.y, w, h, fw, fh, std::move(reuse), keep);
  auto [tw, th] = video::encode_size(fw, fh, height_limit < 90 ? 90 : height_limit);
  if (tw == fw && th == fh) return pc::gdi_copy(r.x, r.y, w, h, fw, fh, std::move(reuse), keep);
  // GDI's HALFTONE stretch is a per-pixel floating-point loop (under Wine
  // it took as long as the copy itself): copy at the screen's size and
  // scale here.
  std::vector<std::uint8_t> full;
  if (keep) full = std::move(keep->full_size);
  auto copy = pc::gdi_copy(r.x, r.y, w, h, fw, fh, std::move(full), keep);
  if (!copy) return copy;
  CopiedPicture out;
  out.width = tw;
  out.height = th;
  out.bgra = std::move(reuse);
  video::scale_bgra(copy->bgra, copy->width, copy->height, tw, th, out.bgra);
  if (keep) keep->full_size = std::move(copy->bgra);
  return out;
}

void copy_thread(std::shared_ptr<ThreadQueue<CopyJob>> jobs, std::shared_ptr<ThreadQueue<CopyAnswer>> answers,
                 CopyFn copy, std::shared_ptr<std::atomic<bool>> finished) {
  platform::desktop::name_this_thread(u"quillmere-gdi");
  // Goes when the thread ends, whichever way it leaves the loop.
  pc::CopyTarget target;
  while (auto job = jobs->pop()) {
    auto t0 = std::chrono::steady_clock::now();
    auto res = copy(job->rect, job->scaled, job->height_limit, &target);
    auto took = std::chrono::steady_clock::now() - t0;
    CopyAnswer a{std::move(res), job->requested, took, job->rect, job->tag, job->scaled};
    if (!answers->push(std::move(a))) break;
  }
  finished->store(true);
}

}  // namespace

qm::Result<CopiedPicture> gdi_copy(const Rect& r, std::vector<std::uint8_t> reuse, pc::CopyTarget* keep) {
  return copy_sized(r, false, 0, std::move(reuse), keep);
}
qm::Result<CopiedPicture> gdi_copy_scaled(const Rect& r, std::uint32_t height_limit, std::vector<std::uint8_t> reuse,
                                          pc::CopyTarget* keep) {
  return copy_sized(r, true, height_limit, std::move(reuse), keep);
}
qm::Result<CopiedPicture> copy_screen(const Rect& r, bool scaled, std::uint32_t height_limit, pc::CopyTarget* keep) {
  return copy_sized(r, scaled, height_limit, {}, keep);
}

std::unique_ptr<ScreenCopier> ScreenCopier::start(CopyFn copy, bool allow_thread, std::string* start_error) {
  std::unique_ptr<ScreenCopier> c(new ScreenCopier());
  c->copy_ = copy;
  c->answers_ = std::make_shared<ThreadQueue<CopyAnswer>>();
  c->finished_ = std::make_shared<std::atomic<bool>>(false);
  if (!allow_thread) {
    if (start_error) *start_error = "copying inline by request";
    return c;
  }
  c->jobs_ = std::make_shared<ThreadQueue<CopyJob>>();
  try {
    c->thread_ = std::thread(copy_thread, c->jobs_, c->answers_, copy, c->finished_);
  } catch (const std::system_error& e) {
    if (start_error) *start_error = e.what();
    c->jobs_.reset();
  }
  return c;
}

void ScreenCopier::issue(CopyJob job) {
  if (jobs_ && thread_.joinable()) {
    if (jobs_->push(std::move(job))) busy_ = true;
    return;
  }
  if (!inline_target_) inline_target_ = std::make_unique<pc::CopyTarget>();
  auto t0 = std::chrono::steady_clock::now();
  auto res = copy_(job.rect, job.scaled, job.height_limit, inline_target_.get());
  auto took = std::chrono::steady_clock::now() - t0;
  answers_->push(CopyAnswer{std::move(res), job.requested, took, job.rect, job.tag, job.scaled});
}

std::optional<CopyAnswer> ScreenCopier::take_answer() {
  auto a = answers_->try_pop();
  if (a) busy_ = false;
  return a;
}

ScreenCopier::~ScreenCopier() {
  if (jobs_) jobs_->close();
  if (thread_.joinable()) {
    // A GDI call that never returns may hold the thread; wait a short time,
    // then leave it to end by itself when the call returns.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (!finished_->load() && std::chrono::steady_clock::now() < deadline)
      qm::mono_sleep(std::chrono::milliseconds(5));
    if (finished_->load()) {
      thread_.join();
    } else {
      qm::err_line("Quillmere: a screen copy is still running in Windows; leaving it to finish.");
      qm::join_elsewhere(std::move(thread_));
    }
  }
  answers_->close();
}

void note_copy_size(CopySizeNote& n, std::uint32_t copy_w, std::uint32_t copy_h, std::uint32_t cap_w,
                    std::uint32_t cap_h) {
  if (n.written) return;
  n.written = true;
  ++n.count;
  qm::err_line("Quillmere: screen copy is " + std::to_string(copy_w) + "x" + std::to_string(copy_h) +
               ", capture is " + std::to_string(cap_w) + "x" + std::to_string(cap_h));
}

}  // namespace capture
