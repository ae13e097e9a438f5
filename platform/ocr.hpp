#pragma once
// Text recognition of a BGRA picture by the system's OCR engine for the
// user's languages. The limits and the cleaning of the words live above
// this layer. The stand-in answers from a scripted engine.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform::ocr {

struct Word {
  std::optional<std::u16string> text;  // none: it could not be read
  float x = 0, y = 0, width = 0, height = 0;
  bool rect_ok = true;
};
struct Line {
  std::optional<std::vector<Word>> words;  // none: the line could not be read
};

enum class OcrError { no_engine, writer, bitmap, start, wait, lines };

// At most `max_lines` lines and `max_words` words of each are read.
std::expected<std::vector<Line>, OcrError> recognize(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                                     std::uint32_t height, std::size_t max_lines,
                                                     std::size_t max_words);

#if !defined(_WIN32)
namespace standin {
using Engine = std::function<std::expected<std::vector<Line>, OcrError>(std::uint32_t width, std::uint32_t height,
                                                                        std::span<const std::uint8_t> bgra)>;
// None: no engine (the "no language" answer).
void set_engine(Engine e);
// The picture size the engine was last given.
std::pair<std::uint32_t, std::uint32_t> last_size();
}  // namespace standin
#endif

}  // namespace platform::ocr
