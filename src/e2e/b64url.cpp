#include "src/e2e/b64url.hpp"

#include <array>

namespace e2e {

namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string b64url(std::span<const std::uint8_t> b) {
  std::string out;
  out.reserve((b.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    std::uint32_t v = std::uint32_t(b[i]) << 16 | std::uint32_t(b[i + 1]) << 8 | b[i + 2];
    out += ALPHABET[v >> 18 & 63];
    out += ALPHABET[v >> 12 & 63];
    out += ALPHABET[v >> 6 & 63];
    out += ALPHABET[v & 63];
  }
  std::size_t left = b.size() - i;
  if (left == 1) {
    std::uint32_t v = std::uint32_t(b[i]) << 16;
    out += ALPHABET[v >> 18 & 63];
    out += ALPHABET[v >> 12 & 63];
  } else if (left == 2) {
    std::uint32_t v = std::uint32_t(b[i]) << 16 | std::uint32_t(b[i + 1]) << 8;
    out += ALPHABET[v >> 18 & 63];
    out += ALPHABET[v >> 12 & 63];
    out += ALPHABET[v >> 6 & 63];
  }
  return out;
}

std::optional<qm::Bytes> b64url_decode(std::string_view s) {
  if (s.size() % 4 == 1) return std::nullopt;
  qm::Bytes out;
  out.reserve(s.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = value_of(c);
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

std::optional<qm::Bytes> b64_field(const nlohmann::json& value, char key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(std::string(1, key));
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return b64url_decode(it->get_ref<const std::string&>());
}

}  // namespace e2e
