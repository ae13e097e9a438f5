#pragma once
// Privacy mode beyond the stored records: the sealed file "guest.json", the
// access codes and their admission of viewers, the run-time lists that live
// beside the store under its lock, the hello fields, and the sealing of a
// privacy-mode viewer's signalling.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "src/guest/guest.hpp"
#include "base/sender.hpp"

namespace guest {

using Key = std::array<std::uint8_t, 32>;

// One privacy-mode viewer admitted with a code.
struct PrivacyViewer {
  std::string viewer;
  std::string code_id;
  std::string hash;
  Key key{};
};
// A viewer whose code was withdrawn; the link ends its session.
struct RevokedViewer {
  std::string viewer;
  std::string hash;
  bool operator==(const RevokedViewer&) const = default;
};
// The text of a code made during this run, shown on the page.
struct ShownCode {
  std::string id;
  std::string text;
};

// The parts of the store that are never written; guarded by store_mutex()
// together with store().
struct LiveLists {
  std::vector<PrivacyViewer> viewers;
  std::vector<ShownCode> shown;
  std::vector<RevokedViewer> revoked;
};
LiveLists& live();

// Milliseconds since 1970 (0 before it), from the link's clock.
std::uint64_t now_ms();

// A code is live when it has not expired; it admits when live and not spent.
bool is_live(const RestCode& c, std::uint64_t now);

// "guest.json" beside the settings file.
std::filesystem::path store_path();
#ifdef QM_TEST_HOOKS
// Test builds only: the store's file is this one instead (nothing puts the
// real one back).
void test_set_store_path(std::optional<std::filesystem::path> p);
#endif

// The stored form: compact, keys in the file's fixed order.
std::string rest_json(const GuestStore& s);
// The strict reader of that form (any key order, unknown keys skipped,
// duplicates and trailing bytes refused).
qm::Result<GuestStore> parse_rest(std::string_view text);

// Fills the store from "guest.json"; an elevated copy reads nothing. Every
// failure leaves the store as it was and gives false.
bool load_store();
bool load_store_from(const std::filesystem::path& file, bool elevated);
// Writes the whole store through "guest.json.saving"; false when nothing was
// written (an elevated copy, a failed seal or write).
bool write_store();
bool write_store_to(const std::filesystem::path& file, bool elevated);

// Access codes.
// 26 characters of the base32 alphabet after dropping white space and "-"
// and mapping to upper case; nothing otherwise.
std::optional<std::string> normalize_code(std::string_view text);
// The code's hash and seal, as the viewer's side computes them too.
std::string code_hash(std::string_view code);
std::string code_seal(std::string_view code);
struct NewCode {
  std::string text;
  RestCode code;
};
NewCode new_code(bool once, std::uint64_t exp);

// The text when it is 32 hex digits (either case), else the fallback.
std::string hex32(std::string_view text, std::string_view fallback);
std::string privacy_id(std::string_view candidate, std::string_view vell);

// The website's list entry of the next live code at or after `pos` (which
// moves past it); nothing at the end.
std::optional<nlohmann::json> live_code_json_next(const std::vector<RestCode>& codes, std::size_t& pos,
                                                   std::uint64_t now);
nlohmann::json live_code_list(const std::vector<RestCode>& codes, std::uint64_t now);

bool any_live_code();
std::optional<nlohmann::json> hello_fields(std::string_view candidate);

// Removes a code (the page's revoke and change); queues its viewers for the
// link and wakes it. Gives the code's hash.
std::optional<std::string> remove_code(std::string_view code_id);
std::vector<RevokedViewer> take_revoked();

// The "guest-sync" text of the live codes for the privacy id of `candidate`
// (the computer id when a website token is stored); none when there is no id.
std::optional<std::string> sync_text(std::string_view candidate);
// Hands that text to the running link; without one it is dropped (the next
// hello carries the list).
void sync_to_website(std::string_view candidate);

// Admission of a privacy-mode viewer by the code's hash.
bool check_viewer(const std::string& viewer, std::string_view hash);
std::optional<Key> viewer_key(const std::string& viewer);

// A single-use code is spent by the admission of a viewer it let through,
// once, so two viewers engaging with it cannot both get in: the first claim
// marks it spent (spent_now, with its hash; the caller writes the store);
// a code spent, expired or removed since the check gives `taken`. A viewer
// without a privacy-mode record, or one whose code is not single-use, gives
// not_single_use.
struct Claim {
  enum Kind { not_single_use, spent_now, taken } kind = not_single_use;
  std::string hash;
};
Claim claim_code(const std::string& viewer);

// Marks the viewer's single-use code spent (when it is not yet); gives its
// hash. The caller writes the store.
std::optional<std::string> mark_spent(const std::string& viewer);

// {"hash":..,"type":"guest-spent"} and {"hash":..,"type":"guest-revoke"}.
std::string spent_notice(std::string_view hash);
std::string revoke_notice(std::string_view hash);

// Signalling of privacy-mode viewers. Kinds beginning "webrtc_" travel
// sealed under the code's key.
inline constexpr std::string_view SIGNAL_LABEL = "quillmere-privacy-signal1";  // 25 bytes
bool is_sealed_kind(const nlohmann::json& type);
// The SealedSignal text of a message (compact JSON with "viewer").
std::string seal_signal(const Key& key, const nlohmann::json& message);
std::optional<std::string> open_signal(const std::string& viewer, const std::string& text);

// Carries one session's texts to the website until the session drops its
// end of `from_session`.
qm::Task<void> signal_task(std::string viewer, std::optional<Key> key, qm::Chan<std::string> from_session,
                           qm::Sender<std::string> to_site);

}  // namespace guest
