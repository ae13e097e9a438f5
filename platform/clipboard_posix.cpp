#include <mutex>

#include "platform/clipboard.hpp"

namespace platform::clipboard {

namespace {
struct Board {
  std::mutex mu;
  std::optional<std::u16string> block;
  bool held = false;
  bool fail_set = false;
};
Board& board() {
  static Board b;
  return b;
}
}  // namespace

std::u16string read_text(std::size_t big_units) {
  auto& b = board();
  std::lock_guard lk(b.mu);
  if (b.held || !b.block) return {};
  const std::u16string& blk = *b.block;
  std::size_t bytes = blk.size() * 2;
  std::size_t limit = bytes < big_units * 2 ? bytes / 2 : big_units;
  std::size_t n = 0;
  while (n < limit && n < blk.size() && blk[n] != 0) ++n;
  return blk.substr(0, n);
}

bool write_text(std::u16string_view units) {
  auto& b = board();
  std::lock_guard lk(b.mu);
  if (b.held) return false;
  b.block.reset();  // emptied
  if (b.fail_set) return false;
  b.block = std::u16string(units) + u'\0';
  return true;
}

namespace standin {
void reset() {
  std::lock_guard lk(board().mu);
  board().block.reset();
  board().held = false;
  board().fail_set = false;
}
void set_block(std::u16string units, std::optional<std::size_t> block_units) {
  std::lock_guard lk(board().mu);
  if (block_units) units.resize(*block_units, u'\0');
  board().block = std::move(units);
}
void set_picture_only() {
  std::lock_guard lk(board().mu);
  board().block.reset();
}
void set_held(bool held) {
  std::lock_guard lk(board().mu);
  board().held = held;
}
void fail_set(bool fail) {
  std::lock_guard lk(board().mu);
  board().fail_set = fail;
}
std::optional<std::u16string> block() {
  std::lock_guard lk(board().mu);
  return board().block;
}
}  // namespace standin

}  // namespace platform::clipboard
