#pragma once
// Pictures of the first screen for agents: the grab, regions given as
// fractions, cropping, the painted cursors, JPEG, and snapshots with their
// change token. All of it blocks: run it on the blocking pool. The door's
// screenshot uses the grab, the two painters and encode_jpeg.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace snapopt {

struct ScreenGrab {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> bgra;  // rows top down, width x 4 bytes each
};

struct ScreenRegion {
  double x = 0, y = 0, w = 1, h = 1;  // fractions of the picture
};

struct PixelRect {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

// The first screen as GDI copies it. Errors: "no screen", "picture is too
// large", "the screen did not answer".
qm::Result<ScreenGrab> grab_screen();
qm::Result<PixelRect> check_region(std::uint32_t width, std::uint32_t height, const ScreenRegion& r);
std::vector<std::uint8_t> crop(std::span<const std::uint8_t> bgra, std::uint32_t picture_width, const PixelRect& r);

// The arrow, its tip at (x, y): black outline, `fill` (blue, green, red)
// inside.
void draw_arrow(std::span<std::uint8_t> bgra, std::uint32_t width, std::uint32_t height, std::int64_t x,
                std::int64_t y, std::array<std::uint8_t, 3> fill);
void draw_person_cursor(std::span<std::uint8_t> bgra, std::uint32_t width, std::uint32_t height);
void draw_agent_cursors(std::span<std::uint8_t> bgra, std::uint32_t width, std::uint32_t height);
// Blue, green, red of an agent colour number (its low three bits).
std::array<std::uint8_t, 3> agent_colour(std::uint8_t number);

// BGRA at quality 1-100 (below 2 counts as 1). Errors: "picture is too
// large", "picture was incomplete", or the encoder's.
qm::Result<std::vector<std::uint8_t>> encode_jpeg(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                                  std::uint32_t height, std::uint8_t quality);

// ---- snapshots ----

struct SnapOptions {
  std::optional<ScreenRegion> region;
  std::string since;
  std::uint32_t w = 640;
  bool full = false;
  bool gray = false;
  std::uint8_t q = 40;
};

using ChangeGrid = std::array<std::uint8_t, 144>;  // 9 rows of 16 cells

struct Unchanged {
  std::string token;
};
struct Picture {
  std::vector<std::uint8_t> jpeg;
  std::string token;
  std::vector<ScreenRegion> changed;
  ScreenRegion box;
  std::uint32_t iw = 0, ih = 0;
  bool gray = false;
};
using SnapResult = std::variant<Unchanged, Picture>;

struct Encoded {
  std::vector<std::uint8_t> jpeg;
  std::uint32_t iw = 0, ih = 0;
};

ChangeGrid change_grid(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height);
std::string grid_token(const ChangeGrid& grid, const std::optional<ScreenRegion>& region);
// The picture size the size rule gives for a W x H picture.
std::pair<std::uint32_t, std::uint32_t> snapshot_size(std::uint32_t width, std::uint32_t height,
                                                      const SnapOptions& o);
qm::Result<Encoded> encode_snapshot(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                                    const SnapOptions& o);
// The cells that moved by more than 18, marked 1.
std::array<std::uint8_t, 144> changed_cells(const ChangeGrid& before, const ChangeGrid& now);
std::vector<ScreenRegion> changed_areas(const std::array<std::uint8_t, 144>& cells,
                                        const std::optional<ScreenRegion>& region);
qm::Result<std::pair<Encoded, ScreenRegion>> encode_changed(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                                            std::uint32_t height,
                                                            const std::array<std::uint8_t, 144>& cells,
                                                            const std::optional<ScreenRegion>& region,
                                                            const SnapOptions& o);
// The whole snapshot: grab, cursors, region, gray, grid, token, compare and
// encode against the one stored pair.
qm::Result<SnapResult> snapshot(const SnapOptions& o);

#ifdef QM_TEST_HOOKS
// Forgets the stored token and grid.
void test_forget_snapshots();
#endif

}  // namespace snapopt

namespace vellact {

// Nothing for an empty text, a region, or the refusal sentence.
std::variant<std::monostate, snapopt::ScreenRegion, std::string> parse_region(std::string_view text);
snapopt::SnapOptions snap_options(const nlohmann::json& params);
bool check_since(std::string_view text);
nlohmann::json snapshot_reply(const snapopt::SnapResult& r);
nlohmann::json box_json(const snapopt::ScreenRegion& r);

inline constexpr std::string_view SINCE_TEXT =
    "since must be the tok from the previous snapshot, 16 hex characters. Leave it off for a new picture.";

}  // namespace vellact
