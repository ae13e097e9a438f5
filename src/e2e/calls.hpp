#pragma once
// The cryptography of end-to-end encrypted website calls: the key agreement
// between a bot's one-time key and this computer's secret, opening a sealed
// request, sealing a reply, and the record of requests already seen.
//
// Both sides derive, from X25519(secret, e) and the pre-shared key as salt,
// HKDF-SHA256 output of 64 bytes: the request key, then the reply key. The
// info is PROTOCOL_LABEL, e, and this computer's public key.
#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.hpp"

namespace e2e {

using Key32 = std::array<std::uint8_t, 32>;
using RequestId = std::array<std::uint8_t, 16>;

// Fixed labels that the bot side uses too.
inline constexpr std::string_view PROTOCOL_LABEL = "quillmere-e2e-v1";          // 16 bytes
inline constexpr std::string_view REQUEST_LABEL = "quillmere-e2e-v1-request";   // 24 bytes
inline constexpr std::string_view REPLY_LABEL = "quillmere-e2e-v1-reply";       // 22 bytes
static_assert(PROTOCOL_LABEL.size() == 16 && REQUEST_LABEL.size() == 24 && REPLY_LABEL.size() == 22);

inline constexpr std::size_t NONCE_SIZE = 12;
inline constexpr std::size_t TAG_SIZE = 16;

// Primitives (OpenSSL underneath).
qm::Bytes sha256(std::span<const std::uint8_t> data);
std::optional<Key32> x25519_public(const Key32& secret);
// Nothing when the agreement fails or gives 32 zero bytes.
std::optional<Key32> x25519_shared(const Key32& secret, const Key32& peer);
std::optional<qm::Bytes> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                     std::span<const std::uint8_t> info, std::size_t length);
// AES-256-GCM; the result is the ciphertext followed by the 16-byte tag.
std::optional<qm::Bytes> gcm_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> nonce,
                                  std::string_view ad, std::span<const std::uint8_t> plain);
// Nothing when the tag does not match (what was decrypted is wiped).
std::optional<qm::Bytes> gcm_open(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> nonce,
                                  std::string_view ad, std::span<const std::uint8_t> sealed);

// The two keys of one call and its request id; wiped when dropped.
struct CallKeys {
  Key32 request{};
  Key32 reply{};
  RequestId id{};
  CallKeys() = default;
  CallKeys(const CallKeys&) = default;
  CallKeys& operator=(const CallKeys&) = default;
  ~CallKeys();
};

// Agrees and derives the keys for a bot's one-time public key `e`.
std::optional<CallKeys> agree(const Key32& secret, const Key32& psk, const Key32& e);

// The request id: the first 16 bytes of SHA-256(e).
RequestId request_id(const Key32& e);

std::optional<qm::Bytes> open_request(const Key32& request_key, std::span<const std::uint8_t> nonce,
                                      std::span<const std::uint8_t> sealed);

// {"e2e":{"c":..,"n":..,"v":1},"id":..,"ok":true,"type":"vell"}, sealed under
// a fresh nonce.
std::string seal_reply(std::string_view id, const Key32& reply_key, std::string_view plaintext);

// The requests seen in the last 10 minutes, oldest first, at most 4096.
inline constexpr std::size_t SEEN_LIMIT = 4096;
inline constexpr std::int64_t SEEN_FOR_MS = 600'000;

struct SeenRequests {
  std::mutex mu;
  std::deque<std::pair<std::int64_t, RequestId>> ring;  // (expiry, id)
};
// The process-wide record.
SeenRequests& seen_requests();

enum class Remembered { stored, replay, full };
// Called with `seen.mu` held.
Remembered remember_request(SeenRequests& seen, const RequestId& id, std::int64_t now_ms);

}  // namespace e2e
