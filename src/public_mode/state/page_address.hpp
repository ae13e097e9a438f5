#pragma once
// Where the local page listens. The sign-in, the link's notices, the page's
// own guard and the updater's texts all name this one address.
#include <cstdint>
#include <string>

namespace public_mode {

inline constexpr std::uint16_t PAGE_PORT = 18740;

// "http://127.0.0.1:18740"
inline std::string page_url() { return "http://127.0.0.1:" + std::to_string(PAGE_PORT); }

}  // namespace public_mode
