#pragma once
// The settings record: its fields, the strict reader of its stored text, the
// byte-exact file writer and the normalisation that runs after every load.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_tree.hpp"
#include "base/result.hpp"

namespace public_mode {

using json_text::JsonNode;
using json_text::parse_json_strict;

// The website this host belongs to; a fresh record takes it unless
// VELL_PUBLIC_SITE says otherwise, and normalisation falls back to it.
inline constexpr std::string_view BUILT_IN_SITE = "https://quillmere.example";

struct LinkedAccount {
  std::string email;
  std::string token;
  std::string api_token;
  bool operator==(const LinkedAccount&) const = default;
};

// Member defaults are the values a field takes when its key is missing from a
// stored text; a fresh record differs in upnp and allow_plain (both off).
struct Saved {
  std::string site;
  std::string name;
  std::string computer_id;
  std::string token;
  std::string public_key;
  bool updates = true;
  bool relay = true;
  bool agent = false;
  std::string agent_token;
  bool website_api = false;
  bool software_video = false;
  std::string api_token;
  std::string windows_name;
  bool ask_view = true;
  bool sharing = true;
  bool opened_page = false;
  bool upnp = true;
  bool name_locked = false;
  std::vector<LinkedAccount> accounts;
  std::vector<std::string> linked_emails;
  std::string e2e_secret;
  std::string e2e_psk;
  bool allow_plain = true;
  bool keep_on_top = false;
  bool admin_start = false;
  std::vector<std::string> admin_moved;
  bool operator==(const Saved&) const = default;
};

qm::Result<Saved> parse_settings(std::string_view bytes);
qm::Result<Saved> read_saved(const JsonNode& v);
qm::Result<LinkedAccount> read_linked_account(const JsonNode& v);
qm::Result<std::vector<std::string>> read_string_list(const JsonNode& v);

// The file text of a record: pretty JSON, two-space indentation, every field
// in record order, no line break after the closing brace.
std::string settings_json(const Saved& s);

Saved normalise_settings(Saved s);
Saved clone_saved(const Saved& s);

// 64 hexadecimal characters (either case) after trimming white space for the
// test; the 32 bytes they spell.
std::optional<std::array<std::uint8_t, 32>> parse_hex_key(std::string_view text);

}  // namespace public_mode
