#pragma once
// File steps of replacing the program and of handing a document to a
// system tool: a new file written, flushed and read back through one handle;
// a file held open so that others may only read it; plain renames.
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/text.hpp"

namespace platform {

struct StagedWrite {
  enum Status { ok, open_failed, write_failed, read_failed } status = open_failed;
  std::string message;  // the system's text
  qm::Bytes read_back;  // what reading the file back gave (status ok)
};
// Creates `p` new (failing when anything, a link included, stands there),
// open for reading and writing and shared for reading only; writes `bytes`,
// flushes them to the disk, reads the whole file back through the same
// handle and closes it.
StagedWrite write_new_and_read_back(const std::filesystem::path& p, std::span<const std::uint8_t> bytes);

// Creates `p` new and writes `bytes`; the system's text when that failed.
std::optional<std::string> write_new_file(const std::filesystem::path& p, std::span<const std::uint8_t> bytes);

// A file opened for reading that others may only read (not write, rename or
// delete) while this is held.
class HeldFile {
 public:
  virtual ~HeldFile() = default;
  // The whole content; none on a read error.
  virtual std::optional<qm::Bytes> read_all() = 0;
};
std::unique_ptr<HeldFile> hold_for_reading(const std::filesystem::path& p);

// Renames `from` to `to`, replacing a file standing there when `replace`;
// the system's text when it failed.
std::optional<std::string> rename_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                       bool replace);

}  // namespace platform
