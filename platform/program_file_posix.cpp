// Stand-in: POSIX files have no share modes; a held file is an open
// descriptor, which is what the checks read through.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/program_file.hpp"

namespace platform {
namespace {

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<qm::Bytes> read_fd(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::nullopt;
  qm::Bytes out;
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.insert(out.end(), buf, buf + n);
  }
}

class PosixHeld : public HeldFile {
 public:
  explicit PosixHeld(int fd) : fd_(fd) {}
  ~PosixHeld() override { ::close(fd_); }
  std::optional<qm::Bytes> read_all() override { return read_fd(fd_); }

 private:
  int fd_;
};

}  // namespace

StagedWrite write_new_and_read_back(const std::filesystem::path& p, std::span<const std::uint8_t> bytes) {
  StagedWrite r;
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) {
    r.message = std::strerror(errno);
    return r;
  }
  if (!write_all(fd, bytes) || ::fsync(fd) != 0) {
    r.status = StagedWrite::write_failed;
    r.message = std::strerror(errno);
    ::close(fd);
    return r;
  }
  auto back = read_fd(fd);
  ::close(fd);
  if (!back) {
    r.status = StagedWrite::read_failed;
    return r;
  }
  r.status = StagedWrite::ok;
  r.read_back = std::move(*back);
  return r;
}

std::optional<std::string> write_new_file(const std::filesystem::path& p, std::span<const std::uint8_t> bytes) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::string(std::strerror(errno));
  bool ok = write_all(fd, bytes);
  int e = errno;
  ::close(fd);
  if (!ok) return std::string(std::strerror(e));
  return std::nullopt;
}

std::unique_ptr<HeldFile> hold_for_reading(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<PosixHeld>(fd);
}

std::optional<std::string> rename_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                       bool replace) {
  struct stat st;
  if (!replace && ::lstat(to.c_str(), &st) == 0) return std::string(std::strerror(EEXIST));
  if (::rename(from.c_str(), to.c_str()) == 0) return std::nullopt;
  return std::string(std::strerror(errno));
}

}  // namespace platform
