#pragma once
// A strand of its own for a task that must not wait behind the task that
// starts it (the runtime gives spawned tasks their spawner's strand).
#include "base/asio.hpp"

namespace public_mode {

inline qm::asio::any_io_executor own_strand(const qm::asio::any_io_executor& ex) {
  using IoEx = qm::asio::io_context::executor_type;
  if (auto* s = ex.target<qm::asio::strand<IoEx>>()) return qm::asio::make_strand(s->get_inner_executor());
  if (auto* e = ex.target<IoEx>()) return qm::asio::make_strand(*e);
  return ex;
}

}  // namespace public_mode
