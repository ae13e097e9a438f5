#pragma once
// A STUN or TURN server as the website hands it over and the agent is given it.
#include <cstdint>
#include <string>
#include <vector>

namespace ice {

enum class IceCredentialType : std::uint8_t { unspecified, password, oauth };

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  IceCredentialType credential_type = IceCredentialType::unspecified;
  bool operator==(const IceServer&) const = default;
};

}  // namespace ice
