#include "base/base64.hpp"

#include <algorithm>

namespace qm {

namespace {

constexpr std::string_view STANDARD = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int value_of(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

std::string encode(std::span<const std::uint8_t> b, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < b.size(); i += 3) {
    std::size_t n = std::min<std::size_t>(3, b.size() - i);
    std::uint32_t v = std::uint32_t(b[i]) << 16;
    if (n > 1) v |= std::uint32_t(b[i + 1]) << 8;
    if (n > 2) v |= b[i + 2];
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (n > 1) out += alphabet[v >> 6 & 63];
    else if (pad) out += '=';
    if (n > 2) out += alphabet[v & 63];
    else if (pad) out += '=';
  }
  return out;
}

}  // namespace

std::string base64(std::span<const std::uint8_t> bytes) { return encode(bytes, STANDARD, true); }

std::string base64url(std::span<const std::uint8_t> bytes) { return encode(bytes, URL, false); }

std::optional<Bytes> base64url_decode(std::string_view s) {
  if (s.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(s.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = value_of(c, true);
    if (v < 0) return std::nullopt;
    acc = (acc << 6 | std::uint32_t(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits & 0xFF));
    }
  }
  // What is left over is the unused tail of a short final group.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
  Bytes out;
  std::uint32_t acc = 0;
  std::size_t count = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\t' || c == '\f' || c == ' ' || c == '=') continue;
    int v = value_of(c, false);
    if (v < 0) return std::nullopt;
    acc = acc << 6 | std::uint32_t(v);
    if (++count % 4 == 0) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
    }
  }
  std::size_t rest = count % 4;
  if (count == 0 || rest == 1) return std::nullopt;
  if (rest == 2) out.push_back(static_cast<std::uint8_t>(acc >> 4));
  if (rest == 3) {
    out.push_back(static_cast<std::uint8_t>(acc >> 10));
    out.push_back(static_cast<std::uint8_t>(acc >> 2));
  }
  return out;
}

}  // namespace qm
