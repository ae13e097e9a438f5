// Stand-in: the file modes are read as a descriptor. root is the system
// account; the owner, the group and others get allow entries for the write
// bits they hold.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/security.hpp"

namespace platform {

std::optional<std::string> sddl_of(const std::filesystem::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  std::string owner = st.st_uid == 0 ? "SY" : "S-1-5-21-1000-1000-1000-" + std::to_string(st.st_uid);
  std::string s = "O:" + owner + "G:SYD:PAI(A;;FA;;;SY)(A;;FA;;;BA)";
  if (st.st_uid != 0 && (st.st_mode & S_IWUSR)) s += "(A;;FA;;;" + owner + ")";
  if (st.st_mode & S_IWGRP) s += "(A;;FW;;;S-1-5-21-1000-1000-2000-" + std::to_string(st.st_gid) + ")";
  if (st.st_mode & S_IWOTH) s += "(A;;FW;;;WD)";
  s += "(A;;0x1200a9;;;BU)";
  return s;
}

FolderCreate create_folder_with_sddl(const std::filesystem::path& p, const std::string&) {
  if (::mkdir(p.c_str(), 0755) == 0) return {FolderCreate::created, {}};
  if (errno == EEXIST) return {FolderCreate::exists, {}};
  return {FolderCreate::failed, std::strerror(errno)};
}

}  // namespace platform
