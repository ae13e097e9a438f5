#pragma once
// Short, self-contained requests to the website's HTTP API: one request per
// connection, read until the server closes it.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/asio.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "src/site/connect.hpp"

namespace public_mode {

namespace asio = boost::asio;

struct HttpReply {
  std::uint16_t status = 0;
  qm::Bytes body;
};

// Every wait of a request has a limit, so a silent or trickling website
// cannot hold its caller: each TCP connect attempt and the name lookup
// (ConnectLimits), the TLS handshake, each write or read (`idle`: the longest
// the website may send nothing), and the whole request (`total`).
struct SiteLimits {
  ConnectLimits connect;
  std::chrono::steady_clock::duration handshake = std::chrono::seconds(15);
  std::chrono::steady_clock::duration idle = std::chrono::seconds(30);
  std::chrono::steady_clock::duration total = std::chrono::seconds(120);
};

inline constexpr std::size_t kReadStep = 16384;
inline constexpr std::size_t kMaxChunkedBody = 41943040;

// Connects (IPv4 first, IPv6 when IPv4 has no address or fails), runs TLS for
// an "https" address, writes the request and reads the whole answer; an
// answer longer than `limit` bytes fails with "response is too large".
qm::Task<qm::Result<qm::Bytes>> site_request(std::string site, std::string request, std::size_t limit,
                                             SiteLimits limits = {});

qm::Result<HttpReply> read_http_response(std::string_view raw);

// "HTTP error: " and the status.
qm::Error http_error(std::uint16_t status);

}  // namespace public_mode
