#include "rtc/sdp.hpp"

#include <charconv>

#include "base/text.hpp"

namespace rtc::sdp {

namespace {

constexpr std::size_t max_text = 512 * 1024;
constexpr std::size_t max_media = 64;
// What one description may hold, so that no text under the size cap costs
// more than a few megabytes once read. Real offers stay far below these.
constexpr std::size_t max_lines = 16384;
constexpr std::size_t max_formats = 256;   // on one m= line
constexpr std::size_t max_feedback = 32;   // distinct entries for one payload type

bool same_feedback(const Feedback& a, const Feedback& b) { return a.type == b.type && a.parameter == b.parameter; }

// Keeps each feedback once; false when the list is already full.
bool add_feedback(std::vector<Feedback>& l, const Feedback& f) {
  for (auto& x : l)
    if (same_feedback(x, f)) return true;
  if (l.size() >= max_feedback) return false;
  l.push_back(f);
  return true;
}

template <class T>
std::optional<T> number(std::string_view s) {
  T v{};
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::pair<std::string_view, std::string_view> split_once(std::string_view s, char c) {
  auto p = s.find(c);
  if (p == std::string_view::npos) return {s, {}};
  return {s.substr(0, p), s.substr(p + 1)};
}

std::optional<Fingerprint> read_fingerprint(std::string_view v) {
  auto w = words(v);
  if (w.size() != 2) return std::nullopt;
  return Fingerprint{qm::ascii_lower(w[0]), std::string(w[1])};
}

std::optional<Setup> read_setup(std::string_view v) {
  auto s = qm::ascii_lower(qm::trim(v));
  if (s == "actpass") return Setup::actpass;
  if (s == "active") return Setup::active;
  if (s == "passive") return Setup::passive;
  return std::nullopt;
}

qm::Result<void> media_attribute(Media& m, std::string_view key, std::string_view value, std::size_t line) {
  auto bad = [&](std::string_view what) {
    return qm::fail(qm::ErrorKind::invalid_data,
                    "SDP line " + std::to_string(line) + ": bad a=" + std::string(key) + " (" + std::string(what) + ")");
  };
  if (key == "mid") {
    m.mid = std::string(qm::trim(value));
  } else if (key == "sendrecv") {
    m.direction = Direction::sendrecv;
  } else if (key == "sendonly") {
    m.direction = Direction::sendonly;
  } else if (key == "recvonly") {
    m.direction = Direction::recvonly;
  } else if (key == "inactive") {
    m.direction = Direction::inactive;
  } else if (key == "rtcp-mux") {
    m.rtcp_mux = true;
  } else if (key == "rtcp-rsize") {
    m.rtcp_rsize = true;
  } else if (key == "ice-ufrag") {
    m.ice_ufrag = std::string(qm::trim(value));
  } else if (key == "ice-pwd") {
    m.ice_pwd = std::string(qm::trim(value));
  } else if (key == "fingerprint") {
    auto f = read_fingerprint(value);
    if (!f) return bad("expected 'algorithm value'");
    m.fingerprints.push_back(std::move(*f));
  } else if (key == "setup") {
    auto s = read_setup(value);
    if (!s) return bad("unknown role");
    m.setup = *s;
  } else if (key == "candidate") {
    m.candidates.emplace_back(qm::trim(value));
  } else if (key == "end-of-candidates") {
    m.end_of_candidates = true;
  } else if (key == "rtpmap") {
    auto [pt_s, rest] = split_once(qm::trim(value), ' ');
    auto pt = number<int>(pt_s);
    if (!pt || *pt < 0 || *pt > 127) return bad("payload type");
    auto parts = std::string_view(qm::trim(rest));
    auto [enc, tail] = split_once(parts, '/');
    auto [clock_s, ch_s] = split_once(tail, '/');
    auto clock = number<std::uint32_t>(clock_s);
    if (enc.empty() || !clock) return bad("encoding/clock");
    Rtpmap r{std::string(enc), *clock, 0};
    if (!ch_s.empty()) {
      auto ch = number<std::uint16_t>(ch_s);
      if (!ch) return bad("channels");
      r.channels = *ch;
    }
    m.rtpmap[*pt] = std::move(r);
  } else if (key == "fmtp") {
    auto [pt_s, rest] = split_once(qm::trim(value), ' ');
    auto pt = number<int>(pt_s);
    if (!pt) return bad("payload type");
    m.fmtp[*pt] = std::string(qm::trim(rest));
  } else if (key == "rtcp-fb") {
    auto w = words(value);
    if (w.size() < 2) return bad("expected 'pt type [param]'");
    Feedback f{std::string(w[1]), w.size() > 2 ? std::string(w[2]) : std::string()};
    int pt = -1;
    if (w[0] != "*") {
      auto n = number<int>(w[0]);
      if (!n) return bad("payload type");
      if (*n < 0 || *n > 127) return {};  // no format can have it
      pt = *n;
    }
    if (!add_feedback(m.rtcp_fb[pt], f)) return bad("too many feedback entries");
  } else if (key == "extmap") {
    auto w = words(value);
    if (w.size() < 2) return bad("expected 'id uri'");
    auto [id_s, dir] = split_once(w[0], '/');
    auto id = number<int>(id_s);
    if (!id || *id < 1 || *id > 255) return bad("id");
    m.extmaps.push_back({*id, std::string(w[1])});
  } else if (key == "sctp-port") {
    auto p = number<std::uint16_t>(qm::trim(value));
    if (!p) return bad("port");
    m.sctp_port = *p;
  } else if (key == "max-message-size") {
    auto p = number<std::uint64_t>(qm::trim(value));
    if (!p) return bad("size");
    m.max_message_size = *p;
  } else if (key == "msid") {
    m.msid.emplace_back(qm::trim(value));
  } else if (key == "ssrc") {
    auto [id_s, rest] = split_once(qm::trim(value), ' ');
    auto id = number<std::uint32_t>(id_s);
    if (!id) return bad("ssrc");
    auto [attr, val] = split_once(rest, ':');
    m.ssrcs.push_back({*id, std::string(attr), std::string(val)});
  }
  return qm::ok();
}

}  // namespace

std::string_view direction_name(Direction d) {
  switch (d) {
    case Direction::sendrecv: return "sendrecv";
    case Direction::sendonly: return "sendonly";
    case Direction::recvonly: return "recvonly";
    case Direction::inactive: return "inactive";
  }
  return "sendrecv";
}

std::string_view setup_name(Setup s) {
  switch (s) {
    case Setup::actpass: return "actpass";
    case Setup::active: return "active";
    case Setup::passive: return "passive";
    case Setup::none: break;
  }
  return "";
}

std::vector<int> Media::payload_types() const {
  std::vector<int> out;
  bool seen[128] = {};
  for (auto& f : formats)
    if (auto n = number<int>(f); n && *n >= 0 && *n <= 127 && !seen[*n]) {
      seen[*n] = true;
      out.push_back(*n);
    }
  return out;
}

const std::vector<Feedback>& Media::feedback(int pt) const {
  static const std::vector<Feedback> none;
  auto it = rtcp_fb.find(pt);
  return it == rtcp_fb.end() ? none : it->second;
}

std::optional<int> Media::extmap_id(std::string_view uri) const {
  for (auto& e : extmaps)
    if (e.uri == uri) return e.id;
  return std::nullopt;
}

std::vector<std::string> Session::bundle() const {
  for (auto& g : groups)
    if (!g.empty() && g[0] == "BUNDLE") return {g.begin() + 1, g.end()};
  return {};
}

std::map<std::string, std::string> fmtp_params(std::string_view fmtp) {
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  while (i <= fmtp.size()) {
    auto j = fmtp.find(';', i);
    if (j == std::string_view::npos) j = fmtp.size();
    auto part = qm::trim(fmtp.substr(i, j - i));
    if (!part.empty()) {
      auto [k, v] = split_once(part, '=');
      out[qm::ascii_lower(qm::trim(k))] = std::string(qm::trim(v));
    }
    i = j + 1;
  }
  return out;
}

qm::Result<Session> parse(std::string_view text) {
  if (text.size() > max_text) return qm::fail(qm::ErrorKind::invalid_data, "SDP text is too long");
  Session s;
  Media* cur = nullptr;
  std::size_t line_no = 0;
  bool saw_version = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    if (line_no > max_lines) return qm::fail(qm::ErrorKind::invalid_data, "SDP has too many lines");
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=')
      return qm::fail(qm::ErrorKind::invalid_data, "SDP line " + std::to_string(line_no) + " is not 'x=...'");
    char type = line[0];
    auto value = line.substr(2);
    if (!saw_version) {
      if (type != 'v' || value != "0") return qm::fail(qm::ErrorKind::invalid_data, "SDP must begin with v=0");
      saw_version = true;
      continue;
    }
    if (type == 'o' && !cur) {
      s.origin = std::string(value);
    } else if (type == 'm') {
      if (s.media.size() >= max_media) return qm::fail(qm::ErrorKind::invalid_data, "SDP has too many media sections");
      auto w = words(value);
      if (w.size() < 3) return qm::fail(qm::ErrorKind::invalid_data, "SDP line " + std::to_string(line_no) + ": bad m=");
      Media m;
      m.kind = std::string(w[0]);
      auto port = number<std::uint16_t>(split_once(w[1], '/').first);
      if (!port) return qm::fail(qm::ErrorKind::invalid_data, "SDP line " + std::to_string(line_no) + ": bad port");
      m.port = *port;
      m.proto = std::string(w[2]);
      if (w.size() - 3 > max_formats)
        return qm::fail(qm::ErrorKind::invalid_data, "SDP line " + std::to_string(line_no) + ": too many formats");
      for (std::size_t i = 3; i < w.size(); ++i) m.formats.emplace_back(w[i]);
      s.media.push_back(std::move(m));
      cur = &s.media.back();
    } else if (type == 'a') {
      auto [k, v] = split_once(value, ':');
      std::string key(k);
      if (cur) {
        cur->attributes.emplace_back(key, std::string(v));
        QM_TRY_VOID(media_attribute(*cur, key, v, line_no));
      } else {
        s.attributes.emplace_back(key, std::string(v));
        if (key == "group") {
          auto w = words(v);
          if (!w.empty()) s.groups.emplace_back(w.begin(), w.end());
        } else if (key == "ice-ufrag") {
          s.ice_ufrag = std::string(qm::trim(v));
        } else if (key == "ice-pwd") {
          s.ice_pwd = std::string(qm::trim(v));
        } else if (key == "ice-lite") {
          s.ice_lite = true;
        } else if (key == "fingerprint") {
          auto f = read_fingerprint(v);
          if (!f) return qm::fail(qm::ErrorKind::invalid_data, "SDP line " + std::to_string(line_no) + ": bad a=fingerprint");
          s.fingerprints.push_back(std::move(*f));
        } else if (key == "setup") {
          auto r = read_setup(v);
          if (!r) return qm::fail(qm::ErrorKind::invalid_data, "SDP line " + std::to_string(line_no) + ": bad a=setup");
          s.setup = *r;
        }
      }
    }
    // v o s i u e p c b t r z k lines carry nothing the layer needs.
  }
  if (!saw_version) return qm::fail(qm::ErrorKind::invalid_data, "SDP text is empty");
  // Feedback given for "*" applies to every format of the section.
  for (auto& m : s.media) {
    auto it = m.rtcp_fb.find(-1);
    if (it == m.rtcp_fb.end()) continue;
    auto all = std::move(it->second);
    m.rtcp_fb.erase(it);
    for (int pt : m.payload_types()) {
      auto& l = m.rtcp_fb[pt];
      for (auto& f : all)
        if (!add_feedback(l, f)) return qm::fail(qm::ErrorKind::invalid_data, "SDP has too many feedback entries");
    }
  }
  return s;
}

}  // namespace rtc::sdp
