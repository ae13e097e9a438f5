// The router client against the test gateway on the test LAN.
#include <gtest/gtest.h>

#include <chrono>

#include "src/upnp/upnp.hpp"
#include "tests/support/test_gateway.hpp"

namespace {

using namespace std::chrono;
using test_gateway::Fault;
using test_gateway::Gateway;
using test_gateway::Script;

struct OnTestLan : ::testing::Test {
  void SetUp() override {
    if (!test_gateway::on_test_lan()) GTEST_SKIP() << "needs the test LAN of tests/support/lan-netns";
    lan = upnp::find_lan_address();
    ASSERT_TRUE(lan);
    ASSERT_EQ(lan->text(), test_gateway::HOST_IP);
    ASSERT_EQ(lan->prefix, 24);
  }
  std::optional<upnp::LanAddress> lan;
};

bool has_call(const std::vector<std::string>& calls, const std::string& c) {
  return std::find(calls.begin(), calls.end(), c) != calls.end();
}

TEST_F(OnTestLan, MapsRenewsAndDeletesTheMediaPort) {
  Gateway gw;
  ASSERT_TRUE(gw.started());
  auto m = upnp::map_job(lan);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->external_ip, test_gateway::WAN_IP);
  EXPECT_EQ(m->control_url, "http://" + test_gateway::gateway_ip() + ":" + std::to_string(gw.http_port()) + "/ctl/IPConn");
  EXPECT_EQ(m->lan_ip, test_gateway::HOST_IP);
  EXPECT_EQ(m->port, 18741);
  EXPECT_EQ(gw.searches(), 1u);
  EXPECT_EQ(gw.calls(), (std::vector<std::string>{"GET", "AddPortMapping", "GetExternalIPAddress"}));

  auto listed = gw.entries();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].external_port, "18741");
  EXPECT_EQ(listed[0].internal_port, "18741");
  EXPECT_EQ(listed[0].protocol, "UDP");
  EXPECT_EQ(listed[0].internal_client, test_gateway::HOST_IP);
  EXPECT_EQ(listed[0].description, "Quillmere");
  EXPECT_EQ(listed[0].lease, "3600");

  EXPECT_TRUE(upnp::renew_job(*m));
  EXPECT_EQ(gw.entries().size(), 1u);
  EXPECT_TRUE(upnp::delete_job(*m));
  EXPECT_TRUE(gw.entries().empty());
  // The gateway answers a second deletion with a fault.
  EXPECT_FALSE(upnp::delete_job(*m));
}

TEST_F(OnTestLan, NoLanAddressSendsNothing) {
  Gateway gw;
  ASSERT_TRUE(gw.started());
  EXPECT_FALSE(upnp::map_job(std::nullopt));
  upnp::cleanup_job(std::nullopt);
  EXPECT_EQ(gw.searches(), 0u);
  EXPECT_TRUE(gw.calls().empty());
}

// Each fault leaves the host without a mapping it would believe in.
TEST_F(OnTestLan, RefusesWhatTheGatewayGetsWrong) {
  auto with_fault = [](const char* action, Fault f) {
    Script s;
    s.faults[action] = f;
    return s;
  };
  Script off_lan;
  off_lan.ssdp_from = test_gateway::WAN_IP;
  Script silent;
  silent.answer_ssdp = false;
  Script loopback;
  loopback.location = "http://127.0.0.1:18740/";
  Script neighbour_location;
  neighbour_location.location = "http://198.18.0.3/d.xml";
  Script elsewhere_control;
  elsewhere_control.description =
      "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
      "<controlURL>http://198.18.0.3:80/ctl</controlURL></service>";
  Script error_page;
  error_page.description_status = 404;
  Script v6_external, zero_led_external, empty_external;
  v6_external.external_ip = "::1";
  zero_led_external.external_ip = "198.019.0.1";
  empty_external.external_ip = "";

  struct Case {
    const char* why;
    Script script;
    bool mapping_made;  // the gateway holds an entry afterwards
  } cases[] = {
      {"no answer to the search", silent, false},
      {"a description on another host", loopback, false},
      {"a description on another LAN host", neighbour_location, false},
      {"a control URL on another host", elsewhere_control, false},
      {"an error page for the description", error_page, false},
      {"AddPortMapping status 500 without a fault", with_fault("AddPortMapping", Fault::status_500), false},
      {"AddPortMapping error page", with_fault("AddPortMapping", Fault::status_404), false},
      {"AddPortMapping fault", with_fault("AddPortMapping", Fault::soap_fault), false},
      {"AddPortMapping without its response", with_fault("AddPortMapping", Fault::no_element), false},
      {"AddPortMapping cut short", with_fault("AddPortMapping", Fault::truncated), false},
      {"AddPortMapping over the size limit", with_fault("AddPortMapping", Fault::huge), false},
      {"GetExternalIPAddress cut short", with_fault("GetExternalIPAddress", Fault::truncated), true},
      {"an IPv6 external address", v6_external, true},
      {"an external address with a leading zero", zero_led_external, true},
      {"an empty external address", empty_external, true},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Wine gives every answer this computer's address as its sender (see
  // test_gateway::under_wine), so the sender check runs natively only.
  if (!test_gateway::under_wine()) all.push_back({"an answer from off the LAN", off_lan, false});
  for (auto& c : all) {
    Gateway gw(c.script);
    ASSERT_TRUE(gw.started());
    auto start = steady_clock::now();
    EXPECT_FALSE(upnp::map_job(lan)) << c.why;
    EXPECT_LT(steady_clock::now() - start, seconds(5)) << c.why;
    EXPECT_EQ(!gw.entries().empty(), c.mapping_made) << c.why;
    if (c.script.location.rfind("http://127.", 0) == 0 || c.script.location.rfind("http://198.18.0.3", 0) == 0) {
      EXPECT_FALSE(has_call(gw.calls(), "GET")) << c.why;
    }
  }
}

// A control URL on another port of the gateway: what listens there is not
// the service the description came from.
TEST_F(OnTestLan, AControlURLOnAnotherPortOfTheGatewayIsNotCalled) {
  Script other_port;
  other_port.answer_ssdp = false;
  Gateway elsewhere(other_port);
  Gateway gw;
  ASSERT_TRUE(elsewhere.started());
  ASSERT_TRUE(gw.started());
  Script s;
  s.description =
      "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><controlURL>http://" +
      test_gateway::gateway_ip() + ":" + std::to_string(elsewhere.http_port()) + "/ctl/IPConn</controlURL></service>";
  gw.set_script(s);
  EXPECT_FALSE(upnp::map_job(lan));
  EXPECT_EQ(gw.calls(), (std::vector<std::string>{"GET"}));
  EXPECT_TRUE(elsewhere.calls().empty());
  EXPECT_TRUE(elsewhere.entries().empty());
  // The same port written out in full is the same endpoint.
  s.description =
      "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><controlURL>http://" +
      test_gateway::gateway_ip() + ":" + std::to_string(gw.http_port()) + "/ctl/IPConn</controlURL></service>";
  gw.set_script(s);
  EXPECT_TRUE(upnp::map_job(lan));
}

TEST_F(OnTestLan, ASilentGatewayIsGivenUpAtTheDeadline) {
  Gateway gw;
  ASSERT_TRUE(gw.started());
  auto m = upnp::map_job(lan);
  ASSERT_TRUE(m);
  Script s;
  s.faults["DeletePortMapping"] = Fault::silent;
  gw.set_script(s);
  auto start = steady_clock::now();
  EXPECT_FALSE(upnp::delete_job(*m));
  auto took = steady_clock::now() - start;
  EXPECT_GE(took, milliseconds(2900));
  EXPECT_LT(took, milliseconds(4500));
}

TEST_F(OnTestLan, CleanupRemovesOnlyThisComputersStaleMapping) {
  using test_gateway::Entry;
  auto entry = [](const char* port, const char* proto, const char* client, const char* desc) {
    return Entry{"", port, proto, port, client, "1", desc, "3600"};
  };
  {
    // Another computer's mapping of the same port is live: left alone.
    Gateway gw;
    ASSERT_TRUE(gw.started());
    gw.add_entry(entry("18741", "UDP", test_gateway::NEIGHBOUR_IP, "Quillmere"));
    upnp::cleanup_job(lan);
    EXPECT_EQ(gw.entries().size(), 1u);
    EXPECT_FALSE(has_call(gw.calls(), "DeletePortMapping"));
  }
  {
    Gateway gw;
    ASSERT_TRUE(gw.started());
    gw.add_entry(entry("18741", "TCP", test_gateway::HOST_IP, "Quillmere"));
    gw.add_entry(entry("018741", "UDP", test_gateway::HOST_IP, "Quillmere"));
    gw.add_entry(entry("18742", "UDP", test_gateway::HOST_IP, "quillmere"));
    gw.add_entry(entry("5000", "UDP", test_gateway::HOST_IP, "Quillmere"));
    gw.add_entry(entry("18741", "udp", test_gateway::HOST_IP, "Quillmere"));
    gw.add_entry(entry("6000", "UDP", test_gateway::HOST_IP, "Quillmere"));
    upnp::cleanup_job(lan);
    auto left = gw.entries();
    ASSERT_EQ(left.size(), 5u);
    for (const auto& e : left) EXPECT_FALSE(e.external_port == "18741" && e.protocol == "udp");
    auto calls = gw.calls();
    // Entries 0 to 4 were read; the search stopped at the deletion.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "GetGenericPortMappingEntry"), 5);
    EXPECT_EQ(calls.back(), "DeletePortMapping");
  }
  {
    // An entry reader that fails ends the search without a deletion.
    Script s;
    s.faults["GetGenericPortMappingEntry"] = Fault::status_500;
    Gateway gw(s);
    ASSERT_TRUE(gw.started());
    gw.add_entry(entry("18741", "UDP", test_gateway::HOST_IP, "Quillmere"));
    upnp::cleanup_job(lan);
    EXPECT_EQ(gw.entries().size(), 1u);
  }
  {
    // At most 32 entries are looked at.
    Gateway gw;
    ASSERT_TRUE(gw.started());
    for (int i = 0; i < 40; ++i) gw.add_entry(entry(std::to_string(20000 + i).c_str(), "UDP", test_gateway::HOST_IP, "x"));
    gw.add_entry(entry("18741", "UDP", test_gateway::HOST_IP, "Quillmere"));
    upnp::cleanup_job(lan);
    EXPECT_EQ(gw.entries().size(), 41u);
    auto calls = gw.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "GetGenericPortMappingEntry"), 32);
  }
}

}  // namespace
