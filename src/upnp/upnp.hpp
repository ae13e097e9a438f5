#pragma once
// Router port mapping of the media port while someone is connected.
#include <cstdint>
#include <string>

namespace upnp {

inline constexpr std::uint16_t MEDIA_PORT = 18741;

struct PortMapping {
  std::string external_ip;
  std::string control_url;
  std::string lan_ip;
  std::uint16_t port = MEDIA_PORT;
};

// Finds the gateway and removes a mapping an earlier run left behind. A
// blocking job; the caller ignores its outcome.
void cleanup_job();

}  // namespace upnp
