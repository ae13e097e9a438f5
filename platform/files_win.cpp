#include <windows.h>

#include <mutex>

#include "base/text.hpp"
#include "platform/detail/handle_io.hpp"
#include "platform/detail/win_error.hpp"
#include "platform/files.hpp"
#include "platform/wide.hpp"

namespace platform {
namespace {
using platform::detail::system_message;
using platform::detail::write_all;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

#ifdef QM_TEST_HOOKS
std::mutex g_flush_mu;
std::vector<std::string> g_flushes;
void note_flush(std::string what) {
  std::lock_guard lk(g_flush_mu);
  g_flushes.push_back(std::move(what));
}
#else
void note_flush(std::string) {}
#endif

bool handle_is_reparse(HANDLE h, bool& reparse) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return false;
  reparse = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  return true;
}

// Opens a file of the program's own without following a link; a file that
// is a reparse point is reported as such and not opened.
HANDLE open_self(const path& p, DWORD access, DWORD disposition, SelfOpen& r) {
  HANDLE h = CreateFileW(p.c_str(), access, kShareAll, nullptr, disposition, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    r.message = system_message(GetLastError());
    return nullptr;
  }
  bool reparse = false;
  if (!handle_is_reparse(h, reparse)) {
    r.message = system_message(GetLastError());
    CloseHandle(h);
    return nullptr;
  }
  if (reparse) {
    CloseHandle(h);
    r.status = SelfOpen::link;
    return nullptr;
  }
  return h;
}

}  // namespace

CreateNew create_new_file(const path& p, bool open_reparse_point) {
  DWORD flags = FILE_ATTRIBUTE_NORMAL | (open_reparse_point ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return CreateNew::failed;
  bool reparse = false;
  handle_is_reparse(h, reparse);
  CloseHandle(h);
  return reparse ? CreateNew::reparse_point : CreateNew::created;
}

bool is_reparse_point(const path& p) {
  DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool own_attributes_readable(const path& p) { return GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool append_to_file(const path& p, std::span<const std::uint8_t> bytes) {
  HANDLE h = CreateFileW(p.c_str(), FILE_APPEND_DATA, kShareAll, nullptr, OPEN_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = write_all(h, bytes);
  CloseHandle(h);
  return ok;
}

bool move_replace(const path& from, const path& to) {
  // Any handle's FlushFileBuffers writes out all of the file's cached data,
  // also what an earlier, closed handle wrote.
  HANDLE h = CreateFileW(from.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool flushed = FlushFileBuffers(h) != 0;
  CloseHandle(h);
  if (!flushed) return false;
  note_flush("file " + path_text(from));
  // The write-through move returns once the folder's change is on the disk.
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool copy_replace(const path& from, const path& to) {
  return CopyFileExW(from.c_str(), to.c_str(), nullptr, nullptr, nullptr, 0) != 0;
}

bool delete_file(const path& p) { return DeleteFileW(p.c_str()) != 0; }

SelfOpen write_new_self(const path& p, std::span<const std::uint8_t> bytes) {
  SelfOpen r;
  HANDLE h = open_self(p, GENERIC_WRITE, CREATE_NEW, r);
  if (!h) return r;
  if (!write_all(h, bytes)) {
    r.message = system_message(GetLastError());
    CloseHandle(h);
    return r;
  }
  CloseHandle(h);
  r.status = SelfOpen::ok;
  return r;
}

SelfOpen read_self(const path& p, std::size_t limit) {
  SelfOpen r;
  HANDLE h = open_self(p, GENERIC_READ, OPEN_EXISTING, r);
  if (!h) return r;
  auto read = platform::detail::read_to_end(h, limit);
  CloseHandle(h);
  if (read.too_large) {
    r.message = "the file is larger than " + std::to_string(limit) + " bytes";
    return r;
  }
  if (!read.ok) {
    r.message = system_message(read.error);
    return r;
  }
  r.data = std::move(read.data);
  r.status = SelfOpen::ok;
  return r;
}

std::string last_error_message() { return system_message(GetLastError()); }

#ifdef QM_TEST_HOOKS
std::vector<std::string> flush_record() {
  std::lock_guard lk(g_flush_mu);
  return g_flushes;
}
void clear_flush_record() {
  std::lock_guard lk(g_flush_mu);
  g_flushes.clear();
}
#endif

}  // namespace platform
