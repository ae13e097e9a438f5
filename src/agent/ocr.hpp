#pragma once
// OCR of the first screen or a region of it, with the system's engine in
// the Windows build. Blocking: run it on the blocking pool.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "src/agent/pictures.hpp"

namespace vellact {

struct OcrInput {
  std::vector<std::uint8_t> bgra;
  std::uint32_t width = 0, height = 0;
  std::string origin;  // "screen" or "region"
};

struct OcrWord {
  std::string text;  // at most 40 characters, no control characters
  std::int32_t x = 0, y = 0, w = 1, h = 1;
};

struct OcrOutput {
  std::vector<OcrWord> words;
  std::string origin;
};

qm::Result<OcrInput> ocr_prepare(const std::optional<snapopt::ScreenRegion>& region);
// The size a W x H picture is read at.
std::pair<std::uint32_t, std::uint32_t> ocr_size(std::uint32_t width, std::uint32_t height);
qm::Result<std::vector<OcrWord>> ocr_run(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height);
qm::Result<OcrOutput> ocr_job(const std::optional<snapopt::ScreenRegion>& region);

}  // namespace vellact
