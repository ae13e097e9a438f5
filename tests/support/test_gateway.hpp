#pragma once
// A small Internet Gateway Device for tests: answers the SSDP search on
// 239.255.255.250:1900, serves a device description shaped after the IGD
// examples and the WANIPConnection actions GetExternalIPAddress,
// AddPortMapping, DeletePortMapping and GetGenericPortMappingEntry over
// HTTP, and keeps a table of mappings. Faults are scripted per test.
//
// It runs on threads of its own with plain blocking sockets, so it runs
// under wine as the host does. It is meant for the test LAN that
// tests/support/lan-netns makes; it never binds any other address.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/blocking_socket.hpp"

namespace test_gateway {

// The test LAN of tests/support/lan-netns.
inline constexpr const char* HOST_IP = "198.18.0.2";     // this computer
inline constexpr const char* LAN_IP = "198.18.0.1";      // the gateway, LAN side
inline constexpr const char* WAN_IP = "198.19.0.1";      // the gateway, WAN side
inline constexpr const char* NEIGHBOUR_IP = "198.18.0.3";  // another computer on the LAN

// True inside the namespace that lan-netns made.
bool on_test_lan();
// Under wine a UDP socket bound to one of the computer's addresses is bound
// to its interface instead, so an answer sent to this computer carries this
// computer's address as its sender whatever the gateway binds. There the
// gateway plays one that runs on this computer (as Internet Connection
// Sharing does), at HOST_IP.
bool under_wine();
// The address the gateway answers from: LAN_IP, or HOST_IP under wine.
std::string gateway_ip();

struct Entry {
  std::string remote_host;
  std::string external_port;
  std::string protocol;
  std::string internal_port;
  std::string internal_client;
  std::string enabled = "1";
  std::string description;
  std::string lease = "3600";
};

// How one SOAP action is answered instead of the right way.
enum class Fault {
  none,
  status_500,      // "500 Internal Server Error" with a body that holds no "Fault"
  status_404,      // an error page
  truncated,       // the reply stops half way (Content-Length says more)
  soap_fault,      // a proper UPnP error
  no_element,      // "200" without the action's response element
  silent,          // accepts the connection and never answers
  huge,            // "200" with a body of 1 MiB
};

struct Script {
  bool answer_ssdp = true;
  // Where the SSDP answer comes from: empty for the gateway's address, or (a
  // fault) WAN_IP.
  std::string ssdp_from;
  // LOCATION of the SSDP answer; empty: the gateway's own description URL.
  std::string location;
  // The description; empty: the built-in one with controlURL "/ctl/IPConn".
  std::string description;
  std::string external_ip = WAN_IP;
  std::map<std::string, Fault> faults;  // by action name
  // Sent as the description reply's status when not 200.
  int description_status = 200;
};

class Gateway {
 public:
  explicit Gateway(Script s = {});
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  bool started() const { return started_; }
  std::uint16_t http_port() const { return http_port_; }
  std::string description_url() const;

  void set_script(Script s);
  void add_entry(Entry e);
  std::vector<Entry> entries();
  // The SOAP actions received so far, in order ("GET" for a description read).
  std::vector<std::string> calls();
  std::size_t searches() const { return searches_; }
  // Blocks until n calls have arrived or t has passed; the calls so far.
  std::vector<std::string> wait_calls(std::size_t n, std::chrono::milliseconds t);

 private:
  void ssdp_loop();
  void http_loop();
  void serve(platform::net::Socket s);
  std::string answer(const std::string& request, Fault* fault);

  std::mutex m_;
  Script script_;
  std::vector<Entry> entries_;
  std::vector<std::string> calls_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> searches_{0};
  bool started_ = false;
  std::uint16_t http_port_ = 0;
  platform::net::Socket ssdp_sock_;
  platform::net::Socket http_sock_;
  std::thread ssdp_;
  std::thread http_;
  std::vector<std::thread> conns_;
};

}  // namespace test_gateway
