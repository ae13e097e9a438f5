#include "src/agent/ocr.hpp"

#include <cmath>
#include <limits>

#include "base/text.hpp"
#include "platform/ocr.hpp"
#include "src/encode/video.hpp"

namespace vellact {

namespace {

constexpr std::size_t MAX_LINES = 40, MAX_WORDS_PER_LINE = 40, MAX_WORDS = 100;

std::int32_t to_px(float v) {
  if (std::isnan(v)) return 0;
  float r = std::round(v);
  if (r >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
  if (r <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

// Control characters dropped, at most 40 scalar values kept.
std::string word_text(std::u16string_view units) {
  std::string all = qm::utf16_to_utf8(units);
  std::string out;
  std::size_t kept = 0, i = 0;
  while (i < all.size() && kept < 40) {
    unsigned char c = static_cast<unsigned char>(all[i]);
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + n > all.size()) n = all.size() - i;
    bool control = c < 0x20 || c == 0x7F;
    if (c == 0xC2 && n == 2) {
      unsigned char d = static_cast<unsigned char>(all[i + 1]);
      control = d >= 0x80 && d <= 0x9F;
    }
    if (!control) {
      out.append(all, i, n);
      ++kept;
    }
    i += n;
  }
  return out;
}

bool only_space(std::string_view s) { return qm::trim(s).empty(); }

}  // namespace

qm::Result<OcrInput> ocr_prepare(const std::optional<snapopt::ScreenRegion>& region) {
  auto grab = snapopt::grab_screen();
  if (!grab) return qm::fail("No screen was found.");
  OcrInput in;
  if (!region) {
    in.bgra = std::move(grab->bgra);
    in.width = grab->width;
    in.height = grab->height;
    in.origin = "screen";
    return in;
  }
  auto pr = snapopt::check_region(grab->width, grab->height, *region);
  if (!pr) return std::unexpected(pr.error());
  in.bgra = snapopt::crop(grab->bgra, grab->width, *pr);
  in.width = pr->width;
  in.height = pr->height;
  in.origin = "region";
  return in;
}

std::pair<std::uint32_t, std::uint32_t> ocr_size(std::uint32_t width, std::uint32_t height) {
  if (width <= 1280) return {width, height};
  std::uint64_t hr = std::max<std::uint64_t>(std::uint64_t(height) * 1280 / width, 2);
  std::uint64_t w, h;
  if (hr <= 720) {
    w = 1280;
    h = hr;
  } else {
    w = std::max<std::uint64_t>((921'600 / hr) & ~std::uint64_t(1), 2);
    h = 720;
  }
  h = std::max<std::uint64_t>(h & ~std::uint64_t(1), 2);
  return {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

qm::Result<std::vector<OcrWord>> ocr_run(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height) {
  if (width < 8 || height < 8 || bgra.size() < std::size_t(width) * height * 4)
    return qm::fail("OCR needs a picture. Pass r=x,y,w,h or call it with no r for the whole screen.");
  auto [ws, hs] = ocr_size(width, height);
  std::vector<std::uint8_t> scaled;
  std::span<const std::uint8_t> pic = bgra;
  if (ws != width || hs != height) {
    video::scale_bgra(bgra, width, height, ws, hs, scaled);
    pic = scaled;
  } else {
    pic = bgra.first(std::size_t(width) * height * 4);
  }
  auto lines = platform::ocr::recognize(pic, ws, hs, MAX_LINES, MAX_WORDS_PER_LINE);
  if (!lines) {
    using E = platform::ocr::OcrError;
    switch (lines.error()) {
      case E::no_engine: return qm::fail("Windows OCR has no language. Add a language in Windows settings, or use GET /ui.");
      case E::writer: return qm::fail("OCR could not read the picture.");
      case E::bitmap: return qm::fail("OCR could not read the picture. Try a smaller r=x,y,w,h.");
      case E::start: return qm::fail("OCR did not run. Try a smaller r=x,y,w,h.");
      case E::wait: return qm::fail("OCR did not finish. Try a smaller r=x,y,w,h.");
      case E::lines: return qm::fail("OCR returned no lines.");
    }
    return qm::fail("OCR did not run. Try a smaller r=x,y,w,h.");
  }
  std::vector<OcrWord> out;
  const float W = float(width), H = float(height), Ws = float(ws), Hs = float(hs);
  std::size_t line_count = 0;
  for (const auto& line : *lines) {
    if (line_count++ >= MAX_LINES || out.size() >= MAX_WORDS) break;
    if (!line.words) continue;
    std::size_t word_count = 0;
    for (const auto& w : *line.words) {
      if (word_count++ >= MAX_WORDS_PER_LINE) break;
      if (out.size() >= MAX_WORDS) break;
      if (!w.text) continue;
      std::string t = word_text(*w.text);
      if (t.empty() || only_space(t)) continue;
      float X = w.rect_ok ? w.x : 0, Y = w.rect_ok ? w.y : 0;
      float Wd = w.rect_ok ? w.width : 0, Hd = w.rect_ok ? w.height : 0;
      OcrWord o;
      o.text = std::move(t);
      o.x = to_px(X * W / Ws);
      o.y = to_px(Y * H / Hs);
      o.w = std::max(to_px(Wd * W / Ws), 1);
      o.h = std::max(to_px(Hd * H / Hs), 1);
      out.push_back(std::move(o));
    }
  }
  return out;
}

qm::Result<OcrOutput> ocr_job(const std::optional<snapopt::ScreenRegion>& region) {
  auto in = ocr_prepare(region);
  if (!in) return std::unexpected(in.error());
  auto words = ocr_run(in->bgra, in->width, in->height);
  if (!words) return std::unexpected(words.error());
  return OcrOutput{std::move(*words), in->origin};
}

}  // namespace vellact
