#pragma once
// A shared sending end of a channel.
#include <memory>
#include <utility>

#include "base/channel.hpp"

namespace qm {

// The sending end of a channel. Copies share it; when the last copy goes,
// the channel closes and its receiver sees the end (after draining what was
// sent). An empty Sender sends nothing.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(qm::Chan<T> ch) : h_(std::make_shared<Holder>(std::move(ch))) {}
  bool send(T v) const { return h_ && h_->ch.send(std::move(v)); }
  bool is_open() const { return h_ && h_->ch.is_open(); }
  explicit operator bool() const { return static_cast<bool>(h_); }
  void reset() { h_.reset(); }
  // Whether both send into the same channel.
  bool same_channel(const Sender& o) const { return h_ && h_ == o.h_; }

 private:
  struct Holder {
    qm::Chan<T> ch;
    explicit Holder(qm::Chan<T> c) : ch(std::move(c)) {}
    ~Holder() { ch.close(); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
  };
  std::shared_ptr<Holder> h_;
};

}  // namespace qm
