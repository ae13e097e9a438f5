#include <windows.h>

#include "base/text.hpp"
#include "platform/detail/handle_io.hpp"
#include "platform/detail/win_error.hpp"
#include "platform/program_file.hpp"
#include "platform/wide.hpp"

namespace platform {
namespace {

using platform::detail::system_message;

using platform::detail::write_all;

// The program's own files are small; a size past this is not one of them.
constexpr std::size_t kReadLimit = std::size_t(1) << 31;

std::optional<qm::Bytes> read_handle(HANDLE h) {
  auto read = platform::detail::read_to_end(h, kReadLimit);
  if (!read.ok) return std::nullopt;
  return std::move(read.data);
}

class WinHeld : public HeldFile {
 public:
  explicit WinHeld(HANDLE h) : h_(h) {}
  ~WinHeld() override { CloseHandle(h_); }
  std::optional<qm::Bytes> read_all() override {
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(h_, zero, nullptr, FILE_BEGIN)) return std::nullopt;
    return read_handle(h_);
  }

 private:
  HANDLE h_;
};

}  // namespace

StagedWrite write_new_and_read_back(const std::filesystem::path& p, std::span<const std::uint8_t> bytes) {
  StagedWrite r;
  HANDLE h = CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    r.message = system_message(GetLastError());
    return r;
  }
  if (!write_all(h, bytes) || !FlushFileBuffers(h)) {
    r.status = StagedWrite::write_failed;
    r.message = system_message(GetLastError());
    CloseHandle(h);
    return r;
  }
  LARGE_INTEGER zero{};
  std::optional<qm::Bytes> back;
  if (SetFilePointerEx(h, zero, nullptr, FILE_BEGIN)) back = read_handle(h);
  CloseHandle(h);
  if (!back) {
    r.status = StagedWrite::read_failed;
    return r;
  }
  r.status = StagedWrite::ok;
  r.read_back = std::move(*back);
  return r;
}

std::optional<std::string> write_new_file(const std::filesystem::path& p, std::span<const std::uint8_t> bytes) {
  HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return system_message(GetLastError());
  bool ok = write_all(h, bytes);
  DWORD e = GetLastError();
  CloseHandle(h);
  if (!ok) return system_message(e);
  return std::nullopt;
}

std::unique_ptr<HeldFile> hold_for_reading(const std::filesystem::path& p) {
  HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  return std::make_unique<WinHeld>(h);
}

std::optional<std::string> rename_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                       bool replace) {
  if (MoveFileExW(from.c_str(), to.c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0)) return std::nullopt;
  return system_message(GetLastError());
}

}  // namespace platform
