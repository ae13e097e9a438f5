// Stands in for a newer program in the updater's test: says which build it
// is in a file beside itself, then ends.
#include <windows.h>

#include <cstdio>
#include <string>

int main() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 1;
  std::wstring p(path, n);
  p = p.substr(0, p.find_last_of(L'\\') + 1) + L"reported.txt";
  FILE* f = _wfopen(p.c_str(), L"wb");
  if (!f) return 1;
  std::fputs("build 94", f);
  std::fclose(f);
  return 0;
}
