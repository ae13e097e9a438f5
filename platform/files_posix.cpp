// Stand-in: symbolic links play the reparse points.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/files.hpp"

namespace platform {
namespace {
bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}
}  // namespace

CreateNew create_new_file(const path& p, bool) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return CreateNew::failed;
  ::close(fd);
  return CreateNew::created;
}

bool is_reparse_point(const path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool own_attributes_readable(const path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

bool append_to_file(const path& p, std::span<const std::uint8_t> bytes) {
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write_all(fd, bytes);
  ::close(fd);
  return ok;
}

bool move_replace(const path& from, const path& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

bool copy_replace(const path& from, const path& to) {
  std::error_code ec;
  return std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec) && !ec;
}

bool delete_file(const path& p) { return ::unlink(p.c_str()) == 0; }

SelfOpen write_new_self(const path& p, std::span<const std::uint8_t> bytes) {
  SelfOpen r;
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    r.status = is_reparse_point(p) ? SelfOpen::link : SelfOpen::failed;
    r.message = std::strerror(errno);
    return r;
  }
  if (!write_all(fd, bytes)) {
    r.message = std::strerror(errno);
    ::close(fd);
    return r;
  }
  ::close(fd);
  r.status = SelfOpen::ok;
  return r;
}

SelfOpen read_self(const path& p) {
  SelfOpen r;
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    r.status = errno == ELOOP ? SelfOpen::link : SelfOpen::failed;
    r.message = std::strerror(errno);
    return r;
  }
  std::uint8_t buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.message = std::strerror(errno);
      ::close(fd);
      return r;
    }
    if (n == 0) break;
    r.data.insert(r.data.end(), buf, buf + n);
  }
  ::close(fd);
  r.status = SelfOpen::ok;
  return r;
}

std::string last_error_message() { return std::strerror(errno); }

}  // namespace platform
