#pragma once
// The one shared application state, built once by the main routine and
// handed by shared reference to everything that outlives a single call.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "src/public_mode/store/settings.hpp"

namespace public_mode {

// A lock found broken (an exception left it while held) stops the program
// with the lock's name rather than work on a half-changed value.
[[noreturn]] inline void stop_on_poisoned_lock(std::string_view name) {
  qm::err_line(std::string("Quillmere: stopped, because the lock \"") + std::string(name) +
               "\" was left in a broken state.");
  std::_Exit(70);
}

// A plain blocking mutex around one value, with a short name. A guard that is
// unwound by an exception marks the lock poisoned.
template <class T>
class NamedLock {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)), lk_(std::move(o.lk_)), exceptions_(o.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (lock_ && std::uncaught_exceptions() > exceptions_) lock_->poisoned_ = true;
    }
    T& operator*() const { return lock_->value_; }
    T* operator->() const { return &lock_->value_; }

   private:
    friend class NamedLock;
    explicit Guard(NamedLock* l) : lock_(l), lk_(l->mu_), exceptions_(std::uncaught_exceptions()) {}
    NamedLock* lock_;
    std::unique_lock<std::mutex> lk_;
    int exceptions_;
  };

  explicit NamedLock(const char* name, T v = T{}) : name_(name), value_(std::move(v)) {}

  // Stops the program when the lock is poisoned.
  Guard lock() {
    Guard g(this);
    if (poisoned_) stop_on_poisoned_lock(name_);
    return g;
  }
  // Skips a poisoned lock instead (the sign-in wake-up does so).
  std::optional<Guard> lock_unless_poisoned() {
    Guard g(this);
    if (poisoned_) return std::nullopt;
    return std::optional<Guard>(std::move(g));
  }
  const char* name() const { return name_; }

 private:
  const char* name_;
  std::mutex mu_;
  bool poisoned_ = false;
  T value_;
};

// The link loop's long back-off.
struct LinkBackoff {
  std::optional<std::chrono::steady_clock::duration> first_rejection;
  std::chrono::steady_clock::duration reconnect_wait = std::chrono::seconds(1);
};

// Wakes every task that listens at the moment it is raised; a raise with
// nobody listening leaves nothing behind.
class LinkReset {
 public:
  explicit LinkReset(qm::asio::any_io_executor ex) : b_(ex) {}
  void raise() { b_.send(true); }

  // Listens from its creation on; closing it on destruction keeps the raises
  // that follow from piling up for a listener that is gone.
  class Listener {
   public:
    explicit Listener(qm::Chan<bool> c) : c_(std::move(c)) {}
    Listener(Listener&& o) noexcept : c_(std::move(o.c_)) { o.c_.reset(); }
    Listener& operator=(Listener&&) = delete;
    ~Listener() {
      if (c_) c_->close();
    }
    qm::Task<std::optional<bool>> wait() const { return c_->recv(); }

   private:
    std::optional<qm::Chan<bool>> c_;
  };
  Listener listen() const { return Listener(b_.subscribe()); }

 private:
  qm::Broadcast<bool> b_;
};

// System time in ms since 1970 at the first step of the main routine; calls
// stamped before it are refused.
inline std::atomic<std::int64_t> STARTED_MS{0};

struct AppState {
  AppState(qm::asio::any_io_executor ex, std::string key, Saved settings)
      : page_key(std::move(key)), saved("saved", std::move(settings)), link_reset(ex) {}

  const std::string page_key;
  NamedLock<Saved> saved;
  NamedLock<std::vector<qm::OneShot<bool>>> waiters{"waiters"};
  std::atomic<std::uint64_t> live_sessions{0};
  LinkReset link_reset;
  NamedLock<LinkBackoff> hello{"hello"};
  std::atomic<bool> api_token_unsaved{false};
  // Sharing went off but could not be written: it holds until the host
  // starts again, and the page says so.
  std::atomic<bool> sharing_unsaved{false};
};

inline NamedLock<Saved>::Guard lock_saved(AppState& s) { return s.saved.lock(); }
inline NamedLock<LinkBackoff>::Guard lock_hello(AppState& s) { return s.hello.lock(); }

// Stores a website API token of 64 hexadecimal characters; a failed save
// puts the old values back and sets api_token_unsaved.
void save_api_token(AppState& state, std::string_view token);

}  // namespace public_mode
