#pragma once
// JPEG encoding of BGR pictures: the Windows Imaging Component in the Windows
// build, libjpeg-turbo natively. The picture rules (sizes, the BGRA input)
// live above this layer.
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"

namespace platform::jpeg {

// Encodes `bgr` (3 bytes a pixel, rows of width x 3 bytes, top down) at
// quality 1-100. Errors: "picture was not encoded", "picture is too large",
// or the system's text for a failed call.
qm::Result<std::vector<std::uint8_t>> encode_bgr(std::span<const std::uint8_t> bgr, std::uint32_t width,
                                                 std::uint32_t height, std::uint8_t quality);

}  // namespace platform::jpeg
