#include <mutex>

#include "platform/ocr.hpp"

namespace platform::ocr {

namespace standin {
namespace {
std::mutex g_mu;
Engine g_engine;
std::pair<std::uint32_t, std::uint32_t> g_last{0, 0};
}  // namespace
void set_engine(Engine e) {
  std::lock_guard lk(g_mu);
  g_engine = std::move(e);
}
std::pair<std::uint32_t, std::uint32_t> last_size() {
  std::lock_guard lk(g_mu);
  return g_last;
}
}  // namespace standin

std::expected<std::vector<Line>, OcrError> recognize(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                                     std::uint32_t height, std::size_t max_lines,
                                                     std::size_t max_words) {
  standin::Engine e;
  {
    std::lock_guard lk(standin::g_mu);
    e = standin::g_engine;
    standin::g_last = {width, height};
  }
  if (!e) return std::unexpected(OcrError::no_engine);
  auto r = e(width, height, bgra);
  if (!r) return r;
  if (r->size() > max_lines) r->resize(max_lines);
  for (auto& l : *r)
    if (l.words && l.words->size() > max_words) l.words->resize(max_words);
  return r;
}

}  // namespace platform::ocr
