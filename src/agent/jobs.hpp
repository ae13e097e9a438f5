#pragma once
// Blocking-pool jobs for the ops: each answers a value, or nothing when the
// job itself failed (threw or was cancelled). A dropped call detaches its
// job; it runs to its end and its result is discarded.
#include <optional>
#include <type_traits>

#include "base/result.hpp"
#include "base/runtime.hpp"

namespace vellact {

template <class F>
qm::Task<std::optional<std::invoke_result_t<F>>> input_job(F f) {
  using R = std::invoke_result_t<F>;
  std::optional<R> out;
  try {
    auto job = std::move(f);
    R r = co_await qm::run_blocking(std::move(job));
    out = std::move(r);
  } catch (...) {
    out.reset();
  }
  co_return out;
}

template <class T, class F>
qm::Task<std::optional<qm::Result<T>>> value_job(F f) {
  std::optional<qm::Result<T>> out;
  try {
    auto job = std::move(f);
    qm::Result<T> r = co_await qm::run_blocking(std::move(job));
    out = std::move(r);
  } catch (...) {
    out.reset();
  }
  co_return out;
}

}  // namespace vellact
