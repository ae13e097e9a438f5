#include "platform/writers.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "platform/security.hpp"

namespace platform {
namespace {

const char* const kOwnerText = "its owner (who can always change who has access)";

std::string writer_text(std::string_view sid) {
  if (sid == "WD" || sid == "S-1-1-0") return "everyone";
  if (sid == "BU" || sid == "S-1-5-32-545") return "every standard user";
  if (sid == "AU" || sid == "IU" || sid == "S-1-5-11" || sid == "S-1-5-4") return "any signed-in user";
  return "an account that is not an administrator";
}

std::uint32_t parse_rights(std::string_view r) {
  if (r.starts_with("0x") || r.starts_with("0X")) {
    r.remove_prefix(2);
    if (r.starts_with("+")) r.remove_prefix(1);
    if (r.empty() || r.size() > 8 || !qm::is_hex(r)) return 0;
    return static_cast<std::uint32_t>(std::stoul(std::string(r), nullptr, 16));
  }
  std::uint32_t v = 0;
  for (std::size_t i = 0; i + 2 <= r.size(); i += 2) {
    auto t = r.substr(i, 2);
    if (t == "GA") v |= 0x10000000;
    else if (t == "GW") v |= 0x40000000;
    else if (t == "FA") v |= 0x001F01FF;
    else if (t == "FW") v |= 0x00120116;
    else if (t == "SD") v |= 0x00010000;
    else if (t == "WD") v |= 0x00040000;
    else if (t == "WO") v |= 0x00080000;
    // The converter writes masks without SYNCHRONIZE through the object
    // tokens; for files they are the write-data, append and delete-child
    // rights among others, so they must count too.
    else if (t == "CC") v |= 0x00000001;
    else if (t == "DC") v |= 0x00000002;
    else if (t == "LC") v |= 0x00000004;
    else if (t == "SW") v |= 0x00000008;
    else if (t == "RP") v |= 0x00000010;
    else if (t == "WP") v |= 0x00000020;
    else if (t == "DT") v |= 0x00000040;
    else if (t == "LO") v |= 0x00000080;
    else if (t == "CR") v |= 0x00000100;
    else if (t == "RC") v |= 0x00020000;
    else if (t == "GR") v |= 0x80000000;
    else if (t == "GX") v |= 0x20000000;
    else if (t == "FR") v |= 0x00120089;
    else if (t == "FX") v |= 0x001200A0;
    else if (t == "KA") v |= 0x000F003F;
    else if (t == "KR") v |= 0x00020019;
    else if (t == "KW") v |= 0x00020006;
    else if (t == "KX") v |= 0x00020019;
  }
  return v;
}

void add_unique(std::vector<std::string>& list, std::string s) {
  if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(std::move(s));
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

// The DACL flags the converter writes: P, AI, AR (and AI/AR's "R" forms).
bool dacl_flags_ok(std::string_view f) {
  while (!f.empty()) {
    if (f.starts_with("AI") || f.starts_with("AR")) f.remove_prefix(2);
    else if (f.starts_with("P")) f.remove_prefix(1);
    else return false;
  }
  return true;
}

}  // namespace

bool is_trusted_sid(std::string_view sid) {
  return sid == "SY" || sid == "S-1-5-18" || sid == "BA" || sid == "S-1-5-32-544" ||
         sid == "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
}

std::vector<std::string> risky_writers(std::string_view sddl, std::uint32_t mask) {
  std::vector<std::string> out;
  if (sddl.starts_with("O:")) {
    auto rest = sddl.substr(2);
    auto end = std::min({rest.find("G:"), rest.find("D:"), rest.find("S:")});
    auto owner = rest.substr(0, end);
    if (!owner.empty() && !is_trusted_sid(owner)) add_unique(out, kOwnerText);
  }
  // A descriptor without a DACL, with a NULL one ("NO_ACCESS_CONTROL") or
  // with one that does not read as entries lets everyone change the object.
  auto d = sddl.find("D:");
  if (d == std::string_view::npos) {
    add_unique(out, "everyone");
    return out;
  }
  auto dacl = sddl.substr(d + 2);
  auto flags_end = dacl.find('(');
  auto flags = dacl.substr(0, std::min(flags_end, dacl.find("S:")));
  if (flags.find("NO_ACCESS_CONTROL") != std::string_view::npos || !dacl_flags_ok(flags)) {
    add_unique(out, "everyone");
    return out;
  }
  dacl.remove_prefix(flags.size());
  while (!dacl.empty() && !dacl.starts_with("S:")) {
    auto close = dacl.starts_with("(") ? dacl.find(')') : std::string_view::npos;
    auto fields = close == std::string_view::npos ? std::vector<std::string_view>{}
                                                  : split(dacl.substr(1, close - 1), ';');
    if (fields.size() < 6) {
      add_unique(out, "everyone");
      return out;
    }
    dacl.remove_prefix(close + 1);
    if (fields[0] != "A" || fields[1].find("IO") != std::string_view::npos) continue;
    auto sid = fields[5];
    if (is_trusted_sid(sid) || sid == "CO" || sid == "OW") continue;
    if (parse_rights(fields[2]) & mask) add_unique(out, writer_text(sid));
  }
  return out;
}

bool only_admins_can_change(const std::filesystem::path& p) {
  auto sddl = sddl_of(p);
  if (!sddl) return false;
  auto t = qm::trim(*sddl);
  return t.size() >= 2 && t.starts_with("O:") && risky_writers(t, kFileMask).empty();
}

}  // namespace platform
