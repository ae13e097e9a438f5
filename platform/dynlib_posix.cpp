#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <optional>

#include "platform/dynlib.hpp"

namespace platform {
namespace {
std::mutex g_mu;
std::string g_stand_in = "libopenh264.so.7";
std::optional<std::string> g_final;

bool is_elf(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char m[4] = {};
  bool elf = ::read(fd, m, 4) == 4 && std::memcmp(m, "\x7f" "ELF", 4) == 0;
  ::close(fd);
  return elf;
}

qm::Result<void*> open_lib(const std::filesystem::path& p) {
  std::string name;
  if (is_elf(p)) {
    name = p.string();
  } else {
    if (::access(p.c_str(), R_OK) != 0) return qm::fail("The specified module could not be found.");
    std::lock_guard lk(g_mu);
    name = g_stand_in;
  }
  if (name.empty()) return qm::fail("The specified module could not be found.");
  void* h = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return qm::fail(::dlerror());
  return h;
}
}  // namespace

qm::Result<void*> load_library_system_deps(const std::filesystem::path& p) { return open_lib(p); }
qm::Result<void*> load_library(const std::filesystem::path& p) { return open_lib(p); }
void free_library(void* lib) {
  if (lib) ::dlclose(lib);
}
void* library_symbol(void* lib, const char* name) { return lib ? ::dlsym(lib, name) : nullptr; }

ReadLockedFile::~ReadLockedFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::unique_ptr<ReadLockedFile> ReadLockedFile::open(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::unique_ptr<ReadLockedFile> f(new ReadLockedFile());
  f->handle_ = fd;
  return f;
}

qm::Result<qm::Bytes> ReadLockedFile::read_all() {
  qm::Bytes out;
  if (::lseek(static_cast<int>(handle_), 0, SEEK_SET) < 0) return qm::fail(std::strerror(errno));
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return qm::fail(std::strerror(errno));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

std::string ReadLockedFile::final_path() {
  {
    std::lock_guard lk(g_mu);
    if (g_final) return *g_final;
  }
  char buf[4096];
  std::string link = "/proc/self/fd/" + std::to_string(handle_);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

#if defined(QM_TEST_HOOKS)
void steer_library_stand_in(std::string soname) {
  std::lock_guard lk(g_mu);
  g_stand_in = std::move(soname);
}
void steer_final_path(std::optional<std::string> p) {
  std::lock_guard lk(g_mu);
  g_final = std::move(p);
}
#endif

}  // namespace platform
