#pragma once
// Candidate lines as text: their type, kind and address; which local
// candidates may go to the viewer; the relay hold that keeps both sides'
// relay candidates back while a direct path may still come up; the SDP
// helpers of the answer; and the classification of a selected pair.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sender.hpp"
#include "src/session/signals.hpp"

namespace peer {

// The word after the first token "typ" (after trimming and removing leading
// "a=" repetitions); empty when there is none.
std::string candidate_type(std::string_view text);

enum class CandidateKind : std::uint8_t { host = 0, public_ = 1, relay = 2 };
std::optional<CandidateKind> candidate_kind(std::string_view text);

// Whether a local candidate line goes to the viewer.
bool may_send_candidate(std::string_view text, bool allow_relay);

struct HeldCandidate {
  std::string candidate;
  std::string sdp_mid = "0";
  std::uint16_t sdp_mline_index = 0;
};

inline constexpr std::size_t MAX_HELD = 32;
inline constexpr std::size_t MAX_RELAY_ADDRESSES = 16;

// One per session, shared with the peer connection's handlers.
struct RelayHold {
  std::mutex mu;
  std::vector<HeldCandidate> held_local;
  std::vector<CandidateMessage> held_remote;
  std::vector<std::string> viewer_relay_addresses;
  std::array<std::uint32_t, 3> viewer_counts{0, 0, 0};  // host, public, relay
  bool released = false;
};

// The session's own texts to the website. The viewer can apply a candidate
// only once it holds the answer it belongs to, and the agent may gather one
// while the answer is still on its way: candidates wait here until the answer
// has gone out, then follow it in the order they came.
class LocalSignals {
 public:
  explicit LocalSignals(qm::Sender<std::string> out) : out_(std::move(out)) {}
  LocalSignals(const LocalSignals&) = delete;
  LocalSignals& operator=(const LocalSignals&) = delete;
  // Sends a candidate text, or keeps it back while no answer has gone out.
  void candidate(std::string text);
  // Sends the answer, then every candidate kept back; false when the
  // website's end is gone.
  bool answer(std::string text);

 private:
  std::mutex mu_;
  bool answered_ = false;
  std::vector<std::string> waiting_;
  qm::Sender<std::string> out_;
};

// Records the address of a viewer relay candidate; the caller holds `h.mu`.
void relay_address(RelayHold& h, std::string_view text);

// Counts one viewer candidate; true when the viewer has now shown a relay
// address and no public one (the hold is then to be released).
bool note_viewer_candidate(RelayHold& h, std::string_view text, bool relay_in_use);
// Counts the candidates written into the offer.
void note_offer_candidates(RelayHold& h, std::string_view sdp);
// True when the candidate must not be handed over now (held or dropped).
bool hold_viewer_relay(RelayHold& h, CandidateMessage c, bool relay_in_use);
bool relay_released(RelayHold& h);
// The direct path is up: nothing held is ever sent.
void discard_relay(RelayHold& h);

// What the local-candidate rule decided for one gathered candidate.
enum class LocalDecision : std::uint8_t { held, send, drop };
LocalDecision local_candidate_rule(RelayHold& h, const std::string& line, bool relay_in_use);

// The answer without its relay candidate lines.
std::string strip_relay_candidates(std::string_view sdp);
bool sdp_has_feedback(std::string_view sdp, std::string_view name);
// The one line that says what both sides said about bandwidth feedback.
std::string feedback_report(std::string_view offer, std::string_view answer);

// Pair descriptions and their link kind (0 unknown, 1 direct, 2 relay).
std::optional<std::pair<std::string, std::string>> pair_side_words(std::string_view side, std::string_view label);
bool is_viewer_relay_address(const std::vector<std::string>& addresses, std::string_view word);
std::uint8_t link_kind_of_pair(std::string_view description, const std::vector<std::string>& addresses);
std::string_view link_kind_text(std::uint8_t kind);

}  // namespace peer
