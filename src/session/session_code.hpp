#pragma once
// The session code: a short text both ends can compare, derived from the
// two DTLS certificates of a connection, the same whichever end computes it.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace conninfo {

// The first line of the hashed text; every side that compares codes uses it.
inline constexpr std::string_view CODE_LABEL = "Quillmere session v1";
static_assert(CODE_LABEL.size() == 20);

// 64 lower-case hexadecimal digits from the SDP form (colons, either case).
std::optional<std::string> normalize_fingerprint(std::string_view value);

struct Fingerprint {
  std::string algorithm;
  std::string value;
};

// `local`: the host's certificates' fingerprints in order; `remote_der`: the
// viewer's certificate. Six groups of four upper-case hexadecimal digits.
std::optional<std::string> code_of(const std::vector<Fingerprint>& local, std::span<const unsigned char> remote_der);
// The code of two normalised fingerprints, in either order.
std::string code_of_pair(std::string_view a, std::string_view b);

}  // namespace conninfo
