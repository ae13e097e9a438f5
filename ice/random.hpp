#pragma once
// Random material from the system's strong generator, drawn without bias.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ice {

inline constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::string_view kIdChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/+";

void random_fill(std::span<std::uint8_t> out);
std::uint64_t random_u64();
std::uint16_t random_u16();
// n characters, each uniform over the alphabet (rejection sampling).
std::string random_string(std::size_t n, std::string_view alphabet);
// A version-4 UUID in lower-case 8-4-4-4-12 form.
std::string random_uuid_v4();

}  // namespace ice
