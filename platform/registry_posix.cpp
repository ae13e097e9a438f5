// Stand-in: MachineGuid comes from /etc/machine-id and the computer name from
// the host name; tests can replace any value.
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "base/text.hpp"
#include "platform/registry.hpp"

namespace platform {
namespace {
std::mutex g_mu;
std::map<std::pair<std::u16string, std::u16string>, std::optional<std::u16string>> g_values;

std::optional<std::u16string> default_value(std::u16string_view subkey, std::u16string_view value) {
  if (value == u"MachineGuid") {
    std::ifstream f("/etc/machine-id");
    std::stringstream ss;
    ss << f.rdbuf();
    if (!f) return std::nullopt;
    return qm::utf8_to_utf16(ss.str());
  }
  if (value == u"ComputerName") {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return std::nullopt;
    return qm::utf8_to_utf16(name);
  }
  return std::nullopt;
}

std::optional<WideRead> as_read(std::optional<std::u16string> text, std::size_t buffer_bytes) {
  if (!text) return std::nullopt;
  std::u16string units = *text;
  units.push_back(u'\0');
  if (units.size() * 2 > buffer_bytes) return std::nullopt;  // the system's "more data"
  return WideRead{units, units.size() * 2};
}
}  // namespace

std::optional<WideRead> machine_string(std::u16string_view subkey, std::u16string_view value, std::size_t buffer_bytes) {
  {
    std::lock_guard lk(g_mu);
    auto it = g_values.find({std::u16string(subkey), std::u16string(value)});
    if (it != g_values.end()) return as_read(it->second, buffer_bytes);
  }
  return as_read(default_value(subkey, value), buffer_bytes);
}

std::optional<WideRead> dns_host_name(std::size_t buffer_units) {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  auto u = qm::utf8_to_utf16(name);
  if (u.size() + 1 > buffer_units) return std::nullopt;
  return WideRead{u, u.size() * 2};
}

#ifdef QM_TEST_HOOKS
void steer_machine_string(std::u16string subkey, std::u16string value, std::optional<std::u16string> text) {
  std::lock_guard lk(g_mu);
  g_values[{std::move(subkey), std::move(value)}] = std::move(text);
}
#endif

}  // namespace platform
