#include "src/public_mode/store/identity.hpp"

#include <fstream>
#include <sstream>

#include "platform/elevated.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/system.hpp"
#include "platform/token.hpp"
#include "src/public_mode/store/private_files.hpp"

namespace public_mode {
namespace {

// The units up to the first NUL, at most `max_units`, decoded with invalid
// units replaced and trimmed.
std::string decode_trimmed(const platform::WideRead& r, std::size_t max_units) {
  std::u16string_view u(r.units);
  u = u.substr(0, std::min(u.size(), max_units));
  u = u.substr(0, u.find(u'\0'));
  return std::string(qm::trim(qm::utf16_to_utf8(u)));
}

bool has_space(std::string_view s) {
  for (char c : s)
    if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  // Unicode spaces inside are found by trimming each code point alone.
  auto u = qm::utf8_to_utf16(s);
  for (char16_t c : u) {
    std::string one = qm::utf16_to_utf8(std::u16string_view(&c, 1));
    if (qm::trim(one).empty()) return true;
  }
  return false;
}

// The first `n` code points of a UTF-8 text.
std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return s.substr(0, i);
}

path sibling(std::string_view name) { return settings_path().parent_path() / name; }

}  // namespace

std::optional<MachinePair> machine_pair(const std::optional<platform::WideRead>& guid,
                                        const std::optional<std::string>& sid) {
  if (!guid || guid->bytes < 4) return std::nullopt;
  std::string g = decode_trimmed(*guid, 128);
  if (g.empty() || !sid || sid->empty()) return std::nullopt;
  if (has_space(g) || has_space(*sid)) return std::nullopt;
  return MachinePair{g, *sid};
}

std::optional<MachinePair> machine_guid() {
  return machine_pair(platform::machine_string(u"SOFTWARE\\Microsoft\\Cryptography", u"MachineGuid", 256),
                      platform::token_user_sid());
}

bool valid_identity(std::string_view id) { return id.size() >= 16 && id.size() <= 128 && qm::is_hex(id); }

std::optional<std::string> parse_machine_id(std::string_view text, const MachinePair& here) {
  std::string_view t = qm::trim(text);
  std::string_view pieces[3];
  for (int k = 0; k < 2; ++k) {
    auto sp = t.find(' ');
    if (sp == std::string_view::npos) {
      pieces[k] = t;
      t = {};
      break;
    }
    pieces[k] = t.substr(0, sp);
    t.remove_prefix(sp + 1);
    if (k == 1) pieces[2] = t;
  }
  auto id = qm::trim(pieces[0]), guid = qm::trim(pieces[1]), sid = qm::trim(pieces[2]);
  if (guid.empty() || guid != here.first || sid.empty() || sid != here.second || !valid_identity(id))
    return std::nullopt;
  return std::string(id);
}

std::optional<std::string> load_machine_id_from(const path& file, const std::optional<MachinePair>& here) {
  if (!here) return std::nullopt;
  std::ifstream f(file, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return std::nullopt;
  std::string text = ss.str();
  if (!qm::is_valid_utf8(text)) return std::nullopt;
  return parse_machine_id(text, *here);
}

std::optional<std::string> load_machine_id() { return load_machine_id_from(sibling("machine.id"), machine_guid()); }

void save_machine_id_to(const path& file, std::string_view identity, bool elevated,
                        const std::optional<MachinePair>& here) {
  if (elevated || !valid_identity(identity) || !here) return;
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  path saving = file;
  saving += ".saving";
  {
    std::ofstream f(saving, std::ios::binary | std::ios::trunc);
    if (!f) return;
  }
  restrict_to_user(saving);
  std::string line = std::string(identity) + " " + here->first + " " + here->second + "\n";
  {
    std::ofstream f(saving, std::ios::binary | std::ios::trunc);
    f.write(line.data(), static_cast<std::streamsize>(line.size()));
    f.close();
    if (!f) {
      platform::delete_file(saving);
      return;
    }
  }
  if (replace_file(saving, file)) {
    restrict_to_user(file);
  } else {
    platform::delete_file(saving);
  }
}

void save_machine_id(std::string_view identity) {
  // Checked first so an elevated copy does not even choose a folder for it.
  if (platform::ELEVATED) return;
  save_machine_id_to(sibling("machine.id"), identity, false, machine_guid());
}

std::string pick_computer_name(const std::optional<platform::WideRead>& registry,
                               const std::optional<platform::WideRead>& dns, const std::optional<std::string>& env) {
  if (registry && registry->bytes >= 4) {
    auto n = decode_trimmed(*registry, 256);
    if (!n.empty()) return first_chars(n, 42);
  }
  if (dns && dns->bytes > 0) {
    auto n = decode_trimmed(*dns, 256);
    if (!n.empty()) return first_chars(n, 42);
  }
  if (env && qm::is_valid_utf8(*env)) return *env;
  return "Vell";
}

std::string computer_name() {
  return pick_computer_name(
      platform::machine_string(u"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName", u"ComputerName",
                               512),
      platform::dns_host_name(256), platform::env_var("COMPUTERNAME"));
}

}  // namespace public_mode
