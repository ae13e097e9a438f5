#include <windows.h>

#include <dpapi.h>

#include "platform/dpapi.hpp"
#include "platform/wide.hpp"

namespace platform {
namespace {
qm::Bytes take(DATA_BLOB& b) {
  qm::Bytes out(b.pbData, b.pbData + b.cbData);
  LocalFree(b.pbData);
  return out;
}
}  // namespace

std::optional<qm::Bytes> dpapi_protect(std::span<const std::uint8_t> plain, std::u16string_view description) {
  DATA_BLOB in{static_cast<DWORD>(plain.size()), const_cast<BYTE*>(plain.data())};
  DATA_BLOB out{};
  auto desc = to_wide(description);
  if (!CryptProtectData(&in, desc.c_str(), nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return std::nullopt;
  return take(out);
}

std::optional<qm::Bytes> dpapi_unprotect(std::span<const std::uint8_t> blob) {
  DATA_BLOB in{static_cast<DWORD>(blob.size()), const_cast<BYTE*>(blob.data())};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return std::nullopt;
  return take(out);
}

}  // namespace platform
