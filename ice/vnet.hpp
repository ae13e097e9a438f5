#pragma once
// An in-memory UDP network for tests: hosts with addresses in realms, and
// NATs that join a private realm to an outer one. Datagrams are delivered at
// once, in order, without loss; a NAT maps each inside address and port to
// one outside port whatever the destination (endpoint-independent mapping)
// and filters what comes back by its filtering rule.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ice/net.hpp"

namespace ice {

class VNet : public std::enable_shared_from_this<VNet> {
 public:
  enum class Filtering { EndpointIndependent, AddressDependent, AddressPortDependent };

  static std::shared_ptr<VNet> create();

  // Realm 0 is the open network. Returns the inside realm of the new NAT.
  int add_nat(IpAddr public_ip, Filtering filtering = Filtering::AddressPortDependent, int outer_realm = 0);
  // A host with the given interfaces (a loopback interface "lo" is added).
  NetPtr add_host(std::vector<NetInterface> ifaces, int realm = 0);
  void add_name(std::string name, IpAddr ip);

  std::uint64_t delivered() const;
  std::uint64_t dropped() const;

  struct Socket;
  struct Datagram {
    std::vector<std::uint8_t> data;
    SocketAddr from;
  };

  // Used by the simulated sockets.
  IceResult<std::shared_ptr<Socket>> bind(int host, SocketAddr local, bool reuse);
  void unbind(const Socket* s);
  void send(const Socket& from, SocketAddr to, std::vector<std::uint8_t> data);
  void join(Socket* s, IpAddr group);
  std::vector<IpAddr> lookup(const std::string& name) const;

 private:
  struct Host {
    int realm = 0;
    std::vector<NetInterface> ifaces;
    std::uint16_t next_port = 49152;
  };
  struct Nat {
    IpAddr public_ip;
    Filtering filtering;
    int outer = 0;
    int inner = 0;
    std::map<SocketAddr, std::uint16_t> out_map;         // inside address -> outside port
    std::map<std::uint16_t, SocketAddr> in_map;          // outside port -> inside address
    std::map<std::uint16_t, std::vector<SocketAddr>> permits;  // outside port -> peers contacted
    std::uint16_t next_port = 40000;
  };

  bool host_has(const Host& h, const IpAddr& ip) const;
  IpAddr source_ip(const Host& h, const SocketAddr& bound, const IpAddr& to) const;
  void route(int realm, int from_host, SocketAddr src, SocketAddr dst, const std::vector<std::uint8_t>& data,
             int depth);
  bool deliver(const std::shared_ptr<Socket>& s, SocketAddr src, const std::vector<std::uint8_t>& data);

  mutable std::mutex mu_;
  std::vector<Host> hosts_;
  std::vector<Nat> nats_;  // indexed by inner realm - 1
  std::vector<std::weak_ptr<Socket>> sockets_;
  std::map<std::string, std::vector<IpAddr>> names_;
  std::uint64_t delivered_ = 0, dropped_ = 0;
  int realms_ = 1;
};

}  // namespace ice
