#pragma once
// A release key of the test's own, and offers signed with it.
#include <array>
#include <string>

#include <openssl/evp.h>

#include "src/elevation/updater/offer.hpp"

struct TestSigner {
  EVP_PKEY* key = nullptr;
  std::array<std::uint8_t, 32> pub{};
  TestSigner() {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(c);
    EVP_PKEY_keygen(c, &key);
    EVP_PKEY_CTX_free(c);
    std::size_t n = pub.size();
    EVP_PKEY_get_raw_public_key(key, pub.data(), &n);
  }
  ~TestSigner() { EVP_PKEY_free(key); }
  std::string sign_hex(const std::string& text) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    std::size_t n = sizeof sig;
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    EVP_MD_CTX_free(ctx);
    return qm::to_hex(std::span<const std::uint8_t>(sig, n));
  }
  // The offer's JSON body, signed over `signed_sha` (the digest as stored
  // unless a test signs another form).
  std::string offer(std::uint32_t build, const std::string& sha, std::uint64_t not_after,
                    std::string signed_sha = "") const {
    if (signed_sha.empty()) signed_sha = qm::ascii_lower(sha);
    std::string text = std::string(updater::kReleaseLabel) + "\n" + std::to_string(build) + "\n" + signed_sha + "\n" +
                       std::to_string(not_after);
    return "{\"build\":" + std::to_string(build) + ",\"sha256\":\"" + sha + "\",\"notAfter\":" +
           std::to_string(not_after) + ",\"sig2\":\"" + sign_hex(text) + "\",\"extra\":[1]}";
  }
};
