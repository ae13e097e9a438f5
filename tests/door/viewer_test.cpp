// A viewer connected while agents work: its status pushes carry the agents'
// cursors from the door's registry.
#include "src/public_mode/startup/startup.hpp"
#include "src/session/status.hpp"
#include "tests/door/fixture.hpp"

namespace door_test {
namespace {

class Channel final : public peer::ViewerChannel {
 public:
  qm::Task<qm::Result<void>> send_text(std::string text) override {
    std::lock_guard lk(mu);
    texts.push_back(std::move(text));
    co_return qm::ok();
  }
  // The "agents" texts sent since the last look.
  std::vector<std::string> agents() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& t : std::exchange(texts, {}))
      if (t.find(R"("t":"agents")") != std::string::npos) out.push_back(t);
    return out;
  }
  std::mutex mu;
  std::vector<std::string> texts;
};

class Viewer : public DoorFixture {
 protected:
  void SetUp() override {
    DoorFixture::SetUp();
    public_mode::join_door_to_viewers();
    in.channel = std::make_shared<peer::ChannelSlot>();
    in.screens = std::make_shared<capture::ScreenStatus>();
    in.caret = std::make_shared<peer::CaretState>();
    in.picture = std::make_shared<capture::PicStatus>();
    in.cursor = std::make_shared<capture::CursorState>(t);
    in.channel->put(channel);
    push.emplace(in, t);
  }
  void TearDown() override {
    push.reset();
    peer::set_status_neighbours({});
    DoorFixture::TearDown();
  }
  std::vector<std::string> tick(std::chrono::milliseconds later = 8ms) {
    t += later;
    rt->block_on(push->tick(t));
    return channel->agents();
  }

  std::shared_ptr<Channel> channel = std::make_shared<Channel>();
  peer::StatusInputs in;
  std::optional<peer::StatusPush> push;
  qm::Clock::Mono t = qm::Clock::Mono{} + 1000h;
};

TEST_F(Viewer, SeesTheAgentsCursors) {
  auto a = join(), b = join();
  ASSERT_EQ(post("/cursors", b.json(R"(,"id":"z","label":"second","x":0.123456,"y":1)")).status, 200u);
  ASSERT_EQ(post("/cursors", a.json(R"(,"id":"b","x":0,"y":0.5)")).status, 200u);
  ASSERT_EQ(post("/cursors", a.json(R"(,"id":"a","label":"first","x":0.99995,"y":0.00004)")).status, 200u);
  // Agents in join order, each one's cursors by id.
  EXPECT_EQ(tick(), std::vector<std::string>{
                        R"({"cursors":[{"agent":")" + a.id + R"(","c":0,"id":"a","label":"first","x":1.0,"y":0.0},)"
                        R"({"agent":")" + a.id + R"(","c":0,"id":"b","label":"agent","x":0.0,"y":0.5},)"
                        R"({"agent":")" + b.id + R"(","c":1,"id":"z","label":"second","x":0.1235,"y":1.0}],"t":"agents"})"});
  EXPECT_TRUE(tick().empty()) << "nothing changed";
  // A move goes out on the next tick; an agent's cursors go with it.
  ASSERT_EQ(post("/cursors", b.json(R"(,"id":"z","x":0.25,"y":0.75)")).status, 200u);
  auto moved = tick();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_NE(moved[0].find(R"("id":"z","label":"agent","x":0.25,"y":0.75)"), std::string::npos) << moved[0];
  ASSERT_EQ(post("/agents/leave", a.json()).status, 200u);
  moved = tick();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].find(a.id), std::string::npos) << moved[0];
  EXPECT_NE(moved[0].find(b.id), std::string::npos) << moved[0];
  // An agent idle for more than 60 s goes, and the viewer is told.
  clock.advance(61s);
  EXPECT_EQ(tick(), std::vector<std::string>{R"({"cursors":[],"t":"agents"})"});
}

}  // namespace
}  // namespace door_test
