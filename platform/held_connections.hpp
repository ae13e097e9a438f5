#pragma once
// The connections a local server holds. Every account on the computer can
// open connections to 127.0.0.1, so a caller of another account that opens
// many, at once or one after another, must not crowd out this user's
// programs.
//
// A connection whose owner is not yet known waits among the unchecked ones,
// a queue of its own: it takes no place of this user's connections and is
// never closed to make room, so a burst of strangers cannot close this
// user's connection while its check is under way. While that queue is full
// the server accepts nothing more; the system holds the callers until the
// checks under way end (they end together: one reading of the connection
// table answers every connection that waited for it).
//
// A connection found to be this user's takes one of the held places. Past
// their limit each new one closes the oldest idle one (one that has received
// nothing of a request). Connections in the middle of a request are not
// closed; when all held ones are, the new one is refused.
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/asio.hpp"

namespace platform::peer_user {

// Whether the caller of a connection just accepted has closed or reset it
// already, having sent nothing: no one is left to answer, so it needs no
// owner check and takes no room. A burst of connects that close at once is
// mostly such connections whenever the server is behind.
inline bool caller_gone(qm::asio::ip::tcp::socket& s) {
  qm::error_code ec;
  s.non_blocking(true, ec);
  if (ec) return false;
  char c;
  s.receive(qm::asio::buffer(&c, 1), qm::asio::socket_base::message_peek, ec);
  qm::error_code ignored;
  s.non_blocking(false, ignored);
  return ec && ec != qm::asio::error::would_block && ec != qm::asio::error::try_again;
}

class HeldConnections {
  struct Core;

 public:
  // Lives in the connection's record, which must not move; it leaves its
  // list when destroyed.
  class Entry {
   public:
    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() {
      if (!core_) return;
      std::lock_guard lk(core_->mu);
      core_->leave(*this);
    }
    // Ends the connection from any thread (posting to its own executor).
    std::function<void()> close;

   private:
    friend class HeldConnections;
    enum class Where { nowhere, unchecked, held };
    std::shared_ptr<Core> core_;
    std::list<Entry*>::iterator at_;
    Where where_ = Where::nowhere;  // the rest under the core's lock
    bool idle_ = false;
    bool closing_ = false;
  };

  // `limit` places for this user's connections, and room for
  // `unchecked_limit` whose owner is not yet known.
  HeldConnections(std::size_t limit, std::size_t unchecked_limit) : core_(std::make_shared<Core>()) {
    core_->limit = limit;
    core_->unchecked_limit = unchecked_limit;
  }

  // Takes a connection just accepted in among the unchecked ones, waiting
  // while they are as many as their limit (the accepting waits with it).
  // False when the server stops: the connection is to be closed.
  qm::Task<bool> add_unchecked(Entry& e) {
    std::optional<qm::asio::steady_timer> pause;
    for (;;) {
      {
        std::lock_guard lk(core_->mu);
        if (core_->stopped) co_return false;
        if (core_->unchecked.size() < core_->unchecked_limit) {
          e.core_ = core_;
          e.where_ = Entry::Where::unchecked;
          e.at_ = core_->unchecked.insert(core_->unchecked.end(), &e);
          co_return true;
        }
      }
      // Checks end a lot at a time; a short look again costs less than a
      // wake-up handed across threads, and no wait outlives the runtime.
      if (!pause) pause.emplace(co_await qm::asio::this_coro::executor);
      pause->expires_after(std::chrono::milliseconds(2));
      qm::error_code ec;
      co_await pause->async_wait(qm::asio::redirect_error(qm::asio::use_awaitable, ec));
    }
  }

  // The connection's owner is this user: it leaves the unchecked ones and
  // takes a held place, not idle. False when every held connection is in
  // the middle of a request, or the server stops: it is to be closed.
  bool admit(Entry& e) {
    std::vector<std::function<void()>> to_close;
    bool admitted = false;
    {
      std::lock_guard lk(core_->mu);
      if (e.core_ != core_ || e.where_ != Entry::Where::unchecked) return false;
      core_->leave(e);
      std::size_t live = core_->held.size() - core_->closing;
      for (auto it = core_->held.begin(); live >= core_->limit && it != core_->held.end(); ++it) {
        Entry* c = *it;
        if (c->closing_ || !c->idle_) continue;
        c->closing_ = true;
        ++core_->closing;
        to_close.push_back(c->close);
        --live;
      }
      if (live < core_->limit && !core_->stopped) {
        e.where_ = Entry::Where::held;
        e.idle_ = false;
        e.at_ = core_->held.insert(core_->held.end(), &e);
        admitted = true;
      }
    }
    for (auto& c : to_close) c();
    return admitted;
  }

  // The caller of an unchecked connection went before its owner was known:
  // the connection, closed, no longer counts among the unchecked ones.
  void drop_unchecked(Entry& e) {
    std::lock_guard lk(core_->mu);
    if (e.core_ == core_ && e.where_ == Entry::Where::unchecked) core_->leave(e);
  }

  // Whether a held connection may be closed to make room: only while it
  // waits with nothing of a request received.
  void set_idle(Entry& e, bool idle) {
    std::lock_guard lk(core_->mu);
    e.idle_ = idle;
  }

  // For a server that stops: takes no new connection and closes every idle
  // and every unchecked one.
  void stop() {
    std::vector<std::function<void()>> to_close;
    {
      std::lock_guard lk(core_->mu);
      core_->stopped = true;
      for (Entry* c : core_->unchecked) to_close.push_back(c->close);
      for (Entry* c : core_->held)
        if (c->idle_ && !c->closing_) {
          c->closing_ = true;
          ++core_->closing;
          to_close.push_back(c->close);
        }
    }
    for (auto& c : to_close) c();
  }

  // No connection is left, closing and unchecked ones included.
  bool empty() {
    std::lock_guard lk(core_->mu);
    return core_->held.empty() && core_->unchecked.empty();
  }

 private:
  struct Core {
    void leave(Entry& e) {
      if (e.where_ == Entry::Where::unchecked) unchecked.erase(e.at_);
      if (e.where_ == Entry::Where::held) {
        held.erase(e.at_);
        if (e.closing_) --closing;
      }
      e.closing_ = false;
      e.where_ = Entry::Where::nowhere;
    }
    std::mutex mu;
    std::size_t limit = 0, unchecked_limit = 0;
    std::list<Entry*> held;       // oldest first
    std::list<Entry*> unchecked;  // oldest first
    std::size_t closing = 0;      // held ones being closed
    bool stopped = false;
  };
  std::shared_ptr<Core> core_;
};

}  // namespace platform::peer_user
