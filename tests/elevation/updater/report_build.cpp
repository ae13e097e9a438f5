// Stands in for a newer program in the updater's test: says which build it
// is, and what it got of the copy that started it, in a file beside itself,
// then ends.
#include <windows.h>

#include <cstdio>
#include <string>

int main() {
  // Every handle of the old copy's that reached this one, its standard
  // handles among them when they are pipes (the old copy's log). Listed
  // before the report is opened: the C runtime's files are inheritable.
  std::string report = "build 94";
  HANDLE std_handles[3] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                           GetStdHandle(STD_ERROR_HANDLE)};
  for (ULONG_PTR v = 4; v < 0x10000; v += 4) {
    DWORD flags = 0;
    HANDLE h = reinterpret_cast<HANDLE>(v);
    if (h == std_handles[0] || h == std_handles[1] || h == std_handles[2]) continue;
    if (GetHandleInformation(h, &flags) && (flags & HANDLE_FLAG_INHERIT))
      report += "\nhandle " + std::to_string(v) + " type " + std::to_string(GetFileType(h));
  }
  for (int i = 0; i < 3; ++i)
    if (std_handles[i] && std_handles[i] != INVALID_HANDLE_VALUE && GetFileType(std_handles[i]) == FILE_TYPE_PIPE)
      report += "\nstandard handle " + std::to_string(i) + " is a pipe";

  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 1;
  std::wstring p(path, n);
  p = p.substr(0, p.find_last_of(L'\\') + 1);
  // Written whole under a name of its own, then given the one the test waits for.
  const std::wstring part = p + L"reported.part", done = p + L"reported.txt";
  FILE* f = _wfopen(part.c_str(), L"wb");
  if (!f) return 1;
  std::fputs(report.c_str(), f);
  std::fclose(f);
  return MoveFileW(part.c_str(), done.c_str()) ? 0 : 1;
}
