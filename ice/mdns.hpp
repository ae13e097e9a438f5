#pragma once
// Multicast DNS (RFC 6762) as the agent needs it: resolve a remote ".local"
// name to an address, and (in the gathering mode) answer for the agent's own
// name. Queries repeat every second and fail after a fixed time, so a name
// that never answers never holds a task for long.
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ice/error.hpp"
#include "ice/net.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"

namespace ice {

enum class MdnsMode : std::uint8_t { Disabled = 0, QueryOnly = 1, QueryAndGather = 2 };

inline constexpr auto kMdnsQueryInterval = std::chrono::seconds(1);
inline constexpr auto kMdnsQueryTimeout = std::chrono::seconds(10);

class MdnsConn : public std::enable_shared_from_this<MdnsConn> {
 public:
  // Binds `local`, joins the group and starts the reader task.
  static IceResult<std::shared_ptr<MdnsConn>> start(Net& net, SocketAddr local, std::vector<std::string> local_names,
                                                    qm::Clock& clock, boost::asio::any_io_executor ex);

  // The address of the host that owns `name`; fails after kMdnsQueryTimeout.
  qm::Task<IceResult<IpAddr>> query(std::string name);
  qm::Task<void> close();
  bool is_closed() const;
  // Releasing the last reference closes the socket too.
  ~MdnsConn();

 private:
  MdnsConn(PacketConnPtr conn, std::vector<std::string> names, std::vector<IpAddr> answer_v4, qm::Clock& clock,
           boost::asio::any_io_executor ex);
  static qm::Task<void> read_loop(std::weak_ptr<MdnsConn> self, PacketConnPtr conn);
  void on_message(std::span<const std::uint8_t> msg);

  struct Waiter {
    std::string name;  // lower case
    qm::Chan<IpAddr> answer{boost::asio::any_io_executor{}, 1};
  };

  PacketConnPtr conn_;
  std::vector<std::string> local_names_;  // lower case
  std::vector<IpAddr> answer_v4_;
  qm::Clock& clock_;
  boost::asio::any_io_executor ex_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

using MdnsConnPtr = std::shared_ptr<MdnsConn>;

namespace mdns {

// Mode 0 gives no connection. An empty destination means "0.0.0.0:5353".
IceResult<MdnsConnPtr> create_mdns_conn(MdnsMode mode, const std::string& host_name, const std::string& dest_addr,
                                        Net& net, qm::Clock& clock, boost::asio::any_io_executor ex);

// DNS message pieces, exposed for tests.
std::vector<std::uint8_t> build_query(const std::string& name);
std::vector<std::uint8_t> build_answer(const std::string& name, const IpAddr& ip);

}  // namespace mdns
}  // namespace ice
