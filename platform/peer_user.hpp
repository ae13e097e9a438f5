#pragma once
// Who is at the other end of a loopback connection, and listeners that no
// other program can share. 127.0.0.1 is common to every account signed in on
// the computer, so the local servers answer only programs of this user.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/asio.hpp"
#include "base/result.hpp"
#include "platform/own_handles.hpp"

namespace platform::peer_user {

using Socket = std::intptr_t;  // a native socket handle

// For an accepted loopback TCP connection: true when the process that holds
// the other end runs as this process's user, false when it runs as another.
// An error when the other end cannot be found or its owner cannot be read
// (the caller refuses then); any other kind of connection is an error too.
// Wine lists connections without their owners; there test builds take such a
// caller for this user's when QUILLMERE_TEST_UNTOLD_PEER_IS_SAME_USER=1.
qm::Result<bool> same_user(Socket accepted);

// The two ends of an accepted connection as this side sees them.
struct Ends {
  qm::asio::ip::tcp::endpoint self, peer;
};
qm::Result<Ends> ends_of(Socket accepted);

// The same answer for many connections at once, from one reading of the
// system's connection table: the table holds every connection of the
// computer, so reading it once per connection costs the square of their
// number when many arrive together.
std::vector<qm::Result<bool>> same_users(std::span<const Ends> connections);

// The check as a local server makes it, one of these for each server: the
// connections that arrive while one reading of the table is under way wait
// for the next and share it, and the reading runs on the blocking pool, so
// neither the accepting nor any other connection waits behind it. The
// socket is only looked at before the first wait; it may be closed while
// its answer is pending.
class OwnerChecks {
 public:
  explicit OwnerChecks(qm::asio::any_io_executor ex);
  qm::Task<qm::Result<bool>> check(qm::asio::ip::tcp::socket& s);
  struct State;

 private:
  std::shared_ptr<State> st_;
};

// Marks a listening socket, before its bind, so that no other socket may bind
// its address and port beside it (SO_EXCLUSIVEADDRUSE on Windows; Linux
// refuses a second listener of its own accord).
qm::Result<void> exclusive_address(Socket listener);

// Opens, binds exclusively and starts listening on 127.0.0.1:port; the
// acceptor is left closed on failure.
inline qm::error_code listen_loopback(qm::asio::ip::tcp::acceptor& a, std::uint16_t port) {
  namespace ip = qm::asio::ip;
  qm::error_code ec;
  ip::tcp::endpoint ep(ip::make_address_v4("127.0.0.1"), port);
  a.open(ep.protocol(), ec);
  if (ec) return ec;
  keep_socket_from_children(a);
  if (auto r = exclusive_address(static_cast<Socket>(a.native_handle())); !r) {
    ec = qm::asio::error::access_denied;
  }
#ifndef _WIN32
  // A port whose last connections still wait out TIME_WAIT can be taken again
  // at once; Linux still keeps a second listener off it.
  if (!ec) a.set_option(ip::tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(qm::asio::socket_base::max_listen_connections, ec);
  if (ec) {
    qm::error_code ignored;
    a.close(ignored);
  }
  return ec;
}

// The words for a failed listen, the same on every build: where the system
// has no words of its own for a socket error, a sentence of ours.
std::string listen_error_text(const qm::error_code& ec);

// The same check for an asio socket.
inline qm::Result<bool> same_user(qm::asio::ip::tcp::socket& s) {
  return same_user(static_cast<Socket>(s.native_handle()));
}

}  // namespace platform::peer_user
