#pragma once
// A client that sends "Expect: 100-continue" as curl does, over a real
// loopback socket: the head, then a wait for the server's word; the body
// follows a "100 Continue", or the end of the wait when nothing came (curl
// sends it then). An answer that came instead ends the request without the
// body.
#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "base/asio.hpp"

namespace test_support {

struct ContinueExchange {
  bool continued = false;  // "100 Continue" came within the wait
  bool body_sent = false;
  std::string answer;  // everything after a "100 Continue", until the server closed
};

inline ContinueExchange send_expecting_continue(std::uint16_t port, const std::string& head, const std::string& body,
                                                std::chrono::milliseconds wait = std::chrono::seconds(1)) {
  qm::asio::io_context io;
  qm::asio::ip::tcp::socket s(io);
  qm::error_code ec;
  ContinueExchange out;
  s.connect({qm::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  if (ec) return out;
  qm::asio::write(s, qm::asio::buffer(head), ec);
  std::string& got = out.answer;
  std::array<char, 65536> buf;
  bool done = false;
  s.async_read_some(qm::asio::buffer(buf), [&](qm::error_code e, std::size_t n) {
    if (!e) got.append(buf.data(), n);
    done = true;
  });
  io.run_for(wait);
  if (!done) {
    s.cancel(ec);
    io.restart();
    io.run();
  }
  const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
  if (got.starts_with(cont)) {
    out.continued = true;
    got.erase(0, cont.size());
  }
  if (out.continued || got.empty()) {
    qm::asio::write(s, qm::asio::buffer(body), ec);
    out.body_sent = true;
  }
  for (;;) {
    std::size_t n = s.read_some(qm::asio::buffer(buf), ec);
    if (ec) break;
    got.append(buf.data(), n);
  }
  return out;
}

}  // namespace test_support
