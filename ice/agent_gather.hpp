#pragma once
// Candidate gathering: the driver that starts one task per candidate kind,
// host candidates (one socket per local address), server-reflexive
// candidates (from STUN servers or the 1:1 NAT mapping) and the relay
// fan-out.
#include <atomic>
#include <memory>
#include <vector>

#include "ice/agent.hpp"
#include "ice/detail/util.hpp"

namespace ice::agent_gather {

struct GatherParams {
  UdpNetwork udp_network;
  std::vector<CandidateType> candidate_types;
  std::vector<IceUrl> urls;
  std::vector<NetworkType> network_types;
  MdnsMode mdns_mode = MdnsMode::Disabled;
  std::string mdns_host_name;
  NetPtr network;
  std::shared_ptr<const turns::RelayTls> relay_tls;
  InterfaceFilter interface_filter;
  IpFilter ip_filter;
  std::shared_ptr<const ExternalIpMapper> external_ip_mapper;
  InternalPtr internal;
  std::shared_ptr<std::atomic<std::uint8_t>> gathering_state;
  std::shared_ptr<CandidateNoticeCell> candidate_notice_cell;
};
using Params = std::shared_ptr<const GatherParams>;
using Worker = std::shared_ptr<void>;

qm::Task<void> gather_candidates_internal(Params p);
qm::Task<void> gather_host_candidates(Params p, Worker w);
qm::Task<void> gather_host_candidates_udp_mux(Params p, Worker w);
qm::Task<void> gather_srflx_candidates(Params p, Worker w);
qm::Task<void> query_srflx_address(Params p, NetworkType nt, IceUrl url, Worker w);
qm::Task<void> gather_srflx_mapped_candidates(Params p, Worker w);
qm::Task<void> add_srflx_mapped_candidate(Params p, NetworkType nt, Worker w);
qm::Task<void> gather_relay_candidates(Params p, Worker w);
// One TURN server URL to at most one relay candidate; never retried.
qm::Task<IceResult<void>> gather_relay_for_url(Params p, IceUrl url, std::string network, Worker w);

}  // namespace ice::agent_gather
