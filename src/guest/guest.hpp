#pragma once
// Privacy mode: the access-code store.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/sender.hpp"
#include "base/text.hpp"

namespace guest {

struct RestCode {
  std::string id;
  std::string hash;
  std::string seal;
  std::uint64_t exp = 0;
  bool once = false;
  bool spent = false;
  bool operator==(const RestCode&) const = default;
};

struct GuestStore {
  bool privacy = false;
  std::string vell;
  std::uint64_t rev = 0;
  std::vector<RestCode> codes;
};

// The process-wide store and its lock; a lock left by an exception is used
// anyway.
std::mutex& store_mutex();
GuestStore& store();

// What privacy mode takes from the host around it: the link's clock, the
// running link, and the settings folder with its sealing and file steps.
// The link hands it in (attach); until then the real clock, no link and no
// store file.
struct Host {
  std::function<std::int64_t()> wall_ms;
  std::function<void()> wake_link;
  std::function<qm::Sender<std::string>()> site_texts;
  std::function<std::filesystem::path()> settings_folder;
  std::function<std::optional<qm::Bytes>(std::span<const std::uint8_t>)> seal;
  std::function<std::optional<qm::Bytes>(std::span<const std::uint8_t>)> unseal;
  std::function<void(const std::filesystem::path&)> restrict_to_user;
  std::function<bool(const std::filesystem::path&, const std::filesystem::path&)> replace_file;
};
void attach(Host h);
// A copy of the host handed in (its empty slots filled with the defaults).
Host host();

// n random bytes as 2n lower-case hexadecimal characters.
std::string random_hex(std::size_t n);

}  // namespace guest
