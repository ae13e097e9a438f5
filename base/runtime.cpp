#include "base/runtime.hpp"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>

#include "base/log.hpp"
#include "base/mono_wait.hpp"

namespace qm {

namespace detail {

// Counts the holds on one runtime; outlives it while any hold is out.
struct Lifeline {
  std::mutex mu;
  MonoCondition cv;
  std::size_t holds = 0;
  bool open = true;  // new holds are taken until the io_context goes
};

}  // namespace detail

namespace {

// Lives in the runtime's io_context, so a hold can be found from any of its
// executors, strands included.
class LifelineService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit LifelineService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  std::shared_ptr<detail::Lifeline> line;

 private:
  void shutdown() override {}
};

asio::execution_context::id LifelineService::id;

// io_contexts whose shutdown gave up on a job still out: never freed, so
// that job's late completion lands in a stopped context, not freed memory.
std::mutex g_parked_mu;
std::vector<std::unique_ptr<asio::io_context>>& parked() {
  static auto* p = new std::vector<std::unique_ptr<asio::io_context>>();
  return *p;
}

}  // namespace

asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(std::max(4u, std::thread::hardware_concurrency()));
  return *pool;
}

RuntimeHold::RuntimeHold(const asio::any_io_executor& ex) {
  if (!ex) return;
  auto& ctx = asio::query(ex, asio::execution::context);
  if (!asio::has_service<LifelineService>(ctx)) return;
  auto line = asio::use_service<LifelineService>(ctx).line;
  if (!line) return;
  std::lock_guard lk(line->mu);
  if (!line->open) return;
  ++line->holds;
  line_ = std::move(line);
}

RuntimeHold& RuntimeHold::operator=(RuntimeHold&& o) noexcept {
  if (this != &o) {
    release();
    line_ = std::move(o.line_);
  }
  return *this;
}

void RuntimeHold::release() {
  auto line = std::move(line_);
  if (!line) return;
  std::lock_guard lk(line->mu);
  if (line->holds > 0) --line->holds;
  line->cv.notify_all();
}

Result<std::unique_ptr<Runtime>> Runtime::create(unsigned workers) {
  try {
    return std::unique_ptr<Runtime>(new Runtime(workers));
  } catch (const std::exception& e) {
    return fail(std::string("the async runtime could not start: ") + e.what());
  }
}

Runtime::Runtime(unsigned workers)
    : io_(std::make_unique<asio::io_context>()), line_(std::make_shared<detail::Lifeline>()) {
  asio::use_service<LifelineService>(*io_).line = line_;
  guard_.emplace(io_->get_executor());
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([io = io_.get()] { io->run(); });
}

Runtime::~Runtime() {
  shutdown();
  bool idle = false;
  {
    std::lock_guard lk(line_->mu);
    line_->open = false;
    idle = line_->holds == 0;
  }
  if (!idle) {
    std::lock_guard lk(g_parked_mu);
    parked().push_back(std::move(io_));
  }
}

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

void Runtime::shutdown(std::chrono::milliseconds job_limit) {
  if (!threads_.empty()) {
    std::unique_lock lk(line_->mu);
    line_->cv.wait_for(lk, job_limit, [&] { return line_->holds == 0; });
  }
  guard_.reset();
  io_->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

std::size_t Runtime::holds() const {
  std::lock_guard lk(line_->mu);
  return line_->holds;
}

}  // namespace qm
