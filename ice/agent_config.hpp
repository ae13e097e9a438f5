#pragma once
// What the WebRTC layer fills in to make an agent.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ice/candidate.hpp"
#include "ice/mdns.hpp"
#include "ice/net.hpp"
#include "ice/turns.hpp"
#include "ice/url.hpp"
#include "base/clock.hpp"

namespace ice {

using Duration = std::chrono::nanoseconds;

// A socket shared by several agents, one per local username fragment.
class UdpMux {
 public:
  virtual ~UdpMux() = default;
  virtual IceResult<PacketConnPtr> get_conn(const std::string& ufrag) = 0;
  virtual qm::Task<void> remove_conn(const std::string& ufrag) = 0;
};

// An ephemeral port range (both zero: the system picks), or a shared mux.
struct UdpNetwork {
  std::uint16_t port_min = 0;
  std::uint16_t port_max = 0;
  std::shared_ptr<UdpMux> mux;
  bool is_mux() const { return mux != nullptr; }
};

using InterfaceFilter = std::shared_ptr<std::function<bool(std::string_view)>>;
using IpFilter = std::shared_ptr<std::function<bool(const IpAddr&)>>;

struct IceAgentConfig {
  std::vector<IceUrl> urls;
  std::string local_ufrag;
  std::string local_pwd;
  std::string mdns_host_name;
  std::string mdns_dest_addr;
  MdnsMode mdns_mode = MdnsMode::Disabled;
  std::vector<NetworkType> network_types;
  std::vector<CandidateType> candidate_types;
  std::vector<std::string> external_ips;
  CandidateType external_ip_candidate_type = CandidateType::Unspecified;
  Duration check_interval{0};
  std::optional<Duration> disconnected_timeout;
  std::optional<Duration> failed_timeout;
  std::optional<Duration> keepalive_interval;
  std::optional<Duration> host_acceptance_wait;
  std::optional<Duration> srflx_acceptance_wait;
  std::optional<Duration> prflx_acceptance_wait;
  std::optional<Duration> relay_acceptance_wait;
  std::optional<std::uint16_t> max_binding_requests;
  bool is_controlling = false;
  bool lite = false;
  InterfaceFilter interface_filter;
  IpFilter ip_filter;
  UdpNetwork udp_network;
  NetPtr network;
  // How relays are reached over TLS; without it no "turns" server is tried.
  std::shared_ptr<const turns::RelayTls> relay_tls;
  // Every time rule of the agent reads this clock.
  qm::Clock* clock = &qm::real_clock();
};

}  // namespace ice
