#include "src/elevation/admin_start/account.hpp"

#include <cstdint>
#include <cstdio>

#include "base/text.hpp"
#include "platform/token.hpp"
#include "platform/unicode.hpp"

namespace admin_start {
namespace {

bool allowed_char(char32_t c) {
  switch (c) {
    case U' ':
    case U'$':
    case U'-':
    case U'.':
    case U'@':
    case U'\\':
    case U'_':
      return true;
    default:
      return c < 0x80 ? ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9')
                      : platform::is_letter_or_number(c);
  }
}

}  // namespace

std::optional<std::string> valid_account(std::string_view text) {
  std::string_view t = qm::trim(text);
  if (t.empty() || t.size() > 104) return std::nullopt;
  auto slash = t.find('\\');
  if (slash != std::string_view::npos && t.find('\\', slash + 1) != std::string_view::npos) return std::nullopt;
  auto part_ok = [](std::string_view p) { return !p.empty() && p.front() != ' ' && p.back() != ' '; };
  if (slash == std::string_view::npos) {
    if (!part_ok(t)) return std::nullopt;
  } else if (!part_ok(t.substr(0, slash)) || !part_ok(t.substr(slash + 1))) {
    return std::nullopt;
  }
  auto u = qm::utf8_to_utf16_strict(t);
  if (!u) return std::nullopt;
  for (std::size_t i = 0; i < u->size(); ++i) {
    char32_t c = (*u)[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u->size()) {
      c = 0x10000 + ((c - 0xD800) << 10) + ((*u)[i + 1] - 0xDC00);
      ++i;
    }
    if (!allowed_char(c)) return std::nullopt;
  }
  return std::string(t);
}

std::optional<std::string> current_user() {
  auto a = platform::token_account();
  if (!a) return std::nullopt;
  std::string domain(qm::trim(a->domain)), user(qm::trim(a->user));
  return valid_account(domain.empty() ? user : domain + "\\" + user);
}

bool user_matches_account(std::string_view account, const std::optional<std::string>& current) {
  if (!current) return false;
  std::string given = qm::ascii_lower(qm::trim(account));
  std::string cur = qm::ascii_lower(qm::trim(*current));
  if (cur.empty()) return false;
  if (given.find('\\') != std::string::npos) return given == cur;
  auto slash = cur.rfind('\\');
  return given == (slash == std::string::npos ? cur : cur.substr(slash + 1));
}

bool user_matches(std::string_view account) { return user_matches_account(account, current_user()); }

std::string user_key(std::string_view account) {
  std::string lower = platform::full_lower(account);
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : lower) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  auto folded = static_cast<std::uint32_t>(h ^ (h >> 32));
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", folded);
  return buf;
}

}  // namespace admin_start
