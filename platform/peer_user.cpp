#include "platform/peer_user.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include "base/channel.hpp"
#include "base/runtime.hpp"
#include "base/strand.hpp"

namespace platform::peer_user {

struct OwnerChecks::State {
  explicit State(qm::asio::any_io_executor e) : ex(std::move(e)) {}
  qm::asio::any_io_executor ex;
  std::mutex mu;
  struct Pending {
    Ends ends;
    qm::OneShot<qm::Result<bool>> answer;
    std::chrono::steady_clock::time_point first_look{};
    int looks = 0;
  };
  std::vector<Pending> queue;  // under mu
  bool reading = false;        // under mu: the reader task runs
};

namespace {

using Clock = std::chrono::steady_clock;

#ifdef _WIN32
// Wine's table comes from a service process that reads the system's list on
// its own: on a fresh start it may not answer yet, and under a churn of
// connections its reading fails now and then. A connection whose table
// could not be read is looked for again for a little while before it is
// refused; one the table was read without is refused at the first look.
constexpr auto RECHECK_FOR = std::chrono::milliseconds(1500);
#else
// The kernel lists a connection before its accept returns: one missing from
// the table has gone (or is no live connection) and is refused at once.
constexpr auto RECHECK_FOR = std::chrono::milliseconds(0);
#endif
constexpr auto RECHECK_PAUSE = std::chrono::milliseconds(50);

// Whether an answer is worth another look at the table: the table could
// not be read, the connection was looked at only a few times
// or not for long enough. A reading can take seconds under a churn of
// connections, so the count of looks counts as well as the time.
bool look_again(const qm::Result<bool>& r, int looks, Clock::time_point first) {
  if (r || r.error().kind != qm::ErrorKind::not_found || RECHECK_FOR.count() == 0) return false;
  return looks < 3 || Clock::now() - first < RECHECK_FOR;
}

// Answers whatever has queued up, one reading of the table for each lot,
// until nothing is left. A connection to be looked for again joins the next
// lot; when nothing else waits, the next reading comes after a short pause.
qm::Task<void> read_for_queue(std::shared_ptr<OwnerChecks::State> st) {
  std::vector<OwnerChecks::State::Pending> again;
  for (;;) {
    std::vector<OwnerChecks::State::Pending> lot;
    {
      std::lock_guard lk(st->mu);
      if (st->queue.empty() && again.empty()) {
        st->reading = false;
        co_return;
      }
      lot.swap(st->queue);
    }
    if (lot.empty()) {
      qm::asio::steady_timer pause(st->ex, RECHECK_PAUSE);
      qm::error_code ec;
      co_await pause.async_wait(qm::asio::redirect_error(qm::asio::use_awaitable, ec));
      std::lock_guard lk(st->mu);
      lot.swap(st->queue);
    }
    for (auto& p : again) lot.push_back(std::move(p));
    again.clear();
    std::vector<Ends> ends;
    ends.reserve(lot.size());
    for (auto& p : lot) {
      if (p.looks++ == 0) p.first_look = Clock::now();
      ends.push_back(p.ends);
    }
    // Named before the co_await (GCC 12 would destroy its captures twice).
    auto job = [ends = std::move(ends)] { return same_users(ends); };
    auto answers = co_await qm::run_blocking(std::move(job));
    for (std::size_t i = 0; i < lot.size(); ++i) {
      if (look_again(answers[i], lot[i].looks, lot[i].first_look))
        again.push_back(std::move(lot[i]));
      else
        lot[i].answer.send(std::move(answers[i]));
    }
  }
}

}  // namespace

qm::Result<bool> same_user(Socket accepted) {
  QM_TRY(auto ends, ends_of(accepted));
  const auto first = Clock::now();
  for (int looks = 1;; ++looks) {
    auto r = std::move(same_users(std::span<const Ends>(&ends, 1))[0]);
    if (!look_again(r, looks, first)) return r;
    std::this_thread::sleep_for(RECHECK_PAUSE);
  }
}

OwnerChecks::OwnerChecks(qm::asio::any_io_executor ex) : st_(std::make_shared<State>(qm::own_strand(ex))) {}

qm::Task<qm::Result<bool>> OwnerChecks::check(qm::asio::ip::tcp::socket& s) {
  auto ends = ends_of(static_cast<Socket>(s.native_handle()));
  if (!ends) co_return std::unexpected(ends.error());
  qm::OneShot<qm::Result<bool>> answer(co_await qm::asio::this_coro::executor);
  bool start = false;
  {
    std::lock_guard lk(st_->mu);
    st_->queue.push_back({*ends, answer});
    start = !std::exchange(st_->reading, true);
  }
  if (start) qm::asio::co_spawn(st_->ex, read_for_queue(st_), qm::asio::detached);
  auto got = co_await answer.recv();
  if (!got) co_return qm::fail("the connection's owner was not looked up");
  co_return std::move(*got);
}

}  // namespace platform::peer_user
