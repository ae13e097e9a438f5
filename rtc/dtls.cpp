#include "rtc/dtls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <deque>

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
  std::shared_ptr<Certificate> c(new Certificate());
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return qm::fail(openssl_error("EC key generation"));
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
      q_(std::make_unique<Queues>()), kick_(ex) {}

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
// peer's genuine flights still arrive.
void DtlsTransport::screen_locked(std::vector<std::uint8_t>& d) {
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
             plaintext_may_be_genuine_locked(type, body, len);
    }
    if (keep) kept.insert(kept.end(), r, static_cast<const std::uint8_t*>(d.data() + end));
    at = end;
  }
  if (!handshaking) kept.insert(kept.end(), d.begin() + static_cast<std::ptrdiff_t>(at), d.end());
  d = std::move(kept);
}

bool DtlsTransport::plaintext_may_be_genuine_locked(std::uint8_t type, const std::uint8_t* body, std::size_t len) {
  switch (type) {
    case kChangeCipherSpec: return len == 1 && body[0] == 1;
    case kAlert: {
      // A warning means nothing to a handshake under way; close_notify
      // from the peer would come protected. A fatal alert may be genuine
      // (the peer refused our hello), but as nothing vouches for it, it does
      // not end the handshake at once: it gives what is left of it a short
      // deadline, so that a genuine refusal still ends it soon while a
      // forged one ends nothing that goes on.
      if (len == 2 && body[0] == 2 && !peer_alert_) {
        peer_alert_ = body[1];
        deadline_ = std::min(deadline_, clock_.now() + kAfterFatalAlert);
      }
      return false;
    }
    case kHandshake: break;
    default: return false;
  }
  if (cfg_.role == DtlsRole::client && len > 0 && body[0] == kHelloVerifyRequest) {
    // A server may ask for a cookie before its hello, but a forged request
    // would make us send a second hello that a server which asked for none
    // refuses. So a request is held back for a moment, and dropped should
    // the server's hello come in the meantime.
    if (!well_formed_cookie_request(body, len) || hello_passed_ || cookie_asked_) return false;
    held_cookie_request_.assign(body - kRecordHeader, body + len);
    cookie_due_ = clock_.now() + kCookieRequestHold;
    return false;
  }
  bool hello = false;
  std::size_t off = 0;
  while (off < len) {
    if (len - off < kFragmentHeader) return false;
    const std::uint8_t* f = body + off;
    std::size_t mlen = be(f + 1, 3), seq = be(f + 4, 2), foff = be(f + 6, 3), flen = be(f + 9, 3);
    if (flen > len - off - kFragmentHeader) return false;  // runs past the record
    if (foff + flen > mlen || mlen > kLongestHandshakeMessage || (flen == 0 && mlen != 0)) return false;
    if (!expected_from_peer(cfg_.role, cookie_asked_, f[0], seq)) return false;
    hello = hello || f[0] == kServerHello;
    off += kFragmentHeader + flen;
  }
  if (hello && cfg_.role == DtlsRole::client) {
    hello_passed_ = true;
    held_cookie_request_.clear();
  }
  return true;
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
    const auto deadline = deadline_, cookie_due = cookie_due_;
    screen_locked(rec);
    if (rec.empty()) {
      // A fatal alert or a held cookie request brings a deadline closer.
      if (deadline_ != deadline || cookie_due_ != cookie_due) kick_.send(1);
      return false;
    }
    q_->in.push_back(std::move(rec));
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
