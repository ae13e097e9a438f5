#pragma once
// A very small HTTP/1.1 server for the browser test's signalling page: one
// request per connection, bodies by Content-Length, answers with
// "Connection: close".
#include <functional>
#include <memory>
#include <string>

#include "base/asio.hpp"

namespace rtc_test {

struct HttpReply {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

using HttpHandler = std::function<qm::Task<HttpReply>(std::string method, std::string path, std::string body)>;

class HttpServer {
 public:
  HttpServer(qm::asio::any_io_executor ex, HttpHandler h)
      : acceptor_(ex, {qm::asio::ip::make_address("127.0.0.1"), 0}), handler_(std::move(h)) {}

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  void start() { qm::asio::co_spawn(acceptor_.get_executor(), accept_loop(this), qm::asio::detached); }
  void stop() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

 private:
  static qm::Task<void> accept_loop(HttpServer* self) {
    while (true) {
      auto [ec, sock] = co_await self->acceptor_.async_accept(qm::asio::as_tuple(qm::asio::use_awaitable));
      if (ec) break;
      qm::asio::co_spawn(self->acceptor_.get_executor(), serve(std::move(sock), self->handler_), qm::asio::detached);
    }
  }

  static qm::Task<void> serve(qm::asio::ip::tcp::socket s, HttpHandler handler) {
    namespace asio = qm::asio;
    std::string buf;
    auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf, 1 << 20), "\r\n\r\n",
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string head = buf.substr(0, n);
    std::string body = buf.substr(n);
    auto sp1 = head.find(' ');
    auto sp2 = head.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) co_return;
    std::string method = head.substr(0, sp1), path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t len = 0;
    for (std::size_t i = 0; i < head.size();) {
      auto e = head.find("\r\n", i);
      if (e == std::string::npos) break;
      auto line = head.substr(i, e - i);
      std::string lower;
      for (char c : line) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.starts_with("content-length:")) len = std::stoul(line.substr(15));
      i = e + 2;
    }
    if (len > (1u << 20)) co_return;
    if (body.size() < len) {
      std::string rest(len - body.size(), '\0');
      auto [ec2, m] = co_await asio::async_read(s, asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
      if (ec2) co_return;
      body += rest;
    }
    body.resize(len);
    auto reply = co_await handler(method, path, body);
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " OK\r\nContent-Type: " + reply.content_type +
                      "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                      "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + reply.body;
    (void)co_await asio::async_write(s, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignore;
    s.shutdown(asio::ip::tcp::socket::shutdown_both, ignore);
  }

  qm::asio::ip::tcp::acceptor acceptor_;
  HttpHandler handler_;
};

}  // namespace rtc_test
