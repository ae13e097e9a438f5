#include "rtc/rtp.hpp"

#include <algorithm>
#include <cstring>

namespace rtc {

namespace {

void put16(qm::Bytes& o, std::uint16_t v) {
  o.push_back(static_cast<std::uint8_t>(v >> 8));
  o.push_back(static_cast<std::uint8_t>(v));
}
void put32(qm::Bytes& o, std::uint32_t v) {
  put16(o, static_cast<std::uint16_t>(v >> 16));
  put16(o, static_cast<std::uint16_t>(v));
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

constexpr std::uint8_t nal_type(std::uint8_t b) { return b & 0x1f; }
constexpr std::uint8_t nal_stap_a = 24;
constexpr std::uint8_t nal_fu_a = 28;

}  // namespace

void write_rtp_header(qm::Bytes& out, const RtpHeader& h) {
  bool x = !h.extensions.empty();
  out.push_back(static_cast<std::uint8_t>(0x80 | (x ? 0x10 : 0)));
  out.push_back(static_cast<std::uint8_t>((h.marker ? 0x80 : 0) | (h.payload_type & 0x7f)));
  put16(out, h.sequence);
  put32(out, h.timestamp);
  put32(out, h.ssrc);
  if (!x) return;
  std::size_t body = 0;
  for (auto& e : h.extensions) body += 1 + e.data.size();
  std::size_t words = (body + 3) / 4;
  put16(out, 0xBEDE);
  put16(out, static_cast<std::uint16_t>(words));
  std::size_t start = out.size();
  for (auto& e : h.extensions) {
    out.push_back(static_cast<std::uint8_t>(e.id << 4 | ((e.data.size() - 1) & 0x0f)));
    out.insert(out.end(), e.data.begin(), e.data.end());
  }
  out.resize(start + words * 4, 0);
}

qm::Result<RtpView> parse_rtp(std::span<const std::uint8_t> p) {
  if (p.size() < 12) return qm::fail(qm::ErrorKind::invalid_data, "RTP packet too short");
  if ((p[0] >> 6) != 2) return qm::fail(qm::ErrorKind::invalid_data, "RTP version is not 2");
  RtpView v;
  std::size_t cc = p[0] & 0x0f;
  bool x = p[0] & 0x10;
  bool pad = p[0] & 0x20;
  v.header.marker = p[1] & 0x80;
  v.header.payload_type = p[1] & 0x7f;
  v.header.sequence = get16(&p[2]);
  v.header.timestamp = get32(&p[4]);
  v.header.ssrc = get32(&p[8]);
  std::size_t off = 12 + cc * 4;
  if (off > p.size()) return qm::fail(qm::ErrorKind::invalid_data, "RTP CSRC list past the end");
  if (x) {
    if (off + 4 > p.size()) return qm::fail(qm::ErrorKind::invalid_data, "RTP extension header past the end");
    std::uint16_t profile = get16(&p[off]);
    std::size_t len = static_cast<std::size_t>(get16(&p[off + 2])) * 4;
    std::size_t body = off + 4;
    if (body + len > p.size()) return qm::fail(qm::ErrorKind::invalid_data, "RTP extension past the end");
    if (profile == 0xBEDE) {
      std::size_t i = body;
      while (i < body + len) {
        std::uint8_t b = p[i];
        if (b == 0) { ++i; continue; }
        std::uint8_t id = b >> 4;
        std::size_t l = (b & 0x0f) + 1u;
        if (id == 15) break;
        if (i + 1 + l > body + len) return qm::fail(qm::ErrorKind::invalid_data, "RTP extension element past the end");
        v.header.extensions.push_back({id, {p.begin() + static_cast<std::ptrdiff_t>(i + 1),
                                            p.begin() + static_cast<std::ptrdiff_t>(i + 1 + l)}});
        i += 1 + l;
      }
    }
    off = body + len;
  }
  std::size_t end = p.size();
  if (pad) {
    std::size_t n = p.back();
    if (n == 0 || off + n > end) return qm::fail(qm::ErrorKind::invalid_data, "RTP padding past the start");
    end -= n;
  }
  v.payload = p.subspan(off, end - off);
  return v;
}

std::vector<std::span<const std::uint8_t>> split_annexb(std::span<const std::uint8_t> s) {
  std::vector<std::span<const std::uint8_t>> out;
  std::size_t n = s.size();
  // Finds the next start code at or after i; gives its position and length.
  // Jumps from zero byte to zero byte: a coded picture has few of them.
  auto next_start = [&](std::size_t i) -> std::pair<std::size_t, std::size_t> {
    while (i + 2 < n) {
      auto* z = static_cast<const std::uint8_t*>(std::memchr(s.data() + i, 0, n - 2 - i));
      if (!z) break;
      i = static_cast<std::size_t>(z - s.data());
      if (s[i + 1] == 0) {
        if (s[i + 2] == 1) return {i, 3};
        if (i + 3 < n && s[i + 2] == 0 && s[i + 3] == 1) return {i, 4};
      }
      ++i;
    }
    return {n, 0};
  };
  auto [pos, len] = next_start(0);
  if (pos > 0) {
    // Leading bytes without a start code.
    std::size_t end = pos;
    while (end > 0 && s[end - 1] == 0) --end;
    if (end > 0) out.push_back(s.subspan(0, end));
  }
  while (pos < n) {
    std::size_t begin = pos + len;
    auto [npos, nlen] = next_start(begin);
    std::size_t end = npos;
    // Trailing zero bytes belong to the next start code (or are padding).
    while (end > begin && s[end - 1] == 0) --end;
    if (end > begin) out.push_back(s.subspan(begin, end - begin));
    pos = npos;
    len = nlen;
  }
  return out;
}

void packetize_h264(std::span<const std::uint8_t> au, std::size_t max_payload, PayloadWriter& out) {
  auto nals = split_annexb(au);
  std::size_t i = 0;
  while (i < nals.size()) {
    auto nal = nals[i];
    std::uint8_t t = nal_type(nal[0]);
    // SPS, PPS (and what follows them while it fits) travel together.
    if (t == 7 || t == 8) {
      std::size_t j = i;
      std::size_t size = 1;
      std::uint8_t nri = 0;
      while (j < nals.size()) {
        std::uint8_t tj = nal_type(nals[j][0]);
        if ((tj != 7 && tj != 8) || size + 2 + nals[j].size() > max_payload) break;
        size += 2 + nals[j].size();
        nri = std::max<std::uint8_t>(nri, nals[j][0] & 0x60);
        ++j;
      }
      if (j - i >= 2) {
        out.begin(size, j == nals.size());
        const std::uint8_t head = static_cast<std::uint8_t>(nri | nal_stap_a);
        out.put({&head, 1});
        for (std::size_t k = i; k < j; ++k) {
          const std::uint8_t len[2] = {static_cast<std::uint8_t>(nals[k].size() >> 8),
                                       static_cast<std::uint8_t>(nals[k].size())};
          out.put(len);
          out.put(nals[k]);
        }
        i = j;
        continue;
      }
    }
    const bool last_nal = i + 1 == nals.size();
    if (nal.size() <= max_payload) {
      out.begin(nal.size(), last_nal);
      out.put(nal);
    } else {
      const std::size_t chunk = max_payload - 2;
      std::size_t off = 1;  // the NAL header travels in the FU header
      while (off < nal.size()) {
        std::size_t take = std::min(chunk, nal.size() - off);
        std::uint8_t fu[2] = {static_cast<std::uint8_t>((nal[0] & 0xe0) | nal_fu_a), t};
        if (off == 1) fu[1] |= 0x80;
        if (off + take == nal.size()) fu[1] |= 0x40;
        out.begin(2 + take, last_nal && off + take == nal.size());
        out.put(fu);
        out.put(nal.subspan(off, take));
        off += take;
      }
    }
    ++i;
  }
}

std::vector<Payload> packetize_h264(std::span<const std::uint8_t> au, std::size_t max_payload) {
  struct Collect final : PayloadWriter {
    std::vector<Payload> out;
    void begin(std::size_t size, bool marker) override {
      out.emplace_back().marker = marker;
      out.back().data.reserve(size);
    }
    void put(std::span<const std::uint8_t> b) override { out.back().data.insert(out.back().data.end(), b.begin(), b.end()); }
  } c;
  packetize_h264(au, max_payload, c);
  return std::move(c.out);
}

qm::Result<std::optional<qm::Bytes>> H264Depacketizer::push(std::span<const std::uint8_t> p, bool marker) {
  static constexpr std::uint8_t sc[4] = {0, 0, 0, 1};
  auto fail = [&](const char* why) {
    au_.clear();
    in_fu_ = false;
    return qm::fail(qm::ErrorKind::invalid_data, why);
  };
  if (p.empty()) return fail("empty H264 payload");
  std::uint8_t t = nal_type(p[0]);
  if (t >= 1 && t <= 23) {
    if (in_fu_) return fail("FU-A fragment left unfinished");
    au_.insert(au_.end(), sc, sc + 4);
    au_.insert(au_.end(), p.begin(), p.end());
  } else if (t == nal_stap_a) {
    if (in_fu_) return fail("FU-A fragment left unfinished");
    std::size_t i = 1;
    while (i < p.size()) {
      if (i + 2 > p.size()) return fail("STAP-A size past the end");
      std::size_t n = static_cast<std::size_t>(p[i] << 8 | p[i + 1]);
      i += 2;
      if (n == 0 || i + n > p.size()) return fail("STAP-A unit past the end");
      au_.insert(au_.end(), sc, sc + 4);
      au_.insert(au_.end(), p.begin() + static_cast<std::ptrdiff_t>(i), p.begin() + static_cast<std::ptrdiff_t>(i + n));
      i += n;
    }
  } else if (t == nal_fu_a) {
    if (p.size() < 2) return fail("FU-A too short");
    bool start = p[1] & 0x80;
    bool end = p[1] & 0x40;
    if (start) {
      if (in_fu_) return fail("FU-A start inside a fragment");
      au_.insert(au_.end(), sc, sc + 4);
      au_.push_back(static_cast<std::uint8_t>((p[0] & 0xe0) | (p[1] & 0x1f)));
      in_fu_ = true;
    } else if (!in_fu_) {
      return fail("FU-A continuation without a start");
    }
    au_.insert(au_.end(), p.begin() + 2, p.end());
    if (end) in_fu_ = false;
  } else {
    return fail("unsupported H264 payload type");
  }
  if (!marker) return std::optional<qm::Bytes>();
  if (in_fu_) return fail("access unit ended inside a fragment");
  std::optional<qm::Bytes> done(std::move(au_));
  au_.clear();
  return done;
}

std::uint64_t ntp_time(std::int64_t unix_ns) {
  constexpr std::uint64_t epoch_offset = 2208988800ull;  // 1900 to 1970, in seconds
  std::uint64_t ns = static_cast<std::uint64_t>(unix_ns);
  std::uint64_t secs = ns / 1'000'000'000ull + epoch_offset;
  std::uint64_t frac = ((ns % 1'000'000'000ull) << 32) / 1'000'000'000ull;
  return secs << 32 | frac;
}

std::uint32_t abs_send_time_24(std::uint64_t ntp) { return static_cast<std::uint32_t>((ntp >> 14) & 0xFFFFFF); }

}  // namespace rtc
