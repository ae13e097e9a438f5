#pragma once
// A plain GET of a website path over the website's TLS connection, following
// up to three redirects within the website, inside one overall deadline.
#include <chrono>
#include <cstdint>
#include <string>

#include "base/asio.hpp"
#include "base/result.hpp"
#include "src/site/https.hpp"

namespace updater {

inline constexpr int kMaxRequests = 4;

// The status and body of the last answer, or an error; a body longer than
// `body_limit` fails with "response is too large". Every request, redirects
// included, must end within `total` of the call.
qm::Task<qm::Result<public_mode::HttpReply>> https_get(std::string site, std::string path, std::uint64_t body_limit,
                                                       std::chrono::steady_clock::duration total);

// The value of the first Location line with a value in a raw answer's head;
// none when the head has no end or is not UTF-8, or no such line.
std::optional<std::string> location_of(std::string_view raw);

}  // namespace updater
