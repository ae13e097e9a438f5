#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/stdio.hpp"

namespace platform {

std::optional<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{fds[0], fds[1]};
}

void redirect_std(PipeEnd write_end) {
  ::dup2(write_end, 1);
  ::dup2(write_end, 2);
}

PipeRead read_pipe(PipeEnd r, std::span<std::uint8_t> buf) {
  ssize_t n = ::read(r, buf.data(), buf.size());
  if (n < 0) return {ReadStatus::error, 0};
  if (n == 0) return {ReadStatus::end, 0};
  return {ReadStatus::data, static_cast<std::size_t>(n)};
}

bool write_pipe(PipeEnd w, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(w, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::size_t pipe_waiting(PipeEnd r) {
  int n = 0;
  if (::ioctl(r, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

void close_pipe_end(PipeEnd e) { ::close(e); }

}  // namespace platform
