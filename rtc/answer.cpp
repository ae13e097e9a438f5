#include "rtc/answer.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "base/text.hpp"

namespace rtc {

namespace {

bool ieq(std::string_view a, std::string_view b) { return qm::ascii_lower(a) == qm::ascii_lower(b); }

struct Profile {
  int idc = -1;
  int iop = 0;
};

std::optional<Profile> profile_of(const std::map<std::string, std::string>& p) {
  auto it = p.find("profile-level-id");
  // RFC 6184 gives 42000A (baseline) as the default when the parameter is absent.
  std::string v = it == p.end() ? "42000a" : it->second;
  auto b = qm::from_hex(v);
  if (!b || b->size() != 3) return std::nullopt;
  return Profile{(*b)[0], (*b)[1]};
}

std::string packetization_mode(const std::map<std::string, std::string>& p) {
  auto it = p.find("packetization-mode");
  return it == p.end() ? "0" : it->second;
}

bool is_constrained_baseline(const Profile& p) { return p.idc == 0x42 && (p.iop & 0x40) != 0; }

std::optional<std::pair<int, const CodecParameters*>> pick_codec(const sdp::Media& m, MediaKind kind,
                                                                 const CodecSet& codecs) {
  for (int pt : m.payload_types()) {
    auto rm = m.rtpmap.find(pt);
    if (rm == m.rtpmap.end()) continue;
    auto fm = m.fmtp.find(pt);
    std::string fmtp = fm == m.fmtp.end() ? std::string() : fm->second;
    for (auto& c : codecs.codecs(kind)) {
      auto [type, sub] = [&] {
        auto s = std::string_view(c.capability.mime_type);
        auto p = s.find('/');
        return std::pair{s.substr(0, p), p == std::string_view::npos ? std::string_view() : s.substr(p + 1)};
      }();
      if (!ieq(rm->second.encoding, sub) || rm->second.clock_rate != c.capability.clock_rate) continue;
      if (kind == MediaKind::audio) {
        std::uint16_t ch = rm->second.channels == 0 ? 1 : rm->second.channels;
        if (ch != c.capability.channels) continue;
      } else if (!h264_fmtp_matches(fmtp, c.capability.sdp_fmtp_line)) {
        continue;
      }
      return std::pair{pt, &c};
    }
  }
  return std::nullopt;
}

bool offered_feedback(const sdp::Media& m, int pt, const RtcpFeedback& f) {
  for (auto& o : m.feedback(pt))
    if (ieq(o.type, f.type) && ieq(o.parameter, f.parameter)) return true;
  return false;
}

void line(std::string& out, std::string_view a, std::string_view b = {}, std::string_view c = {},
          std::string_view d = {}) {
  out += a;
  out += b;
  out += c;
  out += d;
  out += "\r\n";
}

// What each extension id stands for across the sections that will share one
// transport; an id the offer gives to two extensions maps to nothing.
using ExtMeaning = std::map<int, std::optional<std::string>>;

ExtMeaning extension_meanings(const sdp::Session& offer, const std::vector<std::string>& bundle) {
  ExtMeaning out;
  for (auto& m : offer.media) {
    if (!bundle.empty() && std::find(bundle.begin(), bundle.end(), m.mid) == bundle.end()) continue;
    for (auto& e : m.extmaps) {
      auto [it, fresh] = out.emplace(e.id, e.uri);
      if (!fresh && it->second && *it->second != e.uri) it->second.reset();
    }
  }
  return out;
}

// The offered extensions this stack writes, each once. An id whose meaning
// is in doubt is left out whole: the viewer would read whichever of its
// extensions it chose. Ids above 14 need the two-byte header form, which
// the answer does not allow.
std::vector<sdp::Extmap> pick_extensions(const sdp::Media& m, MediaKind kind, const CodecSet& codecs,
                                         const AnswerOptions& opts, const ExtMeaning& meaning) {
  std::vector<sdp::Extmap> out;
  for (auto& e : m.extmaps) {
    bool used = e.uri == ext::abs_send_time || e.uri == ext::sdes_mid ||
                (e.uri == ext::playout_delay && kind == MediaKind::video) ||
                (e.uri == ext::transport_cc && opts.accept_transport_cc_extension && codecs.has_extension(kind, e.uri));
    if (!used || e.id < 1 || e.id > 14) continue;
    auto it = meaning.find(e.id);
    if (it == meaning.end() || !it->second) continue;
    bool taken = std::any_of(out.begin(), out.end(), [&](const sdp::Extmap& x) { return x.uri == e.uri || x.id == e.id; });
    if (!taken) out.push_back(e);
  }
  return out;
}

}  // namespace

bool h264_fmtp_matches(std::string_view offered, std::string_view registered) {
  auto o = sdp::fmtp_params(offered);
  auto r = sdp::fmtp_params(registered);
  if (packetization_mode(o) != "1" || packetization_mode(r) != "1") return false;
  auto po = profile_of(o);
  auto pr = profile_of(r);
  return po && pr && is_constrained_baseline(*po) && is_constrained_baseline(*pr);
}

std::optional<std::size_t> AnswerPlan::first_accepted() const {
  for (auto& m : media)
    if (m.accepted) return m.index;
  return std::nullopt;
}

qm::Result<AnswerPlan> plan_answer(const sdp::Session& offer, const CodecSet& codecs, const AnswerOptions& opts) {
  if (offer.media.empty()) return qm::fail(qm::ErrorKind::invalid_data, "the offer has no media sections");
  AnswerPlan plan;
  auto bundle = offer.bundle();
  std::set<std::string> in_bundle(bundle.begin(), bundle.end());
  const ExtMeaning ext_meaning = extension_meanings(offer, bundle);
  std::vector<bool> track_used(opts.tracks.size(), false);
  std::string transport_ufrag;  // the one transport all taken sections share

  for (std::size_t i = 0; i < offer.media.size(); ++i) {
    const auto& m = offer.media[i];
    MediaPlan p;
    p.index = i;
    p.kind = m.kind;
    p.mid = m.mid;
    auto reject = [&](std::string why) {
      p.accepted = false;
      p.reject_reason = std::move(why);
    };
    auto ufrag = offer.ufrag_of(m);
    if (m.port == 0) {
      reject("rejected in the offer");
    } else if (!bundle.empty() && !in_bundle.contains(m.mid)) {
      reject("not in the BUNDLE group");
    } else if (bundle.empty() && !transport_ufrag.empty()) {
      reject("only one transport without BUNDLE");
    } else if (ufrag.empty() || offer.pwd_of(m).empty()) {
      return qm::fail(qm::ErrorKind::invalid_data, "the offer has no ICE credentials");
    } else if (offer.fingerprints_of(m).empty()) {
      return qm::fail(qm::ErrorKind::invalid_data, "the offer has no DTLS fingerprint");
    } else if (!transport_ufrag.empty() && ufrag != transport_ufrag) {
      reject("a second ICE transport in one BUNDLE group");
    } else if (m.kind == "audio" || m.kind == "video") {
      MediaKind kind = m.kind == "audio" ? MediaKind::audio : MediaKind::video;
      if (m.proto.find("RTP/SAVPF") == std::string::npos) {
        reject("profile " + m.proto + " is not supported");
      } else if (!m.rtcp_mux) {
        reject("rtcp-mux is required");
      } else if (auto pick = pick_codec(m, kind, codecs); !pick) {
        reject("no codec in common");
      } else {
        p.accepted = true;
        p.payload_type = pick->first;
        p.codec = *pick->second;
        p.codec.payload_type = static_cast<std::uint8_t>(pick->first);
        for (auto& f : p.codec.capability.rtcp_feedback)
          if (offered_feedback(m, p.payload_type, f) &&
              std::find(p.feedback.begin(), p.feedback.end(), f) == p.feedback.end())
            p.feedback.push_back(f);
        p.extmaps = pick_extensions(m, kind, codecs, opts, ext_meaning);
        p.rtcp_rsize = m.rtcp_rsize;
        auto dir = m.effective_direction();
        bool remote_receives = dir == sdp::Direction::recvonly || dir == sdp::Direction::sendrecv;
        if (remote_receives) {
          for (std::size_t t = 0; t < opts.tracks.size(); ++t)
            if (!track_used[t] && opts.tracks[t].kind == kind) {
              track_used[t] = true;
              p.track = t;
              break;
            }
        }
        if (p.track) p.direction = sdp::Direction::sendonly;
        else if (dir == sdp::Direction::sendrecv || dir == sdp::Direction::sendonly) p.direction = sdp::Direction::recvonly;
        else p.direction = sdp::Direction::inactive;
      }
    } else if (m.kind == "application") {
      bool sctp = (m.proto == "UDP/DTLS/SCTP" || m.proto == "TCP/DTLS/SCTP") &&
                  std::find(m.formats.begin(), m.formats.end(), "webrtc-datachannel") != m.formats.end();
      if (!sctp) {
        reject("data channel format " + m.proto + " is not supported");
      } else if (!opts.application) {
        reject("no data-channel support");
      } else if (auto a = opts.application(m); !a) {
        reject(a.error().text);
      } else {
        p.accepted = true;
        p.application = *a;
      }
    } else {
      reject("media kind " + m.kind + " is not supported");
    }
    if (p.accepted) {
      if (transport_ufrag.empty()) {
        transport_ufrag = ufrag;
        plan.remote_ufrag = ufrag;
        plan.remote_pwd = offer.pwd_of(m);
        plan.remote_fingerprints = offer.fingerprints_of(m);
        // The bundled transport is the first taken section's; the other
        // sections' candidates belong to transports the offerer drops.
        plan.remote_candidates = m.candidates;
        switch (offer.setup_of(m)) {
          case sdp::Setup::active: plan.setup = sdp::Setup::passive; break;
          default: plan.setup = sdp::Setup::active; break;
        }
      }
      if (!m.mid.empty()) plan.bundle.push_back(m.mid);
    }
    plan.media.push_back(std::move(p));
  }
  if (!plan.first_accepted()) return qm::fail(qm::ErrorKind::invalid_data, "no section of the offer could be accepted");
  if (bundle.empty()) plan.bundle.clear();
  return plan;
}

std::string write_answer(const sdp::Session& offer, const AnswerPlan& plan, const AnswerOptions& opts,
                         const std::vector<std::string>& candidates, bool gathering_done) {
  std::string out;
  out.reserve(4096);
  line(out, "v=0");
  line(out, "o=- ", std::to_string(opts.session_id), " 2 IN IP4 127.0.0.1");
  line(out, "s=-");
  line(out, "t=0 0");
  if (!plan.bundle.empty()) {
    std::string g = "a=group:BUNDLE";
    for (auto& mid : plan.bundle) g += " " + mid;
    line(out, g);
  }
  {
    std::string w = "a=msid-semantic: WMS";
    std::vector<std::string> seen;
    for (auto& mp : plan.media)
      if (mp.track) {
        auto& s = opts.tracks[*mp.track].stream_id;
        if (std::find(seen.begin(), seen.end(), s) == seen.end()) seen.push_back(s), w += " " + s;
      }
    line(out, w);
  }
  auto first = plan.first_accepted();
  for (auto& mp : plan.media) {
    const auto& om = offer.media[mp.index];
    if (!mp.accepted) {
      line(out, "m=", om.kind, " 0 ", om.proto + " " + (om.formats.empty() ? std::string("0") : om.formats[0]));
      line(out, "c=IN IP4 0.0.0.0");
      if (!om.mid.empty()) line(out, "a=mid:", om.mid);
      continue;
    }
    if (mp.application) {
      line(out, "m=application 9 ", om.proto, " webrtc-datachannel");
    } else {
      line(out, "m=", om.kind, " 9 ", om.proto + " " + std::to_string(mp.payload_type));
    }
    line(out, "c=IN IP4 0.0.0.0");
    if (!mp.application) line(out, "a=rtcp:9 IN IP4 0.0.0.0");
    line(out, "a=ice-ufrag:", opts.ice_ufrag);
    line(out, "a=ice-pwd:", opts.ice_pwd);
    line(out, "a=ice-options:trickle");
    line(out, "a=fingerprint:sha-256 ", opts.fingerprint_sha256);
    line(out, "a=setup:", sdp::setup_name(plan.setup));
    if (!om.mid.empty()) line(out, "a=mid:", om.mid);
    if (mp.application) {
      line(out, "a=sctp-port:", std::to_string(mp.application->sctp_port));
      line(out, "a=max-message-size:", std::to_string(mp.application->max_message_size));
    } else {
      for (auto& e : mp.extmaps) line(out, "a=extmap:", std::to_string(e.id), " ", e.uri);
      line(out, "a=", sdp::direction_name(mp.direction));
      const LocalTrackInfo* t = mp.track ? &opts.tracks[*mp.track] : nullptr;
      if (t) line(out, "a=msid:", t->stream_id, " ", t->track_id);
      line(out, "a=rtcp-mux");
      if (mp.rtcp_rsize) line(out, "a=rtcp-rsize");
      const auto& cap = mp.codec.capability;
      auto slash = cap.mime_type.find('/');
      std::string enc = slash == std::string::npos ? cap.mime_type : cap.mime_type.substr(slash + 1);
      std::string pt = std::to_string(mp.payload_type);
      std::string rtpmap = pt + " " + enc + "/" + std::to_string(cap.clock_rate);
      if (cap.channels > 1) rtpmap += "/" + std::to_string(cap.channels);
      line(out, "a=rtpmap:", rtpmap);
      for (auto& f : mp.feedback) line(out, "a=rtcp-fb:", pt, " ", f.parameter.empty() ? f.type : f.type + " " + f.parameter);
      if (!cap.sdp_fmtp_line.empty()) line(out, "a=fmtp:", pt, " ", cap.sdp_fmtp_line);
      if (t) {
        auto ssrc = std::to_string(t->ssrc);
        line(out, "a=ssrc:", ssrc, " cname:", opts.cname);
        line(out, "a=ssrc:", ssrc, " msid:", t->stream_id + " " + t->track_id);
      }
    }
    if (first && mp.index == *first) {
      for (auto& c : candidates) line(out, "a=candidate:", c);
      if (gathering_done) line(out, "a=end-of-candidates");
    }
  }
  return out;
}

}  // namespace rtc
