#pragma once
// What the peer connection needs of an ICE agent. The ICE agent adapter
// implements it over the host's own agent; tests implement it over an
// in-memory connection.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ice/packet_conn.hpp"
#include "ice/server.hpp"
#include "ice/state.hpp"
#include "base/asio.hpp"
#include "base/result.hpp"

namespace rtc {

namespace asio = boost::asio;

// A candidate as the layer reports it: the fields of an SDP candidate line.
struct CandidateRecord {
  std::string foundation;
  std::uint16_t component = 1;
  std::string protocol = "udp";  // "udp", "tcp"
  std::uint32_t priority = 0;
  std::string address;
  std::uint16_t port = 0;
  std::string type = "host";  // "host", "srflx", "prflx", "relay"
  std::string related_address;
  std::uint16_t related_port = 0;
  std::string tcptype;

  // The attribute value without "candidate:".
  std::string to_line() const;
};

struct CandidatePairRecord {
  CandidateRecord local;
  CandidateRecord remote;
};

// Not an aggregate, for the reason given at rtc::Sample.
struct IceCredentials {
  IceCredentials() = default;
  IceCredentials(std::string ufrag, std::string pwd) : ufrag(std::move(ufrag)), pwd(std::move(pwd)) {}

  std::string ufrag;
  std::string pwd;
};

using ice::IceCredentialType;
using ice::IceServer;

enum class NatCandidateType : std::uint8_t { host, srflx };

struct IceConfig {
  std::vector<IceServer> servers;
  std::uint16_t port_min = 0;  // both 0: any port
  std::uint16_t port_max = 0;
  std::vector<std::string> nat_1to1_ips;
  NatCandidateType nat_1to1_type = NatCandidateType::host;
};

struct IceHandlers {
  // A gathered candidate; nullopt once gathering has finished.
  std::function<void(std::optional<CandidateRecord>)> on_candidate;
  std::function<void(ice::ConnectionState)> on_state;
  std::function<void(CandidatePairRecord)> on_selected_pair;
};

class IceTransport {
 public:
  virtual ~IceTransport() = default;
  virtual IceCredentials local_credentials() const = 0;
  // Set once, before gathering or connecting.
  virtual void set_handlers(IceHandlers h) = 0;
  virtual qm::Task<qm::Result<void>> gather() = 0;
  // `line` is the candidate attribute without "candidate:".
  virtual qm::Task<qm::Result<void>> add_remote_candidate(std::string line) = 0;
  // Starts the checks in the given role and completes with the connection
  // once a pair is selected; fails when the agent fails or closes first.
  virtual qm::Task<qm::Result<ice::PacketConnPtr>> connect(bool controlling, IceCredentials remote) = 0;
  virtual std::optional<CandidatePairRecord> selected_pair() const = 0;
  // The packet the connection's recv() returned last passed DTLS or SRTCP:
  // proof that the peer is still there on the pair it came in on. A packet
  // that only carries the peer's source address proves nothing.
  virtual void confirm_heard() {}
  // Closes the agent: candidates, relay allocations and sockets. Makes a
  // pending connect() fail and the connection's reads end.
  virtual qm::Task<qm::Result<void>> close() = 0;
};

// Builds the transport for a new peer connection. Refuses a configuration
// it cannot use (an ICE server URL that does not parse, a TURN server
// without credentials), which makes the peer connection's creation fail.
using IceTransportFactory =
    std::function<qm::Result<std::shared_ptr<IceTransport>>(const IceConfig&, asio::any_io_executor)>;

}  // namespace rtc
