#pragma once
// The TCP connection to the website: one address family at a time, each
// address in the resolver's order, four ways to end.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.hpp"
#include "base/result.hpp"

namespace public_mode {

namespace asio = boost::asio;

enum class ConnectKind { connected, no_address, dropped, failed };

struct ConnectResult {
  ConnectKind kind = ConnectKind::failed;
  std::optional<asio::ip::tcp::socket> socket;  // only when connected
  qm::Error error;                              // only when failed
};

// A silent network must not hold a caller for ever: the name lookup and each
// connect attempt have their own limit. An attempt that runs out counts as a
// failed attempt ("connection timed out") and the next address is tried.
struct ConnectLimits {
  std::chrono::steady_clock::duration lookup = std::chrono::seconds(10);
  std::chrono::steady_clock::duration attempt = std::chrono::seconds(10);
};

// The socket comes back bound to a strand of the caller's executor.
qm::Task<ConnectResult> connect_tcp(std::string host, std::uint16_t port, bool v6, ConnectLimits limits = {});

// True when an error text names an ordinary connection drop.
bool is_link_drop_error(std::string_view text);

// Fixed texts for the socket errors callers tell apart by their words (the
// system's own messages differ between systems and languages).
std::string net_error_text(const qm::error_code& ec);

#ifdef QM_TEST_HOOKS
// Test builds only: answers name lookups in place of the system resolver
// (addresses in resolver order, or an error text). An empty function puts the
// system resolver back.
using TestResolver = std::function<qm::Result<std::vector<asio::ip::address>>(const std::string& host)>;
void test_set_resolver(TestResolver r);
#endif

}  // namespace public_mode
