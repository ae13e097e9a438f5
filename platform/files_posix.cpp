// Stand-in: symbolic links play the reparse points.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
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

bool sync_path(const path& p, int flags) {
  int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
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

bool move_replace(const path& from, const path& to) {
  if (!sync_path(from, O_RDONLY | O_NOFOLLOW)) return false;
  note_flush("file " + path_text(from));
  if (::rename(from.c_str(), to.c_str()) != 0) return false;
  // The move is done; a folder that cannot be synced still holds the new file.
  path folder = to.parent_path().empty() ? path(".") : to.parent_path();
  if (sync_path(folder, O_RDONLY | O_DIRECTORY)) note_flush("folder " + path_text(folder));
  return true;
}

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

SelfOpen read_self(const path& p, std::size_t limit) {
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
    if (std::size_t(n) > limit - r.data.size()) {
      r.data.clear();
      r.message = "the file is larger than " + std::to_string(limit) + " bytes";
      ::close(fd);
      return r;
    }
    r.data.insert(r.data.end(), buf, buf + n);
  }
  ::close(fd);
  r.status = SelfOpen::ok;
  return r;
}

std::string last_error_message() { return std::strerror(errno); }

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
