#pragma once
// Test drivers: a single-threaded loop that runs every ready handler
// (deterministic with the simulated network and a manual clock), and a
// multi-threaded runtime for real sockets.
#include <gtest/gtest.h>

#include <concepts>
#include <exception>
#include <optional>

#include "base/asio.hpp"
#include "base/clock.hpp"

namespace icetest {
namespace asio = boost::asio;

struct Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};

  // Runs handlers until none is ready.
  void drain() {
    for (int i = 0; i < 1000000; ++i)
      if (io.poll() == 0) return;
  }

  template <class T>
  T run(qm::Task<T> t) {
    std::optional<T> out;
    std::exception_ptr err;
    asio::co_spawn(io, std::move(t), [&](std::exception_ptr e, T v) {
      err = e;
      if (!e) out.emplace(std::move(v));
    });
    drain();
    if (err) std::rethrow_exception(err);
    if (!out) throw std::runtime_error("task did not finish");
    return std::move(*out);
  }

  void run(qm::Task<void> t) {
    bool done = false;
    std::exception_ptr err;
    asio::co_spawn(io, std::move(t), [&](std::exception_ptr e) {
      err = e;
      done = true;
    });
    drain();
    if (err) std::rethrow_exception(err);
    if (!done) throw std::runtime_error("task did not finish");
  }

  void spawn(qm::Task<void> t) {
    asio::co_spawn(io, std::move(t), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  // A coroutine lambda must be handed over uncalled, so that its captures
  // live as long as the task.
  template <class F>
    requires std::invocable<F&>
  void spawn(F f) {
    asio::co_spawn(io, std::move(f), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }

  // Moves the clock in steps, running what each step wakes.
  void advance(qm::ManualClock& c, qm::Clock::Dur total, qm::Clock::Dur step = std::chrono::milliseconds(50)) {
    drain();
    for (qm::Clock::Dur done{0}; done < total; done += step) {
      c.advance(step);
      drain();
    }
  }

  template <class Pred>
  bool advance_until(qm::ManualClock& c, Pred pred, qm::Clock::Dur limit,
                     qm::Clock::Dur step = std::chrono::milliseconds(50)) {
    drain();
    for (qm::Clock::Dur done{0}; done <= limit; done += step) {
      if (pred()) return true;
      c.advance(step);
      drain();
    }
    return pred();
  }
};

}  // namespace icetest
