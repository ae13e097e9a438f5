#pragma once
// Whether this copy runs as administrator: worked out once, on first use, from
// the process token, and fixed for the life of the process.
namespace platform {

struct ElevatedFlag {
  operator bool() const;  // NOLINT: reads like the flag it stands for
};
inline constexpr ElevatedFlag ELEVATED{};

}  // namespace platform
