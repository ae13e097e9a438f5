/* Put in place of a system tool (schtasks.exe, reg.exe) in a test prefix:
 * lists the handles it was given by its parent, then holds them for a while,
 * as a slow tool would. Each run writes C:\quillmere-probe\<pid>.txt:
 *
 *   line <its command line>
 *   std <value>                                  one per standard handle
 *   socket <value> <tcp|udp|other> <listen|-> <address>:<port>
 *   handle <value> <file type> <object type> <object name, or ->
 *   done
 *
 * Every line but "line", "std" and "done" is a handle of the parent's that
 * reached the child. Wine answers no socket call on an inherited socket, so
 * there a socket shows as a handle line of file type 3 (a pipe) whose object
 * has no name.
 *
 * A handle the parent let the child inherit keeps its inheritable flag in
 * the child; the handles the system makes for a new process do not have it.
 * It holds until C:\quillmere-probe\release exists, at most 30 s, and exits
 * with code 1 (a tool that found nothing). */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <stdio.h>
#include <winternl.h>

typedef NTSTATUS(NTAPI* QueryObject)(HANDLE, int, PVOID, ULONG, PULONG);

/* ObjectNameInformation (1) or ObjectTypeInformation (2) as UTF-16, or "-". */
static void object_text(QueryObject q, HANDLE h, int what, wchar_t* out, int cap) {
  static unsigned char buf[4096];
  ULONG n = 0;
  swprintf(out, cap, L"-");
  if (!q || q(h, what, buf, sizeof buf, &n) != 0) return;
  UNICODE_STRING* u = (UNICODE_STRING*)buf;
  if (u->Buffer && u->Length) swprintf(out, cap, L"%.*ls", (int)(u->Length / 2), u->Buffer);
}

static int describe_socket(char* out, size_t cap, SOCKET s) {
  int type = 0, listening = 0, n = sizeof type;
  getsockopt(s, SOL_SOCKET, SO_TYPE, (char*)&type, &n);
  n = sizeof listening;
  getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, (char*)&listening, &n);
  struct sockaddr_storage ss;
  int len = sizeof ss;
  char host[64] = "?";
  unsigned port = 0;
  memset(&ss, 0, sizeof ss);
  if (getsockname(s, (struct sockaddr*)&ss, &len) == 0) {
    if (ss.ss_family == AF_INET) {
      struct sockaddr_in* a = (struct sockaddr_in*)&ss;
      inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
      port = ntohs(a->sin_port);
    } else if (ss.ss_family == AF_INET6) {
      struct sockaddr_in6* a = (struct sockaddr_in6*)&ss;
      inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
      port = ntohs(a->sin6_port);
    }
  }
  return snprintf(out, cap, "socket %lu %s %s %s:%u\n", (unsigned long)s, type == SOCK_STREAM ? "tcp" : type == SOCK_DGRAM ? "udp" : "other",
          listening ? "listen" : "-", host, port);
}

int wmain(void) {
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  QueryObject q = (QueryObject)(void*)GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject");
  /* The list is made before the report file is opened: the C runtime's
   * files are inheritable and would be listed too. */
  static char report[65536];
  int used = 0;
#define SAY(...) \
  used += snprintf(report + used, used < (int)sizeof report ? sizeof report - used : 0, __VA_ARGS__)
  SAY("line %ls\n", GetCommandLineW());
  HANDLE std_handles[3] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                           GetStdHandle(STD_ERROR_HANDLE)};
  for (ULONG_PTR v = 4; v < 0x10000; v += 4) {
    HANDLE h = (HANDLE)v;
    DWORD flags = 0;
    if (!GetHandleInformation(h, &flags) || !(flags & HANDLE_FLAG_INHERIT)) continue;
    if (h == std_handles[0] || h == std_handles[1] || h == std_handles[2]) {
      SAY("std %lu\n", (unsigned long)v);
      continue;
    }
    int type = 0, n = sizeof type;
    if (getsockopt((SOCKET)v, SOL_SOCKET, SO_TYPE, (char*)&type, &n) == 0) {
      used += describe_socket(report + used, used < (int)sizeof report ? sizeof report - used : 0, (SOCKET)v);
      continue;
    }
    wchar_t kind[128], object[512];
    object_text(q, h, 2, kind, 128);
    object_text(q, h, 1, object, 512);
    SAY("handle %lu %lu %ls %ls\n", (unsigned long)v, (unsigned long)GetFileType(h), kind, object);
  }
  SAY("done\n");
  CreateDirectoryW(L"C:\\quillmere-probe", NULL);
  wchar_t name[64];
  swprintf(name, 64, L"C:\\quillmere-probe\\%lu.part", GetCurrentProcessId());
  FILE* out = _wfopen(name, L"w");
  if (!out) return 3;
  fputs(report, out);
  fclose(out);
  /* Whole reports only, under their final name. */
  wchar_t final_name[64];
  swprintf(final_name, 64, L"C:\\quillmere-probe\\%lu.txt", GetCurrentProcessId());
  MoveFileW(name, final_name);
  for (int i = 0; i < 300; ++i) {
    if (GetFileAttributesW(L"C:\\quillmere-probe\\release") != INVALID_FILE_ATTRIBUTES) break;
    Sleep(100);
  }
  fputs("probe\n", stdout);
  return 1;
}
