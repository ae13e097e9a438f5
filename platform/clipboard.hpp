#pragma once
// The system clipboard's Unicode text. Other formats are neither read nor
// kept. The stand-in is an in-memory clipboard that can hold a block of any
// size, a picture only, or be held by another program.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::clipboard {

// CF_UNICODETEXT: the units up to the first NUL, at most the block's size in
// units when the block is under 2 * big_units bytes, else at most big_units.
// Empty when the clipboard does not open, holds no text, or any step fails.
std::u16string read_text(std::size_t big_units);

// Replaces the clipboard with `units` (without the NUL, which is added).
// False when opening, emptying or setting failed; the memory is freed then.
bool write_text(std::u16string_view units);

#if !defined(_WIN32)
namespace standin {
void reset();
// A text block of `block_units` units (the units, padded with NULs or cut).
void set_block(std::u16string units, std::optional<std::size_t> block_units = std::nullopt);
void set_picture_only();
void set_held(bool held);  // another program has it open
void fail_set(bool fail);
// The units of the block the clipboard holds now, NUL included; none for no text.
std::optional<std::u16string> block();
}  // namespace standin
#endif

}  // namespace platform::clipboard
