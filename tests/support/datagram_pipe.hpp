#pragma once
// Two ends of an in-memory datagram pipe. A send is delivered later on the
// other end's strand (never inline, as a real transport would), in order.
// Tests can drop every n-th datagram or cut the pipe.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "rtc/datagram.hpp"
#include "base/asio.hpp"
#include "base/text.hpp"

namespace rtc_test {

class MemEnd final : public rtc::DatagramTransport, public std::enable_shared_from_this<MemEnd> {
 public:
  explicit MemEnd(qm::asio::any_io_executor ex) : strand_(qm::asio::make_strand(ex)) {}

  static std::pair<std::shared_ptr<MemEnd>, std::shared_ptr<MemEnd>> pair(qm::asio::any_io_executor ex) {
    auto a = std::make_shared<MemEnd>(ex), b = std::make_shared<MemEnd>(ex);
    a->peer_ = b;
    b->peer_ = a;
    return {a, b};
  }

  qm::Result<void> send(std::span<const std::uint8_t> d) override {
    if (closed_) return qm::fail(qm::ErrorKind::closed, "the pipe is closed");
    ++sent_;
    unsigned n = drop_every.load();
    if (n && sent_ % n == 0) return qm::ok();
    auto p = peer_.lock();
    if (!p) return qm::fail(qm::ErrorKind::closed, "the pipe is closed");
    qm::asio::post(p->strand_, [p, data = qm::Bytes(d.begin(), d.end())] { p->arrive(data); });
    return qm::ok();
  }
  void set_receiver(Receiver r) override {
    std::lock_guard lk(mu_);
    receiver_ = std::move(r);
  }
  void set_on_close(std::function<void()> f) override {
    std::lock_guard lk(mu_);
    on_close_ = std::move(f);
  }

  // Cuts the pipe: both ends report their close.
  void cut() {
    end();
    if (auto p = peer_.lock()) p->end();
  }

  std::atomic<unsigned> drop_every{0};

 private:
  void arrive(const qm::Bytes& d) {
    Receiver r;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      r = receiver_;
    }
    if (r) r(d);
  }
  void end() {
    std::function<void()> f;
    {
      std::lock_guard lk(mu_);
      if (closed_.exchange(true)) return;
      f = std::move(on_close_);
    }
    if (f) f();
  }

  qm::asio::strand<qm::asio::any_io_executor> strand_;
  std::weak_ptr<MemEnd> peer_;
  std::mutex mu_;
  Receiver receiver_;
  std::function<void()> on_close_;
  std::atomic<bool> closed_{false};
  std::atomic<unsigned> sent_{0};
};

}  // namespace rtc_test
