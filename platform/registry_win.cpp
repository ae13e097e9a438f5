#include <windows.h>

#include <vector>

#include "platform/registry.hpp"
#include "platform/wide.hpp"

namespace platform {

std::optional<WideRead> machine_string(std::u16string_view subkey, std::u16string_view value, std::size_t buffer_bytes) {
  std::vector<wchar_t> buf(buffer_bytes / 2 + 1, 0);
  DWORD size = static_cast<DWORD>(buffer_bytes);
  auto k = to_wide(subkey), v = to_wide(value);
  LSTATUS s = RegGetValueW(HKEY_LOCAL_MACHINE, k.c_str(), v.c_str(), RRF_RT_REG_SZ, nullptr, buf.data(), &size);
  if (s != ERROR_SUCCESS) return std::nullopt;
  std::size_t units = std::min<std::size_t>(size / 2, buffer_bytes / 2);
  return WideRead{std::u16string(buf.begin(), buf.begin() + units), size};
}

std::optional<WideRead> dns_host_name(std::size_t buffer_units) {
  std::vector<wchar_t> buf(buffer_units + 1, 0);
  DWORD len = static_cast<DWORD>(buffer_units);
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf.data(), &len)) return std::nullopt;
  std::size_t units = std::min<std::size_t>(len, buffer_units);
  return WideRead{std::u16string(buf.begin(), buf.begin() + units), units * 2};
}

}  // namespace platform
