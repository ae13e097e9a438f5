#pragma once
// STUN messages (RFC 5389 / RFC 8489): framing, attributes, the short-term
// MESSAGE-INTEGRITY (HMAC-SHA1) and FINGERPRINT, XOR-MAPPED-ADDRESS, and the
// ICE attributes of RFC 8445.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ice/error.hpp"
#include "ice/packet_conn.hpp"

namespace ice::stun {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;

enum class Class : std::uint8_t { request = 0, indication = 1, success = 2, error = 3 };
inline constexpr std::uint16_t kMethodBinding = 0x001;
// TURN (RFC 8656).
inline constexpr std::uint16_t kMethodAllocate = 0x003;
inline constexpr std::uint16_t kMethodRefresh = 0x004;
inline constexpr std::uint16_t kMethodSend = 0x006;
inline constexpr std::uint16_t kMethodData = 0x007;
inline constexpr std::uint16_t kMethodCreatePermission = 0x008;
inline constexpr std::uint16_t kMethodChannelBind = 0x009;

namespace attr {
inline constexpr std::uint16_t kMappedAddress = 0x0001;
inline constexpr std::uint16_t kUsername = 0x0006;
inline constexpr std::uint16_t kMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kErrorCode = 0x0009;
inline constexpr std::uint16_t kChannelNumber = 0x000C;
inline constexpr std::uint16_t kLifetime = 0x000D;
inline constexpr std::uint16_t kXorPeerAddress = 0x0012;
inline constexpr std::uint16_t kData = 0x0013;
inline constexpr std::uint16_t kRealm = 0x0014;
inline constexpr std::uint16_t kNonce = 0x0015;
inline constexpr std::uint16_t kXorRelayedAddress = 0x0016;
inline constexpr std::uint16_t kRequestedTransport = 0x0019;
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kPriority = 0x0024;
inline constexpr std::uint16_t kUseCandidate = 0x0025;
inline constexpr std::uint16_t kSoftware = 0x8022;
inline constexpr std::uint16_t kFingerprint = 0x8028;
inline constexpr std::uint16_t kIceControlled = 0x8029;
inline constexpr std::uint16_t kIceControlling = 0x802A;
}  // namespace attr

using TransactionId = std::array<std::uint8_t, 12>;
TransactionId new_transaction_id();

struct Attr {
  std::uint16_t type = 0;
  std::vector<std::uint8_t> value;
  std::size_t offset = 0;  // where the attribute header starts in the raw message
};

struct Message {
  std::uint16_t method = 0;
  Class cls = Class::request;
  TransactionId transaction_id{};
  std::vector<Attr> attrs;
  std::vector<std::uint8_t> raw;

  const Attr* get(std::uint16_t type) const;
  bool has(std::uint16_t type) const { return get(type) != nullptr; }
};

std::uint16_t message_type(std::uint16_t method, Class cls);

// The cheap test that tells STUN from other traffic on a shared socket: at
// least a header's length and the magic cookie at bytes 4 to 7.
bool looks_like_stun(std::span<const std::uint8_t> b);

// Full framing check and attribute split; errors are Stun.
IceResult<Message> decode(std::span<const std::uint8_t> b);

// The short-term credential check: HMAC-SHA1 keyed with the password bytes.
bool check_integrity(const Message& m, std::string_view key);
bool check_fingerprint(const Message& m);

IceResult<SocketAddr> xor_mapped_address(const Message& m);
// Any XOR-coded address attribute (XOR-PEER-ADDRESS, XOR-RELAYED-ADDRESS).
IceResult<SocketAddr> xor_address(const Message& m, std::uint16_t type);
// The ERROR-CODE attribute as class * 100 + number, with its reason phrase.
std::optional<std::pair<int, std::string>> error_code(const Message& m);
std::optional<std::string> username(const Message& m);

// Builds one message attribute by attribute; the integrity and fingerprint
// attributes cover what was added before them.
class Builder {
 public:
  Builder(std::uint16_t method, Class cls, const TransactionId& tid);

  Builder& add(std::uint16_t type, std::span<const std::uint8_t> value);
  Builder& add_text(std::uint16_t type, std::string_view text);
  Builder& add_u32(std::uint16_t type, std::uint32_t v);
  Builder& add_u64(std::uint16_t type, std::uint64_t v);
  Builder& add_xor_address(std::uint16_t type, const SocketAddr& a);
  Builder& add_integrity(std::string_view key);
  Builder& add_fingerprint();

  const TransactionId& transaction_id() const { return tid_; }
  std::vector<std::uint8_t> bytes() const { return buf_; }

 private:
  void set_length(std::size_t body);
  std::vector<std::uint8_t> buf_;
  TransactionId tid_;
};

std::uint32_t crc32_fingerprint(std::span<const std::uint8_t> b);

}  // namespace ice::stun
