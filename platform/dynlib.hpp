#pragma once
// Loading a library at run time, and reading a file while nobody may change
// it (the library is checked and loaded from one open file).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/text.hpp"

namespace platform {

// Loads the library with its own dependencies looked up in the system folder
// only (LOAD_LIBRARY_SEARCH_SYSTEM32). The reference is never released. The
// error is the system's text.
qm::Result<void*> load_library_system_deps(const std::filesystem::path& p);
// One more reference on the library, critical-error dialogs suppressed for
// the call. Error: the system's text.
qm::Result<void*> load_library(const std::filesystem::path& p);
void free_library(void* lib);
void* library_symbol(void* lib, const char* name);

// A file opened for reading, shared for reading only: while it is open nobody
// can write, rename or delete it.
class ReadLockedFile {
 public:
  ~ReadLockedFile();
  ReadLockedFile(const ReadLockedFile&) = delete;
  ReadLockedFile& operator=(const ReadLockedFile&) = delete;
  static std::unique_ptr<ReadLockedFile> open(const std::filesystem::path& p);
  // The whole file; none when a read fails.
  qm::Result<qm::Bytes> read_all();
  // The final path of the open file as the system reports it (UTF-8, no
  // trailing NULs, "\\?\" and "\\?\UNC\" prefixes undone); empty when none.
  std::string final_path();

 private:
  ReadLockedFile() = default;
  std::intptr_t handle_ = -1;
};

#if defined(QM_TEST_HOOKS) && !defined(_WIN32)
// A Windows library cannot load here: for a file that is not an ELF object
// the stand-in loads this library instead (by default Debian's libopenh264).
// An empty name makes every load fail.
void steer_library_stand_in(std::string soname);
// The next final-path reads give this text (none: the real path).
void steer_final_path(std::optional<std::string> p);
#endif

}  // namespace platform
