#include "src/elevation/updater/updater.hpp"

#include <cstdio>
#include <exception>

#include <openssl/evp.h>

#include "src/elevation/admin_start/audit.hpp"
#include "platform/elevated.hpp"
#include "src/elevation/admin_start/paths.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "platform/files.hpp"
#include "platform/message_box.hpp"
#include "platform/tools.hpp"

namespace updater {
namespace {

std::optional<qm::Bytes> read_file(const std::filesystem::path& p) {
  auto held = platform::hold_for_reading(p);
  if (!held) return std::nullopt;
  return held->read_all();
}

}  // namespace

std::string sha256_hex(std::span<const std::uint8_t> b) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), md, &n, EVP_sha256(), nullptr);
  return qm::to_hex(std::span<const std::uint8_t>(md, n));
}

std::string install_box_text() {
  return "A newer Quillmere is ready. Install it now?\n\nYes downloads it and restarts this program.\nNo asks again the "
         "next time you open it, or when a newer copy is published.\nCancel turns update checks off.";
}

std::string cannot_install_box_text() {
  return "A newer Quillmere is ready. This copy cannot install it, because it is not running as administrator and its "
         "folder can be changed only by administrators, such as C:\\Program Files\\Quillmere. Start Quillmere as "
         "administrator to install the update, or replace the file yourself.\n\nOK asks again the next time you open "
         "it, or when a newer copy is published.\nCancel turns update checks off.";
}

UpdateAnswer ask_to_install() {
  const bool elevated = platform::ELEVATED;
  auto audit = admin_start::program_write_warning(admin_start::program_path());
  const bool cannot = audit.is_clean() && !elevated;
  auto answer = platform::ask_box(cannot ? cannot_install_box_text() : install_box_text(), "Quillmere",
                                  cannot ? platform::BoxButtons::ok_cancel : platform::BoxButtons::yes_no_cancel);
  if (answer == platform::BoxAnswer::cancel) return UpdateAnswer::TurnOff;
  if (answer == platform::BoxAnswer::yes && !cannot) return UpdateAnswer::Install;
  return UpdateAnswer::Later;
}

HeldMatch open_if_sha256(const std::filesystem::path& p, std::string_view sha256) {
  HeldMatch m;
  auto held = platform::hold_for_reading(p);
  if (!held) return m;
  auto bytes = held->read_all();
  if (!bytes || sha256_hex(*bytes) != sha256) return m;
  m.matches = true;
  m.file = std::move(held);
  return m;
}

bool file_sha256_is(const std::filesystem::path& p, std::string_view sha256) {
  auto bytes = read_file(p);
  return bytes && sha256_hex(*bytes) == sha256;
}

void remove_leftover_update() {
  std::string program = admin_start::program_path();
  if (program.empty()) return;
  auto folder = admin_start::parent_folder(program);
  if (folder.empty()) return;
  platform::delete_file(platform::to_path(folder) / ".quillmere-update.exe");
}

std::optional<std::string> check_download(const public_mode::HttpReply& reply, const ReleaseOffer& offer) {
  if (reply.status != 200) return "the website returned " + std::to_string(reply.status);
  const auto& b = reply.body;
  if (b.size() < kSmallestProgram || b.size() > kDownloadLimit || b[0] != 'M' || b[1] != 'Z')
    return std::string("the download was not a program");
  if (sha256_hex(b) != offer.sha256) return std::string("the download did not match");
  if (!release_signature_ok(offer)) return std::string("the release signature is not valid");
  return std::nullopt;
}

std::string install(std::span<const std::uint8_t> body, const std::string& program_text,
                    const std::function<void()>& started) {
  auto folder_text = admin_start::parent_folder(program_text);
  if (folder_text.empty()) return "the program folder is missing";
  const auto program = platform::to_path(program_text);
  const auto folder = platform::to_path(folder_text);
  const auto staged = folder / ".quillmere-update.exe";
  const auto previous = folder / ".quillmere-previous.exe";
  const std::string fresh = sha256_hex(body);
  auto current = read_file(program);
  if (!current) return platform::last_error_message();
  const std::string old = sha256_hex(*current);
  current.reset();

  platform::delete_file(staged);
  auto w = platform::write_new_and_read_back(staged, body);
  if (w.status == platform::StagedWrite::open_failed || w.status == platform::StagedWrite::write_failed)
    return w.message;
  if (w.status != platform::StagedWrite::ok || sha256_hex(w.read_back) != fresh) {
    platform::delete_file(staged);
    return "the staged update did not match what was downloaded";
  }
  platform::delete_file(previous);
  if (auto e = platform::rename_file(program, previous, true)) {
    platform::delete_file(staged);
    return *e;
  }
  if (auto e = platform::rename_file(staged, program, false)) {
    (void)platform::rename_file(previous, program, true);
    return *e;
  }
  auto check = open_if_sha256(program, fresh);
  if (!check.matches) {
    platform::delete_file(program);
    (void)platform::rename_file(previous, program, true);
    if (file_sha256_is(program, old)) return "the installed update did not match what was downloaded";
    return "the installed update did not match what was downloaded, and the previous program could not be put back "
           "unchanged";
  }
  // The file stays held (others may only read it) until the new copy runs.
  if (auto e = platform::start_program(program_text)) return *e;
  check.file.reset();
  started();
  return "the new program started, but this one did not end";
}

qm::Task<void> update_cycle(UpdaterState& state, const UpdaterDeps& deps) {
  auto [site, updates] = deps.read_settings();
  if (!updates) co_return;
  auto got = co_await https_get(site, "/api/agent/release", kOfferLimit, kOfferDeadline);
  if (!got || got->status != 200) co_return;
  auto offer = read_release_offer(got->body);
  if (!offer) co_return;
  if (offer->build <= PROGRAM_BUILD || state.asked_build == offer->build) co_return;
  if (!release_signature_ok(*offer)) {
    qm::err_line("Quillmere: the website offers build " + std::to_string(offer->build) +
                 " without a valid release signature; not offered.");
    state.asked_build = offer->build;
    co_return;
  }
  UpdateAnswer answer = UpdateAnswer::Later;
  try {
    auto ask = deps.ask;
    answer = co_await qm::run_blocking([ask] { return ask(); });
  } catch (...) {
    answer = UpdateAnswer::Later;
  }
  if (answer == UpdateAnswer::Later) {
    state.asked_build = offer->build;
    co_return;
  }
  if (answer == UpdateAnswer::TurnOff) {
    deps.turn_off();
    qm::out_line("Update checks are off. Turn them on at " + deps.page_url());
    co_return;
  }
  qm::out_line("Downloading the newer Quillmere.");
  auto download = co_await https_get(site, "/download/quillmere.exe", kDownloadLimit, kDownloadDeadline);
  std::optional<std::string> problem;
  if (!download)
    problem = download.error().text;
  else
    problem = check_download(*download, *offer);
  if (problem) {
    qm::err_line("Quillmere could not download the update: " + *problem);
    state.asked_build = offer->build;
    co_return;
  }
  auto failed = install(download->body, deps.program_path(), deps.started);
  qm::err_line("Quillmere could not replace itself: " + failed);
  state.asked_build = offer->build;
}

qm::Task<void> update_task(UpdaterDeps deps) {
  UpdaterState state;
  auto ex = co_await qm::asio::this_coro::executor;
  qm::asio::steady_timer timer(ex);
  for (;;) {
    co_await update_cycle(state, deps);
    timer.expires_after(kCheckInterval);
    qm::error_code ec;
    co_await timer.async_wait(qm::asio::redirect_error(qm::asio::use_awaitable, ec));
  }
}

}  // namespace updater
