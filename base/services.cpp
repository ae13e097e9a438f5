#include "base/services.hpp"

#include <cstdio>
#include <atomic>
#include <exception>

#include "base/log.hpp"

namespace qm {

struct ServiceSet::Entry {
  explicit Entry(asio::any_io_executor e) : ex(std::move(e)), done(ex, 1) {}
  std::string name;
  asio::any_io_executor ex;
  // Touched only on ex, as Asio asks of a cancellation signal.
  asio::cancellation_signal signal;
  // Closed when the task has ended.
  Chan<int> done;
  std::atomic<bool> ended{false};
  std::atomic<bool> stopping{false};
};

ServiceSet::~ServiceSet() = default;

void ServiceSet::start(std::string name, asio::any_io_executor ex, Task<void> task) {
  auto e = std::make_shared<Entry>(ex);
  e->name = std::move(name);
  entries_.push_back(e);
  // The entry is posted to ex so that the slot is bound there, never on the
  // caller's thread while stop() emits on ex.
  asio::dispatch(ex, [e, task = std::move(task)]() mutable {
    asio::co_spawn(e->ex, std::move(task), asio::bind_cancellation_slot(e->signal.slot(), [e](std::exception_ptr x) {
                     if (x) {
                       try {
                         std::rethrow_exception(x);
                       } catch (const boost::system::system_error& what) {
                         // A task cancelled by stop() ends at its next wait with this.
                         if (!(e->stopping && what.code() == asio::error::operation_aborted))
                           qm::err_line("Quillmere: " + e->name + " ended with an unexpected error: " + what.what());
                       } catch (const std::exception& what) {
                         qm::err_line("Quillmere: " + e->name + " ended with an unexpected error: " + what.what());
                       } catch (...) {
                         qm::err_line("Quillmere: " + e->name + " ended with an unexpected error");
                       }
                     }
                     e->ended = true;
                     e->done.close();
                   }));
  });
}

Task<std::vector<std::string>> ServiceSet::stop(std::chrono::milliseconds each) {
  std::vector<std::string> late;
  auto ex = co_await asio::this_coro::executor;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    auto e = *it;
    if (!e->ended) {
      e->stopping = true;
      asio::dispatch(e->ex, [e] { e->signal.emit(asio::cancellation_type::terminal); });
      asio::steady_timer limit(ex, each);
      auto waited = co_await (e->done.recv() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (waited.index() == 1 && !e->ended) late.push_back(e->name);
    }
  }
  entries_.clear();
  co_return late;
}

std::size_t ServiceSet::running() const {
  std::size_t n = 0;
  for (const auto& e : entries_) n += e->ended ? 0 : 1;
  return n;
}

}  // namespace qm
