#include "src/session/session_code.hpp"

#include <openssl/sha.h>

#include "base/text.hpp"

namespace conninfo {

std::optional<std::string> normalize_fingerprint(std::string_view value) {
  auto s = qm::trim(value);
  if (s.empty()) return std::nullopt;
  std::string out;
  for (char c : s) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) out += c;
    else if (c >= 'A' && c <= 'F') out += static_cast<char>(c - 'A' + 'a');
    else if (c != ':') return std::nullopt;
    if (out.size() > 64) return std::nullopt;
  }
  if (out.size() != 64) return std::nullopt;
  return out;
}

std::string code_of_pair(std::string_view a, std::string_view b) {
  // Byte order as unsigned bytes; std::string_view compares through
  // char_traits<char>, which does exactly that.
  auto first = a, second = b;
  if (b < a) first = b, second = a;
  std::string text(CODE_LABEL);
  text += '\n';
  text += first;
  text += '\n';
  text += second;
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string code;
  for (int i = 0; i < 12; ++i) {
    if (i > 0 && i % 2 == 0) code += ' ';
    code += hex[d[i] >> 4];
    code += hex[d[i] & 15];
  }
  return code;
}

std::optional<std::string> code_of(const std::vector<Fingerprint>& local, std::span<const unsigned char> remote_der) {
  const Fingerprint* mine = nullptr;
  for (auto& f : local)
    if (qm::ascii_lower(f.algorithm) == "sha-256") {
      mine = &f;
      break;
    }
  if (!mine || remote_der.empty()) return std::nullopt;
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(remote_der.data(), remote_der.size(), d);
  auto a = normalize_fingerprint(mine->value);
  if (!a) return std::nullopt;
  auto b = normalize_fingerprint(qm::to_hex(std::span<const std::uint8_t>(d, sizeof d)));
  if (!b) return std::nullopt;
  return code_of_pair(*a, *b);
}

}  // namespace conninfo
