// The admission of both local servers on its own, without a connection
// table: whatever the checks cost, connections whose owner is not yet known
// close nothing and take no place of this user's.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/held_connections.hpp"

namespace {

using platform::peer_user::HeldConnections;
using namespace std::chrono_literals;

struct Rig {
  HeldConnections held{2, 3};  // two places, three unchecked
  qm::asio::io_context io;
  std::set<std::string> closed;
  std::map<std::string, std::unique_ptr<HeldConnections::Entry>> conns;

  HeldConnections::Entry& make(const std::string& name) {
    auto& e = conns[name];
    e = std::make_unique<HeldConnections::Entry>();
    e->close = [this, name] { closed.insert(name); };
    return *e;
  }
  // Whether the connection got in among the unchecked ones within a moment;
  // `later` gets the answer when it came after all.
  bool add(const std::string& name, std::optional<bool>* later = nullptr) {
    auto got = std::make_shared<std::optional<bool>>();
    auto& e = make(name);
    qm::asio::co_spawn(
        io, [&e, got, this]() -> qm::Task<void> { *got = co_await held.add_unchecked(e); }, qm::asio::detached);
    io.restart();
    io.run_for(30ms);
    if (later && !*got) {
      pending = got;
      pending_out = later;
    }
    return got->value_or(false);
  }
  void settle() {
    io.restart();
    io.run_for(30ms);
    if (pending && pending_out) *pending_out = *pending;
  }
  std::shared_ptr<std::optional<bool>> pending;
  std::optional<bool>* pending_out = nullptr;
};

TEST(Held, UncheckedConnectionsCloseNothingAndWaitTheirTurn) {
  Rig r;
  ASSERT_TRUE(r.add("idle"));
  ASSERT_TRUE(r.held.admit(*r.conns["idle"]));
  r.held.set_idle(*r.conns["idle"], true);
  // This user's request whose check is under way, then strangers up to the
  // limit: no one is closed, not even the idle held one.
  ASSERT_TRUE(r.add("owner"));
  ASSERT_TRUE(r.add("stranger1"));
  ASSERT_TRUE(r.add("stranger2"));
  std::optional<bool> fourth;
  EXPECT_FALSE(r.add("stranger3", &fourth)) << "the queue is full: the fourth waits";
  EXPECT_TRUE(r.closed.empty());
  // A stranger refused after its check makes room for the one that waited.
  r.conns.erase("stranger1");
  r.settle();
  EXPECT_EQ(fourth, true);

  // The owner's check ends: it takes the free place, closing nothing.
  ASSERT_TRUE(r.held.admit(*r.conns["owner"]));
  EXPECT_TRUE(r.closed.empty());
  // Another of this user's takes the place of the oldest idle one, never the
  // owner's, which is in the middle of a request.
  ASSERT_TRUE(r.held.admit(*r.conns["stranger2"]));
  EXPECT_EQ(r.closed, std::set<std::string>{"idle"});
  // Every held one is busy now: a third is refused.
  EXPECT_FALSE(r.held.admit(*r.conns["stranger3"]));
  EXPECT_EQ(r.closed, std::set<std::string>{"idle"});
}

TEST(Held, ACallerGoneMakesRoomAndAStopClosesAllButBusyOnes) {
  Rig r;
  for (const char* n : {"a", "b", "c"}) ASSERT_TRUE(r.add(n));
  std::optional<bool> late;
  EXPECT_FALSE(r.add("d", &late));
  r.held.drop_unchecked(*r.conns["a"]);  // its caller went during the check
  r.settle();
  EXPECT_EQ(late, true);
  EXPECT_FALSE(r.held.admit(*r.conns["a"])) << "a dropped connection is not admitted";

  ASSERT_TRUE(r.held.admit(*r.conns["b"]));  // busy
  ASSERT_TRUE(r.held.admit(*r.conns["c"]));
  r.held.set_idle(*r.conns["c"], true);
  r.held.stop();
  EXPECT_EQ(r.closed, (std::set<std::string>{"c", "d"}));  // idle and unchecked
  EXPECT_FALSE(r.add("e")) << "nothing is taken in after a stop";
  EXPECT_FALSE(r.held.admit(*r.conns["d"]));
  r.conns.clear();
  EXPECT_TRUE(r.held.empty());
}

// Connections that wait for their request before their check: past their
// bound the oldest goes, never one whose check is under way; one that goes
// on to its check leaves their count.
TEST(Held, TheOldestOfThoseThatWaitForTheirRequestGoesPastTheirBound) {
  HeldConnections held{2, 3, 2};
  std::set<std::string> closed;
  std::map<std::string, std::unique_ptr<HeldConnections::Entry>> conns;
  auto make = [&](const std::string& name) -> HeldConnections::Entry& {
    auto& e = conns[name];
    e = std::make_unique<HeldConnections::Entry>();
    e->close = [&closed, name] { closed.insert(name); };
    return *e;
  };
  qm::asio::io_context io;
  auto to_unchecked = [&](const std::string& name) {
    auto got = std::make_shared<std::optional<bool>>();
    qm::asio::co_spawn(
        io, [&, name, got]() -> qm::Task<void> { *got = co_await held.add_unchecked(*conns[name]); },
        qm::asio::detached);
    io.restart();
    io.run_for(30ms);
    return got->value_or(false);
  };
  ASSERT_TRUE(held.add_unasked(make("owner")));
  ASSERT_TRUE(to_unchecked("owner")) << "its request came: it goes on to its check";
  ASSERT_TRUE(held.add_unasked(make("silent1")));
  ASSERT_TRUE(held.add_unasked(make("silent2")));
  EXPECT_TRUE(closed.empty());
  ASSERT_TRUE(held.add_unasked(make("silent3")));
  EXPECT_EQ(closed, std::set<std::string>{"silent1"});
  EXPECT_FALSE(to_unchecked("silent1")) << "one closed to make room goes no further";
  EXPECT_FALSE(held.admit(*conns["silent1"]));
  ASSERT_TRUE(held.admit(*conns["owner"]));
  held.drop_unchecked(*conns["silent2"]);  // its caller went
  ASSERT_TRUE(held.add_unasked(make("silent4")));
  EXPECT_EQ(closed, std::set<std::string>{"silent1"});
  held.stop();
  EXPECT_EQ(closed, (std::set<std::string>{"silent1", "silent3", "silent4"}));
  EXPECT_FALSE(held.add_unasked(make("late")));
}

}  // namespace
