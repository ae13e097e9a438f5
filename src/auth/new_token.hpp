#pragma once
#include <string>

namespace auth {
// 32 bytes from the system generator as 64 lower-case hexadecimal characters:
// website tokens, the page key, the door token and the identity value.
std::string new_token();
}  // namespace auth
