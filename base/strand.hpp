#pragma once
// A strand of its own for a task that must not wait behind the task that
// starts it: the runtime gives spawned tasks their spawner's strand, and a
// strand made from that executor would still be serialised with it.
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/asio.hpp"

namespace qm {

inline asio::any_io_executor own_strand(const asio::any_io_executor& ex) {
  using IoEx = asio::io_context::executor_type;
  if (auto* io = ex.target<IoEx>()) return asio::make_strand(*io);
  if (auto* s = ex.target<asio::strand<IoEx>>()) return asio::make_strand(s->get_inner_executor());
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return own_strand(s->get_inner_executor());
  return asio::make_strand(ex);
}

namespace detail {
template <class T>
struct RunOnSignature {
  using type = void(std::exception_ptr, T);
};
template <>
struct RunOnSignature<void> {
  using type = void(std::exception_ptr);
};
}  // namespace detail

// Runs `task` on `ex` (a strand of its own) and awaits it here; a
// cancellation of the awaiting task reaches `task` on `ex`. What co_spawn
// with use_awaitable does, but this Asio's co_spawn forwards a cancellation
// by posting a bare pointer into a handler that the awaiting side frees as
// soon as the task is done: a cancellation that meets the task's end on
// another thread reads freed memory. Here the signal is shared by the post.
template <class T>
Task<T> run_on(asio::any_io_executor ex, Task<T> task) {
  using Sig = typename detail::RunOnSignature<T>::type;
  auto signal = std::make_shared<asio::cancellation_signal>();
  return asio::async_initiate<decltype(asio::use_awaitable), Sig>(
      [ex, signal](auto handler, Task<T> t) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected())
          slot.assign([ex, signal](asio::cancellation_type type) {
            asio::dispatch(ex, [signal, type] { signal->emit(type); });
          });
        auto back = asio::get_associated_executor(handler);
        asio::co_spawn(ex, std::move(t),
                       asio::bind_cancellation_slot(
                           signal->slot(), asio::bind_executor(back, [h = std::move(handler)](auto&&... r) mutable {
                             std::move(h)(std::forward<decltype(r)>(r)...);
                           })));
      },
      asio::use_awaitable, std::move(task));
}

// The same for a callable that makes the task: it lives as long as the task,
// which may use what it holds.
template <class F>
  requires std::is_invocable_v<F&>
auto run_on(asio::any_io_executor ex, F make) -> decltype(make()) {
  return run_on(ex, [](F f) -> decltype(f()) { co_return co_await f(); }(std::move(make)));
}

}  // namespace qm
