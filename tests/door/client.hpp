#pragma once
// A plain HTTP/1.1 client over a real loopback socket, for the door's tests:
// one request a connection, headers exactly as given.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/asio.hpp"
#include "tests/support/expect_continue.hpp"

namespace door_test {

struct Answer {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool has(const std::string& h) const { return headers.contains(h); }
  std::string operator[](const std::string& h) const {
    auto it = headers.find(h);
    return it == headers.end() ? "" : it->second;
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Sends the request text as given (the caller writes every header) and reads
// the answer; status 0 when the connection failed.
// With `end_send` the request's end is told by closing the sending side.
inline Answer raw(std::uint16_t port, const std::string& text, bool head = false, bool end_send = false) {
  namespace http = boost::beast::http;
  qm::asio::io_context io;
  qm::asio::ip::tcp::socket s(io);
  qm::error_code ec;
  s.connect({qm::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  Answer a;
  if (ec) return a;
  // A server that answers early may stop reading: its answer still counts.
  qm::asio::write(s, qm::asio::buffer(text), ec);
  if (end_send) s.shutdown(qm::asio::ip::tcp::socket::shutdown_send, ec);
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  p.body_limit(64u << 20);
  p.skip(head);
  http::read(s, buf, p, ec);
  if (ec && !p.is_header_done()) return a;
  auto& res = p.get();
  a.status = res.result_int();
  for (auto& f : res) {
    std::string n(f.name_string());
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    a.headers.emplace(n, std::string(f.value()));
  }
  a.body = res.body();
  return a;
}

// Parses a whole answer read until the server closed.
inline Answer parse_answer(const std::string& got) {
  namespace http = boost::beast::http;
  http::response_parser<http::string_body> p;
  p.body_limit(64u << 20);
  p.eager(true);
  qm::error_code ec;
  p.put(qm::asio::buffer(got), ec);
  if (!p.is_done()) p.put_eof(ec);
  Answer a;
  if (!p.is_header_done()) return a;
  auto& res = p.get();
  a.status = res.result_int();
  for (auto& f : res) {
    std::string n(f.name_string());
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    a.headers.emplace(n, std::string(f.value()));
  }
  a.body = res.body();
  return a;
}

// A request with "Expect: 100-continue", as curl sends it.
struct Expecting {
  bool continued = false;  // "100 Continue" came within the wait
  bool body_sent = false;
  Answer answer;
};
inline Expecting send_expecting(std::uint16_t port, const std::string& head, const std::string& body,
                                std::chrono::milliseconds wait = std::chrono::seconds(1)) {
  auto x = test_support::send_expecting_continue(port, head, body, wait);
  return {x.continued, x.body_sent, parse_answer(x.answer)};
}

inline Answer call(std::uint16_t port, const std::string& method, const std::string& target, const Headers& headers,
                   const std::string& body = "", bool send_length = true) {
  std::string t = method + " " + target + " HTTP/1.1\r\n";
  for (auto& [k, v] : headers) t += k + ": " + v + "\r\n";
  if (send_length && (method == "POST" || !body.empty())) t += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  t += "Connection: close\r\n\r\n" + body;
  return raw(port, t, method == "HEAD");
}

}  // namespace door_test
