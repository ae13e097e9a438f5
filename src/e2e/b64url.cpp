#include "src/e2e/b64url.hpp"

#include "base/base64.hpp"

namespace e2e {

std::optional<qm::Bytes> b64_field(const nlohmann::json& value, char key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(std::string(1, key));
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return qm::base64url_decode(it->get_ref<const std::string&>());
}

}  // namespace e2e
