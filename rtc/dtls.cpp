#include "rtc/dtls.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>

namespace rtc {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

std::string openssl_error(std::string_view what) {
  std::string t(what);
  unsigned long e;
  bool first = true;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    t += first ? ": " : "; ";
    t += buf;
    first = false;
  }
  return t;
}

// No protected record can be genuine before the cipher is chosen.
constexpr std::size_t kNoProtectedRecord = SIZE_MAX;

// The shortest body a protected record can have under the cipher: anything
// shorter cannot be genuine. OpenSSL treats some of those (an AEAD record
// without room for its nonce and tag) as a fatal internal error rather than a
// damaged record, so one spoofed datagram would end the connection. Before
// the cipher is known there is no bound to check against: OpenSSL would keep
// such a record and judge it only once the keys exist, under a cipher that
// needs more room, so it is not let in at all.
std::size_t shortest_protected_body(const SSL* ssl) {
  const SSL_CIPHER* c = SSL_get_current_cipher(ssl);
  if (!c) c = SSL_get_pending_cipher(ssl);
  if (!c) return kNoProtectedRecord;
  int nid = SSL_CIPHER_get_cipher_nid(c);
  if (nid == NID_aes_128_gcm || nid == NID_aes_256_gcm) return 8 + 16;  // explicit nonce, tag
  if (nid == NID_chacha20_poly1305) return 16;                          // tag
  // CBC and HMAC: an explicit IV, then the MAC and at least one byte of
  // padding in whole blocks.
  const EVP_CIPHER* ci = EVP_get_cipherbynid(nid);
  const EVP_MD* md = EVP_get_digestbynid(SSL_CIPHER_get_digest_nid(c));
  std::size_t bs = ci ? static_cast<std::size_t>(EVP_CIPHER_block_size(ci)) : 16;
  std::size_t mac = md ? static_cast<std::size_t>(EVP_MD_size(md)) : 20;
  if (bs < 1) bs = 1;
  return bs + (mac + 1 + bs - 1) / bs * bs;
}

constexpr std::size_t kRecordHeader = 13;
constexpr std::size_t kFragmentHeader = 12;
// No handshake message of ours or a browser's comes near this: a larger
// length is garbage, not a certificate chain.
constexpr std::size_t kLongestHandshakeMessage = 1 << 17;

constexpr std::uint8_t kChangeCipherSpec = 20, kAlert = 21, kHandshake = 22, kApplicationData = 23;
constexpr std::uint8_t kClientHello = 1, kServerHello = 2, kHelloVerifyRequest = 3, kCertificate = 11,
                       kServerKeyExchange = 12, kCertificateRequest = 13, kServerHelloDone = 14,
                       kCertificateVerify = 15, kClientKeyExchange = 16;

std::size_t be(const std::uint8_t* p, std::size_t n) {
  std::size_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// Whether a message of this type and sequence number is one the peer sends
// at epoch 0 in its flights of a DTLS 1.2 handshake with certificates on
// both sides. A server's sequence numbers start one later once it has asked
// for a cookie.
bool expected_from_peer(DtlsRole we, bool cookie_asked, std::uint8_t type, std::size_t seq) {
  if (we == DtlsRole::client) {
    std::size_t b = cookie_asked ? 1 : 0;
    switch (type) {
      case kServerHello: return seq == b;
      case kCertificate: return seq == b + 1;
      case kServerKeyExchange: return seq == b + 2;
      case kCertificateRequest: return seq == b + 3;
      case kServerHelloDone: return seq == b + 3 || seq == b + 4;
      default: return false;
    }
  }
  switch (type) {
    case kClientHello: return seq == 0;
    case kCertificate: return seq == 1;
    case kClientKeyExchange: return seq == 1 || seq == 2;
    case kCertificateVerify: return seq == 2 || seq == 3;
    default: return false;
  }
}

// A HelloVerifyRequest as a server sends it: the whole message in one
// fragment of the first sequence number, a DTLS version, then exactly the
// cookie its length byte names.
bool well_formed_cookie_request(const std::uint8_t* r, std::size_t len) {
  if (len < kFragmentHeader + 3) return false;
  std::size_t mlen = be(r + 1, 3), seq = be(r + 4, 2), foff = be(r + 6, 3), flen = be(r + 9, 3);
  if (seq != 0 || foff != 0 || flen != mlen || kFragmentHeader + flen != len) return false;
  const std::uint8_t* b = r + kFragmentHeader;
  return b[0] == 0xfe && (b[1] == 0xfd || b[1] == 0xff) && std::size_t{b[2]} + 3 == mlen;
}

// Reads a handshake message's fields; every read past the end fails, and
// the failure sticks.
struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  bool ok = true;
  std::size_t left() const { return ok ? n : 0; }
  std::size_t num(std::size_t k) {
    if (!ok || n < k) {
      ok = false;
      return 0;
    }
    std::size_t v = be(p, k);
    p += k;
    n -= k;
    return v;
  }
  const std::uint8_t* take(std::size_t k) {
    if (!ok || n < k) {
      ok = false;
      return nullptr;
    }
    const std::uint8_t* at = p;
    p += k;
    n -= k;
    return at;
  }
  bool done() const { return ok && n == 0; }
};

// What our own hello offered: the server may choose nothing else.
struct Offered {
  bool known = false;
  std::vector<std::size_t> suites, extensions;
};

// The key-exchange groups OpenSSL offers by default, by their TLS numbers.
constexpr std::size_t kSecp256r1 = 23, kSecp384r1 = 24, kSecp521r1 = 25, kX25519 = 29, kX448 = 30;

// An ECDH public value that can be one of `group`'s: the length that group
// gives its points and, on a prime curve, a point that lies on it. Group 0
// stands for any group we offer.
bool point_fits(std::size_t group, const std::uint8_t* p, std::size_t n) {
  if (group == 0) {
    for (std::size_t g : {kSecp256r1, kSecp384r1, kSecp521r1, kX25519, kX448})
      if (point_fits(g, p, n)) return true;
    return false;
  }
  int nid = 0;
  switch (group) {
    case kX25519: return n == 32;
    case kX448: return n == 56;
    case kSecp256r1: nid = NID_X9_62_prime256v1; if (n != 65) return false; break;
    case kSecp384r1: nid = NID_secp384r1; if (n != 97) return false; break;
    case kSecp521r1: nid = NID_secp521r1; if (n != 133) return false; break;
    default: return false;
  }
  if (p[0] != 4) return false;
  EC_GROUP* g = EC_GROUP_new_by_curve_name(nid);
  EC_POINT* pt = g ? EC_POINT_new(g) : nullptr;
  bool on = pt && EC_POINT_oct2point(g, pt, p, n, nullptr) == 1 && EC_POINT_is_on_curve(g, pt, nullptr) == 1;
  EC_POINT_free(pt);
  EC_GROUP_free(g);
  ERR_clear_error();
  return on;
}

// A DigitallySigned of TLS 1.2 that the peer's key could have made: a
// signature scheme of that key's kind and a signature of its shape. Without
// the key, any scheme TLS 1.2 knows with a signature of some length.
bool signature_fits(Reader& r, EVP_PKEY* key) {
  std::size_t scheme = r.num(2), len = r.num(2);
  const std::uint8_t* sig = r.take(len);
  if (!r.ok || len == 0) return false;
  std::size_t hash = scheme >> 8, alg = scheme & 0xff;
  bool pkcs1 = alg == 1 && hash >= 1 && hash <= 6, ecdsa = alg == 3 && hash >= 1 && hash <= 6;
  bool pss = scheme >= 0x0804 && scheme <= 0x0806, pss_pss = scheme >= 0x0809 && scheme <= 0x080b;
  bool ed25519 = scheme == 0x0807, ed448 = scheme == 0x0808;
  if (!key) return pkcs1 || ecdsa || pss || pss_pss || ed25519 || ed448;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_EC: {
      if (!ecdsa) return false;
      const unsigned char* at = sig;
      ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(len));
      bool whole = s && at == sig + len;
      ECDSA_SIG_free(s);
      ERR_clear_error();
      return whole;
    }
    case EVP_PKEY_RSA: return (pkcs1 || pss) && len == static_cast<std::size_t>(EVP_PKEY_get_size(key));
    case EVP_PKEY_RSA_PSS: return pss_pss && len == static_cast<std::size_t>(EVP_PKEY_get_size(key));
    case EVP_PKEY_ED25519: return ed25519 && len == 64;
    case EVP_PKEY_ED448: return ed448 && len == 114;
    default: return pkcs1 || ecdsa || pss || pss_pss || ed25519 || ed448;
  }
}

// One DER element that fills exactly `n` bytes and is a SEQUENCE, as a
// certificate is.
bool der_sequence_of(const std::uint8_t* p, std::size_t n) {
  if (n < 2 || p[0] != 0x30) return false;
  std::size_t len = p[1], head = 2;
  if (len & 0x80) {
    std::size_t k = len & 0x7f;
    if (k < 1 || k > 3 || n < 2 + k) return false;
    len = be(p + 2, k);
    head += k;
  }
  return head + len == n;
}

const EVP_MD* digest_named(std::string_view alg) {
  auto a = qm::ascii_lower(alg);
  if (a == "sha-1") return EVP_sha1();
  if (a == "sha-224") return EVP_sha224();
  if (a == "sha-256") return EVP_sha256();
  if (a == "sha-384") return EVP_sha384();
  if (a == "sha-512") return EVP_sha512();
  return nullptr;
}

std::string colon_hex(const unsigned char* d, unsigned n) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(n * 3);
  for (unsigned i = 0; i < n; ++i) {
    if (i) out += ':';
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

std::string norm(std::string_view fp) {
  std::string o;
  for (char c : fp)
    if (c != ':' && c != ' ') o += static_cast<char>(c >= 'a' && c <= 'f' ? c - 32 : c);
  return o;
}

qm::Bytes der_of(X509* x) {
  int n = i2d_X509(x, nullptr);
  if (n <= 0) return {};
  qm::Bytes out(static_cast<std::size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(x, &p);
  return out;
}

}  // namespace

// The BIO between OpenSSL and our datagram path: each write is one outgoing
// datagram, each read takes one received datagram whole.
struct DtlsTransport::Queues {
  std::deque<qm::Bytes> in;
  std::vector<qm::Bytes> out;
};

// What the screen knows of the peer's handshake messages so far. A message
// goes to OpenSSL only once the screen has read it whole: one in several
// fragments is gathered here while the records that carry it wait.
struct DtlsTransport::Screen {
  // The most a handshake can hold back, in messages gathered and in bytes
  // of records waiting: far above a browser's flights, with certificates
  // of any size.
  static constexpr std::size_t kMaxGathering = 8, kMaxHeldBytes = 1 << 18, kMaxHeld = 64;
  struct Key {
    std::size_t seq;
    std::uint8_t type;
    std::size_t len;
    auto operator<=>(const Key&) const = default;
  };
  struct Gathering {
    Key key;
    qm::Bytes data;
    std::vector<bool> have;
    std::size_t got = 0;
  };
  struct Held {
    qm::Bytes record;
    std::vector<Key> needs;
    std::uint64_t id = 0;
  };
  std::uint64_t next_id = 1;
  std::vector<Gathering> gathering;
  std::map<std::size_t, std::pair<std::uint8_t, qm::Bytes>> read;  // by sequence number: checked, gone in
  std::vector<Held> held;
  std::size_t held_bytes = 0;
  Offered offered;
  std::size_t own_group = 0;  // of our key exchange, as the server; 0 until sent
  bool stranger_certificate = false;  // one that the peer's fingerprint does not name came
  EVP_PKEY* peer_key = nullptr;  // from the peer's certificate, once read
  ~Screen() { EVP_PKEY_free(peer_key); }

  // Calls `f(type, message length, sequence number, offset, length, data)`
  // for each fragment of a waiting record.
  template <class F>
  static void each_fragment(const qm::Bytes& record, F f) {
    const std::uint8_t* body = record.data() + kRecordHeader;
    const std::size_t len = record.size() - kRecordHeader;
    for (std::size_t off = 0; off + kFragmentHeader <= len;) {
      const std::uint8_t* x = body + off;
      std::size_t flen = be(x + 9, 3);
      off += kFragmentHeader + flen;
      if (off > len) break;
      f(x[0], be(x + 1, 3), be(x + 4, 2), be(x + 6, 3), flen, x + kFragmentHeader);
    }
  }
  // Drops the waiting records whose pieces of `g`'s message differ from
  // `data` at [off, off + n), and gathers the message again from the rest.
  void displace(Gathering& g, std::size_t off, std::size_t n, const std::uint8_t* data) {
    const Key k = g.key;
    std::erase_if(held, [&](const Held& h) {
      if (std::find(h.needs.begin(), h.needs.end(), k) == h.needs.end()) return false;
      bool contradicts = false;
      each_fragment(h.record, [&](std::uint8_t type, std::size_t mlen, std::size_t seq, std::size_t foff, std::size_t flen,
                                  const std::uint8_t* d) {
        if (Key{seq, type, mlen} != k) return;
        for (std::size_t i = std::max(foff, off); i < std::min(foff + flen, off + n) && !contradicts; ++i)
          contradicts = d[i - foff] != data[i - off];
      });
      if (contradicts) held_bytes -= h.record.size();
      return contradicts;
    });
    regather(g);
  }
  // Drops one waiting record and gathers `g`'s message again without it.
  void drop_held(Gathering& g, std::uint64_t id) {
    std::erase_if(held, [&](const Held& h) {
      if (h.id == id) held_bytes -= h.record.size();
      return h.id == id;
    });
    regather(g);
  }
  void regather(Gathering& g) {
    const Key k = g.key;
    std::fill(g.have.begin(), g.have.end(), false);
    g.got = 0;
    for (auto& h : held)
      each_fragment(h.record, [&](std::uint8_t type, std::size_t mlen, std::size_t seq, std::size_t foff, std::size_t flen,
                                  const std::uint8_t* d) {
        if (Key{seq, type, mlen} != k) return;
        for (std::size_t i = 0; i < flen; ++i)
          if (!g.have[foff + i]) {
            g.have[foff + i] = true;
            g.data[foff + i] = d[i];
            ++g.got;
          }
      });
  }

  void forget(const Key& k) {
    std::erase_if(gathering, [&](const Gathering& g) { return g.key == k; });
    std::erase_if(held, [&](const Held& h) {
      bool needs = std::find(h.needs.begin(), h.needs.end(), k) != h.needs.end();
      if (needs) held_bytes -= h.record.size();
      return needs;
    });
  }
};

namespace {

int bio_write(BIO* b, const char* data, int len) {
  auto* q = static_cast<DtlsTransport::Queues*>(BIO_get_data(b));
  if (len <= 0) return 0;
  q->out.emplace_back(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + len);
  return len;
}

int bio_read(BIO* b, char* data, int len) {
  auto* q = static_cast<DtlsTransport::Queues*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (q->in.empty()) {
    BIO_set_retry_read(b);
    return -1;
  }
  auto d = std::move(q->in.front());
  q->in.pop_front();
  int n = std::min<int>(len, static_cast<int>(d.size()));
  std::memcpy(data, d.data(), static_cast<std::size_t>(n));
  return n;
}

long bio_ctrl(BIO* b, int cmd, long, void*) {
  auto* q = static_cast<DtlsTransport::Queues*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_PENDING: return q && !q->in.empty() ? static_cast<long>(q->in.front().size()) : 0;
    case BIO_CTRL_WPENDING: return 0;
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD: return 28;
    default: return 0;
  }
}

int bio_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}
int bio_destroy(BIO*) { return 1; }

BIO_METHOD* bio_method() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* x = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quillmere datagram");
    BIO_meth_set_write(x, bio_write);
    BIO_meth_set_read(x, bio_read);
    BIO_meth_set_ctrl(x, bio_ctrl);
    BIO_meth_set_create(x, bio_create);
    BIO_meth_set_destroy(x, bio_destroy);
    return x;
  }();
  return m;
}

std::string profile_list(const std::vector<SrtpProfile>& ps) {
  std::string s;
  for (auto p : ps) {
    if (!srtp_profile_available(p)) continue;
    if (!s.empty()) s += ':';
    s += p == SrtpProfile::aead_aes_128_gcm ? "SRTP_AEAD_AES_128_GCM" : "SRTP_AES128_CM_SHA1_80";
  }
  return s;
}

}  // namespace

int dtls_verify_cb(void* store_v, void*) {
  auto* store = static_cast<X509_STORE_CTX*>(store_v);
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = ssl ? static_cast<DtlsTransport*>(SSL_get_app_data(ssl)) : nullptr;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (!self || !leaf) return 0;
  auto der = der_of(leaf);
  // A self-signed certificate is expected; what vouches for it is the
  // fingerprint the peer sent through signalling.
  for (auto& f : self->cfg_.remote_fingerprints) {
    auto got = fingerprint_of(der, f.algorithm);
    if (got && norm(*got) == norm(f.value)) {
      self->remote_der_ = std::move(der);
      return 1;
    }
  }
  self->verify_error_ = "the peer's certificate does not match the fingerprint in its description";
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

namespace {
int verify_trampoline(X509_STORE_CTX* store, void* arg) { return dtls_verify_cb(store, arg); }
}  // namespace

qm::Result<std::string> fingerprint_of(std::span<const std::uint8_t> der, std::string_view algorithm) {
  const EVP_MD* md = digest_named(algorithm);
  if (!md) return qm::fail("fingerprint algorithm " + std::string(algorithm) + " is not supported");
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (!EVP_Digest(der.data(), der.size(), d, &n, md, nullptr)) return qm::fail(openssl_error("digest"));
  return colon_hex(d, n);
}

qm::Result<std::shared_ptr<Certificate>> Certificate::generate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return qm::fail(openssl_error("EC key generation"));
  return self_signed(key);
}

qm::Result<std::shared_ptr<Certificate>> Certificate::generate_rsa(unsigned bits) {
  EVP_PKEY* key = EVP_RSA_gen(bits);
  if (!key) return qm::fail(openssl_error("RSA key generation"));
  return self_signed(key);
}

qm::Result<std::shared_ptr<Certificate>> Certificate::self_signed(void* k) {
  auto* key = static_cast<EVP_PKEY*>(k);
  std::shared_ptr<Certificate> c(new Certificate());
  c->key_ = key;
  X509* x = X509_new();
  if (!x) return qm::fail(openssl_error("X509_new"));
  c->x509_ = x;
  std::uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  serial &= 0x7fffffffffffffffull;
  bool ok = X509_set_version(x, 2) && ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial) &&
            X509_gmtime_adj(X509_getm_notBefore(x), -86400) && X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400) &&
            X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("quillmere"), -1, -1, 0) &&
       X509_set_issuer_name(x, name) && X509_sign(x, key, EVP_sha256()) > 0;
  if (!ok) return qm::fail(openssl_error("self-signed certificate"));
  c->der_ = der_of(x);
  QM_TRY(c->sha256_, fingerprint_of(c->der_, "sha-256"));
  return c;
}

Certificate::~Certificate() {
  if (x509_) X509_free(static_cast<X509*>(x509_));
  if (key_) EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

std::vector<CertificateFingerprint> Certificate::fingerprints() const { return {{"sha-256", sha256_}}; }

DtlsTransport::DtlsTransport(asio::any_io_executor ex, Config cfg, Outbound out)
    : ex_(ex), cfg_(std::move(cfg)), out_(std::move(out)), clock_(cfg_.clock ? *cfg_.clock : qm::real_clock()),
      q_(std::make_unique<Queues>()), screen_(std::make_unique<Screen>()), kick_(ex) {}

DtlsTransport::~DtlsTransport() {
  if (ssl_) SSL_free(static_cast<SSL*>(ssl_));
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

qm::Result<std::shared_ptr<DtlsTransport>> DtlsTransport::create(asio::any_io_executor ex, Config cfg, Outbound out) {
  if (!cfg.certificate) return qm::fail("DTLS needs a certificate");
  if (cfg.remote_fingerprints.empty()) return qm::fail("DTLS needs the peer's fingerprint");
  std::shared_ptr<DtlsTransport> t(new DtlsTransport(ex, std::move(cfg), std::move(out)));
  QM_TRY_VOID(t->init());
  return t;
}

qm::Result<void> DtlsTransport::init() {
  SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
  if (!ctx) return qm::fail(openssl_error("SSL_CTX_new"));
  ctx_ = ctx;
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
  if (SSL_CTX_use_certificate(ctx, static_cast<X509*>(cfg_.certificate->x509())) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, static_cast<EVP_PKEY*>(cfg_.certificate->key())) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1)
    return qm::fail(openssl_error("DTLS certificate"));
  SSL_CTX_set_cipher_list(ctx,
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                          "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
                          "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_trampoline, nullptr);
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
  SSL_CTX_set_read_ahead(ctx, 1);
  auto profiles = profile_list(cfg_.srtp_profiles);
  if (!profiles.empty() && SSL_CTX_set_tlsext_use_srtp(ctx, profiles.c_str()) != 0)
    return qm::fail(openssl_error("use_srtp"));
  SSL* ssl = SSL_new(ctx);
  if (!ssl) return qm::fail(openssl_error("SSL_new"));
  ssl_ = ssl;
  SSL_set_app_data(ssl, this);
  BIO* bio = BIO_new(bio_method());
  if (!bio) return qm::fail(openssl_error("BIO_new"));
  BIO_set_data(bio, q_.get());
  SSL_set_bio(ssl, bio, bio);
  SSL_set_mtu(ssl, static_cast<long>(cfg_.mtu));
  if (cfg_.role == DtlsRole::client) SSL_set_connect_state(ssl);
  else SSL_set_accept_state(ssl);
  return qm::ok();
}

void DtlsTransport::set_state_handler(StateHandler h) {
  std::lock_guard lk(cb_mu_);
  on_state_ = std::move(h);
}
void DtlsTransport::set_receiver(Receiver r) {
  std::lock_guard lk(cb_mu_);
  receiver_ = std::move(r);
}
void DtlsTransport::set_on_close(std::function<void()> f) {
  bool now = false;
  {
    std::lock_guard lk(cb_mu_);
    if (close_reported_) now = true;
    else on_close_ = std::move(f);
  }
  if (now && f) f();
}

std::optional<SrtpKeys> DtlsTransport::srtp_keys() const {
  std::lock_guard lk(mu_);
  return keys_;
}

qm::Bytes DtlsTransport::remote_certificate() const {
  std::lock_guard lk(mu_);
  return state_.load() == DtlsState::connected || state_.load() == DtlsState::closed ? remote_der_ : qm::Bytes{};
}

void DtlsTransport::start() {
  After a;
  {
    std::lock_guard lk(mu_);
    if (started_ || shut_) return;
    started_ = true;
    deadline_ = clock_.now() + cfg_.handshake_timeout;
    state_ = DtlsState::connecting;
    a.state = std::pair{DtlsState::connecting, std::string()};
    drive_locked(a);
  }
  asio::co_spawn(ex_, timer_loop(shared_from_this()), asio::detached);
  run_after(a);
}

// Keeps only the records of a datagram that can be genuine at this point.
// Until the keys exist, anyone who forges the peer's address can put records
// in front of OpenSSL, which ends the handshake on much of what cannot
// occur in it; a forged record that is dropped here costs nothing, as the
// peer's genuine flights still arrive. Records that wait for the rest of
// their message and are now complete and sound come out in `released`.
void DtlsTransport::screen_locked(std::vector<std::uint8_t>& d, std::vector<qm::Bytes>& released) {
  const bool handshaking = state_ == DtlsState::connecting;
  const std::size_t shortest = shortest_protected_body(static_cast<SSL*>(ssl_));
  std::vector<std::uint8_t> kept;
  std::size_t at = 0;
  while (at + kRecordHeader <= d.size()) {
    const std::uint8_t* r = d.data() + at;
    std::uint8_t type = r[0];
    std::size_t epoch = be(r + 3, 2), len = be(r + 11, 2);
    std::size_t end = std::min(d.size(), at + kRecordHeader + len);
    const std::uint8_t* body = r + kRecordHeader;
    bool keep = true;
    if (epoch != 0) {
      // Protected, yet too short to be valid: OpenSSL treats some of these
      // as fatal. A record that runs past the end is left to OpenSSL, which
      // drops it.
      keep = len >= shortest;
    } else if (type == kApplicationData) {
      keep = false;  // application data is always protected
    } else if (handshaking) {
      keep = at + kRecordHeader + len <= d.size() && r[1] == 0xfe && (r[2] == 0xfd || r[2] == 0xff) &&
             plaintext_may_be_genuine_locked(type, body, len, released) == Verdict::pass;
    }
    if (keep) kept.insert(kept.end(), r, static_cast<const std::uint8_t*>(d.data() + end));
    at = end;
  }
  if (!handshaking) kept.insert(kept.end(), d.begin() + static_cast<std::ptrdiff_t>(at), d.end());
  d = std::move(kept);
}

DtlsTransport::Verdict DtlsTransport::plaintext_may_be_genuine_locked(std::uint8_t type, const std::uint8_t* body,
                                                                      std::size_t len, std::vector<qm::Bytes>& released) {
  switch (type) {
    case kChangeCipherSpec: return len == 1 && body[0] == 1 ? Verdict::pass : Verdict::drop;
    case kAlert:
      // A warning means nothing to a handshake under way; close_notify
      // from the peer would come protected. A fatal alert may be genuine
      // (the peer refused our hello), but nothing vouches for it, and one
      // that anybody can forge may change nothing: the handshake keeps its
      // time, and only says, should it run out, that an alert came.
      if (len == 2 && body[0] == 2 && !peer_alert_) peer_alert_ = body[1];
      return Verdict::drop;
    case kHandshake: break;
    default: return Verdict::drop;
  }
  if (cfg_.role == DtlsRole::client && len > 0 && body[0] == kHelloVerifyRequest) {
    // A server may ask for a cookie before its hello, but a forged request
    // would make us send a second hello that a server which asked for none
    // refuses. So a request is held back for a moment, and dropped should
    // the server's hello come in the meantime.
    if (!well_formed_cookie_request(body, len) || hello_passed_ || cookie_asked_) return Verdict::drop;
    held_cookie_request_.assign(body - kRecordHeader, body + len);
    cookie_due_ = clock_.now() + kCookieRequestHold;
    return Verdict::drop;
  }
  return handshake_record_locked(body, len, released);
}

// A record of handshake fragments: each must be of a message the peer sends
// at this point, and each message, read whole, must be one OpenSSL can take
// from a genuine peer. A fragment of a message already read must repeat it.
DtlsTransport::Verdict DtlsTransport::handshake_record_locked(const std::uint8_t* body, std::size_t len,
                                                              std::vector<qm::Bytes>& released) {
  using Key = Screen::Key;
  Screen& sc = *screen_;
  struct Whole {
    Key key;
    const std::uint8_t* data;
  };
  struct Part {
    Key key;
    std::size_t off, len;
    const std::uint8_t* data;
  };
  std::vector<Whole> whole;
  std::vector<Part> parts;
  std::size_t off = 0;
  while (off < len) {
    if (len - off < kFragmentHeader) return Verdict::drop;
    const std::uint8_t* f = body + off;
    std::size_t mlen = be(f + 1, 3), seq = be(f + 4, 2), foff = be(f + 6, 3), flen = be(f + 9, 3);
    if (flen > len - off - kFragmentHeader) return Verdict::drop;  // runs past the record
    if (foff + flen > mlen || mlen > kLongestHandshakeMessage || (flen == 0 && mlen != 0)) return Verdict::drop;
    if (!expected_from_peer(cfg_.role, cookie_asked_, f[0], seq)) return Verdict::drop;
    const std::uint8_t* data = f + kFragmentHeader;
    off += kFragmentHeader + flen;
    Key key{seq, f[0], mlen};
    // The client's hello opens the handshake and is OpenSSL's to judge: a
    // forged one before the genuine makes the server answer a stranger,
    // which the genuine client's retransmission mends.
    if (f[0] == kClientHello) continue;
    if (auto r = sc.read.find(seq); r != sc.read.end()) {
      if (r->second.first != f[0] || r->second.second.size() != mlen ||
          (flen && std::memcmp(r->second.second.data() + foff, data, flen) != 0))
        return Verdict::drop;
      continue;
    }
    // A signature is judged against the peer's certificate, so a message
    // signed with it waits for that like a fragment for its rest.
    const bool signed_message = f[0] == kServerKeyExchange || f[0] == kCertificateVerify;
    if (foff == 0 && flen == mlen && !(signed_message && !sc.peer_key)) {
      for (auto& w : whole)
        if (w.key.seq == seq && (w.key != key || std::memcmp(w.data, data, mlen) != 0)) return Verdict::drop;
      if (!message_well_formed_locked(f[0], data, mlen)) return Verdict::drop;
      whole.push_back({key, data});
    } else {
      parts.push_back({key, foff, flen, data});
    }
  }
  if (!parts.empty()) {
    // Room to wait, before anything of this record counts. What waits
    // longest makes room: a stranger's pieces of messages that never
    // complete must not keep the peer's own from gathering.
    auto in_parts = [&](const Key& k) {
      return std::any_of(parts.begin(), parts.end(), [&](const Part& p) { return p.key == k; });
    };
    auto fresh = [&] {
      std::size_t n = 0;
      for (auto& p : parts)
        if (std::none_of(sc.gathering.begin(), sc.gathering.end(), [&](auto& g) { return g.key == p.key; })) ++n;
      return n;
    };
    while (sc.gathering.size() + fresh() > Screen::kMaxGathering || sc.held.size() >= Screen::kMaxHeld ||
           sc.held_bytes + kRecordHeader + len > Screen::kMaxHeldBytes) {
      auto old = std::find_if(sc.gathering.begin(), sc.gathering.end(), [&](auto& g) { return !in_parts(g.key); });
      if (old == sc.gathering.end()) return Verdict::drop;
      sc.forget(Key(old->key));
    }
  }
  for (auto& w : whole) accept_message_locked(w.key.seq, w.key.type, w.data, w.key.len);
  if (parts.empty()) {
    if (!whole.empty()) {
      read_gathered_locked(0);  // what waited for the certificate
      release_held_locked(released);
    }
    return Verdict::pass;
  }

  Screen::Held h;
  h.record.assign(body - kRecordHeader, body + len);
  h.id = sc.next_id++;
  const std::uint64_t current = h.id;
  for (auto& p : parts) {
    auto g = std::find_if(sc.gathering.begin(), sc.gathering.end(), [&](auto& x) { return x.key == p.key; });
    if (g != sc.gathering.end()) {
      // Bytes that differ from what came before for the same place: one
      // of the two is forged. The newer piece replaces the waiting records
      // it contradicts; should it be the forged one, the message fails its
      // check once whole, and the peer's retransmission brings it again.
      bool differs = false;
      for (std::size_t i = 0; i < p.len && !differs; ++i)
        differs = g->have[p.off + i] && g->data[p.off + i] != p.data[i];
      if (differs) sc.displace(*g, p.off, p.len, p.data);
    }
    if (g == sc.gathering.end()) {
      sc.gathering.push_back({p.key, qm::Bytes(p.key.len), std::vector<bool>(p.key.len), 0});
      g = sc.gathering.end() - 1;
    }
    for (std::size_t i = 0; i < p.len; ++i) {
      if (!g->have[p.off + i]) {
        g->have[p.off + i] = true;
        g->data[p.off + i] = p.data[i];
        ++g->got;
      }
    }
    if (std::find(h.needs.begin(), h.needs.end(), p.key) == h.needs.end()) h.needs.push_back(p.key);
  }
  sc.held_bytes += h.record.size();
  sc.held.push_back(std::move(h));

  read_gathered_locked(current);
  release_held_locked(released);
  return Verdict::hold;
}

// Reads the messages gathered whole by now; a signed one only once the
// peer's certificate is known.
void DtlsTransport::read_gathered_locked(std::uint64_t current) {
  Screen& sc = *screen_;
  for (std::size_t i = 0; i < sc.gathering.size();) {
    auto& g = sc.gathering[i];
    const bool signed_message = g.key.type == kServerKeyExchange || g.key.type == kCertificateVerify;
    if (g.got < g.key.len || (signed_message && !sc.peer_key)) {
      ++i;
      continue;
    }
    Screen::Key k = g.key;
    if (!sc.read.count(k.seq) && message_well_formed_locked(k.type, g.data.data(), g.data.size())) {
      qm::Bytes data = std::move(g.data);
      sc.gathering.erase(sc.gathering.begin() + static_cast<std::ptrdiff_t>(i));
      accept_message_locked(k.seq, k.type, data.data(), data.size());
      i = 0;  // a certificate read lets signed messages be read
      continue;
    }
    // Unsound once whole. When the record that completed it is the one
    // just come, that record is what is wrong, as far as anything shows:
    // the message waits for the genuine piece without it. Else it goes.
    bool completed_now = current && std::any_of(sc.held.begin(), sc.held.end(), [&](const Screen::Held& h) {
      return h.id == current && std::find(h.needs.begin(), h.needs.end(), k) != h.needs.end();
    });
    if (completed_now) {
      sc.drop_held(g, current);
      current = 0;
      ++i;
    } else {
      sc.forget(k);
      i = 0;
    }
  }
}

// Lets go each waiting record whose fragments all repeat messages read
// whole by now, and drops those that contradict one.
void DtlsTransport::release_held_locked(std::vector<qm::Bytes>& released) {
  Screen& sc = *screen_;
  std::erase_if(sc.held, [&](Screen::Held& x) {
    bool all = true, wrong = false;
    const std::uint8_t* body = x.record.data() + kRecordHeader;
    const std::size_t len = x.record.size() - kRecordHeader;
    for (std::size_t off = 0; off + kFragmentHeader <= len && !wrong;) {
      const std::uint8_t* f = body + off;
      std::size_t mlen = be(f + 1, 3), seq = be(f + 4, 2), foff = be(f + 6, 3), flen = be(f + 9, 3);
      off += kFragmentHeader + flen;
      if (f[0] == kClientHello) continue;
      auto r = sc.read.find(seq);
      if (r == sc.read.end()) all = false;
      else wrong = r->second.first != f[0] || r->second.second.size() != mlen ||
                   (flen && std::memcmp(r->second.second.data() + foff, f + kFragmentHeader, flen) != 0);
    }
    if (!wrong && !all) return false;
    sc.held_bytes -= x.record.size();
    if (!wrong) released.push_back(std::move(x.record));
    return true;
  });
}

// Whether a whole handshake message from the peer is one that a genuine
// peer of this handshake could send: its fields add up to its length, and
// what it chooses is among what we offered.
bool DtlsTransport::message_well_formed_locked(std::uint8_t type, const std::uint8_t* b, std::size_t n) {
  Screen& sc = *screen_;
  Reader r{b, n};
  switch (type) {
    case kServerHello: {
      if (r.num(2) != 0xfefd) return false;
      r.take(32);  // random
      std::size_t sid = r.num(1);
      if (sid > 32) return false;
      r.take(sid);
      std::size_t suite = r.num(2);
      if (!r.ok) return false;
      if (sc.offered.known && std::find(sc.offered.suites.begin(), sc.offered.suites.end(), suite) == sc.offered.suites.end())
        return false;
      if (r.num(1) != 0) return false;  // no compression
      if (r.done()) return true;        // no extensions
      if (r.num(2) != r.left()) return false;
      std::set<std::size_t> seen;
      while (r.left() > 0) {
        std::size_t ext = r.num(2), elen = r.num(2);
        r.take(elen);
        if (!r.ok || !seen.insert(ext).second) return false;
        // The renegotiation answer may come to the signalling suite in
        // place of the extension.
        bool offered = !sc.offered.known || ext == 0xff01 ||
                       std::find(sc.offered.extensions.begin(), sc.offered.extensions.end(), ext) != sc.offered.extensions.end();
        if (!offered) return false;
      }
      return r.done();
    }
    case kCertificate: {
      if (r.num(3) != r.left()) return false;
      bool leaf = true;
      while (r.ok && r.left() > 0) {
        std::size_t clen = r.num(3);
        const std::uint8_t* c = r.take(clen);
        if (!r.ok || !der_sequence_of(c, clen)) return false;
        if (leaf) {
          // The certificate the peer's description vouches for comes
          // first; OpenSSL ends the handshake on any other.
          bool matches = false;
          for (auto& f : cfg_.remote_fingerprints) {
            auto got = fingerprint_of(std::span<const std::uint8_t>(c, clen), f.algorithm);
            if (got && norm(*got) == norm(f.value)) matches = true;
          }
          if (!matches) {
            sc.stranger_certificate = true;
            return false;
          }
          leaf = false;
        }
      }
      return r.done() && !leaf;
    }
    case kServerKeyExchange: {
      if (r.num(1) != 3) return false;  // a named curve
      std::size_t group = r.num(2), plen = r.num(1);
      const std::uint8_t* point = r.take(plen);
      if (!r.ok || plen == 0) return false;
      if (group != kSecp256r1 && group != kSecp384r1 && group != kSecp521r1 && group != kX25519 && group != kX448)
        return false;
      return point_fits(group, point, plen) && signature_fits(r, sc.peer_key) && r.done();
    }
    case kCertificateRequest: {
      std::size_t kinds = r.num(1);
      r.take(kinds);
      std::size_t algs = r.num(2);
      r.take(algs);
      if (!r.ok || kinds == 0 || algs == 0 || algs % 2) return false;
      if (r.num(2) != r.left()) return false;
      while (r.ok && r.left() > 0) {
        std::size_t dn = r.num(2);
        r.take(dn);
        if (dn == 0) return false;
      }
      return r.done();
    }
    case kServerHelloDone: return n == 0;
    case kClientKeyExchange: {
      std::size_t plen = r.num(1);
      const std::uint8_t* point = r.take(plen);
      if (!r.done() || plen == 0) return false;
      return point_fits(sc.own_group, point, plen);
    }
    case kCertificateVerify: return signature_fits(r, sc.peer_key) && r.done();
    default: return false;
  }
}

// A message the screen read whole and let in: what later messages are
// judged by.
void DtlsTransport::accept_message_locked(std::size_t seq, std::uint8_t type, const std::uint8_t* b, std::size_t n) {
  Screen& sc = *screen_;
  sc.read[seq] = {type, qm::Bytes(b, b + n)};
  std::erase_if(sc.gathering, [&](const Screen::Gathering& g) { return g.key.seq == seq; });
  if (type == kServerHello && cfg_.role == DtlsRole::client) {
    hello_passed_ = true;
    held_cookie_request_.clear();
  }
  if (type == kCertificate && !sc.peer_key && n > 6) {
    const unsigned char* c = b + 6;
    X509* x = d2i_X509(nullptr, &c, static_cast<long>(be(b + 3, 3)));
    if (x) {
      sc.peer_key = X509_get_pubkey(x);
      X509_free(x);
    }
    ERR_clear_error();
  }
}

// Our own flights, as they go out: the cipher suites and extensions our
// hello offers are all the server may choose from, and the group of our
// key exchange is the one the client's must be of.
void DtlsTransport::note_own_hello_locked(const qm::Bytes& d) {
  Screen& sc = *screen_;
  for (std::size_t at = 0; at + kRecordHeader <= d.size();) {
    const std::uint8_t* rec = d.data() + at;
    std::size_t rlen = be(rec + 11, 2);
    at += kRecordHeader + rlen;
    if (at > d.size() || rec[0] != kHandshake || be(rec + 3, 2) != 0) break;
    for (std::size_t off = 0; off + kFragmentHeader <= rlen;) {
      const std::uint8_t* f = rec + kRecordHeader + off;
      std::size_t mlen = be(f + 1, 3), foff = be(f + 6, 3), flen = be(f + 9, 3);
      off += kFragmentHeader + flen;
      if (off > rlen) break;
      if (foff != 0 || flen != mlen) continue;
      Reader r{f + kFragmentHeader, mlen};
      if (f[0] == kServerKeyExchange && cfg_.role == DtlsRole::server && r.num(1) == 3) {
        std::size_t g = r.num(2);
        if (r.ok) sc.own_group = g;
      }
      if (f[0] != kClientHello || cfg_.role != DtlsRole::client || sc.offered.known) continue;
      r.take(2 + 32);
      r.take(r.num(1));  // session id
      r.take(r.num(1));  // cookie
      Offered o;
      for (std::size_t k = r.num(2) / 2; r.ok && k > 0; --k) o.suites.push_back(r.num(2));
      r.take(r.num(1));  // compression methods
      if (r.left() > 0) {
        r.num(2);
        while (r.ok && r.left() > 0) {
          o.extensions.push_back(r.num(2));
          r.take(r.num(2));
        }
      }
      if (!r.done() || o.suites.empty()) continue;
      o.known = true;
      sc.offered = std::move(o);
    }
  }
}

bool DtlsTransport::on_datagram(std::span<const std::uint8_t> d) {
  After a;
  bool genuine = false;
  {
    std::lock_guard lk(mu_);
    if (!started_ || shut_) return false;
    // Bound what a flood can queue: DTLS drops what it cannot take anyway.
    if (q_->in.size() >= 256) return false;
    std::vector<std::uint8_t> rec(d.begin(), d.end());
    std::vector<qm::Bytes> released;
    const auto cookie_due = cookie_due_;
    screen_locked(rec, released);
    if (rec.empty() && released.empty()) {
      // A held cookie request has a deadline of its own.
      if (cookie_due_ != cookie_due) kick_.send(1);
      return false;
    }
    // Each record that waited goes in as a datagram of its own, so that no
    // datagram grows past what OpenSSL reads at once.
    for (auto& r : released) q_->in.push_back(std::move(r));
    if (!rec.empty()) q_->in.push_back(std::move(rec));
    drive_locked(a);
    // Only the keys vouch for a datagram: what OpenSSL decrypted, or the
    // last flight that proved the peer holds its certificate's key.
    genuine = !a.app.empty() || (a.state && a.state->first == DtlsState::connected);
  }
  kick_.send(1);
  run_after(a);
  return genuine;
}

void DtlsTransport::drive_locked(After& a) {
  auto* ssl = static_cast<SSL*>(ssl_);
  if (state_ == DtlsState::connecting) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl);
    if (r == 1) {
      finish_handshake_locked(a);
    } else {
      int e = SSL_get_error(ssl, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        std::string why = !verify_error_.empty() ? verify_error_ : openssl_error("DTLS handshake failed");
        flush_locked(a);  // the alert
        fail_locked(a, why);
        return;
      }
    }
  }
  if (state_ == DtlsState::connected) {
    std::uint8_t buf[16384 + 256];
    while (true) {
      ERR_clear_error();
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0) {
        a.app.emplace_back(buf, buf + n);
        continue;
      }
      int e = SSL_get_error(ssl, n);
      if (e == SSL_ERROR_ZERO_RETURN) {
        // The peer's close_notify: answer it and stop.
        SSL_shutdown(ssl);
        shut_ = true;
        state_ = DtlsState::closed;
        a.state = std::pair{DtlsState::closed, std::string("the peer closed DTLS")};
        a.closed = true;
      } else if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        // DTLS drops damaged records by itself (the read just wants more);
        // an error here leaves the connection unusable, so say so.
        flush_locked(a);  // the alert, if any
        fail_locked(a, openssl_error("DTLS read failed"));
        return;
      }
      break;
    }
  }
  flush_locked(a);
}

void DtlsTransport::finish_handshake_locked(After& a) {
  auto* ssl = static_cast<SSL*>(ssl_);
  X509* peer = SSL_get1_peer_certificate(ssl);
  if (!peer) return fail_locked(a, "the peer sent no certificate");
  auto der = der_of(peer);
  X509_free(peer);
  if (der != remote_der_) return fail_locked(a, "the peer's certificate does not match the fingerprint in its description");
  if (auto* prof = SSL_get_selected_srtp_profile(ssl)) {
    SrtpKeys k;
    k.profile = static_cast<SrtpProfile>(prof->id);
    if (k.profile != SrtpProfile::aes128_cm_sha1_80 && k.profile != SrtpProfile::aead_aes_128_gcm)
      return fail_locked(a, "the peer chose an SRTP profile we did not offer");
    std::size_t kl = srtp_key_len(k.profile), sl = srtp_salt_len(k.profile);
    qm::Bytes m(2 * (kl + sl));
    static const char label[] = "EXTRACTOR-dtls_srtp";
    if (SSL_export_keying_material(ssl, m.data(), m.size(), label, sizeof label - 1, nullptr, 0, 0) != 1)
      return fail_locked(a, openssl_error("SRTP key export"));
    // client key, server key, client salt, server salt
    qm::Bytes ck(m.begin(), m.begin() + kl), sk(m.begin() + kl, m.begin() + 2 * kl);
    qm::Bytes cs(m.begin() + 2 * kl, m.begin() + 2 * kl + sl), ss(m.begin() + 2 * kl + sl, m.end());
    ck.insert(ck.end(), cs.begin(), cs.end());
    sk.insert(sk.end(), ss.begin(), ss.end());
    bool client = cfg_.role == DtlsRole::client;
    k.local = client ? ck : sk;
    k.remote = client ? sk : ck;
    OPENSSL_cleanse(m.data(), m.size());
    keys_ = std::move(k);
  }
  state_ = DtlsState::connected;
  a.state = std::pair{DtlsState::connected, std::string()};
}

void DtlsTransport::fail_locked(After& a, std::string why) {
  shut_ = true;
  state_ = DtlsState::failed;
  a.state = std::pair{DtlsState::failed, std::move(why)};
  a.closed = true;
}

void DtlsTransport::flush_locked(After& a) {
  if (state_ == DtlsState::connecting)
    for (auto& d : q_->out) note_own_hello_locked(d);
  for (auto& d : q_->out) a.out.push_back(std::move(d));
  q_->out.clear();
}

void DtlsTransport::run_after(After& a) {
  for (auto& d : a.out) out_(std::move(d));
  StateHandler st;
  Receiver rx;
  std::function<void()> oc;
  {
    std::lock_guard lk(cb_mu_);
    st = on_state_;
    rx = receiver_;
    if (a.closed && !close_reported_) {
      close_reported_ = true;
      oc = std::move(on_close_);
      on_close_ = nullptr;
    }
  }
  if (rx)
    for (auto& m : a.app) rx(m);
  if (a.state && st) st(a.state->first, a.state->second);
  if (oc) oc();
  if (a.closed) kick_.close();
}

qm::Result<void> DtlsTransport::send(std::span<const std::uint8_t> d) {
  After a;
  std::optional<std::unexpected<qm::Error>> failed;
  {
    std::lock_guard lk(mu_);
    if (state_ != DtlsState::connected) return qm::fail(qm::ErrorKind::closed, "DTLS is not connected");
    ERR_clear_error();
    int n = SSL_write(static_cast<SSL*>(ssl_), d.data(), static_cast<int>(d.size()));
    if (n <= 0) {
      int e = SSL_get_error(static_cast<SSL*>(ssl_), n);
      auto err = qm::fail(openssl_error("DTLS write"));
      if (e != SSL_ERROR_SSL && e != SSL_ERROR_SYSCALL) return err;
      // OpenSSL refuses every later write too: the connection has failed.
      flush_locked(a);
      fail_locked(a, err.error().text);
      failed = std::move(err);
    } else {
      flush_locked(a);
    }
  }
  run_after(a);
  if (failed) return *failed;
  return qm::ok();
}

void DtlsTransport::close() {
  After a;
  {
    std::lock_guard lk(mu_);
    if (shut_) {
      a.closed = true;
    } else {
      shut_ = true;
      if (state_ == DtlsState::connected) {
        ERR_clear_error();
        SSL_shutdown(static_cast<SSL*>(ssl_));
        flush_locked(a);
      }
      if (state_ != DtlsState::failed) {
        state_ = DtlsState::closed;
        a.state = std::pair{DtlsState::closed, std::string("closed")};
      }
      a.closed = true;
    }
  }
  run_after(a);
}

qm::Task<void> DtlsTransport::timer_loop(std::shared_ptr<DtlsTransport> self) {
  while (true) {
    std::optional<qm::Clock::Mono> due;
    {
      After a;
      bool stop = false;
      {
        std::lock_guard lk(self->mu_);
        if (self->shut_) break;
        auto* ssl = static_cast<SSL*>(self->ssl_);
        if (self->state_ == DtlsState::connecting) {
          auto now = self->clock_.now();
          if (!self->held_cookie_request_.empty() && now >= self->cookie_due_) {
            // No hello came: the request was the server's own.
            self->cookie_asked_ = true;
            self->q_->in.push_back(std::move(self->held_cookie_request_));
            self->held_cookie_request_.clear();
            self->drive_locked(a);
            stop = self->state_ != DtlsState::connecting;
          }
          if (stop) {
            // the cookie's hello ended the handshake
          } else if (now >= self->deadline_) {
            self->fail_locked(a, self->peer_alert_ ? "the peer sent a fatal alert (" + std::to_string(*self->peer_alert_) +
                                                         ") and the DTLS handshake did not finish"
                                 : self->screen_->stranger_certificate
                                     ? "the DTLS handshake did not finish in time; a certificate came that does not match the "
                                       "fingerprint in the peer's description"
                                     : "the DTLS handshake did not finish in time");
            stop = true;
          } else {
            timeval tv{};
            if (DTLSv1_get_timeout(ssl, &tv) == 1) {
              if (tv.tv_sec == 0 && tv.tv_usec == 0) {
                if (DTLSv1_handle_timeout(ssl) < 0) {
                  self->flush_locked(a);
                  self->fail_locked(a, openssl_error("DTLS retransmission"));
                  stop = true;
                }
                self->flush_locked(a);
                if (DTLSv1_get_timeout(ssl, &tv) != 1) tv = {1, 0};
              }
              due = now + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
            }
            if (!due || *due > self->deadline_) due = self->deadline_;
            if (!self->held_cookie_request_.empty() && self->cookie_due_ < *due) due = self->cookie_due_;
          }
        }
      }
      self->run_after(a);
      if (stop) break;
    }
    if (due) {
      auto r = co_await (self->kick_.recv() || self->clock_.sleep_until(*due));
      if (r.index() == 0 && !std::get<0>(r)) break;
    } else {
      auto r = co_await self->kick_.recv();
      if (!r) break;
    }
  }
}

}  // namespace rtc
