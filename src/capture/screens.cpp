#include "src/capture/screens.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/text.hpp"

namespace screens {

namespace {

namespace pc = platform::capture;

constexpr std::uint32_t kNoIndex = 4294967295u;

struct Entry {
  std::string device;
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};

struct Output {
  std::string device;
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  std::uint32_t adapter = 0, output = 0;
};

std::vector<Entry> dedup(const std::vector<Entry>& in) {
  std::vector<Entry> out;
  for (const auto& e : in) {
    if (e.width <= 0 || e.height <= 0) continue;
    bool seen = std::any_of(out.begin(), out.end(), [&](const Entry& k) {
      return k.x == e.x && k.y == e.y && k.width == e.width && k.height == e.height;
    });
    if (!seen) out.push_back(e);
  }
  return out;
}

// A GDI rectangle scaled by a display-scaling factor still pairs with its
// physical output.
bool scale_fits(const Entry& e, const Output& o) {
  if (e.x != o.x || e.y != o.y) return false;
  double rw = static_cast<double>(o.width) / e.width;
  double rh = static_cast<double>(o.height) / e.height;
  if (std::fabs(rw - rh) > 0.02) return false;
  constexpr std::array<double, 6> scales{1.25, 1.5, 1.75, 2.0, 2.5, 3.0};
  return std::any_of(scales.begin(), scales.end(), [&](double s) { return std::fabs(rw - s) < 0.02; });
}

}  // namespace

std::string device_name(std::u16string_view units) {
  auto n = std::min<std::size_t>(units.size(), 32);
  auto end = units.substr(0, n).find(u'\0');
  std::string s = qm::utf16_to_utf8(units.substr(0, end == std::u16string_view::npos ? n : end));
  return s.empty() ? "Display" : s;
}

std::string_view label_part(std::string_view device) {
  auto p = device.rfind('\\');
  return p == std::string_view::npos ? device : device.substr(p + 1);
}

std::vector<Screen> build(const pc::DisplayView& view) {
  std::vector<Entry> gdi;
  for (const auto& m : view.monitors) {
    if (!m.info_ok) continue;
    if (m.rect.right - m.rect.left <= 0 || m.rect.bottom - m.rect.top <= 0) continue;
    gdi.push_back(Entry{device_name(m.device), m.rect.left, m.rect.top, m.rect.right - m.rect.left,
                        m.rect.bottom - m.rect.top});
  }
  std::vector<Output> outputs;
  if (view.factory_ok) {
    for (std::size_t a = 0; a < view.adapters.size() && a < 8; ++a) {
      const auto& ad = view.adapters[a];
      if (ad.desc_ok && ad.software) continue;
      for (std::size_t o = 0; o < ad.outputs.size() && o < 8; ++o) {
        const auto& od = ad.outputs[o];
        if (!od.desc_ok || !od.attached) continue;
        std::int32_t w = od.rect.right - od.rect.left, h = od.rect.bottom - od.rect.top;
        if (w <= 0 || h <= 0) continue;
        outputs.push_back(Output{device_name(od.device), od.rect.left, od.rect.top, w, h,
                                 static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(o)});
      }
    }
  }
  auto entries = dedup(gdi);
  if (entries.empty()) {
    std::vector<Entry> from_outputs;
    for (const auto& o : outputs) from_outputs.push_back(Entry{o.device, o.x, o.y, o.width, o.height});
    entries = dedup(from_outputs);
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });

  std::vector<bool> taken(outputs.size(), false);
  std::vector<Screen> out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    Screen s;
    s.x = e.x, s.y = e.y, s.width = e.width, s.height = e.height;
    std::size_t match = outputs.size();
    for (std::size_t k = 0; k < outputs.size() && match == outputs.size(); ++k) {
      const auto& o = outputs[k];
      if (!taken[k] && o.x == e.x && o.y == e.y && o.width == e.width && o.height == e.height) match = k;
    }
    if (match == outputs.size() && e.width >= 1 && e.height >= 1)
      for (std::size_t k = 0; k < outputs.size() && match == outputs.size(); ++k)
        if (!taken[k] && scale_fits(e, outputs[k])) match = k;
    std::uint32_t ai = kNoIndex, oi = kNoIndex;
    if (match < outputs.size()) {
      const auto& o = outputs[match];
      taken[match] = true;
      s.x = o.x, s.y = o.y, s.width = o.width, s.height = o.height;
      s.adapter = ai = o.adapter;
      s.output = oi = o.output;
      s.no_output = false;
    }
    s.id = std::to_string(ai) + ":" + std::to_string(oi) + ":" + std::to_string(s.x) + "," + std::to_string(s.y) +
           "," + std::to_string(s.width) + "x" + std::to_string(s.height);
    s.label = "Screen " + std::to_string(i + 1) + " of " + std::to_string(entries.size()) + " \u00b7 " +
              std::string(label_part(e.device));
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<Screen> list() { return build(pc::read_displays()); }

FirstScreen first_screen_and_cursor() {
  auto all = list();
  FirstScreen f;
  if (all.empty()) return f;
  const auto& s = all.front();
  f.width = s.width > 0 ? static_cast<std::uint32_t>(s.width) : 0;
  f.height = s.height > 0 ? static_cast<std::uint32_t>(s.height) : 0;
  if (auto p = pc::cursor_pos()) {
    f.cursor_x = p->x - s.x;
    f.cursor_y = p->y - s.y;
  }
  return f;
}

}  // namespace screens
