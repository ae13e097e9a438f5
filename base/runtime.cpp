#include "base/runtime.hpp"

#include <cstdio>
#include <exception>

#include "base/log.hpp"

namespace qm {

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

Result<std::unique_ptr<Runtime>> Runtime::create(unsigned workers) {
  try {
    return std::unique_ptr<Runtime>(new Runtime(workers));
  } catch (const std::exception& e) {
    return fail(std::string("the async runtime could not start: ") + e.what());
  }
}

Runtime::Runtime(unsigned workers) : io_(), guard_(io_.get_executor()) {
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(Task<void> t) {
  asio::co_spawn(executor(), std::move(t), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      qm::err_line(std::string("Quillmere: a task ended with an unexpected error: ") + x.what());
    } catch (...) {
      qm::err_line("Quillmere: a task ended with an unexpected error");
    }
  });
}

void Runtime::shutdown() {
  guard_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

}  // namespace qm
