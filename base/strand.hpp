#pragma once
// A strand of its own for a task that must not wait behind the task that
// starts it: the runtime gives spawned tasks their spawner's strand, and a
// strand made from that executor would still be serialised with it.
#include "base/asio.hpp"

namespace qm {

inline asio::any_io_executor own_strand(const asio::any_io_executor& ex) {
  using IoEx = asio::io_context::executor_type;
  if (auto* io = ex.target<IoEx>()) return asio::make_strand(*io);
  if (auto* s = ex.target<asio::strand<IoEx>>()) return asio::make_strand(s->get_inner_executor());
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return own_strand(s->get_inner_executor());
  return asio::make_strand(ex);
}

}  // namespace qm
