#pragma once
// A local website for integration tests: HTTPS (or plain HTTP) on a loopback
// port, with a test CA made at start, scripted answers per path (exact bytes,
// pauses between pieces, how the connection ends) and handlers of the test's
// own for anything else (a WebSocket endpoint, say).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace qm_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

// A CA and one server certificate signed by it, all as PEM.
struct TestCerts {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
};
// `names` are DNS names or IP literals; each goes into the certificate's
// subject alternative names.
TestCerts make_test_certs(const std::vector<std::string>& names);

using Request = http::request<http::string_body>;

// One accepted connection after its request head and body were read.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual const Request& request() const = 0;
  virtual asio::awaitable<void> write(std::string_view bytes) = 0;
  virtual asio::awaitable<void> pause(std::chrono::milliseconds d) = 0;
  // Ends the connection: with TLS's closing message, or by dropping the TCP
  // connection without it.
  virtual asio::awaitable<void> close_notify() = 0;
  virtual void close_abrupt() = 0;
  // Keeps the connection open and silent until the site stops.
  virtual asio::awaitable<void> hang() = 0;
  // For handlers that take the connection over (a WebSocket upgrade):
  // exactly one of the two is set, plus the bytes read past the request.
  virtual asio::ssl::stream<asio::ip::tcp::socket>* tls_stream() = 0;
  virtual asio::ip::tcp::socket* plain_socket() = 0;
  virtual beast::flat_buffer& leftover() = 0;
};

using Handler = std::function<asio::awaitable<void>(Exchange&)>;

// A scripted answer: pieces written in order, each after its pause; then the
// connection ends as `end` says.
struct Reply {
  struct Piece {
    std::string bytes;
    std::chrono::milliseconds pause{0};
  };
  enum class End { close_notify, abrupt, hang };
  std::vector<Piece> pieces;
  End end = End::close_notify;

  // "HTTP/1.1 <status> X", the headers, Content-Length unless `headers`
  // already names a length or an encoding, and the body.
  static Reply http(int status, std::string body = {}, std::vector<std::pair<std::string, std::string>> headers = {});
  static Reply raw(std::string bytes, End end = End::close_notify);
  static Reply redirect(int status, std::string location);
};

// Writes `r` on `ex` and ends the connection as it says.
asio::awaitable<void> play(Reply r, Exchange& ex);

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string host;
  std::vector<std::pair<std::string, std::string>> headers;  // in received order
  std::string body;
};

class TestSite {
 public:
  struct Options {
    bool tls = true;
    std::string bind = "127.0.0.1";  // "::1" for IPv6
    std::vector<std::string> names = {"localhost", "site.test", "127.0.0.1", "::1"};
  };
  TestSite();
  explicit TestSite(Options o);
  ~TestSite();
  TestSite(const TestSite&) = delete;
  TestSite& operator=(const TestSite&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://<host>:<port>" ("http" without TLS); IPv6 hosts get brackets.
  std::string url(std::string_view host = "") const;
  const std::string& ca_pem() const { return certs_.ca_pem; }

  // The answer for a path (the request target without its query); later
  // calls replace earlier ones. Unknown paths get 404.
  void on(const std::string& path, Reply r);
  void on(const std::string& path, Handler h);
  std::vector<RecordedRequest> requests() const;
  std::size_t connections() const;

 private:
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(asio::ip::tcp::socket s);

  Options opt_;
  TestCerts certs_;
  asio::ssl::context ctx_{asio::ssl::context::tls_server};
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  std::vector<RecordedRequest> requests_;
  std::size_t connections_ = 0;
  std::thread thread_;
};

}  // namespace qm_test
