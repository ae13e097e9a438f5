#pragma once
// The self-updater: every 900 s, when update checks are on, it reads the
// website's signed release offer; a newer build is put to the user, and on
// Yes downloaded, checked, staged beside the program, swapped in, checked
// again and started, and this process ends.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/asio.hpp"
#include "base/result.hpp"
#include "platform/program_file.hpp"
#include "src/elevation/updater/get.hpp"
#include "src/elevation/updater/offer.hpp"

namespace updater {

inline constexpr std::uint32_t PROGRAM_BUILD = 93;
inline constexpr std::chrono::seconds kCheckInterval{900};
inline constexpr std::uint64_t kDownloadLimit = 41943040;
inline constexpr std::size_t kSmallestProgram = 100000;
// The whole of one GET, redirects included, must end within these.
inline constexpr std::chrono::seconds kOfferDeadline{60};
inline constexpr std::chrono::seconds kDownloadDeadline{900};

enum class UpdateAnswer { Install, Later, TurnOff };

// The message box (blocking): Yes, No and Cancel, or for a copy without
// administrator rights whose folder only administrators can change, OK and
// Cancel (it cannot install).
UpdateAnswer ask_to_install();
std::string install_box_text();
std::string cannot_install_box_text();

struct HeldMatch {
  bool matches = false;
  std::unique_ptr<platform::HeldFile> file;  // still open on a match
};
HeldMatch open_if_sha256(const std::filesystem::path& p, std::string_view sha256);
bool file_sha256_is(const std::filesystem::path& p, std::string_view sha256);
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// Deletes ".quillmere-update.exe" beside the program; failures are ignored.
void remove_leftover_update();

// The checks of a downloaded program against its offer; the error text.
std::optional<std::string> check_download(const public_mode::HttpReply& reply, const ReleaseOffer& offer);

// Replaces `program` by `body` (whose offer was checked) through the staged
// file, starts the new copy and then calls `started` (which ends the
// process). The error text of the first failing step.
std::string install(std::span<const std::uint8_t> body, const std::string& program,
                    const std::function<void()>& started);

struct UpdaterDeps {
  // The website address and whether update checks are on, copied under the
  // settings lock.
  std::function<std::pair<std::string, bool>()> read_settings;
  // Turns update checks off and saves the settings (under the lock).
  std::function<void()> turn_off;
  std::function<UpdateAnswer()> ask;           // run on the blocking pool
  std::function<std::string()> program_path;
  std::function<void()> started;               // stop the hook thread, end the process
  std::function<std::string()> page_url;
};

struct UpdaterState {
  std::optional<std::uint32_t> asked_build;
};

// One cycle (steps 1 to 8); the caller sleeps between cycles.
qm::Task<void> update_cycle(UpdaterState& state, const UpdaterDeps& deps);
// Runs the cycles for the life of the process.
qm::Task<void> update_task(UpdaterDeps deps);

}  // namespace updater
