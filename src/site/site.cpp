#include "src/site/site.hpp"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/text.hpp"

namespace public_mode {

// Generated at build time from the Mozilla roots that Debian ships.
extern const char* const BUILT_IN_ROOTS_PEM;

namespace {

constexpr std::string_view kUnusable = "website address is not usable";

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

std::string site_text(const SiteAddress& a) {
  std::string s = a.tls ? "https://" : "http://";
  s += a.host;
  if (a.port != (a.tls ? 443 : 80)) {
    s += ':';
    s += std::to_string(a.port);
  }
  return s;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::vector<X509Ptr> read_pem_certs(std::string_view pem) {
  std::vector<X509Ptr> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return out;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.emplace_back(x);
  ERR_clear_error();  // the end of the text reads as an error
  BIO_free(bio);
  return out;
}

const std::vector<X509Ptr>& built_in_roots() {
  static const std::vector<X509Ptr> roots = read_pem_certs(BUILT_IN_ROOTS_PEM);
  return roots;
}

#ifdef QM_TEST_HOOKS
std::mutex g_extra_mu;
std::vector<X509Ptr> g_extra;
bool g_env_read = false;

void read_env_anchor_once() {
  if (g_env_read) return;
  g_env_read = true;
  const char* path = std::getenv("QUILLMERE_TEST_TRUST_ANCHOR");
  if (!path || !*path) return;
  std::ifstream f(path, std::ios::binary);
  std::string pem((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  for (auto& c : read_pem_certs(pem)) g_extra.push_back(std::move(c));
}
#endif

}  // namespace

qm::Result<SiteAddress> normalise_site(std::string_view address) {
  std::string_view s = strip_trailing_slashes(qm::trim(address));
  auto sep = s.find("://");
  if (sep == std::string_view::npos) return qm::fail(std::string(kUnusable));
  std::string_view scheme = s.substr(0, sep);
  SiteAddress a;
  if (scheme == "https") {
    a.tls = true;
  } else if (scheme != "http") {
    return qm::fail(std::string(kUnusable));
  }
  std::uint16_t default_port = a.tls ? 443 : 80;
  std::string_view authority = s.substr(sep + 3);
  authority = authority.substr(0, authority.find('/'));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return qm::fail(std::string(kUnusable));
  auto colon = authority.rfind(':');
  bool has_port = false;
  if (colon != std::string_view::npos) {
    has_port = true;
    for (char c : authority.substr(colon + 1))
      if (c < '0' || c > '9') has_port = false;
  }
  if (!has_port) {
    a.host = std::string(authority);
    a.port = default_port;
  } else {
    a.host = std::string(authority.substr(0, colon));
    std::string_view digits = authority.substr(colon + 1);
    if (digits.empty()) return qm::fail("cannot parse integer from empty string");
    std::uint16_t port = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec == std::errc::result_out_of_range) return qm::fail("number too large to fit in target type");
    if (ec != std::errc() || p != digits.data() + digits.size()) return qm::fail(std::string(kUnusable));
    if (port == 0) return qm::fail(std::string(kUnusable));
    a.port = port;
  }
  a.host_header = a.port == default_port ? a.host : a.host + ":" + std::to_string(a.port);
  return a;
}

qm::Result<std::pair<std::string, std::string>> redirect_target(std::string_view site, std::string_view path,
                                                                 std::string_view location) {
  std::string_view loc = qm::trim(location);
  // The address goes into the next request line: a line break in it would
  // add headers of the website's choosing, a blank would end the path.
  for (unsigned char c : loc)
    if (c <= 0x20 || c == 0x7f) return qm::fail("website redirected to an unusable address");
  std::string new_site;
  std::string new_path;
  if (loc.starts_with("https://") || loc.starts_with("http://")) {
    QM_TRY(auto to, normalise_site(loc));
    QM_TRY(auto from, normalise_site(site));
    if (!ascii_iequal(to.host, from.host)) return qm::fail("website redirected to another host");
    if (from.tls && !to.tls) return qm::fail("website redirected to a non-TLS address");
    new_site = site_text(to);
    std::string_view rest = loc.substr(loc.find("://") + 3);
    auto slash = rest.find('/');
    std::string p;
    p.reserve(rest.size() + 1);
    p.push_back('/');
    if (slash != std::string_view::npos) p.append(rest.substr(slash + 1));
    new_path = std::move(p);
  } else if (loc.starts_with('/')) {
    new_site = std::string(strip_trailing_slashes(site));
    new_path = std::string(loc);
  } else {
    auto last = path.rfind('/');
    new_path = last == std::string_view::npos ? std::string() : std::string(path.substr(0, last));
    new_path += '/';
    new_path += loc;
    if (!new_path.starts_with('/')) {
      std::string rooted = "/";
      rooted.append(new_path);
      new_path = std::move(rooted);
    }
    new_site = std::string(strip_trailing_slashes(site));
  }
  if (auto q = new_path.find('?'); q != std::string::npos) new_path.resize(q);
  return std::pair{std::move(new_site), std::move(new_path)};
}

std::string_view bare_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::size_t built_in_anchor_count() { return built_in_roots().size(); }

TlsConfig tls_client_config() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) std::abort();  // only an exhausted allocator gets here
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // A store of our own: the operating system's roots are never loaded.
  X509_STORE* store = X509_STORE_new();
  for (const auto& c : built_in_roots()) X509_STORE_add_cert(store, c.get());
#ifdef QM_TEST_HOOKS
  {
    std::lock_guard lk(g_extra_mu);
    read_env_anchor_once();
    for (const auto& c : g_extra) X509_STORE_add_cert(store, c.get());
  }
#endif
  SSL_CTX_set_cert_store(ctx, store);  // the context takes the store over
  return TlsConfig(ctx, SSL_CTX_free);
}

namespace {

bool is_ip_literal(std::string_view h) {
  std::string s(h);
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(s.c_str());
  if (!ip) {
    ERR_clear_error();
    return false;
  }
  ASN1_OCTET_STRING_free(ip);
  return true;
}

// A host name as a certificate can carry it: labels of letters, digits, '-'
// and '_', each 1 to 63 bytes and not beginning or ending with '-', at most
// 253 bytes in all, one trailing dot allowed.
bool is_dns_name(std::string_view h) {
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  if (h.empty() || h.size() > 253) return false;
  std::size_t start = 0;
  while (start <= h.size()) {
    auto dot = h.find('.', start);
    std::string_view label = h.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

}  // namespace

qm::Result<void> tls_set_server_name(SSL* ssl, std::string_view host) {
  std::string name(bare_host(host));
  if (is_ip_literal(name)) {
    X509_VERIFY_PARAM* p = SSL_get0_param(ssl);
    if (X509_VERIFY_PARAM_set1_ip_asc(p, name.c_str()) != 1) return qm::fail("invalid dns name");
    return qm::ok();
  }
  if (!is_dns_name(name)) return qm::fail("invalid dns name");
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 || SSL_set1_host(ssl, name.c_str()) != 1)
    return qm::fail("invalid dns name");
  return qm::ok();
}

#ifdef QM_TEST_HOOKS
qm::Result<void> test_add_trust_anchor(std::string_view pem) {
  auto certs = read_pem_certs(pem);
  if (certs.empty()) return qm::fail("no certificate in the text");
  std::lock_guard lk(g_extra_mu);
  for (auto& c : certs) g_extra.push_back(std::move(c));
  return qm::ok();
}

void test_clear_trust_anchors() {
  std::lock_guard lk(g_extra_mu);
  g_extra.clear();
}
#endif

}  // namespace public_mode
