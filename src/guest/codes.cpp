// Access codes: making them, admitting viewers with them, spending and
// withdrawing them, and what the website is told about them.
#include <algorithm>
#include <limits>

#include "base/text.hpp"
#include "src/e2e/calls.hpp"
#include "src/e2e/key_material.hpp"
#include "src/guest/privacy.hpp"
#include "base/json_text.hpp"

namespace guest {

using json = nlohmann::json;

namespace {

constexpr std::string_view BASE32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// The first line of what the seal digests; the viewer's side uses the same.
constexpr std::string_view SEAL_LINE = "quillmere-guest-v1\n";
static_assert(SEAL_LINE.size() == 19);

std::string digest_hex(std::string_view a, std::string_view b = {}) {
  std::string all;
  all.reserve(a.size() + b.size());
  all.append(a).append(b);
  return qm::to_hex(e2e::sha256(std::span(reinterpret_cast<const std::uint8_t*>(all.data()), all.size())));
}

// Decodes one UTF-8 code point at `i` (advancing it); nothing for a broken
// sequence.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return std::nullopt;
  char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 2) return std::nullopt;
    cp = cp << 6 | (c & 0x3F);
  }
  i += n;
  return cp;
}

bool is_code_space(char32_t c) {
  return (c >= 9 && c <= 13) || c == ' ' || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Upper-case mapping, as far as it can give characters of the alphabet: the
// ASCII letters, and the few other letters whose capitals are ASCII. Every
// other character maps to something outside the alphabet, which is all the
// caller needs to know.
std::string upper(char32_t c) {
  if (c >= 'a' && c <= 'z') return std::string(1, static_cast<char>(c - 'a' + 'A'));
  if (c < 0x80) return std::string(1, static_cast<char>(c));
  switch (c) {
    case 0xDF: return "SS";
    case 0x131: return "I";
    case 0x17F: return "S";
    case 0xFB00: return "FF";
    case 0xFB01: return "FI";
    case 0xFB02: return "FL";
    case 0xFB03: return "FFI";
    case 0xFB04: return "FFL";
    case 0xFB05:
    case 0xFB06: return "ST";
    default: return "\x01";
  }
}

RestCode* code_by_id(GuestStore& s, std::string_view id) {
  for (auto& c : s.codes)
    if (c.id == id) return &c;
  return nullptr;
}

PrivacyViewer* viewer_entry(LiveLists& l, std::string_view viewer) {
  for (auto& v : l.viewers)
    if (v.viewer == viewer) return &v;
  return nullptr;
}

}  // namespace

LiveLists& live() {
  static LiveLists l;
  return l;
}

std::uint64_t now_ms() {
  auto ms = host().wall_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool is_live(const RestCode& c, std::uint64_t now) { return c.exp == 0 || c.exp > now; }

std::optional<std::string> normalize_code(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    auto cp = next_code_point(text, i);
    if (!cp) return std::nullopt;
    if (is_code_space(*cp) || *cp == '-') continue;
    out += upper(*cp);
    if (out.size() > 26) return std::nullopt;
  }
  if (out.size() != 26) return std::nullopt;
  for (char c : out)
    if (BASE32.find(c) == std::string_view::npos) return std::nullopt;
  return out;
}

std::string code_hash(std::string_view code) { return digest_hex(code); }
std::string code_seal(std::string_view code) { return digest_hex(SEAL_LINE, code); }

NewCode new_code(bool once, std::uint64_t exp) {
  std::array<std::uint8_t, 16> raw{};
  e2e::random_bytes(raw);
  // 128 bits read five at a time, most significant first; the last three
  // bits are shifted up to make the 26th character.
  std::string text;
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto b : raw) {
    acc = acc << 8 | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      text += BASE32[acc >> bits & 31];
    }
  }
  if (bits > 0) text += BASE32[(acc << (5 - bits)) & 31];
  NewCode n;
  n.text = normalize_code(text).value_or(text);
  n.code.id = random_hex(8);
  n.code.hash = code_hash(n.text);
  n.code.seal = code_seal(n.text);
  n.code.exp = exp;
  n.code.once = once;
  n.code.spent = false;
  return n;
}

std::string hex32(std::string_view text, std::string_view fallback) {
  if (text.size() == 32 && qm::is_hex(text)) return std::string(text);
  return std::string(fallback);
}

std::string privacy_id(std::string_view candidate, std::string_view vell) { return hex32(candidate, vell); }

std::optional<json> live_code_json_next(const std::vector<RestCode>& codes, std::size_t& pos, std::uint64_t now) {
  while (pos < codes.size()) {
    const auto& c = codes[pos++];
    if (!is_live(c, now)) continue;
    json e = json::object();
    e["exp"] = c.exp;
    e["hash"] = c.hash;
    e["once"] = c.once;
    e["spent"] = c.spent;
    return e;
  }
  return std::nullopt;
}

json live_code_list(const std::vector<RestCode>& codes, std::uint64_t now) {
  json list = json::array();
  std::size_t pos = 0;
  while (auto e = live_code_json_next(codes, pos, now)) list.push_back(std::move(*e));
  return list;
}

bool any_live_code() {
  auto now = now_ms();
  std::lock_guard lk(store_mutex());
  auto& s = store();
  if (!s.privacy) return false;
  return std::any_of(s.codes.begin(), s.codes.end(), [&](const RestCode& c) { return !c.spent && is_live(c, now); });
}

std::optional<json> hello_fields(std::string_view candidate) {
  auto now = now_ms();
  std::lock_guard lk(store_mutex());
  auto& s = store();
  if (!s.privacy || s.codes.empty()) return std::nullopt;
  std::string id = privacy_id(candidate, s.vell);
  if (id.empty()) return std::nullopt;
  json f = json::object();
  f["privacy"] = 1;
  f["vell"] = id;
  f["rev"] = s.rev;
  f["guest"] = live_code_list(s.codes, now);
  return f;
}

std::optional<std::string> remove_code(std::string_view code_id) {
  std::string hash;
  {
    std::lock_guard lk(store_mutex());
    auto& s = store();
    auto it = std::find_if(s.codes.begin(), s.codes.end(), [&](const RestCode& c) { return c.id == code_id; });
    if (it == s.codes.end()) return std::nullopt;
    if (s.rev < std::numeric_limits<std::uint64_t>::max()) ++s.rev;
    hash = it->hash;
    s.codes.erase(it);
    auto& l = live();
    std::erase_if(l.shown, [&](const ShownCode& c) { return c.id == code_id; });
    for (auto v = l.viewers.begin(); v != l.viewers.end();) {
      if (v->code_id == code_id) {
        l.revoked.push_back({v->viewer, v->hash});
        v = l.viewers.erase(v);
      } else {
        ++v;
      }
    }
    if (s.codes.empty()) s.privacy = false;
  }
  host().wake_link();
  return hash;
}

std::optional<std::string> sync_text(std::string_view candidate) {
  auto now = now_ms();
  std::lock_guard lk(store_mutex());
  auto& s = store();
  std::string id = privacy_id(candidate, s.vell);
  if (id.empty()) return std::nullopt;
  json m = json::object();
  m["guest"] = live_code_list(s.codes, now);
  m["privacy"] = 1;
  m["rev"] = s.rev;
  m["type"] = "guest-sync";
  m["vell"] = id;
  return m.dump();
}

void sync_to_website(std::string_view candidate) {
  auto text = sync_text(candidate);
  if (!text) return;
  host().site_texts().send(std::move(*text));
}

std::vector<RevokedViewer> take_revoked() {
  std::lock_guard lk(store_mutex());
  return std::exchange(live().revoked, {});
}

bool check_viewer(const std::string& viewer, std::string_view hash) {
  auto now = now_ms();
  std::lock_guard lk(store_mutex());
  auto& s = store();
  for (const auto& c : s.codes) {
    if (c.hash != hash || c.spent || !is_live(c, now)) continue;
    // The first usable code decides, even when its key is broken.
    if (c.seal.size() != 64) return false;
    auto bytes = qm::from_hex(c.seal);
    if (!bytes || bytes->size() != 32) return false;
    auto& l = live();
    std::erase_if(l.viewers, [&](const PrivacyViewer& v) { return v.viewer == viewer; });
    PrivacyViewer v;
    v.viewer = viewer;
    v.code_id = c.id;
    v.hash = c.hash;
    std::copy(bytes->begin(), bytes->end(), v.key.begin());
    l.viewers.push_back(std::move(v));
    return true;
  }
  return false;
}

std::optional<Key> viewer_key(const std::string& viewer) {
  std::lock_guard lk(store_mutex());
  if (auto* v = viewer_entry(live(), viewer)) return v->key;
  return std::nullopt;
}

Claim claim_code(const std::string& viewer) {
  auto now = now_ms();
  std::lock_guard lk(store_mutex());
  auto* v = viewer_entry(live(), viewer);
  if (!v) return {};
  auto* c = code_by_id(store(), v->code_id);
  // The code may have expired or gone since the check; then the admission
  // no longer stands.
  if (!c || !is_live(*c, now)) return {Claim::taken, v->hash};
  if (!c->once) return {};
  if (c->spent) return {Claim::taken, c->hash};
  c->spent = true;
  return {Claim::spent_now, c->hash};
}

std::optional<std::string> mark_spent(const std::string& viewer) {
  std::lock_guard lk(store_mutex());
  auto* v = viewer_entry(live(), viewer);
  if (!v) return std::nullopt;
  auto* c = code_by_id(store(), v->code_id);
  if (!c || !c->once || c->spent) return std::nullopt;
  c->spent = true;
  return v->hash;
}

std::string spent_notice(std::string_view hash) {
  json m = json::object();
  m["hash"] = std::string(hash);
  m["type"] = "guest-spent";
  return json_text::compact(m);
}

std::string revoke_notice(std::string_view hash) {
  json m = json::object();
  m["hash"] = std::string(hash);
  m["type"] = "guest-revoke";
  return json_text::compact(m);
}

}  // namespace guest
