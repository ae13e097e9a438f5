#include "rtc/sender.hpp"

#include <openssl/rand.h>

#include "rtc/rtp.hpp"

namespace rtc {

namespace detail {

std::uint32_t random_u32() {
  std::uint32_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
    // Not a secret; only needs to differ between streams.
    v = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count() * 2654435761u);
  }
  return v;
}

SenderCore::SenderCore(asio::any_io_executor ex, std::shared_ptr<SampleTrack> track, std::uint32_t ssrc,
                       std::string cname, std::size_t history, qm::Clock& clock, std::size_t max_payload,
                       DropHook drop)
    : track_(std::move(track)),
      ssrc_(ssrc),
      cname_(std::move(cname)),
      clock_(clock),
      max_payload_(max_payload),
      clock_rate_(track_->capability().clock_rate ? track_->capability().clock_rate
                                                  : (track_->kind() == MediaKind::audio ? 48000 : 90000)),
      drop_(std::move(drop)),
      seq_(static_cast<std::uint16_t>(random_u32())),
      ts_base_(random_u32()),
      history_(history == 0 ? 1 : history),
      tap_(ex, 64) {}

void SenderCore::bind(Binding b) {
  std::lock_guard lk(mu_);
  binding_ = std::move(b);
}

std::optional<std::string> SenderCore::mid() const {
  std::lock_guard lk(mu_);
  if (!binding_) return std::nullopt;
  return binding_->mid;
}

void SenderCore::set_path(std::shared_ptr<MediaPath> p) {
  std::lock_guard lk(mu_);
  if (!closed_) path_ = std::move(p);
}

namespace {

struct Prepared {
  std::shared_ptr<MediaPath> path;
  std::vector<qm::Bytes> packets;
};

// Most frames' packets come back to the pool; a key frame's surplus is freed.
constexpr std::size_t spare_packets = 128;

// Builds each payload's packet in place behind its RTP header, in buffers
// taken from the sender's spares.
class PacketBuilder final : public PayloadWriter {
 public:
  PacketBuilder(RtpHeader& h, std::vector<qm::Bytes>& spare, std::vector<qm::Bytes>& out)
      : h_(h), spare_(spare), out_(out) {}

  void begin(std::size_t size, bool marker) override {
    qm::Bytes pkt;
    if (!spare_.empty()) {
      pkt = std::move(spare_.back());
      spare_.pop_back();
      pkt.clear();
    }
    h_.marker = marker;
    // Room for the fixed header with every extension we write, and SRTP.
    pkt.reserve(64 + size + srtp_max_trailer());
    write_rtp_header(pkt, h_);
    ++h_.sequence;
    if (!header_) header_ = pkt.size();
    out_.push_back(std::move(pkt));
  }
  void put(std::span<const std::uint8_t> b) override { out_.back().insert(out_.back().end(), b.begin(), b.end()); }

  std::size_t header_size() const { return header_.value_or(0); }

 private:
  RtpHeader& h_;
  std::vector<qm::Bytes>& spare_;
  std::vector<qm::Bytes>& out_;
  std::optional<std::size_t> header_;
};

}  // namespace

qm::Task<qm::Result<void>> SenderCore::write(Sample s) {
  auto prep = [&]() -> qm::Result<Prepared> {
    std::lock_guard lk(mu_);
    if (closed_) return qm::fail(qm::ErrorKind::closed, "the sender is closed");
    Prepared p;
    if (!binding_ || !path_) return p;
    p.path = path_;
    std::uint32_t ts;
    if (s.duration_before) elapsed_ns_ += std::max<std::int64_t>(0, s.duration.count());
    if (s.packet_timestamp != 0) {
      ts = s.packet_timestamp;
    } else {
      std::int64_t secs = elapsed_ns_ / 1'000'000'000;
      std::int64_t rest = elapsed_ns_ % 1'000'000'000;
      ts = ts_base_ + static_cast<std::uint32_t>(secs * clock_rate_ + (rest * clock_rate_ + 500'000'000) / 1'000'000'000);
    }
    if (!s.duration_before) elapsed_ns_ += std::max<std::int64_t>(0, s.duration.count());
    std::vector<RtpExtension> exts;
    if (binding_->abs_send_time_id) {
      auto ast = abs_send_time_24(ntp_time(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               clock_.wall().time_since_epoch()).count()));
      exts.push_back({static_cast<std::uint8_t>(binding_->abs_send_time_id),
                      {static_cast<std::uint8_t>(ast >> 16), static_cast<std::uint8_t>(ast >> 8),
                       static_cast<std::uint8_t>(ast)}});
    }
    if (binding_->mid_id && !binding_->mid.empty() && binding_->mid.size() <= 16)
      exts.push_back({static_cast<std::uint8_t>(binding_->mid_id), {binding_->mid.begin(), binding_->mid.end()}});
    // 12 bits of least and 12 of most delay, in 10 ms units: none at least,
    // 100 ms at most. A most of 0 would also drop the browser's pacing of a
    // busy stream, which costs a frame of latency there.
    if (binding_->playout_delay_id) exts.push_back({static_cast<std::uint8_t>(binding_->playout_delay_id), {0, 0, 10}});
    RtpHeader h;
    h.payload_type = binding_->payload_type;
    h.timestamp = ts;
    h.ssrc = ssrc_;
    h.sequence = seq_;
    h.extensions = std::move(exts);
    std::vector<qm::Bytes> built;
    built.reserve(s.data.size() / max_payload_ + 4);
    PacketBuilder b(h, spare_, built);
    if (track_->kind() == MediaKind::video) {
      packetize_h264(s.data, max_payload_, b);
    } else if (!s.data.empty()) {
      b.begin(s.data.size(), false);
      b.put(s.data);
    }
    if (built.empty()) return p;
    p.packets.reserve(built.size());
    for (auto& pkt : built) {
      const std::uint16_t seq = seq_;
      const std::size_t payload = pkt.size() - b.header_size();
      QM_TRY_VOID(path_->tx->protect_rtp(pkt));
      ++seq_;
      stats_.packets++;
      stats_.octets += static_cast<std::uint32_t>(payload);
      auto& slot = history_[seq % history_.size()];
      slot.seq = seq;
      slot.valid = true;
      slot.packet.assign(pkt.begin(), pkt.end());
#if QM_TEST_HOOKS
      if (drop_ && drop_(ssrc_, seq)) {
        if (spare_.size() < spare_packets) spare_.push_back(std::move(pkt));
        continue;
      }
#endif
      p.packets.push_back(std::move(pkt));
    }
    sent_any_ = true;
    last_ts_ = ts;
    last_mono_ = clock_.now();
    return p;
  };
  auto p = prep();
  if (!p) co_return std::unexpected(p.error());
  qm::Result<void> sent = qm::ok();
  for (auto& pkt : p->packets) {
    auto r = co_await p->path->conn->send(pkt);
    if (!r) {
      sent = qm::fail("sending RTP", r.error());
      break;
    }
  }
  {
    std::lock_guard lk(mu_);
    for (auto& pkt : p->packets) {
      if (spare_.size() >= spare_packets) break;
      spare_.push_back(std::move(pkt));
    }
  }
  co_return sent;
}

void SenderCore::on_nack(const Nack& n) {
  std::vector<qm::Bytes> again;
  std::shared_ptr<MediaPath> path;
  {
    std::lock_guard lk(mu_);
    if (!path_ || closed_) return;
    path = path_;
    std::size_t budget = 256;
    for (auto seq : n.lost) {
      if (budget-- == 0) break;
      auto& slot = history_[seq % history_.size()];
      if (slot.valid && slot.seq == seq) {
        again.push_back(slot.packet);
        stats_.retransmitted++;
      }
    }
  }
  for (auto& p : again) path->enqueue(std::move(p));
}

void SenderCore::deliver(const std::vector<RtcpPacket>& batch) { tap_.send(batch); }

qm::Task<qm::Result<std::vector<RtcpPacket>>> SenderCore::read_rtcp() {
  auto v = co_await tap_.recv();
  if (!v) co_return qm::fail(qm::ErrorKind::closed, "the sender is closed");
  co_return std::move(*v);
}

std::optional<qm::Bytes> SenderCore::report(qm::Clock::Wall now_wall, qm::Clock::Mono now) {
  std::lock_guard lk(mu_);
  if (!sent_any_ || closed_) return std::nullopt;
  SenderReport sr;
  sr.ssrc = ssrc_;
  sr.ntp = ntp_time(std::chrono::duration_cast<std::chrono::nanoseconds>(now_wall.time_since_epoch()).count());
  auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - last_mono_).count();
  if (since < 0) since = 0;
  sr.rtp_timestamp = last_ts_ + static_cast<std::uint32_t>(since * clock_rate_ / 1'000'000);
  sr.packet_count = stats_.packets;
  sr.octet_count = stats_.octets;
  qm::Bytes out;
  write_sender_report(out, sr);
  write_sdes_cname(out, ssrc_, cname_);
  return out;
}

SenderStats SenderCore::stats() const {
  std::lock_guard lk(mu_);
  return stats_;
}

void SenderCore::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    path_.reset();
  }
  tap_.close();
}

}  // namespace detail

SampleTrack::SampleTrack(CodecCapability capability, std::string track_id, std::string stream_id)
    : cap_(std::move(capability)),
      id_(std::move(track_id)),
      stream_id_(std::move(stream_id)),
      kind_(cap_.mime_type.size() >= 6 && qm::ascii_lower(cap_.mime_type.substr(0, 6)) == "audio/" ? MediaKind::audio
                                                                                                  : MediaKind::video) {}

qm::Task<qm::Result<void>> SampleTrack::write_sample(Sample s) {
  std::shared_ptr<detail::SenderCore> core;
  {
    std::lock_guard lk(mu_);
    core = sender_.lock();
  }
  if (!core) co_return qm::ok();
  co_return co_await core->write(std::move(s));
}

qm::Task<qm::Result<std::vector<RtcpPacket>>> RtpSender::read_rtcp(std::size_t) { return core_->read_rtcp(); }
std::shared_ptr<SampleTrack> RtpSender::track() const { return core_->track(); }
std::uint32_t RtpSender::ssrc() const { return core_->ssrc(); }
std::optional<std::string> RtpSender::mid() const { return core_->mid(); }

}  // namespace rtc
