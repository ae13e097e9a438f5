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
//
// Where each owner lookup reads the system's whole connection table (see
// `WAIT_FOR_THE_REQUEST`), a connection is looked up only once the head of
// its request has arrived: until then it waits among the unasked ones, a
// small bound of their own, and past that bound the oldest of them is
// closed. A flood of connects that send nothing, or only part of a request,
// then costs no reading of the table and keeps few connections in it, so the
// requests of this user's programs, which come whole, are looked up at once.
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>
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

// Closes a connection that is given no answer with a reset rather than the
// usual close. A close leaves its two ends in the system's connection table
// for a minute or more (the side that closed first waits out TIME_WAIT, the
// other end lingers until its program closes it); a flood of connects that
// the server closes unanswered piles up tens of thousands of them, and under
// Wine every reading of the table, each owner lookup among them, takes
// seconds longer for them. A reset leaves neither end behind.
inline void close_unanswered(qm::asio::ip::tcp::socket& s) {
  qm::error_code ec;
  if (s.is_open()) s.set_option(qm::asio::socket_base::linger(true, 0), ec);
  s.close(ec);
}

#ifdef _WIN32
// Each lookup reads the table of every connection of the computer, whose cost
// grows with all of them (under Wine with them times every descriptor of
// every Wine process): only a request's head is worth one.
inline constexpr bool WAIT_FOR_THE_REQUEST = true;
#else
// The kernel is asked for the one socket: looking up every connection at once
// costs little, and another account's caller is refused before it sends.
inline constexpr bool WAIT_FOR_THE_REQUEST = false;
#endif

// How many accepts a server keeps waiting at once. Under Wine each accept is
// a few calls to its server, one after another: one at a time accepts fewer
// connects a second than one program can make.
inline constexpr int ACCEPTS_AT_ONCE = WAIT_FOR_THE_REQUEST ? 8 : 1;

// How far a request's head is looked for before its owner check: the longest
// head either server reads.
inline constexpr std::size_t REQUEST_HEAD_LOOK = 16 * 1024;

// How long part of a head may stand still before its connection goes on to
// its check anyway. A look cannot tell a caller that paused from one that
// ended its sending there (the bytes still wait to be read either way), and
// the one that ended would otherwise wait out the whole limit for an
// answer. Connects of a flood that send part of a head and stop are among
// the oldest closed to make room well before this, at the rates that count.
inline constexpr auto HEAD_QUIET = std::chrono::milliseconds(500);

// Waits until the head of a request (through its blank line, or
// REQUEST_HEAD_LOOK bytes of it) has arrived on `s`, or part of one has
// stood still for HEAD_QUIET, without reading it. False when the caller
// closes or resets first, or `limit` passes. Each look is a call to Wine's
// server there, which a flood of connects keeps busy: a connection that
// sends nothing costs one wait and nothing more.
inline qm::Task<bool> request_head_arrived(qm::asio::ip::tcp::socket& s, std::chrono::steady_clock::duration limit) {
  namespace asio = qm::asio;
  using namespace boost::asio::experimental::awaitable_operators;
  const auto until = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(s.get_executor(), until);
  std::vector<char> look;
  auto pause = std::chrono::milliseconds(10);
  std::size_t seen = 0;
  auto grew = std::chrono::steady_clock::now();
  for (bool partial = false;;) {
    if (!partial) {
      // Woken by the first bytes, or by the close.
      auto r = co_await (s.async_wait(asio::ip::tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (r.index() == 1 || std::get<0>(std::get<0>(r))) co_return false;
    } else {
      // Part of a head: readiness says nothing new, so a short wait, longer
      // each time.
      if (std::chrono::steady_clock::now() + pause >= until) co_return false;
      asio::steady_timer again(s.get_executor(), pause);
      co_await again.async_wait(asio::as_tuple(asio::use_awaitable));
      pause = std::min(pause * 2, std::chrono::milliseconds(200));
    }
    qm::error_code ec;
    const std::size_t ready = s.available(ec);
    if (ec || ready == 0) co_return false;  // readable with nothing to read: closed or reset
    look.resize(std::min(ready, REQUEST_HEAD_LOOK));
    // What is there is read at once: the look does not wait.
    const std::size_t n = s.receive(asio::buffer(look), asio::socket_base::message_peek, ec);
    if (ec || n == 0) co_return false;
    if (n == REQUEST_HEAD_LOOK || std::string_view(look.data(), n).find("\r\n\r\n") != std::string_view::npos)
      co_return true;
    const auto now = std::chrono::steady_clock::now();
    if (n > seen) {
      seen = n;
      grew = now;
    } else if (now - grew >= HEAD_QUIET) {
      co_return true;
    }
    partial = true;
  }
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
    enum class Where { nowhere, unasked, unchecked, held };
    std::shared_ptr<Core> core_;
    std::list<Entry*>::iterator at_;
    Where where_ = Where::nowhere;  // the rest under the core's lock
    bool idle_ = false;
    bool closing_ = false;
  };

  // `limit` places for this user's connections, room for `unchecked_limit`
  // whose owner is being looked up, and for `unasked_limit` that wait for
  // their request before that.
  HeldConnections(std::size_t limit, std::size_t unchecked_limit, std::size_t unasked_limit = 0)
      : core_(std::make_shared<Core>()) {
    core_->limit = limit;
    core_->unchecked_limit = unchecked_limit;
    core_->unasked_limit = unasked_limit;
  }

  // Takes a connection just accepted in among those that wait for their
  // request; past their limit the oldest of them is closed, so this never
  // waits. False when the server stops: the connection is to be closed.
  bool add_unasked(Entry& e) {
    std::function<void()> to_close;
    {
      std::lock_guard lk(core_->mu);
      if (core_->stopped) return false;
      e.core_ = core_;
      e.where_ = Entry::Where::unasked;
      e.at_ = core_->unasked.insert(core_->unasked.end(), &e);
      if (core_->unasked.size() > core_->unasked_limit) {
        Entry* oldest = core_->unasked.front();
        core_->leave(*oldest);
        to_close = oldest->close;
      }
    }
    if (to_close) to_close();
    return true;
  }

  // Takes a connection in among the unchecked ones, just accepted or from
  // those that waited for their request, waiting while the unchecked ones
  // are as many as their limit (the accepting waits with a connection just
  // accepted). False when the server stops, or the connection was closed
  // meanwhile to make room: it is to be closed.
  qm::Task<bool> add_unchecked(Entry& e) {
    std::optional<qm::asio::steady_timer> pause;
    for (;;) {
      {
        std::lock_guard lk(core_->mu);
        if (core_->stopped) co_return false;
        if (e.core_ == core_ && e.where_ != Entry::Where::unasked) co_return false;
        if (core_->unchecked.size() < core_->unchecked_limit) {
          core_->leave(e);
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

  // The caller of an unchecked (or unasked) connection went before its owner
  // was known: the connection, closed, no longer counts among them.
  void drop_unchecked(Entry& e) {
    std::lock_guard lk(core_->mu);
    if (e.core_ == core_ && (e.where_ == Entry::Where::unchecked || e.where_ == Entry::Where::unasked))
      core_->leave(e);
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
      for (Entry* c : core_->unasked) to_close.push_back(c->close);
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
    return core_->held.empty() && core_->unchecked.empty() && core_->unasked.empty();
  }

 private:
  struct Core {
    void leave(Entry& e) {
      if (e.where_ == Entry::Where::unchecked) unchecked.erase(e.at_);
      if (e.where_ == Entry::Where::unasked) unasked.erase(e.at_);
      if (e.where_ == Entry::Where::held) {
        held.erase(e.at_);
        if (e.closing_) --closing;
      }
      e.closing_ = false;
      e.where_ = Entry::Where::nowhere;
    }
    std::mutex mu;
    std::size_t limit = 0, unchecked_limit = 0, unasked_limit = 0;
    std::list<Entry*> held;       // oldest first
    std::list<Entry*> unchecked;  // oldest first
    std::list<Entry*> unasked;    // oldest first
    std::size_t closing = 0;      // held ones being closed
    bool stopped = false;
  };
  std::shared_ptr<Core> core_;
};

}  // namespace platform::peer_user
