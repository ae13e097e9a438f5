#pragma once
// Security descriptors of files and folders, in their text form (SDDL).
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// Owner, group and DACL of a file or folder as SDDL; none when the
// descriptor cannot be read or converted.
std::optional<std::string> sddl_of(const std::filesystem::path& p);

// Creates a folder with the given descriptor (not inherited by children).
struct FolderCreate {
  enum Status { created, exists, failed } status = failed;
  std::string message;  // the system's text when failed
};
FolderCreate create_folder_with_sddl(const std::filesystem::path& p, const std::string& sddl);

}  // namespace platform
