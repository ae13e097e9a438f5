#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/stdio.hpp"

namespace platform {

std::optional<Pipe> make_pipe() {
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, nullptr, 0)) return std::nullopt;
  return Pipe{r, w};
}

void redirect_std(PipeEnd write_end) {
  // A windowed program starts with no valid descriptors 1 and 2; give the C
  // runtime its own descriptor on the pipe and copy it onto both, so printf
  // and std::cout reach the log as well.
  HANDLE dup = nullptr;
  if (DuplicateHandle(GetCurrentProcess(), write_end, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(dup), _O_WRONLY | _O_BINARY);
    if (fd >= 0) {
      _dup2(fd, 1);
      _dup2(fd, 2);
      if (fd > 2) _close(fd);
    } else {
      CloseHandle(dup);
    }
  }
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  // The C runtime may have set the standard handles to its own duplicates
  // above; the system's standard handles are the pipe's write end itself.
  SetStdHandle(STD_OUTPUT_HANDLE, write_end);
  SetStdHandle(STD_ERROR_HANDLE, write_end);
}

PipeRead read_pipe(PipeEnd r, std::span<std::uint8_t> buf) {
  DWORD n = 0;
  if (!ReadFile(r, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
    DWORD e = GetLastError();
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return {ReadStatus::end, 0};
    return {ReadStatus::error, 0};
  }
  if (n == 0) return {ReadStatus::end, 0};
  return {ReadStatus::data, n};
}

bool write_pipe(PipeEnd w, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    if (!WriteFile(w, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n, nullptr)) return false;
    done += n;
  }
  return true;
}

std::size_t pipe_waiting(PipeEnd r) {
  DWORD avail = 0;
  if (!PeekNamedPipe(r, nullptr, 0, nullptr, &avail, nullptr)) return 0;
  return avail;
}

void close_pipe_end(PipeEnd e) { CloseHandle(e); }

}  // namespace platform
