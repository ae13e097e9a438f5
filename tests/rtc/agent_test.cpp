#include <gtest/gtest.h>

#include "rtc/ice_agent.hpp"
#include "base/runtime.hpp"

using namespace rtc;

namespace {

TEST(IceAgentAdapter, RecordsTurnBackIntoTheAgentsCandidates) {
  CandidateRecord host;
  host.foundation = "1052353102";
  host.priority = 2130706431;
  host.address = "198.18.0.1";
  host.port = 18741;
  CandidateRecord srflx = host;
  srflx.type = "srflx";
  srflx.address = "203.0.113.9";
  srflx.related_address = "198.18.0.1";
  srflx.related_port = 18741;
  for (auto& r : {host, srflx}) {
    auto c = agent_candidate(r);
    ASSERT_TRUE(c) << c.error().text;
    EXPECT_EQ(ice::candidate::marshal(**c), r.to_line());
  }
  CandidateRecord bad = host;
  bad.type = "sideways";
  EXPECT_FALSE(agent_candidate(bad));
}

TEST(IceAgentAdapter, ServerListIsCheckedWhenTheTransportIsMade) {
  auto rt = std::move(*qm::Runtime::create(1));
  auto make = ice_agent_factory();
  auto cfg = [](std::vector<IceServer> s) {
    IceConfig c;
    c.servers = std::move(s);
    return c;
  };
  IceServer stun{{"stun:stun.example.org:19302"}, "", "", IceCredentialType::unspecified};
  IceServer turn{{"turn:turn.example.org:3478?transport=udp"}, "user", "secret", IceCredentialType::password};
  EXPECT_TRUE(make(cfg({stun, turn}), rt->executor()));
  auto t = make(cfg({stun}), rt->executor());
  ASSERT_TRUE(t);
  auto creds = (*t)->local_credentials();
  EXPECT_EQ(creds.ufrag.size(), 16u);
  EXPECT_EQ(creds.pwd.size(), 32u);
  IceServer nocred = turn;
  nocred.credential.clear();
  EXPECT_FALSE(make(cfg({stun, nocred}), rt->executor()));
  IceServer untyped = turn;
  untyped.credential_type = IceCredentialType::unspecified;
  EXPECT_FALSE(make(cfg({untyped}), rt->executor()));
  IceServer garbage{{"stun:"}, "", "", IceCredentialType::unspecified};
  EXPECT_FALSE(make(cfg({garbage}), rt->executor()));
  (void)rt->block_on((*t)->close());
}

}  // namespace
