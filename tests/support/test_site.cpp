#include "tests/support/test_site.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <stdexcept>

namespace qm_test {
namespace {

using tcp = asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;

[[noreturn]] void openssl_failed(const char* what) {
  ERR_print_errors_fp(stderr);
  throw std::runtime_error(std::string("test certificates: ") + what);
}

std::string pem_of(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

std::string pem_of(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

void add_ext(X509* x, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (!e) openssl_failed("extension");
  X509_add_ext(x, e, -1);
  X509_EXTENSION_free(e);
}

X509* new_cert(EVP_PKEY* key, const char* cn, long serial) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  return x;
}

bool is_ip(const std::string& n) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(n.c_str());
  if (!ip) {
    ERR_clear_error();
    return false;
  }
  ASN1_OCTET_STRING_free(ip);
  return true;
}

}  // namespace

TestCerts make_test_certs(const std::vector<std::string>& names) {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!ca_key || !key) openssl_failed("key");
  X509* ca = new_cert(ca_key, "Quillmere test CA", 1);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  X509V3_CTX c;
  X509V3_set_ctx_nodb(&c);
  X509V3_set_ctx(&c, ca, ca, nullptr, nullptr, 0);
  add_ext(ca, &c, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca, &c, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(ca, &c, NID_subject_key_identifier, "hash");
  if (!X509_sign(ca, ca_key, EVP_sha256())) openssl_failed("sign CA");

  X509* leaf = new_cert(key, "Quillmere test site", 2);
  X509_set_issuer_name(leaf, X509_get_subject_name(ca));
  X509V3_set_ctx(&c, ca, leaf, nullptr, nullptr, 0);
  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ',';
    san += (is_ip(n) ? "IP:" : "DNS:") + n;
  }
  add_ext(leaf, &c, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(leaf, &c, NID_key_usage, "critical,digitalSignature");
  add_ext(leaf, &c, NID_ext_key_usage, "serverAuth");
  add_ext(leaf, &c, NID_subject_key_identifier, "hash");
  add_ext(leaf, &c, NID_authority_key_identifier, "keyid:always");
  if (!san.empty()) add_ext(leaf, &c, NID_subject_alt_name, san);
  if (!X509_sign(leaf, ca_key, EVP_sha256())) openssl_failed("sign leaf");

  TestCerts out{pem_of(ca), pem_of(leaf), pem_of(key)};
  X509_free(leaf);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return out;
}

Reply Reply::http(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  bool framed = false;
  for (const auto& [k, v] : headers) {
    std::string lk;
    for (char ch : k) lk += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lk == "content-length" || lk == "transfer-encoding") framed = true;
    head += k + ": " + v + "\r\n";
  }
  if (!framed) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "\r\n";
  return raw(head + body);
}

Reply Reply::raw(std::string bytes, End end) {
  Reply r;
  r.pieces.push_back({std::move(bytes), std::chrono::milliseconds(0)});
  r.end = end;
  return r;
}

Reply Reply::redirect(int status, std::string location) { return http(status, "", {{"Location", std::move(location)}}); }

namespace {

template <class Stream>
class ExchangeOf final : public Exchange {
 public:
  ExchangeOf(Stream& s, Request& req, beast::flat_buffer& buf) : s_(s), req_(req), buf_(buf) {}
  const Request& request() const override { return req_; }
  asio::awaitable<void> write(std::string_view bytes) override {
    boost::system::error_code ec;
    co_await asio::async_write(s_, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  asio::awaitable<void> pause(std::chrono::milliseconds d) override {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  asio::awaitable<void> close_notify() override {
    boost::system::error_code ec;
    if constexpr (std::is_same_v<Stream, asio::ssl::stream<tcp::socket>>) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(2));
      co_await (s_.async_shutdown(asio::redirect_error(asio::use_awaitable, ec)) ||
                t.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
      s_.lowest_layer().close(ec);
    } else {
      s_.shutdown(tcp::socket::shutdown_send, ec);
      s_.close(ec);
    }
  }
  void close_abrupt() override {
    boost::system::error_code ec;
    if constexpr (std::is_same_v<Stream, asio::ssl::stream<tcp::socket>>)
      s_.lowest_layer().close(ec);
    else
      s_.close(ec);
  }
  asio::awaitable<void> hang() override {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  asio::ssl::stream<tcp::socket>* tls_stream() override {
    if constexpr (std::is_same_v<Stream, asio::ssl::stream<tcp::socket>>)
      return &s_;
    else
      return nullptr;
  }
  tcp::socket* plain_socket() override {
    if constexpr (std::is_same_v<Stream, tcp::socket>)
      return &s_;
    else
      return nullptr;
  }
  beast::flat_buffer& leftover() override { return buf_; }

 private:
  Stream& s_;
  Request& req_;
  beast::flat_buffer& buf_;
};

}  // namespace

asio::awaitable<void> play(Reply r, Exchange& ex) {
  for (const auto& p : r.pieces) {
    if (p.pause.count() > 0) co_await ex.pause(p.pause);
    co_await ex.write(p.bytes);
  }
  switch (r.end) {
    case Reply::End::close_notify: co_await ex.close_notify(); break;
    case Reply::End::abrupt: ex.close_abrupt(); break;
    case Reply::End::hang: co_await ex.hang(); break;
  }
}

TestSite::TestSite() : TestSite(Options{}) {}

TestSite::TestSite(Options o) : opt_(std::move(o)), certs_(make_test_certs(opt_.names)) {
  ctx_.use_certificate_chain(asio::buffer(certs_.cert_pem));
  ctx_.use_private_key(asio::buffer(certs_.key_pem), asio::ssl::context::pem);
  tcp::endpoint ep(asio::ip::make_address(opt_.bind), 0);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

TestSite::~TestSite() {
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string TestSite::url(std::string_view host) const {
  std::string h(host.empty() ? std::string_view(opt_.bind) : host);
  if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
  return std::string(opt_.tls ? "https://" : "http://") + h + ":" + std::to_string(port_);
}

void TestSite::on(const std::string& path, Reply r) {
  on(path, Handler([r](Exchange& ex) { return play(r, ex); }));
}

void TestSite::on(const std::string& path, Handler h) {
  std::lock_guard lk(mu_);
  handlers_[path] = std::move(h);
}

std::vector<RecordedRequest> TestSite::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::size_t TestSite::connections() const {
  std::lock_guard lk(mu_);
  return connections_;
}

asio::awaitable<void> TestSite::accept_loop() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket s = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    {
      std::lock_guard lk(mu_);
      ++connections_;
    }
    asio::co_spawn(io_, serve(std::move(s)), asio::detached);
  }
}

asio::awaitable<void> TestSite::serve(tcp::socket s) {
  boost::system::error_code ec;
  auto run = [this](auto& stream) -> asio::awaitable<void> {
    boost::system::error_code ec;
    beast::flat_buffer buf;
    Request req;
    co_await http::async_read(stream, buf, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    RecordedRequest rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    for (const auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    if (auto h = req.find(http::field::host); h != req.end()) rec.host = std::string(h->value());
    rec.body = req.body();
    std::string path = rec.target.substr(0, rec.target.find('?'));
    Handler h;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(std::move(rec));
      if (auto it = handlers_.find(path); it != handlers_.end()) h = it->second;
    }
    ExchangeOf<std::remove_reference_t<decltype(stream)>> ex(stream, req, buf);
    if (h)
      co_await h(ex);
    else
      co_await play(Reply::http(404, "not here"), ex);
  };
  if (!opt_.tls) {
    co_await run(s);
    co_return;
  }
  asio::ssl::stream<tcp::socket> st(std::move(s), ctx_);
  co_await st.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  co_await run(st);
}

}  // namespace qm_test
