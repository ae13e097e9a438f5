#pragma once
// String values of the machine's registry and the computer's host name.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// What a string read gave: the UTF-16 units the system wrote (a terminator
// may be among them) and the byte count it reported.
struct WideRead {
  std::u16string units;
  std::size_t bytes = 0;
};

// A REG_SZ value under HKEY_LOCAL_MACHINE, read into a buffer of
// `buffer_bytes`; none when the read failed.
std::optional<WideRead> machine_string(std::u16string_view subkey, std::u16string_view value, std::size_t buffer_bytes);

// The DNS host name into a buffer of `buffer_units`; none on failure.
std::optional<WideRead> dns_host_name(std::size_t buffer_units);

#if defined(QM_TEST_HOOKS) && !defined(_WIN32)
// Replaces one value of the stand-in registry; none makes its read fail.
void steer_machine_string(std::u16string subkey, std::u16string value, std::optional<std::u16string> text);
#endif

}  // namespace platform
