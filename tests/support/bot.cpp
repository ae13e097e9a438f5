#include "tests/support/bot.hpp"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/sha.h>

#include <stdexcept>
#include <vector>

namespace viewers_test {

namespace {

// The labels both sides agree on.
const std::string PROTOCOL = "quillmere-e2e-v1";
const std::string REQUEST = "quillmere-e2e-v1-request";
const std::string REPLY = "quillmere-e2e-v1-reply";

Key32 hex32(const std::string& h) {
  Key32 k{};
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(std::stoi(h.substr(2 * i, 2), nullptr, 16));
  return k;
}

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

std::vector<std::uint8_t> gcm(bool enc, const std::uint8_t* key, const std::uint8_t* iv, const std::string& ad,
                              const std::vector<std::uint8_t>& in, bool* ok) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  std::vector<std::uint8_t> out(in.size() + 16);
  int n = 0, m = 0;
  *ok = true;
  if (enc) {
    EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, iv);
    EVP_EncryptUpdate(c, nullptr, &n, reinterpret_cast<const std::uint8_t*>(ad.data()), int(ad.size()));
    EVP_EncryptUpdate(c, out.data(), &n, in.data(), int(in.size()));
    EVP_EncryptFinal_ex(c, out.data() + n, &m);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + in.size());
  } else {
    if (in.size() < 16) {
      *ok = false;
      EVP_CIPHER_CTX_free(c);
      return {};
    }
    std::size_t body = in.size() - 16;
    out.resize(body + 1);
    EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, iv);
    EVP_DecryptUpdate(c, nullptr, &n, reinterpret_cast<const std::uint8_t*>(ad.data()), int(ad.size()));
    EVP_DecryptUpdate(c, out.data(), &n, in.data(), int(body));
    std::vector<std::uint8_t> tag(in.end() - 16, in.end());
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
    *ok = EVP_DecryptFinal_ex(c, out.data() + n, &m) == 1;
    out.resize(body);
  }
  EVP_CIPHER_CTX_free(c);
  return out;
}

}  // namespace

std::string b64url_encode(const std::uint8_t* p, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, int(n));
  out.resize(std::size_t(len));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::optional<std::string> b64url_decode_loose(const std::string& s) {
  std::string t = s;
  for (auto& c : t) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (t.size() % 4) t += '=';
  std::string out(t.size(), '\0');
  int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(t.data()), int(t.size()));
  if (len < 0) return std::nullopt;
  std::size_t pad = 0;
  for (auto it = t.rbegin(); it != t.rend() && *it == '='; ++it) ++pad;
  out.resize(std::size_t(len) - pad);
  return out;
}

Bot::Bot(const std::string& secret_hex, const std::string& psk_hex) {
  Key32 secret = hex32(secret_hex);
  psk_ = hex32(psk_hex);
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), 32);
  check(k, "computer key");
  std::size_t len = 32;
  EVP_PKEY_get_raw_public_key(k, pub_.data(), &len);
  EVP_PKEY_free(k);
}

Bot::Sealed Bot::seal(const nlohmann::json& m, std::uint64_t t, const std::string& id,
                      std::optional<Key32> one_time) const {
  nlohmann::json body = {{"t", t}, {"m", m}};
  return seal_body(body.dump(), id, one_time);
}

Bot::Sealed Bot::seal_body(const std::string& body, const std::string& id, std::optional<Key32> one_time) const {
  Sealed s;
  EVP_PKEY* mine = nullptr;
  if (one_time) {
    mine = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, one_time->data(), 32);
  } else {
    EVP_PKEY_CTX* g = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
    EVP_PKEY_keygen_init(g);
    EVP_PKEY_keygen(g, &mine);
    EVP_PKEY_CTX_free(g);
  }
  check(mine, "one-time key");
  std::size_t len = 32;
  EVP_PKEY_get_raw_private_key(mine, s.one_time.data(), &len);
  Key32 e{};
  len = 32;
  EVP_PKEY_get_raw_public_key(mine, e.data(), &len);

  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub_.data(), 32);
  EVP_PKEY_CTX* d = EVP_PKEY_CTX_new(mine, nullptr);
  EVP_PKEY_derive_init(d);
  EVP_PKEY_derive_set_peer(d, peer);
  Key32 shared{};
  len = 32;
  check(EVP_PKEY_derive(d, shared.data(), &len) == 1, "derive");
  EVP_PKEY_CTX_free(d);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(mine);

  // HKDF through the older EVP_PKEY interface, on purpose not the one the
  // host uses.
  std::string info = PROTOCOL + std::string(e.begin(), e.end()) + std::string(pub_.begin(), pub_.end());
  std::array<std::uint8_t, 64> okm{};
  EVP_PKEY_CTX* h = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  EVP_PKEY_derive_init(h);
  EVP_PKEY_CTX_set_hkdf_md(h, EVP_sha256());
  EVP_PKEY_CTX_set1_hkdf_salt(h, psk_.data(), 32);
  EVP_PKEY_CTX_set1_hkdf_key(h, shared.data(), 32);
  EVP_PKEY_CTX_add1_hkdf_info(h, reinterpret_cast<const unsigned char*>(info.data()), int(info.size()));
  len = okm.size();
  check(EVP_PKEY_derive(h, okm.data(), &len) == 1, "hkdf");
  EVP_PKEY_CTX_free(h);
  std::copy(okm.begin() + 32, okm.end(), s.reply_key.begin());

  std::array<std::uint8_t, 12> nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i * 7 + 1);
  bool ok = false;
  auto c = gcm(true, okm.data(), nonce.data(), REQUEST, std::vector<std::uint8_t>(body.begin(), body.end()), &ok);
  s.msg = {{"type", "e2e"},
           {"id", id},
           {"v", 1},
           {"e", b64url_encode(e.data(), e.size())},
           {"n", b64url_encode(nonce.data(), nonce.size())},
           {"c", b64url_encode(c.data(), c.size())}};
  return s;
}

std::optional<nlohmann::json> Bot::open_reply(const nlohmann::json& reply, const Key32& reply_key) {
  if (!reply.is_object() || !reply.contains("e2e")) return std::nullopt;
  const auto& box = reply["e2e"];
  auto n = b64url_decode_loose(box.value("n", ""));
  auto c = b64url_decode_loose(box.value("c", ""));
  if (!n || !c || n->size() != 12) return std::nullopt;
  bool ok = false;
  auto plain = gcm(false, reply_key.data(), reinterpret_cast<const std::uint8_t*>(n->data()), REPLY,
                   std::vector<std::uint8_t>(c->begin(), c->end()), &ok);
  if (!ok) return std::nullopt;
  auto j = nlohmann::json::parse(plain.begin(), plain.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace viewers_test

namespace viewers_test {

namespace {

const std::string SIGNAL = "quillmere-privacy-signal1";
const std::string SEAL_LINE = "quillmere-guest-v1\n";

std::string std_b64(const std::vector<std::uint8_t>& b) {
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), int(b.size()));
  out.resize(std::size_t(len));
  return out;
}

std::string hex(const unsigned char* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += d[p[i] >> 4], s += d[p[i] & 15];
  return s;
}

}  // namespace

ViewerSide::ViewerSide(std::string c) : code(std::move(c)) {
  unsigned char md[32];
  SHA256(reinterpret_cast<const unsigned char*>(code.data()), code.size(), md);
  hash = hex(md, 32);
  std::string line = SEAL_LINE + code;
  SHA256(reinterpret_cast<const unsigned char*>(line.data()), line.size(), key.data());
}

nlohmann::json ViewerSide::seal(const nlohmann::json& inner, const std::string& viewer) const {
  std::string text = inner.dump();
  std::vector<std::uint8_t> nonce(12, 0x42);
  bool ok = false;
  auto c = gcm(true, key.data(), nonce.data(), SIGNAL, std::vector<std::uint8_t>(text.begin(), text.end()), &ok);
  nonce.insert(nonce.end(), c.begin(), c.end());
  return {{"box", std_b64(nonce)}, {"type", inner.at("type")}, {"viewer", viewer}};
}

std::optional<std::string> ViewerSide::open(const nlohmann::json& sealed) const {
  if (!sealed.is_object() || !sealed.contains("box")) return std::nullopt;
  std::string box = sealed["box"];
  std::string raw(box.size(), '\0');
  int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()), reinterpret_cast<const unsigned char*>(box.data()), int(box.size()));
  if (len < 0) return std::nullopt;
  std::size_t pad = 0;
  for (auto it = box.rbegin(); it != box.rend() && *it == '='; ++it) ++pad;
  raw.resize(std::size_t(len) - pad);
  if (raw.size() < 28) return std::nullopt;
  bool ok = false;
  auto plain = gcm(false, key.data(), reinterpret_cast<const std::uint8_t*>(raw.data()), SIGNAL,
                   std::vector<std::uint8_t>(raw.begin() + 12, raw.end()), &ok);
  if (!ok) return std::nullopt;
  return std::string(plain.begin(), plain.end());
}

}  // namespace viewers_test
