#pragma once
// The user's folders as a viewer may browse them: the known folders, the
// file system's canonical form of a path (which opens it), folder
// enumeration, attributes, reading, and opening with the associated program.
// Paths are UTF-16 texts as Windows takes them.
//
// The stand-in is an in-memory tree with Windows path rules: drive letters,
// names compared without regard to letter case, trailing dots and blanks
// dropped, device names that never open, symbolic links and junctions, and
// canonical answers in the verbatim "\\?\" form.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/text.hpp"

namespace platform::user_files {

enum class Known : std::uint8_t { desktop, documents, downloads, pictures };

// SHGetKnownFolderPath (flags 0, no token); none when the lookup fails.
std::optional<std::u16string> known_folder(Known k);

// The path's final form after opening it (links, junctions and short names
// resolved), with the verbatim prefix; none when it does not open.
std::optional<std::u16string> canonical(std::u16string_view path);

inline constexpr std::uint32_t kAttrDirectory = 0x10, kAttrReparse = 0x400;
inline constexpr std::uint32_t kNameSurrogateBit = 0x20000000;

struct Attributes {
  std::uint32_t attributes = 0;
  std::uint32_t reparse_tag = 0;  // only with kAttrReparse
  std::uint64_t size = 0;
};
// The attributes of what the path names, links followed.
std::optional<Attributes> attributes(std::u16string_view path);

struct Entry {
  std::u16string name;
  std::uint32_t attributes = 0;
  std::uint32_t reparse_tag = 0;
  std::uint32_t size_high = 0;
  std::uint32_t size_low = 0;
  std::uint64_t write_time = 0;  // 100 ns since 1601
};
// Enumerates the folder ("." and ".." left out); `each` returns false to stop.
// Fails when the folder does not open for enumeration.
qm::Result<void> enumerate(std::u16string_view folder, const std::function<bool(const Entry&)>& each);

class Reader {
 public:
  virtual ~Reader() = default;
  // Up to `max` bytes at the current position; empty at the end.
  virtual qm::Result<qm::Bytes> read(std::size_t max) = 0;
};
qm::Result<std::unique_ptr<Reader>> open_read(std::u16string_view path);

// ShellExecuteExW "open", no window, no parameters, SW_SHOWNORMAL, with no
// error dialog; the instance value the shell answers (above 32 is success).
std::intptr_t shell_open(std::u16string_view path);

#if !defined(_WIN32)
namespace standin {
void reset();
void set_known(Known k, std::optional<std::u16string> path);
// Paths such as u"C:\\Users\\me\\Documents"; missing parent folders are made.
void add_folder(std::u16string_view path, std::uint64_t write_time = 0);
void add_file(std::u16string_view path, qm::Bytes content, std::uint64_t write_time = 0);
// A symbolic link (or a junction) at `path` to `target`.
void add_link(std::u16string_view path, std::u16string_view target, bool junction);
// Enumerations of this folder fail.
void refuse_enumeration(std::u16string_view path);
// Reads of this file fail after `after` bytes.
void fail_reads(std::u16string_view path, std::size_t after);
// Every path handed to canonical, attributes, enumerate and open_read.
std::vector<std::u16string> touched();
void set_shell_answer(std::intptr_t v);
std::vector<std::u16string> shell_calls();
}  // namespace standin
#endif

}  // namespace platform::user_files
