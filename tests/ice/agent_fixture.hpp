#pragma once
// Agents on the simulated network with a manual clock, and a scripted peer
// socket that speaks raw STUN to them.
#include <deque>

#include "harness.hpp"
#include "ice/agent.hpp"
#include "ice/agent_gather.hpp"
#include "ice/agent_selector.hpp"
#include "ice/stun.hpp"
#include "ice/random.hpp"
#include "ice/vnet.hpp"

namespace icetest {
using namespace ice;

inline NetInterface nic(const char* name, const char* ip) {
  return NetInterface{name, {{asio::ip::make_address(ip), 24}}};
}
inline SocketAddr sa(const char* ip, std::uint16_t port) { return SocketAddr(asio::ip::make_address(ip), port); }

// A socket whose datagrams are collected by a task of its own.
struct RawPeer : std::enable_shared_from_this<RawPeer> {
  PacketConnPtr sock;
  std::deque<std::pair<std::vector<std::uint8_t>, SocketAddr>> inbox;

  void start(Loop& loop) {
    loop.spawn([self = shared_from_this()]() -> qm::Task<void> {
      std::vector<std::uint8_t> buf(2048);
      while (true) {
        auto r = co_await self->sock->recv_from(buf);
        if (!r) co_return;
        self->inbox.emplace_back(std::vector<std::uint8_t>(buf.begin(), buf.begin() + r->first), r->second);
      }
    });
  }
  // STUN messages received so far (taken out of the inbox).
  std::vector<std::pair<stun::Message, SocketAddr>> take_stun() {
    std::vector<std::pair<stun::Message, SocketAddr>> out;
    std::deque<std::pair<std::vector<std::uint8_t>, SocketAddr>> rest;
    for (auto& [b, from] : inbox) {
      if (auto m = stun::decode(b)) out.emplace_back(std::move(*m), from);
      else rest.emplace_back(std::move(b), from);
    }
    inbox.swap(rest);
    return out;
  }
  void send(Loop& loop, std::vector<std::uint8_t> bytes, SocketAddr to) {
    loop.run([this, bytes, to]() -> qm::Task<void> { (void)co_await sock->send_to(bytes, to); }());
  }
};

struct AgentFixture {
  Loop loop;
  qm::ManualClock clock;
  std::shared_ptr<VNet> vnet = VNet::create();
  NetPtr host_net = vnet->add_host({nic("eth0", "10.0.0.1")});
  NetPtr peer_net = vnet->add_host({nic("eth0", "10.0.0.2")});
  const std::string ufrag = "hostufrag", pwd = "hostpasswordhostpassword";
  const std::string peer_ufrag = "peerufrag", peer_pwd = "peerpasswordpeerpassword";

  IceAgentConfig config() {
    IceAgentConfig c;
    c.network = host_net;
    c.clock = &clock;
    c.network_types = {NetworkType::Udp4};
    c.candidate_types = {CandidateType::Host};
    c.local_ufrag = ufrag;
    c.local_pwd = pwd;
    return c;
  }

  IceAgentPtr make(IceAgentConfig c) {
    auto r = loop.run(agent::new_agent(std::move(c)));
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r ? *r : nullptr;
  }

  std::vector<CandidatePtr> gather(const IceAgentPtr& a) {
    auto got = std::make_shared<std::vector<CandidatePtr>>();
    agent::set_candidate_handler(a, [got](CandidatePtr c) -> qm::Task<void> {
      if (c) got->push_back(c);
      co_return;
    });
    EXPECT_TRUE(agent::gather_candidates(a));
    loop.drain();
    return *got;
  }

  std::vector<std::shared_ptr<RawPeer>> peers;

  std::shared_ptr<RawPeer> peer(const char* ip = "10.0.0.2", std::uint16_t port = 7000) {
    auto p = std::make_shared<RawPeer>();
    p->sock = *peer_net->bind_udp(sa(ip, port));
    p->start(loop);
    peers.push_back(p);
    return p;
  }

  // Ends the peers' reading tasks, which would otherwise hold their sockets.
  ~AgentFixture() {
    for (auto& p : peers) loop.run(p->sock->close());
    loop.drain();
  }

  CandidatePtr remote_host(const char* ip, std::uint16_t port) {
    CandidateHostConfig c;
    c.base.network = "udp";
    c.base.address = ip;
    c.base.port = port;
    c.base.component = 1;
    return candidate::new_candidate_handle(std::move(*candidate::new_host_candidate(std::move(c))));
  }

  // A Binding request as the peer would send it to the agent.
  std::vector<std::uint8_t> request(bool use_candidate, bool controlling = true, std::string user = "",
                                    stun::TransactionId tid = stun::new_transaction_id()) {
    stun::Builder b(stun::kMethodBinding, stun::Class::request, tid);
    b.add_text(stun::attr::kUsername, user.empty() ? ufrag + ":" + peer_ufrag : user);
    if (use_candidate) b.add(stun::attr::kUseCandidate, {});
    b.add_u64(controlling ? stun::attr::kIceControlling : stun::attr::kIceControlled, 42);
    b.add_u32(stun::attr::kPriority, 1234);
    b.add_integrity(pwd);
    b.add_fingerprint();
    return b.bytes();
  }

  // The peer's success answer to a request it got from the agent.
  std::vector<std::uint8_t> success(const stun::Message& req, SocketAddr mapped) {
    stun::Builder b(stun::kMethodBinding, stun::Class::success, req.transaction_id);
    b.add_xor_address(stun::attr::kXorMappedAddress, mapped);
    b.add_integrity(peer_pwd);
    b.add_fingerprint();
    return b.bytes();
  }
};

}  // namespace icetest
