#pragma once
// The ICE agent the WebRTC layer holds for one peer connection: construction
// from its configuration, handler setters, credentials, candidates, restart,
// close and gathering. Dial and accept live in agent_transport.hpp.
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ice/agent_config.hpp"
#include "ice/detail/agent_internal.hpp"
#include "ice/agent_transport.hpp"
#include "ice/mdns.hpp"

namespace ice {

struct IpMapping {
  std::optional<IpAddr> ip_sole;
  std::map<std::string, IpAddr> ip_map;  // canonical local address text -> external address
};

struct ExternalIpMapper {
  IpMapping ipv4_mapping;
  IpMapping ipv6_mapping;
  CandidateType candidate_type = CandidateType::Host;
};

class IceAgent {
 public:
  InternalPtr internal;
  MdnsMode mdns_mode = MdnsMode::Disabled;
  std::string mdns_host_name;
  MdnsConnPtr mdns_conn;
  std::vector<CandidateType> candidate_types;
  std::vector<NetworkType> network_types;
  std::vector<IceUrl> urls;
  InterfaceFilter interface_filter;
  IpFilter ip_filter;
  UdpNetwork udp_network;
  NetPtr network;
  std::shared_ptr<const turns::RelayTls> relay_tls;
  std::shared_ptr<const ExternalIpMapper> external_ip_mapper;
  std::shared_ptr<std::atomic<std::uint8_t>> gathering_state = std::make_shared<std::atomic<std::uint8_t>>(0);

  GatheringState gathering() const { return static_cast<GatheringState>(gathering_state->load()); }
  ConnectionState connection_state() const { return internal->state(); }
  CandidatePairPtr selected_pair() const { return internal->agent_conn->selected_pair(); }
};

using IceAgentPtr = std::shared_ptr<IceAgent>;

namespace agent {

// Runs on the caller's executor; the agent's tasks run there too.
qm::Task<IceResult<IceAgentPtr>> new_agent(IceAgentConfig config);
qm::Task<void> close_mdns_conn(MdnsConnPtr conn);

IceResult<std::shared_ptr<const ExternalIpMapper>> new_external_ip_mapper(
    CandidateType type, const std::vector<std::string>& external_ips, MdnsMode mdns_mode,
    const std::vector<CandidateType>& candidate_types);
IceResult<IpAddr> find_external_ip(const ExternalIpMapper& m, std::string_view local);

void set_state_handler(const IceAgentPtr& a, StateHandler h);
void set_pair_handler(const IceAgentPtr& a, PairHandler h);
void set_candidate_handler(const IceAgentPtr& a, CandidateHandler h);

qm::Task<std::pair<std::string, std::string>> local_credentials(IceAgentPtr a);
qm::Task<std::pair<std::string, std::string>> remote_credentials(IceAgentPtr a);
qm::Task<IceResult<void>> set_remote_credentials(IceAgentPtr a, std::string ufrag, std::string pwd);
qm::Task<std::vector<CandidatePtr>> local_candidates(IceAgentPtr a);
// Returns at once; the candidate is added on a task of its own.
void add_remote_candidate(const IceAgentPtr& a, CandidatePtr c);
qm::Task<IceResult<void>> restart(IceAgentPtr a, std::string ufrag, std::string pwd);
qm::Task<IceResult<void>> close(IceAgentPtr a);

// Starts gathering on a task of its own; candidates reach the candidate
// handler, and a null candidate ends them.
IceResult<void> gather_candidates(const IceAgentPtr& a);

}  // namespace agent
}  // namespace ice
