#pragma once
// Folder listings and downloads for viewers, limited to four known folders,
// and the requests to open a file there. Every path a viewer names passes
// resolve_path, this service's safety boundary.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace files {

// Desktop, Documents, Downloads, Pictures, as the system names them now;
// folders whose lookup fails, or whose name is not valid UTF-16, left out.
std::vector<std::string> known_roots();

// "/" becomes "\", ASCII letters lower case; for the textual root test only.
std::string fold_path(std::string_view p);
bool is_under_root(std::string_view folded, std::string_view folded_root);

// The canonical path ("\\?\..."), when the path exists and lies inside a root.
std::optional<std::string> resolve_path(std::string_view requested, const std::vector<std::string>& roots);

std::string list_folder(std::uint64_t id, std::string_view requested, const std::vector<std::string>& roots);

inline constexpr std::size_t kChunk = 24576;
inline constexpr std::uint64_t kMaxFile = 20971520;

// The reply texts of one request, pulled one at a time so that a download
// holds one chunk in memory and goes no faster than the channel takes it.
class Replies {
 public:
  virtual ~Replies() = default;
  // The next text to send; none after the last.
  virtual std::optional<std::string> next() = 0;
  // When a send failed: the text that tells the viewer the download stopped
  // (empty when there is nothing to say). No further texts follow.
  virtual std::string stopped() { return {}; }
};

// Texts already made, in order.
std::unique_ptr<Replies> reply_list(std::vector<std::string> texts);

std::unique_ptr<Replies> send_file(std::uint64_t id, std::string_view requested, const std::vector<std::string>& roots);
std::string open_file(std::uint64_t id, std::string_view requested, const std::vector<std::string>& roots);

}  // namespace files

namespace services {

// "dir", "get" and "open" requests; none for any other text.
std::unique_ptr<files::Replies> handle_file_request(std::string_view text);

}  // namespace services
