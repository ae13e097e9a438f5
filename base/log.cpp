#include "base/log.hpp"
#include "base/log_sink.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace qm {
namespace {
std::mutex g_mu;
std::atomic<void (*)()> g_drain{nullptr};
std::atomic<void (*)(std::string_view)> g_sink{nullptr};
// Control characters are written as escapes, so one call is one line
// whatever it quotes: a name or an error text from outside can neither start
// a line of its own that looks like the host's nor carry the own-line mark.
void append_escaped(std::string& line, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) {
      line += "\\x";
      line += hex[b >> 4];
      line += hex[b & 15];
    } else if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080 to U+009F, the second set of control characters, in UTF-8.
      auto c = static_cast<unsigned char>(text[++i]);
      line += "\\u00";
      line += hex[c >> 4];
      line += hex[c & 15];
    } else {
      line += text[i];
    }
  }
}

void put(std::FILE* f, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 2);
  auto sink = g_sink.load();
  if (sink) line += kOwnLineMark;
  append_escaped(line, text);
  line += '\n';
  std::lock_guard lk(g_mu);
  if (sink) {
    sink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), f);
  std::fflush(f);
}
}  // namespace
void out_line(std::string_view text) { put(stdout, text); }
void err_line(std::string_view text) { put(stderr, text); }
void set_line_sink(void (*sink)(std::string_view)) { g_sink.store(sink); }
void set_output_drain(void (*drain)()) { g_drain.store(drain); }
void end_output() {
  std::fflush(nullptr);
  if (auto d = g_drain.load()) d();
}
}  // namespace qm
