#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "base/detached_thread.hpp"

using namespace std::chrono_literals;

namespace {

// Waits up to `limit` for `done`.
template <class F>
bool within(std::chrono::milliseconds limit, F done) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Notes the thread it is destroyed on.
struct Witness {
  std::shared_ptr<std::atomic<std::thread::id>> died_on;
  explicit Witness(std::shared_ptr<std::atomic<std::thread::id>> d) : died_on(std::move(d)) {}
  Witness(Witness&& o) noexcept = default;
  ~Witness() {
    if (died_on) died_on->store(std::this_thread::get_id());
  }
};

}  // namespace

TEST(DetachedThread, RunsItsFunctionAndDropsWhatItCapturedOnThatThread) {
  auto died_on = std::make_shared<std::atomic<std::thread::id>>();
  auto ran_on = std::make_shared<std::atomic<std::thread::id>>();
  // Move-only captures are taken as they are.
  auto w = std::make_unique<Witness>(died_on);
  ASSERT_TRUE(qm::start_detached([w = std::move(w), ran_on] { ran_on->store(std::this_thread::get_id()); }));
  ASSERT_TRUE(within(10s, [&] { return died_on->load() != std::thread::id(); }));
  EXPECT_NE(ran_on->load(), std::this_thread::get_id());
  EXPECT_EQ(died_on->load(), ran_on->load());
}

// Short threads that end while others are being made, from several threads
// at once: every one runs, and the runtime's thread records hold.
TEST(DetachedThread, ManyShortThreadsEndingWhileOthersStartAllRun) {
  constexpr int kMakers = 4, kEach = 300;
  std::atomic<int> ran{0};
  std::vector<std::thread> makers;
  for (int m = 0; m < kMakers; ++m)
    makers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto box = std::make_shared<int>(i);
        ASSERT_TRUE(qm::start_detached([&ran, box] { ran.fetch_add(1 + *box * 0); }));
        // A few in flight at a time, so the machine is not flooded.
        while (i - ran.load() / kMakers > 16) std::this_thread::sleep_for(100us);
      }
    });
  for (auto& t : makers) t.join();
  EXPECT_TRUE(within(30s, [&] { return ran.load() == kMakers * kEach; })) << ran.load();
  // Joined threads made after them still start and end.
  std::atomic<int> after{0};
  for (int i = 0; i < 20; ++i) std::thread([&] { after++; }).join();
  EXPECT_EQ(after.load(), 20);
}

TEST(DetachedThread, JoinElsewhereLetsGoOfABusyThreadAndItStillEnds) {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::atomic<bool> ended{false};
  std::thread busy([&] {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return go; });
    ended = true;
  });
  auto t0 = std::chrono::steady_clock::now();
  qm::join_elsewhere(std::move(busy));
  EXPECT_FALSE(busy.joinable());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << "join_elsewhere waited for the thread";
  EXPECT_FALSE(ended.load());
  {
    std::lock_guard lk(mu);
    go = true;
  }
  cv.notify_all();
  EXPECT_TRUE(within(10s, [&] { return ended.load(); }));
  qm::join_elsewhere(std::thread());  // nothing to let go of
}

#ifdef _WIN32
namespace {

// One round in a process of its own, whose pool of thread records is still
// empty, so that the next thread is made on the record the first one left:
// a thread whose function has returned but whose exit still waits for the
// system's loader lock (busy on a first start, while other threads load
// libraries) is let go of, and threads are made meanwhile and after. Ends
// the process with 0 when they all ran, 1 when the next one never did, 3
// when the process froze.
[[noreturn]] void loader_lock_round(bool joinable) {
  using Lock = LONG(NTAPI*)(ULONG, ULONG*, ULONG_PTR*);
  using Unlock = LONG(NTAPI*)(ULONG, ULONG_PTR);
  HMODULE nt = GetModuleHandleW(L"ntdll.dll");
  auto lock = reinterpret_cast<Lock>(reinterpret_cast<void*>(GetProcAddress(nt, "LdrLockLoaderLock")));
  auto unlock = reinterpret_cast<Unlock>(reinterpret_cast<void*>(GetProcAddress(nt, "LdrUnlockLoaderLock")));
  if (!lock || !unlock) std::_Exit(0);
  CreateThread(
      nullptr, 0,
      [](LPVOID) -> DWORD {
        Sleep(20000);
        TerminateProcess(GetCurrentProcess(), 3);
        return 0;
      },
      nullptr, 0, nullptr);
  static std::atomic<int> stage{0};
  auto body = [] {
    stage = 1;
    while (stage.load() != 2) Sleep(1);
  };
  std::thread first;
  if (joinable)
    first = std::thread(body);
  else if (!qm::start_detached(body))
    std::_Exit(4);
  while (stage.load() != 1) Sleep(1);
  ULONG state = 0;
  ULONG_PTR cookie = 0;
  if (lock(0, &state, &cookie) != 0) std::_Exit(5);
  stage = 2;
  // Its function returns now, and its exit waits for the lock.
  Sleep(200);
  if (joinable) qm::join_elsewhere(std::move(first));
  static std::atomic<bool> next_ran{false};
  bool started = static_cast<bool>(qm::start_detached([] { next_ran = true; }));
  unlock(0, cookie);
  if (!started) std::_Exit(4);
  for (int i = 0; i < 1000 && !next_ran.load(); ++i) Sleep(10);
  if (!next_ran.load()) std::_Exit(1);
  std::atomic<int> after{0};
  std::vector<std::thread> more;
  for (int i = 0; i < 8; ++i) more.emplace_back([&] { after++; });
  for (auto& t : more) t.join();
  std::_Exit(after.load() == 8 ? 0 : 1);
}

}  // namespace

TEST(DetachedThread, AThreadWhoseExitWaitsForTheLoaderLockLeavesTheNextThreadsWhole) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(loader_lock_round(false), ::testing::ExitedWithCode(0), "") << "started detached";
  EXPECT_EXIT(loader_lock_round(true), ::testing::ExitedWithCode(0), "") << "joinable, let go of after its end";
}
#endif
