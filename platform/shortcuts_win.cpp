#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <filesystem>

#include "base/text.hpp"
#include "platform/shortcuts.hpp"
#include "platform/wide.hpp"

namespace platform {
namespace {

bool has_lnk_extension(const std::wstring& name) {
  if (name.size() <= 4) return false;
  std::wstring ext = name.substr(name.size() - 4);
  for (auto& c : ext) c = static_cast<wchar_t>(c >= L'A' && c <= L'Z' ? c + 32 : c);
  return ext == L".lnk";
}

std::optional<std::string> shortcut_target(const std::wstring& path) {
  IShellLinkW* link = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&link))))
    return std::nullopt;
  std::optional<std::string> out;
  IPersistFile* file = nullptr;
  if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
    if (SUCCEEDED(file->Load(path.c_str(), 0))) {
      wchar_t buf[1024] = {};
      if (SUCCEEDED(link->GetPath(buf, 1024, nullptr, 0))) {
        buf[1023] = 0;
        std::string t = qm::utf16_to_utf8(from_wide(buf));
        if (!t.empty()) out = t;
      }
    }
    file->Release();
  }
  link->Release();
  return out;
}

}  // namespace

std::optional<std::string> startup_folder() {
  PWSTR p = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_Startup, 0, nullptr, &p);
  std::optional<std::string> out;
  if (SUCCEEDED(hr) && p) {
    auto u = from_wide(p);
    auto s = qm::utf16_to_utf8(u);
    if (!u.empty() && qm::utf8_to_utf16(s) == u) out = s;
  }
  if (p) CoTaskMemFree(p);
  return out;
}

std::vector<std::pair<std::string, std::string>> startup_shortcuts(const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> out;
  HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(init) && init != RPC_E_CHANGED_MODE) return out;
  std::error_code ec;
  std::filesystem::directory_iterator it(std::filesystem::path(to_wide(qm::utf8_to_utf16(folder))), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code fe;
    if (!it->is_regular_file(fe)) continue;
    std::wstring name = it->path().filename().wstring();
    if (!has_lnk_extension(name)) continue;
    auto target = shortcut_target(it->path().wstring());
    if (!target) continue;
    out.emplace_back(qm::utf16_to_utf8(from_wide(it->path().wstring())), *target);
  }
  if (SUCCEEDED(init)) CoUninitialize();
  return out;
}

}  // namespace platform
