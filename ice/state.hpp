#pragma once
// The agent's states; the WebRTC layer above reports the same values.
#include <cstdint>
#include <string_view>

namespace ice {

enum class ConnectionState : std::uint8_t {
  Unspecified = 0,
  New = 1,
  Checking = 2,
  Connected = 3,
  Completed = 4,
  Failed = 5,
  Disconnected = 6,
  Closed = 7,
};
std::string_view to_string(ConnectionState s);

enum class GatheringState : std::uint8_t { Unspecified = 0, New = 1, Gathering = 2, Complete = 3 };

}  // namespace ice
