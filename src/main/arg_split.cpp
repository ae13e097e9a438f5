#include "src/main/arg_split.hpp"

namespace main {
namespace {
bool is_blank(char16_t c) { return c == u' ' || c == u'\t'; }
}  // namespace

std::vector<std::u16string> split_command_line(std::u16string_view s) {
  std::vector<std::u16string> out;
  std::size_t i = 0, n = s.size();

  // The name: quotes toggle and are dropped, backslashes are literal.
  std::u16string name;
  bool quoted = false;
  for (; i < n; ++i) {
    char16_t c = s[i];
    if (c == u'"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && is_blank(c)) break;
    name += c;
  }
  out.push_back(std::move(name));
  while (i < n && is_blank(s[i])) ++i;

  std::u16string cur;
  quoted = false;
  while (i < n) {
    char16_t c = s[i];
    if (is_blank(c) && !quoted) {
      out.push_back(std::move(cur));
      cur.clear();
      while (i < n && is_blank(s[i])) ++i;
      continue;
    }
    if (c == u'\\') {
      std::size_t run = 0;
      while (i < n && s[i] == u'\\') ++run, ++i;
      if (i < n && s[i] == u'"') {
        cur.append(run / 2, u'\\');
        if (run % 2) {
          cur += u'"';
          ++i;
        }
      } else {
        cur.append(run, u'\\');
      }
      continue;
    }
    if (c == u'"') {
      if (!quoted) {
        quoted = true;
        ++i;
      } else if (i + 1 < n && s[i + 1] == u'"') {
        cur += u'"';
        i += 2;
      } else if (i + 1 == n) {
        ++i;  // the line ends inside the quotes
      } else {
        quoted = false;
        ++i;
      }
      continue;
    }
    cur += c;
    ++i;
  }
  if (!cur.empty() || quoted) out.push_back(std::move(cur));
  return out;
}

}  // namespace main
