#pragma once
// The website's signed release offer: reading it, and checking its validity
// window and its Ed25519 signature over build, digest and end of validity.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace updater {

struct ReleaseOffer {
  std::uint32_t build = 0;
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t not_after = 0;
  std::array<std::uint8_t, 64> sig2{};
};

// The release label: the first line of every signed text, shared with the
// website's signing side.
inline constexpr std::string_view kReleaseLabel = "quillmere-release-v2";
static_assert(kReleaseLabel.size() == 20);

// Offer bodies longer than this are not read.
inline constexpr std::size_t kOfferLimit = 65536;

std::optional<ReleaseOffer> read_release_offer(std::span<const std::uint8_t> body);
std::optional<qm::Bytes> hex_decode(std::string_view text);
std::string signed_text(const ReleaseOffer& offer);
// The offer has not run out at `now_s` (seconds since 1970) and its
// signature verifies with `key`.
bool release_signature_ok_at(const ReleaseOffer& offer, std::uint64_t now_s, std::span<const std::uint8_t, 32> key);
// The same with the system clock and the release key.
bool release_signature_ok(const ReleaseOffer& offer);
std::uint64_t now_seconds();

// The built-in release public key.
std::array<std::uint8_t, 32> release_key();
#ifdef QM_TEST_HOOKS
// Test builds may sign with a key of their own.
void steer_release_key(std::optional<std::array<std::uint8_t, 32>> key);
#endif

}  // namespace updater
