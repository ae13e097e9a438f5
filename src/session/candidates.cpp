#include "src/session/candidates.hpp"

#include "base/text.hpp"

namespace peer {

namespace {

// Unicode white space, as UTF-8: the ASCII set, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
std::size_t space_len(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
  if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return 3;
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  return 0;
}

std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t n = space_len(s, i);
    if (n) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start)), start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string_view strip_a(std::string_view s) {
  s = qm::trim(s);
  while (s.starts_with("a=")) s.remove_prefix(2);
  return s;
}

// Index of the first token "typ", or npos.
std::size_t typ_at(const std::vector<std::string_view>& t) {
  for (std::size_t i = 0; i < t.size(); ++i)
    if (t[i] == "typ") return i;
  return std::string_view::npos;
}

void count(RelayHold& h, CandidateKind k) {
  auto& c = h.viewer_counts[static_cast<std::size_t>(k)];
  if (c != 0xFFFFFFFFu) ++c;
}

bool starts_with_candidate(std::string_view line) {
  return line.size() >= 12 && line.starts_with("a=candidate:");
}

}  // namespace

std::string candidate_type(std::string_view text) {
  auto t = tokens(strip_a(text));
  auto i = typ_at(t);
  if (i == std::string_view::npos || i + 1 >= t.size()) return {};
  return std::string(t[i + 1]);
}

std::optional<CandidateKind> candidate_kind(std::string_view text) {
  auto t = tokens(text);
  auto i = typ_at(t);
  if (i == std::string_view::npos || i + 1 >= t.size()) return std::nullopt;
  auto w = t[i + 1];
  if (w == "host") return CandidateKind::host;
  if (w == "srflx" || w == "prflx") return CandidateKind::public_;
  if (w == "relay") return CandidateKind::relay;
  return std::nullopt;
}

void relay_address(RelayHold& h, std::string_view text) {
  auto t = tokens(strip_a(text));
  auto i = typ_at(t);
  if (i == std::string_view::npos || i < 2 || i + 1 >= t.size() || t[i + 1] != "relay") return;
  std::string a(t[i - 2]);
  if (h.viewer_relay_addresses.size() >= MAX_RELAY_ADDRESSES) return;
  for (auto& x : h.viewer_relay_addresses)
    if (x == a) return;
  h.viewer_relay_addresses.push_back(std::move(a));
}

bool may_send_candidate(std::string_view text, bool allow_relay) {
  auto t = tokens(strip_a(text));
  if (t.size() >= 5) {
    auto a = t[4];
    if (a.ends_with(".local") || a == "::1" || a.starts_with("127.") || a.starts_with("fe80:") || a == "0.0.0.0")
      return false;
  }
  auto type = candidate_type(text);
  if (type == "host" || type == "srflx") return true;
  if (type == "relay") return allow_relay;
  return false;
}

bool note_viewer_candidate(RelayHold& h, std::string_view text, bool relay_in_use) {
  std::lock_guard lk(h.mu);
  auto k = candidate_kind(text);
  if (!k) return false;
  std::uint32_t public_before = h.viewer_counts[1];
  count(h, *k);
  bool r = *k == CandidateKind::relay && relay_in_use && !h.released && public_before == 0;
  if (*k == CandidateKind::relay) relay_address(h, text);
  return r;
}

void note_offer_candidates(RelayHold& h, std::string_view sdp) {
  std::lock_guard lk(h.mu);
  std::size_t pos = 0;
  while (pos <= sdp.size()) {
    auto nl = sdp.find('\n', pos);
    auto line = qm::trim(sdp.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (starts_with_candidate(line)) {
      if (auto k = candidate_kind(line)) {
        count(h, *k);
        if (*k == CandidateKind::relay) relay_address(h, line);
      }
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

bool hold_viewer_relay(RelayHold& h, CandidateMessage c, bool relay_in_use) {
  bool relay = candidate_type(c.candidate) == "relay";
  std::lock_guard lk(h.mu);
  if (!relay) return false;
  if (!relay_in_use) return true;
  if (h.released) return false;
  if (h.held_remote.size() < MAX_HELD) h.held_remote.push_back(std::move(c));
  return true;
}

bool relay_released(RelayHold& h) {
  std::lock_guard lk(h.mu);
  return h.released;
}

void discard_relay(RelayHold& h) {
  std::lock_guard lk(h.mu);
  h.held_local.clear();
  h.held_remote.clear();
}

void LocalSignals::candidate(std::string text) {
  // Sent under the lock, so a candidate never overtakes the ones kept back.
  std::lock_guard lk(mu_);
  if (!answered_) {
    waiting_.push_back(std::move(text));
    return;
  }
  (void)out_.send(std::move(text));
}

bool LocalSignals::answer(std::string text) {
  std::lock_guard lk(mu_);
  answered_ = true;
  auto waiting = std::exchange(waiting_, {});
  if (!out_.send(std::move(text))) return false;
  for (auto& t : waiting) (void)out_.send(std::move(t));
  return true;
}

LocalDecision local_candidate_rule(RelayHold& h, const std::string& line, bool relay_in_use) {
  std::lock_guard lk(h.mu);
  if (candidate_type(line) == "relay" && relay_in_use && !h.released) {
    if (h.held_local.size() >= MAX_HELD) return LocalDecision::drop;
    h.held_local.push_back(HeldCandidate{line, "0", 0});
    return LocalDecision::held;
  }
  return may_send_candidate(line, h.released && relay_in_use) ? LocalDecision::send : LocalDecision::drop;
}

std::string strip_relay_candidates(std::string_view sdp) {
  std::string out;
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    auto nl = sdp.find('\n', pos);
    auto piece = sdp.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos + 1);
    auto t = qm::trim(piece);
    bool relay = starts_with_candidate(t) && candidate_type(t) == "relay";
    if (!relay) out += piece;
    pos += piece.size();
  }
  return out;
}

bool sdp_has_feedback(std::string_view sdp, std::string_view name) {
  auto want = qm::ascii_lower(name);
  std::size_t pos = 0;
  while (pos <= sdp.size()) {
    auto nl = sdp.find('\n', pos);
    auto line = qm::ascii_lower(qm::trim(sdp.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos)));
    if (line.size() >= 10 && line.starts_with("a=rtcp-fb:") && line.find(want) != std::string::npos) return true;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return false;
}

std::string feedback_report(std::string_view offer, std::string_view answer) {
  auto tcc = [](std::string_view s) {
    return sdp_has_feedback(s, "transport-cc") || qm::ascii_lower(s).find("transport-wide-cc") != std::string::npos;
  };
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  bool offer_remb = sdp_has_feedback(offer, "goog-remb");
  bool answer_remb = sdp_has_feedback(answer, "goog-remb");
  bool offer_tcc = tcc(offer), answer_tcc = tcc(answer);
  if (offer_remb && answer_remb) return "Quillmere: goog-remb is in the offer and the answer";
  if (!offer_remb && offer_tcc)
    return "Quillmere: the phone offered transport-cc without goog-remb, so REMB estimates will not arrive; the "
           "bitrate falls back to the build 79 mean";
  if (answer_remb) return "Quillmere: goog-remb is in the answer but not the offer (transport-cc offer=" + b(offer_tcc) + ")";
  return "Quillmere: goog-remb is missing from the answer (offer remb=" + b(offer_remb) + ", transport-cc offer=" +
         b(offer_tcc) + " answer=" + b(answer_tcc) + ")";
}

std::optional<std::pair<std::string, std::string>> pair_side_words(std::string_view side, std::string_view label) {
  auto s = qm::trim(side);
  if (!s.starts_with(label)) return std::nullopt;
  s.remove_prefix(label.size());
  auto t = tokens(s);
  if (t.size() < 2) return std::nullopt;
  return std::pair<std::string, std::string>(std::string(t[1]), t.size() > 2 ? std::string(t[2]) : std::string());
}

bool is_viewer_relay_address(const std::vector<std::string>& addresses, std::string_view word) {
  for (auto& a : addresses)
    if (!a.empty() && word.starts_with(a + ":")) return true;
  return false;
}

std::uint8_t link_kind_of_pair(std::string_view d, const std::vector<std::string>& addresses) {
  auto at = d.find(" <-> ");
  if (at == std::string_view::npos) return 0;
  auto local = pair_side_words(d.substr(0, at), "(local)");
  auto remote = pair_side_words(d.substr(at + 5), "(remote)");
  if (!local || !remote) return 0;
  auto known = [](const std::string& w) { return w == "host" || w == "srflx" || w == "prflx" || w == "relay"; };
  if (!known(local->first) || !known(remote->first)) return 0;
  if (local->first == "relay" || remote->first == "relay") return 2;
  if (remote->first == "prflx" && is_viewer_relay_address(addresses, remote->second)) return 2;
  return 1;
}

std::string_view link_kind_text(std::uint8_t kind) {
  if (kind == 1) return "Direct connection";
  if (kind == 2) return "Through the relay";
  return "Connecting";
}

}  // namespace peer
