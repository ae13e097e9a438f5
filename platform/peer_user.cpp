#include "platform/peer_user.hpp"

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
  };
  std::vector<Pending> queue;  // under mu
  bool reading = false;        // under mu: the reader task runs
};

namespace {

// Answers whatever has queued up, one reading of the table for each lot,
// until nothing is left.
qm::Task<void> read_for_queue(std::shared_ptr<OwnerChecks::State> st) {
  for (;;) {
    std::vector<OwnerChecks::State::Pending> lot;
    {
      std::lock_guard lk(st->mu);
      if (st->queue.empty()) {
        st->reading = false;
        co_return;
      }
      lot.swap(st->queue);
    }
    std::vector<Ends> ends;
    ends.reserve(lot.size());
    for (const auto& p : lot) ends.push_back(p.ends);
    // Named before the co_await (GCC 12 would destroy its captures twice).
    auto job = [ends = std::move(ends)] { return same_users(ends); };
    auto answers = co_await qm::run_blocking(std::move(job));
    for (std::size_t i = 0; i < lot.size(); ++i) lot[i].answer.send(std::move(answers[i]));
  }
}

}  // namespace

qm::Result<bool> same_user(Socket accepted) {
  QM_TRY(auto ends, ends_of(accepted));
  return std::move(same_users(std::span<const Ends>(&ends, 1))[0]);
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
