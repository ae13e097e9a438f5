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

// The connections a local server holds, oldest first. Every account on the
// computer can open connections to 127.0.0.1, and a caller that opens many
// and sends nothing must not crowd out this user's programs: past the limit,
// each new connection closes the oldest idle one (one waiting for its owner
// check or for a request). Connections in the middle of a request are not
// closed; when all held ones are, the new one is refused.
class HeldConnections {
  struct Core;

 public:
  // Lives in the connection's record, which must not move; it leaves the
  // list when destroyed.
  class Entry {
   public:
    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() {
      if (!core_) return;
      std::lock_guard lk(core_->mu);
      core_->held.erase(at_);
      if (closing_) --core_->closing;
    }
    // Ends the connection from any thread (posting to its own executor).
    std::function<void()> close;

   private:
    friend class HeldConnections;
    std::shared_ptr<Core> core_;
    std::list<Entry*>::iterator at_;
    bool idle_ = true;     // under the core's lock
    bool closing_ = false;  // under the core's lock
  };

  explicit HeldConnections(std::size_t limit) : core_(std::make_shared<Core>()) { core_->limit = limit; }

  // Takes a new connection in; false when it is to be closed at once.
  bool add(Entry& e) {
    std::vector<std::function<void()>> to_close;
    {
      std::lock_guard lk(core_->mu);
      std::size_t live = core_->held.size() - core_->closing;
      for (auto it = core_->held.begin(); live >= core_->limit && it != core_->held.end(); ++it) {
        Entry* c = *it;
        if (c->closing_ || !c->idle_) continue;
        c->closing_ = true;
        ++core_->closing;
        to_close.push_back(c->close);
        --live;
      }
      if (live >= core_->limit) return false;
      e.at_ = core_->held.insert(core_->held.end(), &e);
      e.core_ = core_;
    }
    for (auto& c : to_close) c();
    return true;
  }

  void set_idle(Entry& e, bool idle) {
    std::lock_guard lk(core_->mu);
    e.idle_ = idle;
  }

  // Closes every idle connection, for a server that stops.
  void close_idle() {
    std::vector<std::function<void()>> to_close;
    {
      std::lock_guard lk(core_->mu);
      for (Entry* c : core_->held)
        if (c->idle_ && !c->closing_) {
          c->closing_ = true;
          ++core_->closing;
          to_close.push_back(c->close);
        }
    }
    for (auto& c : to_close) c();
  }

  // No connection is left, closing ones included.
  bool empty() {
    std::lock_guard lk(core_->mu);
    return core_->held.empty();
  }

 private:
  struct Core {
    std::mutex mu;
    std::size_t limit = 0;
    std::list<Entry*> held;  // oldest first
    std::size_t closing = 0;
  };
  std::shared_ptr<Core> core_;
};

}  // namespace platform::peer_user
