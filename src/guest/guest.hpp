#pragma once
// Privacy mode: the access-code store.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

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

// The codes list of "guest.json".
qm::Result<std::vector<RestCode>> read_codes(const nlohmann::json& list);

// n random bytes as 2n lower-case hexadecimal characters.
std::string random_hex(std::size_t n);

}  // namespace guest
