#include "src/guest/guest.hpp"

#include "base/text.hpp"
#include "src/e2e/key_material.hpp"

namespace guest {

std::mutex& store_mutex() {
  static std::mutex m;
  return m;
}

GuestStore& store() {
  static GuestStore s;
  return s;
}

qm::Result<std::vector<RestCode>> read_codes(const nlohmann::json& list) {
  if (!list.is_array()) return qm::fail("the codes are not a list");
  std::vector<RestCode> out;
  for (const auto& c : list) {
    if (!c.is_object()) return qm::fail("a code is not an object");
    auto text = [&](const char* k, std::string& f) {
      auto it = c.find(k);
      if (it == c.end() || !it->is_string()) return false;
      f = it->get<std::string>();
      return true;
    };
    auto flag = [&](const char* k, bool& f) {
      auto it = c.find(k);
      if (it == c.end() || !it->is_boolean()) return false;
      f = it->get<bool>();
      return true;
    };
    RestCode r;
    auto exp = c.find("exp");
    if (!text("id", r.id) || !text("hash", r.hash) || !text("seal", r.seal) || !flag("once", r.once) ||
        !flag("spent", r.spent) || exp == c.end() || !exp->is_number_unsigned())
      return qm::fail("a code is incomplete");
    r.exp = exp->get<std::uint64_t>();
    out.push_back(std::move(r));
  }
  return out;
}

std::string random_hex(std::size_t n) {
  qm::Bytes b(n);
  e2e::random_bytes(b);
  return qm::to_hex(b);
}

}  // namespace guest
