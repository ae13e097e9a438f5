#include "platform/cmdline.hpp"

namespace platform {

std::u16string quote_argument(std::u16string_view arg) {
  if (!arg.empty() && arg.find_first_of(u" \t\"") == std::u16string_view::npos) return std::u16string(arg);
  std::u16string out = u"\"";
  std::size_t backslashes = 0;
  for (char16_t c : arg) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    if (c == u'"') {
      out.append(backslashes * 2 + 1, u'\\');
    } else {
      out.append(backslashes, u'\\');
    }
    backslashes = 0;
    out += c;
  }
  // Backslashes before the closing quote must not escape it.
  out.append(backslashes * 2, u'\\');
  out += u'"';
  return out;
}

std::u16string join_command_line(const std::vector<std::u16string>& args) {
  std::u16string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += u' ';
    if (i == 0) {
      // The name is read with quotes as toggles and backslashes literal.
      bool blank = args[0].find_first_of(u" \t") != std::u16string::npos || args[0].empty();
      out += blank ? u"\"" + args[0] + u"\"" : args[0];
    } else {
      out += quote_argument(args[i]);
    }
  }
  return out;
}

}  // namespace platform
