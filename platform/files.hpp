#pragma once
// File operations whose exact system flags matter: create-new probes, links
// read without following them, shared append-only writes and one-step
// replacement. Plain directory work goes through std::filesystem.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"

namespace platform {

using std::filesystem::path;

// UTF-8 text <-> path, on both platforms.
inline path to_path(std::string_view utf8) {
  return path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}
inline std::string path_text(const path& p) {
  auto u = p.u8string();
  return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

enum class CreateNew { failed, created, reparse_point };
// Creates `p` as a new empty file (failing when anything stands there), for
// writing, shared for read, write and delete, and closes it again. With
// `open_reparse_point` a link is opened itself rather than followed; a file
// whose attributes then show a reparse point gives reparse_point and is left.
CreateNew create_new_file(const path& p, bool open_reparse_point);

// The path's own attributes (links not followed) carry the reparse-point
// flag; false when they cannot be read.
bool is_reparse_point(const path& p);
// The path's own attributes can be read (something stands there).
bool own_attributes_readable(const path& p);

// Appends in one open-write-close: append-only access, opened or created,
// shared for read, write and delete. False when the open or a write failed.
bool append_to_file(const path& p, std::span<const std::uint8_t> bytes);

// Moves `from` over `to` in one step, replacing it and writing through: the
// data of `from` reaches the disk before the move (FlushFileBuffers; fsync
// natively), and the move itself after it (MOVEFILE_WRITE_THROUGH; an fsync
// of the folder natively), so a power loss leaves the old file or the new
// one, never an empty one. False when the flush or the move failed; `from`
// is then left where it was.
bool move_replace(const path& from, const path& to);
// Copies `from` to `to`, overwriting.
bool copy_replace(const path& from, const path& to);
bool delete_file(const path& p);

// Opening a file itself, never a link's target, with read, write and delete
// sharing; a reparse point found on the open file is refused.
struct SelfOpen {
  enum Status { ok, link, failed } status = failed;
  std::string message;  // the system's text when failed
  qm::Bytes data;       // what was read
};
SelfOpen write_new_self(const path& p, std::span<const std::uint8_t> bytes);
// Reads at most `limit` bytes: a longer file fails with "the file is larger
// than <limit> bytes" and nothing of it is kept.
SelfOpen read_self(const path& p, std::size_t limit);

// The system's message for its last error.
std::string last_error_message();

#ifdef QM_TEST_HOOKS
// Every flush move_replace made, in order: "file " and the path flushed, and
// natively "folder " and the folder flushed after the move.
std::vector<std::string> flush_record();
void clear_flush_record();
#endif

}  // namespace platform
