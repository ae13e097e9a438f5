#include "src/agent/pictures.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <openssl/evp.h>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "platform/jpeg.hpp"
#include "src/capture/gdi.hpp"
#include "src/capture/screens.hpp"
#include "src/encode/video.hpp"
#include "src/agent/vellact.hpp"

namespace snapopt {

namespace {

const char* const OUTSIDE = "r is outside the screen. Use fractions from 0 to 1 that fit, like r=0,0,1,1.";
const char* const TOO_SMALL = "r is too small. Use a region at least a few pixels on each side.";
const char* const R_FORM = "r must be x,y,w,h as fractions from 0 to 1, like r=0.1,0.2,0.5,0.3.";

constexpr std::size_t JPEG_CAP = 1'500'000;

std::uint8_t brightness(const std::uint8_t* p) {
  return static_cast<std::uint8_t>((5u * p[1] + 2u * p[2] + p[0]) >> 3);
}

// A decimal number: optional sign, digits with an optional fraction (or a
// fraction alone), an optional exponent. Nothing else: no "inf", no hex.
std::optional<double> read_decimal(std::string_view s) {
  std::size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t ed = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++ed;
    if (ed == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  // A region's number needs no more than a few digits; mingw's strtod takes
  // time that grows with the square of the digits, so a longer one is refused
  // before it gets there.
  if (n > 64) return std::nullopt;
  std::string copy(s);
  char* end = nullptr;
  double v = std::strtod(copy.c_str(), &end);
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

struct SnapState {
  std::mutex mu;
  std::string token;
  std::optional<ChangeGrid> grid;
};
SnapState& snap_state() {
  static SnapState s;
  return s;
}

void to_gray(std::vector<std::uint8_t>& bgra) {
  for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) {
    std::uint8_t v = brightness(&bgra[i]);
    bgra[i] = bgra[i + 1] = bgra[i + 2] = v;
  }
}

}  // namespace

qm::Result<ScreenGrab> grab_screen() {
  auto all = screens::list();
  if (all.empty()) return qm::fail("no screen");
  const auto& s = all.front();
  auto pic = capture::gdi_copy({s.x, s.y, s.width, s.height});
  if (!pic) return qm::fail(pic.error().text);
  ScreenGrab g;
  g.width = pic->width;
  g.height = pic->height;
  g.bgra = std::move(pic->bgra);
  return g;
}

qm::Result<PixelRect> check_region(std::uint32_t width, std::uint32_t height, const ScreenRegion& r) {
  auto start = [](double f, std::uint32_t size) -> std::optional<std::uint32_t> {
    double v = std::floor(f * size);
    if (!(v > 0)) v = 0;
    if (v >= size) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  };
  auto left = start(r.x, width);
  if (!left) return qm::fail(OUTSIDE);
  auto top = start(r.y, height);
  if (!top) return qm::fail(OUTSIDE);
  auto extent = [](double f, std::uint32_t size, std::uint32_t from) -> std::uint32_t {
    double v = std::round(f * size);
    if (!(v >= 1)) v = 1;
    double room = double(size - from);
    if (v > room) v = room;
    return static_cast<std::uint32_t>(v);
  };
  std::uint32_t h = extent(r.h, height, *top);
  if (h <= 1) return qm::fail(TOO_SMALL);
  std::uint32_t w = extent(r.w, width, *left);
  if (w <= 1) return qm::fail(TOO_SMALL);
  return PixelRect{*left, *top, w, h};
}

std::vector<std::uint8_t> crop(std::span<const std::uint8_t> bgra, std::uint32_t picture_width, const PixelRect& r) {
  std::vector<std::uint8_t> out(std::size_t(r.width) * r.height * 4, 0);
  const std::size_t row = std::size_t(r.width) * 4;
  for (std::uint32_t i = 0; i < r.height; ++i) {
    std::size_t from = ((std::size_t(r.y) + i) * picture_width + r.x) * 4;
    if (from + row > bgra.size()) continue;
    std::copy_n(bgra.begin() + from, row, out.begin() + i * row);
  }
  return out;
}

void draw_arrow(std::span<std::uint8_t> bgra, std::uint32_t width, std::uint32_t height, std::int64_t x,
                std::int64_t y, std::array<std::uint8_t, 3> fill) {
  for (std::int64_t i = 0; i < 14; ++i) {
    std::int64_t py = y + i;
    std::int64_t count = i / 2 + 1;
    for (std::int64_t k = 0; k < count; ++k) {
      std::int64_t px = x + k;
      if (px < 0 || py < 0 || px >= std::int64_t(width) || py >= std::int64_t(height)) continue;
      std::size_t at = (std::size_t(py) * width + std::size_t(px)) * 4;
      if (at + 4 > bgra.size()) continue;
      bool outline = k == 0 || k == count - 1 || i == 13;
      if (outline) {
        bgra[at] = bgra[at + 1] = bgra[at + 2] = 0;
      } else {
        bgra[at] = fill[0];
        bgra[at + 1] = fill[1];
        bgra[at + 2] = fill[2];
      }
      bgra[at + 3] = 255;
    }
  }
}

void draw_person_cursor(std::span<std::uint8_t> bgra, std::uint32_t width, std::uint32_t height) {
  auto f = screens::first_screen_and_cursor();
  draw_arrow(bgra, width, height, f.cursor_x, f.cursor_y, {255, 255, 255});
}

std::array<std::uint8_t, 3> agent_colour(std::uint8_t number) {
  // Red, green, blue of each colour. The website's list of these colours
  // writes each one as its bytes stand in a picture (blue first), so it
  // reads the other way round.
  static constexpr std::array<std::array<std::uint8_t, 3>, 8> rgb = {{{91, 141, 239},
                                                                       {76, 201, 138},
                                                                       {240, 196, 74},
                                                                       {224, 90, 106},
                                                                       {61, 184, 224},
                                                                       {224, 138, 74},
                                                                       {192, 106, 192},
                                                                       {244, 246, 251}}};
  const auto& c = rgb[number & 7];
  return {c[2], c[1], c[0]};
}

void draw_agent_cursors(std::span<std::uint8_t> bgra, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return;
  auto source = vellact::neighbours().agent_cursors;
  if (!source) return;
  for (const auto& c : source()) {
    auto place = [](double f, std::uint32_t size) -> std::int64_t {
      if (std::isnan(f)) return 0;
      f = std::clamp(f, 0.0, 1.0);
      return static_cast<std::int64_t>(f * size);
    };
    draw_arrow(bgra, width, height, place(c.x, width), place(c.y, height), agent_colour(c.colour));
  }
}

qm::Result<std::vector<std::uint8_t>> encode_jpeg(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                                  std::uint32_t height, std::uint8_t quality) {
  if (width == 0 || width > 7680) return qm::fail("picture is too large");
  const std::size_t pixels = std::size_t(width) * height;
  if (bgra.size() < pixels * 4) return qm::fail("picture was incomplete");
  std::vector<std::uint8_t> bgr(pixels * 3);
  for (std::size_t i = 0; i < pixels; ++i) {
    bgr[i * 3] = bgra[i * 4];
    bgr[i * 3 + 1] = bgra[i * 4 + 1];
    bgr[i * 3 + 2] = bgra[i * 4 + 2];
  }
  return platform::jpeg::encode_bgr(bgr, width, height, quality < 2 ? 1 : quality > 100 ? 100 : quality);
}

// ---- snapshots ----

ChangeGrid change_grid(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height) {
  ChangeGrid g{};
  const std::uint64_t W = width, H = height;
  if (W == 0 || H == 0 || bgra.size() < W * H * 4) return g;
  for (std::uint64_t r = 1; r <= 9; ++r) {
    std::uint64_t y0 = (r - 1) * H / 9;
    std::uint64_t y1 = std::min(std::max(r * H / 9, y0 + 1), H);
    for (std::uint64_t c = 1; c <= 16; ++c) {
      std::uint64_t x0 = W * (c - 1) / 16;
      std::uint64_t x1 = std::min(std::max(W * c / 16, x0 + 1), W);
      std::uint64_t sum = 0, n = 0;
      for (std::uint64_t y = y0; y < y1; ++y) {
        const std::uint8_t* p = bgra.data() + (y * W + x0) * 4;
        for (std::uint64_t x = x0; x < x1; ++x, p += 4) sum += brightness(p);
        n += x1 - x0;
      }
      g[(r - 1) * 16 + (c - 1)] = n ? static_cast<std::uint8_t>(sum / n) : 0;
    }
  }
  return g;
}

std::string grid_token(const ChangeGrid& grid, const std::optional<ScreenRegion>& region) {
  std::string label = "full";
  if (region) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%.4f,%.4f,%.4f,%.4f", region->x, region->y, region->w, region->h);
    label = buf;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, label.data(), label.size());
  EVP_DigestUpdate(ctx, grid.data(), grid.size());
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  return qm::to_hex(std::span<const std::uint8_t>(md, 8));
}

std::pair<std::uint32_t, std::uint32_t> snapshot_size(std::uint32_t width, std::uint32_t height,
                                                      const SnapOptions& o) {
  const std::uint64_t limit = o.full ? 7680 : 1280;
  const std::uint64_t target = o.w < 160 ? 160 : std::min<std::uint64_t>(o.w, limit);
  const std::uint64_t W2 = std::max<std::uint64_t>(width, 2), H2 = std::max<std::uint64_t>(height, 2);
  std::uint64_t w = W2, h = H2;
  if (target < width) {
    w = target;
    h = std::max<std::uint64_t>(H2 * target / W2, 2);
  }
  if (h > 4320) {
    w = std::max<std::uint64_t>(w * 4320 / h, 2);
    h = 4320;
  }
  w = std::max<std::uint64_t>(w & ~std::uint64_t(1), 2);
  h = std::max<std::uint64_t>(h & ~std::uint64_t(1), 2);
  return {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

qm::Result<Encoded> encode_snapshot(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                                    const SnapOptions& o) {
  auto [w, h] = snapshot_size(width, height, o);
  std::vector<std::uint8_t> scaled;
  video::scale_bgra(bgra, width, height, w, h, scaled);
  auto jpeg = encode_jpeg(scaled, w, h, o.q == 0 ? 1 : o.q > 100 ? 100 : o.q);
  if (!jpeg) return qm::fail("The picture was too large. Lower w or q, or pass r=x,y,w,h.");
  if (jpeg->size() > JPEG_CAP) return qm::fail("The picture was too large. Lower w or q, or pass gray=1.");
  return Encoded{std::move(*jpeg), w, h};
}

std::array<std::uint8_t, 144> changed_cells(const ChangeGrid& before, const ChangeGrid& now) {
  std::array<std::uint8_t, 144> cells{};
  for (std::size_t i = 0; i < 144; ++i) cells[i] = std::abs(int(before[i]) - int(now[i])) > 18 ? 1 : 0;
  return cells;
}

std::vector<ScreenRegion> changed_areas(const std::array<std::uint8_t, 144>& cells,
                                        const std::optional<ScreenRegion>& region) {
  ScreenRegion r = region.value_or(ScreenRegion{});
  auto area = [&](double k, double l, double j0, double j1) {
    ScreenRegion a;
    a.x = r.x + k / 16 * r.w;
    a.y = r.y + j0 / 9 * r.h;
    a.w = std::max(0.0, (l - k) / 16 * r.w);
    a.h = std::max(0.0, (j1 - j0) / 9 * r.h);
    return a;
  };
  std::vector<ScreenRegion> runs;
  int cmin = 16, cmax = -1, rmin = 9, rmax = -1;
  for (int j = 0; j < 9; ++j) {
    int k = 0;
    while (k < 16) {
      if (!cells[j * 16 + k]) {
        ++k;
        continue;
      }
      int l = k;
      while (l < 16 && cells[j * 16 + l]) ++l;
      runs.push_back(area(k, l, j, j + 1));
      cmin = std::min(cmin, k);
      cmax = std::max(cmax, l - 1);
      rmin = std::min(rmin, j);
      rmax = std::max(rmax, j);
      k = l;
    }
  }
  if (runs.size() <= 8) return runs;
  return {area(cmin, cmax + 1, rmin, rmax + 1)};
}

qm::Result<std::pair<Encoded, ScreenRegion>> encode_changed(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                                            std::uint32_t height,
                                                            const std::array<std::uint8_t, 144>& cells,
                                                            const std::optional<ScreenRegion>& region,
                                                            const SnapOptions& o) {
  std::uint64_t cmin = 16, cmax = 0, rmin = 9, rmax = 0;
  for (std::uint64_t j = 0; j < 9; ++j)
    for (std::uint64_t k = 0; k < 16; ++k)
      if (cells[j * 16 + k]) {
        cmin = std::min(cmin, k);
        cmax = std::max(cmax, k);
        rmin = std::min(rmin, j);
        rmax = std::max(rmax, j);
      }
  if (cmin == 16) cmin = cmax = rmin = rmax = 0;
  const std::uint64_t W = width, H = height;
  std::uint64_t left = W <= 2 ? 0 : std::min(W * cmin / 16, W - 2);
  std::uint64_t top = H <= 2 ? 0 : std::min(H * rmin / 9, H - 2);
  std::uint64_t right = std::min(std::max(W * (cmax + 1) / 16, left + 2), W);
  std::uint64_t bottom = std::min(std::max(H * (rmax + 1) / 9, top + 2), H);
  PixelRect pr{std::uint32_t(left), std::uint32_t(top), std::uint32_t(right - left), std::uint32_t(bottom - top)};
  auto part = crop(bgra, width, pr);
  auto enc = encode_snapshot(part, pr.width, pr.height, o);
  if (!enc) return std::unexpected(enc.error());
  ScreenRegion r = region.value_or(ScreenRegion{});
  double Wd = W ? double(W) : 1, Hd = H ? double(H) : 1;
  ScreenRegion box{r.x + double(left) / Wd * r.w, r.y + double(top) / Hd * r.h, double(right - left) / Wd * r.w,
                   double(bottom - top) / Hd * r.h};
  return std::pair{std::move(*enc), box};
}

qm::Result<SnapResult> snapshot(const SnapOptions& o) {
  if (!vellact::check_since(o.since)) return qm::fail(std::string(vellact::SINCE_TEXT));
  auto grab = grab_screen();
  if (!grab) {
    const auto& t = grab.error().text;
    if (t.find("no screen") != std::string::npos) return qm::fail("No screen was found.");
    if (t.find("too large") != std::string::npos)
      return qm::fail("The picture was too large. Lower w, or pass r=x,y,w,h.");
    return qm::fail("The screen did not answer.");
  }
  std::uint32_t W = grab->width, H = grab->height;
  std::vector<std::uint8_t> pix = std::move(grab->bgra);
  draw_person_cursor(pix, W, H);
  draw_agent_cursors(pix, W, H);
  if (o.region) {
    auto pr = check_region(W, H, *o.region);
    if (!pr) return std::unexpected(pr.error());
    pix = crop(pix, W, *pr);
    W = pr->width;
    H = pr->height;
  }
  if (o.gray) to_gray(pix);
  ChangeGrid grid = change_grid(pix, W, H);
  std::string token = grid_token(grid, o.region);

  auto& st = snap_state();
  std::lock_guard lk(st.mu);
  bool whole = o.since.empty() || o.since != st.token || !st.grid;
  if (whole) {
    auto enc = encode_snapshot(pix, W, H, o);
    if (!enc) return std::unexpected(enc.error());
    st.grid = grid;
    st.token = token;
    return SnapResult(Picture{std::move(enc->jpeg), token, {}, o.region.value_or(ScreenRegion{}), enc->iw, enc->ih, o.gray});
  }
  auto cells = changed_cells(*st.grid, grid);
  bool any = std::any_of(cells.begin(), cells.end(), [](std::uint8_t c) { return c != 0; });
  if (!any) {
    st.grid = grid;
    st.token = token;
    return SnapResult(Unchanged{token});
  }
  auto areas = changed_areas(cells, o.region);
  auto enc = encode_changed(pix, W, H, cells, o.region, o);
  if (!enc) return std::unexpected(enc.error());
  st.grid = grid;
  st.token = token;
  return SnapResult(
      Picture{std::move(enc->first.jpeg), token, std::move(areas), enc->second, enc->first.iw, enc->first.ih, o.gray});
}

#ifdef QM_TEST_HOOKS
void test_forget_snapshots() {
  auto& st = snap_state();
  std::lock_guard lk(st.mu);
  st.token.clear();
  st.grid.reset();
}
#endif

}  // namespace snapopt

namespace vellact {

using json = nlohmann::json;

std::variant<std::monostate, snapopt::ScreenRegion, std::string> parse_region(std::string_view text) {
  auto t = qm::trim(text);
  if (t.empty()) return std::monostate{};
  std::vector<double> v;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = t.find(',', start);
    auto piece = qm::trim(t.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (v.size() == 4) return std::string(snapopt::R_FORM);
    auto d = snapopt::read_decimal(piece);
    if (!d) return std::string(snapopt::R_FORM);
    v.push_back(*d);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (v.size() != 4) return std::string(snapopt::R_FORM);
  double x = v[0], y = v[1], w = v[2], h = v[3];
  if (x < 0 || x > 1 || y < 0 || y > 1 || w <= 0 || h <= 0 || x + w > 1.001 || y + h > 1.001)
    return std::string(snapopt::OUTSIDE);
  return snapopt::ScreenRegion{x, y, w, h};
}

bool check_since(std::string_view text) {
  if (text.empty()) return true;
  if (text.size() != 16) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

namespace {
std::optional<std::uint64_t> non_negative(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}
}  // namespace

snapopt::SnapOptions snap_options(const json& p) {
  snapopt::SnapOptions o;
  if (!p.is_object()) return o;
  auto member = [&](const char* k) -> const json* {
    auto it = p.find(k);
    return it == p.end() ? nullptr : &*it;
  };
  if (auto* f = member("full"); f && f->is_boolean() && f->get<bool>()) o.full = true;
  std::uint64_t w = o.full ? 7680 : 640;
  if (auto* m = member("w"))
    if (auto n = non_negative(*m)) w = *n;
  w = std::max<std::uint64_t>(w, 160);
  w = std::min<std::uint64_t>(w, o.full ? 7680 : 1280);
  o.w = static_cast<std::uint32_t>(w);
  o.q = 40;
  if (auto* m = member("q"))
    if (auto n = non_negative(*m)) o.q = static_cast<std::uint8_t>(*n == 0 ? 1 : *n > 100 ? 100 : *n);
  if (auto* g = member("gray")) {
    if (g->is_boolean()) o.gray = g->get<bool>();
    else if (auto n = non_negative(*g)) o.gray = *n == 1;
  }
  if (auto* r = member("r"); r && r->is_string()) {
    auto parsed = parse_region(r->get_ref<const std::string&>());
    if (auto* reg = std::get_if<snapopt::ScreenRegion>(&parsed)) o.region = *reg;
  }
  if (auto* s = member("since"); s && s->is_string()) o.since = s->get<std::string>();
  return o;
}

json box_json(const snapopt::ScreenRegion& r) {
  // Whole values go out as integers: 1, not 1.0.
  auto round3 = [](double v) -> json {
    double x = std::round(v * 1000.0) / 1000.0;
    if (x == std::trunc(x) && std::abs(x) < 9e15) return static_cast<std::int64_t>(x);
    return x;
  };
  json b = json::object();
  b["x"] = round3(r.x);
  b["y"] = round3(r.y);
  b["w"] = round3(r.w);
  b["h"] = round3(r.h);
  return b;
}

json snapshot_reply(const snapopt::SnapResult& r) {
  json f = json::object();
  if (auto* u = std::get_if<snapopt::Unchanged>(&r)) {
    f["same"] = true;
    f["tok"] = u->token;
    return f;
  }
  const auto& p = std::get<snapopt::Picture>(r);
  auto first = screens::first_screen_and_cursor();
  f["w"] = first.width;
  f["h"] = first.height;
  f["px"] = first.cursor_x;
  f["py"] = first.cursor_y;
  auto lk = neighbours().link_kind;
  std::uint8_t kind = lk ? lk() : 0;
  f["link"] = kind == 1 ? "direct" : kind == 2 ? "relay" : "none";
  auto ms = clock().wall_ms();
  f["at"] = static_cast<std::uint64_t>(ms < 0 ? 0 : ms);
  f["tok"] = p.token;
  f["iw"] = p.iw;
  f["ih"] = p.ih;
  f["gray"] = p.gray ? 1 : 0;
  f["box"] = box_json(p.box);
  json chg = json::array();
  for (const auto& a : p.changed) chg.push_back(box_json(a));
  f["chg"] = std::move(chg);
  f["image"] = qm::base64(p.jpeg);
  return f;
}

}  // namespace vellact
