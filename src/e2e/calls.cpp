#include "src/e2e/calls.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "src/e2e/b64url.hpp"
#include "src/e2e/key_material.hpp"
#include "base/json_text.hpp"

namespace e2e {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey private_key(const Key32& secret) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
}

const auto* as_uchar(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

qm::Bytes sha256(std::span<const std::uint8_t> data) {
  qm::Bytes md(32);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr);
  md.resize(len);
  return md;
}

std::optional<Key32> x25519_public(const Key32& secret) {
  auto k = private_key(secret);
  if (!k) return std::nullopt;
  Key32 pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(k.get(), pub.data(), &len) != 1 || len != pub.size()) return std::nullopt;
  return pub;
}

std::optional<Key32> x25519_shared(const Key32& secret, const Key32& peer) {
  auto k = private_key(secret);
  Pkey p(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!k || !p) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(k.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), p.get()) != 1)
    return std::nullopt;
  Key32 out{};
  std::size_t len = out.size();
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  // A low-order peer key gives all zeros; such an agreement proves nothing.
  std::uint8_t any = 0;
  for (auto b : out) any |= b;
  if (any == 0) return std::nullopt;
  return out;
}

std::optional<qm::Bytes> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                     std::span<const std::uint8_t> info, std::size_t length) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return std::nullopt;
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return std::nullopt;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  qm::Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return std::nullopt;
  return out;
}

std::optional<qm::Bytes> gcm_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> nonce,
                                  std::string_view ad, std::span<const std::uint8_t> plain) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  int len = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
    return std::nullopt;
  if (!ad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, as_uchar(ad), static_cast<int>(ad.size())) != 1)
    return std::nullopt;
  qm::Bytes out(plain.size() + TAG_SIZE);
  int n = 0;
  if (!plain.empty() && EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size())) != 1)
    return std::nullopt;
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &len) != 1) return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_SIZE, out.data() + plain.size()) != 1)
    return std::nullopt;
  return out;
}

std::optional<qm::Bytes> gcm_open(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> nonce,
                                  std::string_view ad, std::span<const std::uint8_t> sealed) {
  if (sealed.size() < TAG_SIZE) return std::nullopt;
  std::size_t body = sealed.size() - TAG_SIZE;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
    return std::nullopt;
  if (!ad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, as_uchar(ad), static_cast<int>(ad.size())) != 1)
    return std::nullopt;
  qm::Bytes out(body);
  int n = 0;
  if (body > 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &n, sealed.data(), static_cast<int>(body)) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  // OpenSSL compares the tag in constant time.
  std::array<std::uint8_t, TAG_SIZE> tag{};
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(body), sealed.end(), tag.begin());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &len) != 1) {
    if (!out.empty()) OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

CallKeys::~CallKeys() {
  OPENSSL_cleanse(request.data(), request.size());
  OPENSSL_cleanse(reply.data(), reply.size());
}

RequestId request_id(const Key32& e) {
  auto h = sha256(e);
  RequestId id{};
  std::copy_n(h.begin(), id.size(), id.begin());
  return id;
}

std::optional<CallKeys> agree(const Key32& secret, const Key32& psk, const Key32& e) {
  auto pub = x25519_public(secret);
  if (!pub) return std::nullopt;
  auto shared = x25519_shared(secret, e);
  if (!shared) return std::nullopt;
  qm::Bytes info;
  info.reserve(PROTOCOL_LABEL.size() + 64);
  info.insert(info.end(), PROTOCOL_LABEL.begin(), PROTOCOL_LABEL.end());
  info.insert(info.end(), e.begin(), e.end());
  info.insert(info.end(), pub->begin(), pub->end());
  auto okm = hkdf_sha256(psk, *shared, info, 64);
  OPENSSL_cleanse(shared->data(), shared->size());
  if (!okm) return std::nullopt;
  CallKeys k;
  std::copy_n(okm->begin(), 32, k.request.begin());
  std::copy_n(okm->begin() + 32, 32, k.reply.begin());
  OPENSSL_cleanse(okm->data(), okm->size());
  k.id = request_id(e);
  return k;
}

std::optional<qm::Bytes> open_request(const Key32& request_key, std::span<const std::uint8_t> nonce,
                                      std::span<const std::uint8_t> sealed) {
  return gcm_open(request_key, nonce, REQUEST_LABEL, sealed);
}

std::string seal_reply(std::string_view id, const Key32& reply_key, std::string_view plaintext) {
  std::array<std::uint8_t, NONCE_SIZE> nonce{};
  random_bytes(nonce);
  auto c = gcm_seal(reply_key, nonce, REPLY_LABEL,
                    std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()));
  nlohmann::json box = nlohmann::json::object();
  box["c"] = c ? qm::base64url(*c) : std::string();
  box["n"] = qm::base64url(nonce);
  box["v"] = 1;
  nlohmann::json r = nlohmann::json::object();
  r["e2e"] = std::move(box);
  r["id"] = std::string(id);
  r["ok"] = true;
  r["type"] = "vell";
  return json_text::compact(r);
}

SeenRequests& seen_requests() {
  static SeenRequests s;
  return s;
}

Remembered remember_request(SeenRequests& seen, const RequestId& id, std::int64_t now_ms) {
  auto& ring = seen.ring;
  while (!ring.empty() && ring.front().first <= now_ms) ring.pop_front();
  for (auto& [expiry, seen_id] : ring)
    if (seen_id == id) return Remembered::replay;
  if (ring.size() >= SEEN_LIMIT) return Remembered::full;
  ring.emplace_back(now_ms + SEEN_FOR_MS, id);
  return Remembered::stored;
}

}  // namespace e2e
