#pragma once
// Candidates: one transport address at which this host or the peer may be
// reached (RFC 8445), their text form (the candidate line), ids, priorities
// and foundations.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ice/error.hpp"
#include "ice/ip.hpp"
#include "ice/packet_conn.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"

namespace ice {

enum class CandidateType : std::uint8_t { Unspecified = 0, Host = 1, ServerReflexive = 2, PeerReflexive = 3, Relay = 4 };
enum class NetworkType : std::uint8_t { Unspecified = 0, Udp4 = 1, Udp6 = 2, Tcp4 = 3, Tcp6 = 4 };
enum class TcpType : std::uint8_t { Unspecified = 0, Active = 1, Passive = 2, SimultaneousOpen = 3 };

std::string_view to_string(CandidateType t);
std::string_view to_string(NetworkType t);
std::string_view to_string(TcpType t);
std::uint32_t type_preference(CandidateType t);
// "udp", "tcp" or "Unspecified".
std::string_view network_short(NetworkType t);
bool is_tcp(NetworkType t);
TcpType tcp_type_from(std::string_view s);

struct RelatedAddress {
  std::string address;
  std::uint16_t port = 0;
  bool operator==(const RelatedAddress&) const = default;
};

// What a relay candidate holds of the TURN client that made it.
class TurnClientHandle {
 public:
  virtual ~TurnClientHandle() = default;
  // Ends at once what keeps the client going by itself (its refreshes and
  // what it hands the candidate), so that nothing is left running when a
  // close that comes after is given up on; the close still gives the
  // allocation back.
  virtual void stop() = 0;
  virtual qm::Task<void> close() = 0;
};

// The notice a started candidate's receive loop waits on: the agent stores a
// sender here when it starts the candidate; closing takes it out again.
struct ClosedNoticeCell {
  std::mutex mu;
  std::optional<qm::Broadcast<char>> sender;
};

struct CandidateBaseConfig {
  std::string candidate_id;
  std::string network;
  std::string address;
  std::uint16_t port = 0;
  std::uint16_t component = 0;
  std::uint32_t priority = 0;
  std::string foundation;
  PacketConnPtr conn;
};
struct CandidateHostConfig {
  CandidateBaseConfig base;
  TcpType tcp_type = TcpType::Unspecified;
};
struct CandidateSrflxConfig {
  CandidateBaseConfig base;
  std::string rel_addr;
  std::uint16_t rel_port = 0;
};
using CandidatePrflxConfig = CandidateSrflxConfig;
struct CandidateRelayConfig {
  CandidateBaseConfig base;
  std::string rel_addr;
  std::uint16_t rel_port = 0;
  std::shared_ptr<TurnClientHandle> relay_client;
};

class CandidateBase {
 public:
  CandidateBase(const CandidateBase&) = delete;
  CandidateBase& operator=(const CandidateBase&) = delete;

  std::string display() const;
  std::string foundation() const;
  std::string id() const { return id_; }
  std::uint16_t component() const { return component_.load(); }
  void set_component(std::uint16_t c) { component_.store(c); }
  // Monotonic, so that silence is measured right however the wall clock is
  // set; the clock's epoch when nothing has passed yet.
  qm::Clock::Mono last_received() const;
  qm::Clock::Mono last_sent() const;
  NetworkType network_type() const;
  std::string address() const { return address_; }
  std::uint16_t port() const { return port_; }
  std::uint32_t priority() const;
  std::optional<RelatedAddress> related_address() const { return related_; }
  CandidateType candidate_type() const { return type_; }
  TcpType tcp_type() const { return tcp_type_; }
  std::string marshal() const;
  SocketAddr addr() const;
  qm::Task<IceResult<void>> close();
  // The part of close() that needs no wait: its receive loop and its relay
  // client's own tasks are told to end.
  void stop();
  void seen(bool outbound);
  qm::Task<IceResult<std::size_t>> write_to(std::span<const std::uint8_t> data, const CandidateBase& dest);
  bool equal(const CandidateBase& other) const;
  IceResult<void> set_ip(const IpAddr& ip);
  PacketConnPtr get_conn() const { return conn_; }
  std::shared_ptr<ClosedNoticeCell> get_closed_notice() const { return closed_notice_; }

  // The clock last-sent and last-received times are read from; the agent
  // sets its own when a candidate enters it.
  void set_clock(qm::Clock* c) { clock_.store(c); }
  qm::Clock& clock() const { return *clock_.load(); }

 private:
  CandidateBase() = default;
  friend struct CandidateMaker;

  std::string id_;
  CandidateType type_ = CandidateType::Unspecified;
  std::atomic<std::uint8_t> network_type_{0};
  std::atomic<std::uint16_t> component_{0};
  std::string address_;
  std::uint16_t port_ = 0;
  std::optional<RelatedAddress> related_;
  TcpType tcp_type_ = TcpType::Unspecified;
  mutable std::mutex resolved_mu_;
  SocketAddr resolved_addr_{boost::asio::ip::address_v4::any(), 0};
  std::atomic<std::uint64_t> last_sent_{0};
  std::atomic<std::uint64_t> last_received_{0};
  PacketConnPtr conn_;
  std::shared_ptr<ClosedNoticeCell> closed_notice_ = std::make_shared<ClosedNoticeCell>();
  std::string foundation_override_;
  std::uint32_t priority_override_ = 0;
  std::string network_;
  std::shared_ptr<TurnClientHandle> relay_client_;
  std::atomic<qm::Clock*> clock_{&qm::real_clock()};
};

// Every candidate, local or remote, is held through this shared handle.
using IceCandidate = CandidateBase;
using CandidatePtr = std::shared_ptr<CandidateBase>;

namespace candidate {

IceResult<std::unique_ptr<CandidateBase>> new_host_candidate(CandidateHostConfig config);
IceResult<std::unique_ptr<CandidateBase>> new_srflx_candidate(CandidateSrflxConfig config);
IceResult<std::unique_ptr<CandidateBase>> new_prflx_candidate(CandidatePrflxConfig config);
IceResult<std::unique_ptr<CandidateBase>> new_relay_candidate(CandidateRelayConfig config);
CandidatePtr new_candidate_handle(std::unique_ptr<CandidateBase> c);

// The candidate line without its "candidate:" prefix.
std::string marshal(const CandidateBase& c);
IceResult<std::unique_ptr<CandidateBase>> parse_candidate_line(std::string_view line);

// The CRC-32C (Castagnoli) the foundation is made of.
std::uint32_t crc32c(std::string_view bytes);

}  // namespace candidate
}  // namespace ice
