#pragma once
// STUN and TURN server URLs (RFC 7064, RFC 7065).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ice/error.hpp"

namespace ice {

enum class SchemeType : std::uint8_t { Stun = 0, Stuns = 1, Turn = 2, Turns = 3, Unknown = 4 };
enum class ProtoType : std::uint8_t { Udp = 0, Tcp = 1, Unknown = 2 };

std::string_view to_string(SchemeType s);
std::string_view to_string(ProtoType p);
ProtoType proto_type_from(std::string_view s);

struct IceUrl {
  SchemeType scheme = SchemeType::Unknown;
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string password;
  ProtoType proto = ProtoType::Unknown;
  bool operator==(const IceUrl&) const = default;
};

namespace url {

IceResult<IceUrl> parse_url(std::string_view text);
inline std::vector<IceUrl> clone_url_list(const std::vector<IceUrl>& l) { return l; }
inline void drop_url_list(std::vector<IceUrl>& l) { l.clear(); }

// The pieces of a hierarchical URL as the WHATWG URL Standard reads them
// (only what server URLs need: scheme, host, port and the query).
struct WhatwgUrl {
  std::string scheme;
  bool has_host = false;
  std::string host;
  bool has_port = false;
  std::uint16_t port = 0;
  bool has_query = false;
  std::string query;
};
IceResult<WhatwgUrl> read_whatwg(std::string_view text);
// Form-encoded pairs: split at "&", each at the first "=", "+" read as a
// blank, percent escapes decoded, empty pieces skipped.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

}  // namespace url
}  // namespace ice
