#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <knownfolders.h>

#include "platform/user_files.hpp"
#include "platform/wide.hpp"

namespace platform::user_files {

namespace {

std::wstring z(std::u16string_view s) { return to_wide(s); }

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// Opens for attribute reads only; folders need backup semantics.
HANDLE open_any(std::u16string_view path, DWORD access) {
  return CreateFileW(z(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

class FileReader final : public Reader {
 public:
  explicit FileReader(HANDLE h) { h_.h = h; }
  qm::Result<qm::Bytes> read(std::size_t max) override {
    qm::Bytes out(max);
    DWORD got = 0;
    if (!ReadFile(h_.h, out.data(), static_cast<DWORD>(max), &got, nullptr)) return qm::fail("the read failed");
    out.resize(got);
    return out;
  }

 private:
  Handle h_;
};

}  // namespace

std::optional<std::u16string> known_folder(Known k) {
  const KNOWNFOLDERID* id = k == Known::desktop     ? &FOLDERID_Desktop
                            : k == Known::documents ? &FOLDERID_Documents
                            : k == Known::downloads ? &FOLDERID_Downloads
                                                    : &FOLDERID_Pictures;
  PWSTR p = nullptr;
  HRESULT hr = SHGetKnownFolderPath(*id, 0, nullptr, &p);
  std::optional<std::u16string> out;
  if (SUCCEEDED(hr) && p) out = from_wide(p);
  CoTaskMemFree(p);
  return out;
}

std::optional<std::u16string> canonical(std::u16string_view path) {
  Handle f;
  f.h = open_any(path, 0);
  if (f.h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::wstring buf(512, L'\0');
  for (int round = 0; round < 2; ++round) {
    DWORD n = GetFinalPathNameByHandleW(f.h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::nullopt;
    if (n < buf.size()) return from_wide(std::wstring_view(buf.data(), n));
    buf.assign(n + 1, L'\0');
  }
  return std::nullopt;
}

std::optional<Attributes> attributes(std::u16string_view path) {
  Handle f;
  f.h = open_any(path, FILE_READ_ATTRIBUTES);
  if (f.h == INVALID_HANDLE_VALUE) return std::nullopt;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  FILE_STANDARD_INFO st{};
  if (!GetFileInformationByHandleEx(f.h, FileAttributeTagInfo, &tag, sizeof tag)) return std::nullopt;
  if (!GetFileInformationByHandleEx(f.h, FileStandardInfo, &st, sizeof st)) return std::nullopt;
  Attributes a;
  a.attributes = tag.FileAttributes;
  a.reparse_tag = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? tag.ReparseTag : 0;
  a.size = static_cast<std::uint64_t>(st.EndOfFile.QuadPart);
  return a;
}

qm::Result<void> enumerate(std::u16string_view folder, const std::function<bool(const Entry&)>& each) {
  std::u16string pattern(folder);
  if (!pattern.empty() && pattern.back() != u'\\') pattern += u'\\';
  pattern += u'*';
  WIN32_FIND_DATAW d{};
  HANDLE h = FindFirstFileExW(z(pattern).c_str(), FindExInfoBasic, &d, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return qm::fail("the folder did not open");
  do {
    std::wstring_view name(d.cFileName);
    if (name == L"." || name == L"..") continue;
    Entry e;
    e.name = from_wide(name);
    e.attributes = d.dwFileAttributes;
    e.reparse_tag = (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? d.dwReserved0 : 0;
    e.size_high = d.nFileSizeHigh;
    e.size_low = d.nFileSizeLow;
    e.write_time = (static_cast<std::uint64_t>(d.ftLastWriteTime.dwHighDateTime) << 32) | d.ftLastWriteTime.dwLowDateTime;
    if (!each(e)) break;
  } while (FindNextFileW(h, &d));
  FindClose(h);
  return qm::ok();
}

qm::Result<std::unique_ptr<Reader>> open_read(std::u16string_view path) {
  HANDLE h = CreateFileW(z(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return qm::fail("the file did not open");
  return std::unique_ptr<Reader>(std::make_unique<FileReader>(h));
}

std::intptr_t shell_open(std::u16string_view path) {
  std::wstring file = z(path);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // No error dialog: a viewer's request must never leave a box waiting on the host.
  info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return 0;
  return reinterpret_cast<std::intptr_t>(info.hInstApp);
}

}  // namespace platform::user_files
