#include "ice/stun.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/crc.hpp>

#include "ice/random.hpp"
#include "base/text.hpp"

namespace ice::stun {
namespace {

constexpr std::uint32_t kFingerprintXor = 0x5354554e;

std::uint16_t rd16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t rd32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
void wr16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}
void wr32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}

std::array<std::uint8_t, 20> hmac_sha1(std::string_view key, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 20> out{};
  unsigned len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

// The raw message up to an attribute at `offset`, with the length field set
// as if that attribute (of `attr_len` value bytes) ended the message.
std::vector<std::uint8_t> covered(const Message& m, std::size_t offset, std::size_t attr_len) {
  std::vector<std::uint8_t> c(m.raw.begin(), m.raw.begin() + static_cast<std::ptrdiff_t>(offset));
  wr16(c.data() + 2, static_cast<std::uint16_t>(offset + 4 + attr_len - kHeaderSize));
  return c;
}

std::unexpected<IceError> stun_fail(std::string text) { return ice_fail(IceErrorCode::Stun, std::move(text)); }

}  // namespace

TransactionId new_transaction_id() {
  TransactionId t;
  random_fill(t);
  return t;
}

const Attr* Message::get(std::uint16_t type) const {
  for (auto& a : attrs)
    if (a.type == type) return &a;
  return nullptr;
}

std::uint16_t message_type(std::uint16_t method, Class cls) {
  unsigned c = static_cast<unsigned>(cls);
  unsigned m = method & 0x0fff;
  return static_cast<std::uint16_t>((m & 0x000f) | ((m & 0x0070) << 1) | ((m & 0x0f80) << 2) | ((c & 1) << 4) |
                                    ((c & 2) << 7));
}

bool looks_like_stun(std::span<const std::uint8_t> b) {
  return b.size() >= kHeaderSize && b[4] == 0x21 && b[5] == 0x12 && b[6] == 0xA4 && b[7] == 0x42;
}

IceResult<Message> decode(std::span<const std::uint8_t> b) {
  if (b.size() < kHeaderSize) return stun_fail("stun: message shorter than its header");
  if (b[0] & 0xc0) return stun_fail("stun: not a STUN message");
  std::uint16_t type = rd16(b.data());
  std::size_t len = rd16(b.data() + 2);
  if (rd32(b.data() + 4) != kMagicCookie) return stun_fail("stun: wrong magic cookie");
  if (len % 4 != 0) return stun_fail("stun: length not a multiple of 4");
  if (len + kHeaderSize != b.size()) return stun_fail("stun: length does not match the datagram");
  Message m;
  m.method = static_cast<std::uint16_t>((type & 0x000f) | ((type & 0x00e0) >> 1) | ((type & 0x3e00) >> 2));
  m.cls = static_cast<Class>(((type >> 4) & 1) | ((type >> 7) & 2));
  std::copy(b.begin() + 8, b.begin() + 20, m.transaction_id.begin());
  m.raw.assign(b.begin(), b.end());
  std::size_t p = kHeaderSize;
  while (p < b.size()) {
    if (b.size() - p < 4) return stun_fail("stun: truncated attribute header");
    Attr a;
    a.type = rd16(b.data() + p);
    std::size_t alen = rd16(b.data() + p + 2);
    std::size_t padded = (alen + 3) & ~std::size_t(3);
    if (b.size() - p - 4 < padded) return stun_fail("stun: attribute runs past the message");
    a.offset = p;
    a.value.assign(b.begin() + static_cast<std::ptrdiff_t>(p + 4), b.begin() + static_cast<std::ptrdiff_t>(p + 4 + alen));
    m.attrs.push_back(std::move(a));
    p += 4 + padded;
  }
  return m;
}

bool check_integrity(const Message& m, std::string_view key) {
  const Attr* mi = m.get(attr::kMessageIntegrity);
  if (!mi || mi->value.size() != 20) return false;
  auto mac = hmac_sha1(key, covered(m, mi->offset, 20));
  return qm::constant_time_equal(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()),
                                 std::string_view(reinterpret_cast<const char*>(mi->value.data()), 20));
}

bool check_fingerprint(const Message& m) {
  const Attr* fp = m.get(attr::kFingerprint);
  if (!fp || fp->value.size() != 4) return false;
  return crc32_fingerprint(covered(m, fp->offset, 4)) == rd32(fp->value.data());
}

std::uint32_t crc32_fingerprint(std::span<const std::uint8_t> b) {
  boost::crc_32_type crc;
  crc.process_bytes(b.data(), b.size());
  return crc.checksum() ^ kFingerprintXor;
}

IceResult<SocketAddr> xor_mapped_address(const Message& m) {
  if (!m.has(attr::kXorMappedAddress)) return stun_fail("stun: no XOR-MAPPED-ADDRESS");
  return xor_address(m, attr::kXorMappedAddress);
}

std::optional<std::pair<int, std::string>> error_code(const Message& m) {
  const Attr* a = m.get(attr::kErrorCode);
  if (!a || a->value.size() < 4) return std::nullopt;
  int code = (a->value[2] & 0x07) * 100 + a->value[3];
  return std::pair<int, std::string>(code, std::string(a->value.begin() + 4, a->value.end()));
}

IceResult<SocketAddr> xor_address(const Message& m, std::uint16_t type) {
  const Attr* a = m.get(type);
  if (!a) return stun_fail("stun: no XOR address attribute");
  const auto& v = a->value;
  if (v.size() < 4) return stun_fail("stun: XOR address too short");
  std::uint16_t port = static_cast<std::uint16_t>(rd16(v.data() + 2) ^ (kMagicCookie >> 16));
  std::array<std::uint8_t, 16> pad{};
  wr32(pad.data(), kMagicCookie);
  std::copy(m.transaction_id.begin(), m.transaction_id.end(), pad.begin() + 4);
  if (v[1] == 0x01) {
    if (v.size() != 8) return stun_fail("stun: bad IPv4 XOR address");
    boost::asio::ip::address_v4::bytes_type ip;
    for (int i = 0; i < 4; ++i) ip[i] = v[4 + i] ^ pad[i];
    return SocketAddr(boost::asio::ip::address_v4(ip), port);
  }
  if (v[1] == 0x02) {
    if (v.size() != 20) return stun_fail("stun: bad IPv6 XOR address");
    boost::asio::ip::address_v6::bytes_type ip;
    for (int i = 0; i < 16; ++i) ip[i] = v[4 + i] ^ pad[i];
    return SocketAddr(boost::asio::ip::address_v6(ip), port);
  }
  return stun_fail("stun: unknown address family");
}

std::optional<std::string> username(const Message& m) {
  const Attr* a = m.get(attr::kUsername);
  if (!a) return std::nullopt;
  return std::string(a->value.begin(), a->value.end());
}

Builder::Builder(std::uint16_t method, Class cls, const TransactionId& tid) : buf_(kHeaderSize), tid_(tid) {
  wr16(buf_.data(), message_type(method, cls));
  wr32(buf_.data() + 4, kMagicCookie);
  std::copy(tid.begin(), tid.end(), buf_.begin() + 8);
}

void Builder::set_length(std::size_t body) { wr16(buf_.data() + 2, static_cast<std::uint16_t>(body)); }

Builder& Builder::add(std::uint16_t type, std::span<const std::uint8_t> value) {
  std::size_t at = buf_.size();
  std::size_t padded = (value.size() + 3) & ~std::size_t(3);
  buf_.resize(at + 4 + padded, 0);
  wr16(buf_.data() + at, type);
  wr16(buf_.data() + at + 2, static_cast<std::uint16_t>(value.size()));
  std::copy(value.begin(), value.end(), buf_.begin() + static_cast<std::ptrdiff_t>(at + 4));
  set_length(buf_.size() - kHeaderSize);
  return *this;
}

Builder& Builder::add_text(std::uint16_t type, std::string_view text) {
  return add(type, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Builder& Builder::add_u32(std::uint16_t type, std::uint32_t v) {
  std::uint8_t b[4];
  wr32(b, v);
  return add(type, b);
}

Builder& Builder::add_u64(std::uint16_t type, std::uint64_t v) {
  std::uint8_t b[8];
  wr32(b, std::uint32_t(v >> 32));
  wr32(b + 4, std::uint32_t(v));
  return add(type, b);
}

Builder& Builder::add_xor_address(std::uint16_t type, const SocketAddr& a) {
  std::array<std::uint8_t, 16> pad{};
  wr32(pad.data(), kMagicCookie);
  std::copy(tid_.begin(), tid_.end(), pad.begin() + 4);
  std::vector<std::uint8_t> v(4);
  wr16(v.data() + 2, static_cast<std::uint16_t>(a.port() ^ (kMagicCookie >> 16)));
  if (a.address().is_v4()) {
    v[1] = 0x01;
    auto ip = a.address().to_v4().to_bytes();
    for (int i = 0; i < 4; ++i) v.push_back(ip[i] ^ pad[i]);
  } else {
    v[1] = 0x02;
    auto ip = a.address().to_v6().to_bytes();
    for (int i = 0; i < 16; ++i) v.push_back(ip[i] ^ pad[i]);
  }
  return add(type, v);
}

Builder& Builder::add_integrity(std::string_view key) {
  // The length field must already count the integrity attribute.
  set_length(buf_.size() + 24 - kHeaderSize);
  auto mac = hmac_sha1(key, buf_);
  return add(attr::kMessageIntegrity, mac);
}

Builder& Builder::add_fingerprint() {
  set_length(buf_.size() + 8 - kHeaderSize);
  std::uint8_t b[4];
  wr32(b, crc32_fingerprint(buf_));
  return add(attr::kFingerprint, b);
}

}  // namespace ice::stun
