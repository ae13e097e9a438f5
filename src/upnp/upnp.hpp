#pragma once
// The host's own client for an Internet Gateway Device: one SSDP search, the
// device description, and four SOAP actions of the WAN IP connection
// service over a small HTTP/1.1 client. Every call blocks its thread and
// every network wait is bounded by a socket time-out; nothing here prints or
// gives error texts, the callers decide what the user is told.
//
// What the router says is checked before the host acts on it: the SSDP
// answer must come from this computer's own network and name itself as the
// description's host, the control URL must stay on that host, an action
// counts as done only on "200" with the action's response element, and the
// stale-mapping clean-up removes only mappings that point at this computer.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "platform/blocking_socket.hpp"

namespace upnp {

inline constexpr std::uint16_t MEDIA_PORT = 18741;
inline constexpr const char* SERVICE_TYPE = "urn:schemas-upnp-org:service:WANIPConnection:1";
inline constexpr const char* MAPPING_DESCRIPTION = "Quillmere";
inline constexpr std::chrono::milliseconds SSDP_WAIT{2000};
inline constexpr std::chrono::seconds EXCHANGE_LIMIT{3};
inline constexpr std::size_t REPLY_LIMIT = 65536;
inline constexpr std::size_t DESCRIPTION_WINDOW = 800;
inline constexpr int CLEANUP_ENTRIES = 32;

struct PortMapping {
  std::string external_ip;  // the gateway's external IPv4 address, dotted
  std::string control_url;  // absolute URL of the gateway's control endpoint
  std::string lan_ip;       // this computer's LAN IPv4 address, dotted
  std::uint16_t port = MEDIA_PORT;
  friend bool operator==(const PortMapping&, const PortMapping&) = default;
};

// This computer's IPv4 address on its LAN and the prefix length of that
// network, as the interface holding the address reports it.
struct LanAddress {
  std::uint32_t ip = 0;  // host order
  std::uint8_t prefix = 0;
  std::string text() const;
  // True for a host address of the same network (this computer's own
  // included: a gateway may run here).
  bool on_network(std::uint32_t other) const;
};

using Deadline = std::chrono::steady_clock::time_point;

// ---- pure helpers (no network) ----

std::string dotted(std::uint32_t ip);
// Four decimal parts 0..255 of one to three digits without leading zeros.
std::optional<std::uint32_t> parse_dotted(std::string_view s);
// The 137-byte SSDP search for an Internet Gateway Device.
std::string search_text();
// The first non-empty value of a "location" header of an SSDP answer.
std::optional<std::string> ssdp_location(std::string_view datagram);
// The trimmed text inside the first element whose start tag begins with
// "<" + tag; nothing when it is missing or empty.
std::optional<std::string> tag_text(std::string_view xml, std::string_view tag);
// The absolute control URL of the WAN IP (else PPP) connection service.
std::optional<std::string> read_description(std::string_view description_url, std::string_view description);

struct Url {
  std::string authority;  // as written, with ":port" when the URL has it
  std::string host;
  std::uint16_t port = 80;
  std::string path;  // "/" and the rest, query included
};
// Only "http://" URLs; no control characters or white space anywhere.
std::optional<Url> parse_url(std::string_view url);

// The full request text: request line, headers, empty line, body.
std::string request_text(std::string_view method, const Url& url, const std::optional<std::string>& soap_action,
                         std::string_view body);
// The SOAP envelope of one action of the WAN IP connection service.
std::string soap_body(std::string_view action, const std::vector<std::pair<std::string, std::string>>& args);
std::string add_mapping_body(std::uint16_t port, std::string_view lan_ip);
std::string delete_mapping_body(std::uint16_t port);
std::string external_address_body();
std::string mapping_entry_body(int index);

struct HttpReply {
  int status = 0;     // from the status line, 0 when it is not "HTTP/1.x NNN"
  std::string body;   // everything after the first empty line
  bool whole = true;  // the peer closed and the body is as long as it said
};
// Reads a collected reply. complete: the peer closed the connection before
// the deadline and before the size limit. Nothing without the empty line.
std::optional<HttpReply> parse_reply(std::string_view bytes, bool complete);
// A SOAP action succeeded: status 200, a whole reply, the action's response
// element and no "Fault".
bool action_succeeded(const std::optional<HttpReply>& reply, std::string_view action);

// ---- network ----

// A UDP socket bound to 0.0.0.0:0.
qm::Result<platform::net::Socket> local_socket();
// The address the system would send from toward the internet (a connected
// UDP socket sends nothing), with its network's prefix; nothing when that is
// not IPv4 or the interface cannot be found.
std::optional<LanAddress> find_lan_address();
// The description URL of the gateway that answered the SSDP search, when the
// answer came from lan's network and names its sender as the URL's host.
std::optional<std::string> discover(const LanAddress& lan);

std::optional<std::chrono::milliseconds> time_left(Deadline d);
bool write_all(platform::net::Socket& s, std::string_view bytes);
std::optional<HttpReply> read_reply(platform::net::Socket& s, Deadline d);
std::optional<HttpReply> http_request(std::string_view url, std::string_view method,
                                      const std::optional<std::string>& soap_action,
                                      const std::optional<std::string>& body, Deadline d);

// The control URL of the gateway on lan, on the host that answered.
std::optional<std::string> find_control_url(const LanAddress& lan);

bool delete_mapping(const PortMapping& m, Deadline d);
bool soap_deadline_delete(const PortMapping& m);
// Maps UDP 18741 to lan; the complete mapping or nothing.
std::optional<PortMapping> map_job(const std::optional<LanAddress>& lan);
bool renew_job(const PortMapping& m);
bool delete_job(const PortMapping& m);
// Removes at most one mapping of this program that points at lan.
void cleanup_job(const std::optional<LanAddress>& lan);
// The same for this computer's LAN address as found now.
void cleanup_job();

}  // namespace upnp
