#include "src/elevation/updater/offer.hpp"

#include <chrono>
#include <mutex>

#include <openssl/evp.h>

#include "base/json_text.hpp"

namespace updater {
namespace {

// The release public key (Ed25519, raw 32 bytes), a build setting shared with
// the website's signing side.
constexpr std::array<std::uint8_t, 32> kReleaseKey = {
    0x55, 0x9e, 0x91, 0xab, 0xba, 0x3a, 0x8b, 0x05, 0x46, 0x0a, 0xe0, 0x01, 0xa3, 0x41, 0xa1, 0xde,
    0xf3, 0x82, 0xc9, 0xaa, 0x74, 0xe6, 0x57, 0x07, 0x70, 0xc5, 0xef, 0x04, 0xc9, 0xbf, 0xf2, 0x72};

#ifdef QM_TEST_HOOKS
std::mutex g_mu;
std::optional<std::array<std::uint8_t, 32>> g_key;
#endif

std::optional<std::uint64_t> whole_number(const nlohmann::json& v, std::uint64_t max) {
  if (!v.is_number_unsigned()) return std::nullopt;
  auto n = v.get<std::uint64_t>();
  if (n < 1 || n > max) return std::nullopt;
  return n;
}

}  // namespace

std::optional<qm::Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  qm::Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::optional<ReleaseOffer> read_release_offer(std::span<const std::uint8_t> body) {
  if (body.size() > kOfferLimit) return std::nullopt;
  std::string text = qm::utf16_to_utf8(qm::utf8_to_utf16(std::string_view(reinterpret_cast<const char*>(body.data()), body.size())));
  auto v = json_text::parse_outside(text);
  if (v.is_discarded() || !v.is_object() || v.empty()) return std::nullopt;
  ReleaseOffer o;
  auto build = v.find("build");
  if (build == v.end()) return std::nullopt;
  auto b = whole_number(*build, 4294967295ull);
  if (!b) return std::nullopt;
  o.build = static_cast<std::uint32_t>(*b);
  auto sha = v.find("sha256");
  if (sha == v.end() || !sha->is_string()) return std::nullopt;
  o.sha256 = qm::ascii_lower(sha->get<std::string>());
  if (o.sha256.size() != 64) return std::nullopt;
  for (char c : o.sha256)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  auto na = v.find("notAfter");
  if (na == v.end()) return std::nullopt;
  auto n = whole_number(*na, 9007199254740991ull);
  if (!n) return std::nullopt;
  o.not_after = *n;
  auto sig = v.find("sig2");
  if (sig == v.end() || !sig->is_string()) return std::nullopt;
  auto bytes = hex_decode(sig->get<std::string>());
  if (!bytes || bytes->size() != 64) return std::nullopt;
  std::copy(bytes->begin(), bytes->end(), o.sig2.begin());
  return o;
}

std::string signed_text(const ReleaseOffer& o) {
  return std::string(kReleaseLabel) + "\n" + std::to_string(o.build) + "\n" + o.sha256 + "\n" +
         std::to_string(o.not_after);
}

std::uint64_t now_seconds() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) return UINT64_MAX;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

bool release_signature_ok_at(const ReleaseOffer& o, std::uint64_t now_s, std::span<const std::uint8_t, 32> key) {
  if (now_s > o.not_after) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = false;
  std::string text = signed_text(o);
  if (ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1)
    ok = EVP_DigestVerify(ctx, o.sig2.data(), o.sig2.size(), reinterpret_cast<const unsigned char*>(text.data()),
                          text.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

std::array<std::uint8_t, 32> release_key() {
#ifdef QM_TEST_HOOKS
  std::lock_guard lk(g_mu);
  if (g_key) return *g_key;
#endif
  return kReleaseKey;
}

#ifdef QM_TEST_HOOKS
void steer_release_key(std::optional<std::array<std::uint8_t, 32>> key) {
  std::lock_guard lk(g_mu);
  g_key = key;
}
#endif

bool release_signature_ok(const ReleaseOffer& o) {
  auto key = release_key();
  return release_signature_ok_at(o, now_seconds(), key);
}

}  // namespace updater
