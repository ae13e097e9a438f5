#pragma once
// The website address, where its redirects may lead, and the TLS client set-up
// every website connection uses.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <openssl/ssl.h>

#include "base/result.hpp"

namespace public_mode {

struct SiteAddress {
  std::string host;  // as written; a bracketed IPv6 literal keeps its brackets
  std::uint16_t port = 0;
  bool tls = false;
  std::string host_header;
  bool operator==(const SiteAddress&) const = default;
};

qm::Result<SiteAddress> normalise_site(std::string_view address);

// The new website address and path a Location leads to: same host only, and
// never from TLS to plain text.
qm::Result<std::pair<std::string, std::string>> redirect_target(std::string_view site, std::string_view path,
                                                                 std::string_view location);

// A TLS client configuration that trusts only the public web-PKI roots built
// into the program (never the operating system's store); TLS 1.2 and 1.3, the
// library's default suites and groups, no client certificate, no ALPN.
// Immutable once returned; a new one is made for every connection.
using TlsConfig = std::shared_ptr<SSL_CTX>;
TlsConfig tls_client_config();

// Sets the server name on one connection: SNI and the name the certificate
// must carry. An IP literal (brackets allowed) is checked against the
// certificate's IP addresses and sends no SNI; anything that is neither an IP
// literal nor a DNS name fails with "invalid dns name".
qm::Result<void> tls_set_server_name(SSL* ssl, std::string_view host);

// The host as the resolver and the TLS name check take it: without the
// brackets of an IPv6 literal.
std::string_view bare_host(std::string_view host);

// How many trust anchors the program carries.
std::size_t built_in_anchor_count();

#ifdef QM_TEST_HOOKS
// Test builds only: one more trust anchor (PEM) for every later configuration.
// The environment variable QUILLMERE_TEST_TRUST_ANCHOR, naming a PEM file, does
// the same for a whole process.
qm::Result<void> test_add_trust_anchor(std::string_view pem);
void test_clear_trust_anchors();
#endif

}  // namespace public_mode
