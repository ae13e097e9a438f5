#include "src/session/feedback.hpp"

#include <cmath>
#include <string>
#include <type_traits>

#include "src/capture/frames.hpp"
#include "src/session/env.hpp"

namespace peer {

namespace {

std::atomic<std::uint64_t> g_estimate_keys{1};

const char* stream_name(int s) { return s == 0 ? "main" : s == 1 ? "monitor" : "window"; }

// The usable estimate of a REMB packet, if it has one.
std::optional<std::uint32_t> remb_value(const rtc::ReceiverEstimatedMaxBitrate& r) {
  if (!std::isfinite(r.bitrate) || r.bitrate <= 0 || r.ssrcs.empty()) return std::nullopt;
  double t = std::trunc(r.bitrate);
  if (t >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(t);
}

}  // namespace

std::uint64_t next_estimate_key() { return g_estimate_keys.fetch_add(1); }

namespace {

// Milliseconds on the estimates' clock, never 0 (0 marks no stamp).
std::uint64_t estimate_stamp() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  capture::ESTIMATE_CLOCK)
                .count();
  return static_cast<std::uint64_t>(ms < 0 ? 0 : ms) + 1;
}

// The session's entry, made empty when it has none; the caller holds the lock.
capture::RembEntry& entry_of(std::vector<capture::RembEntry>& list, std::uint64_t key) {
  for (auto& e : list)
    if (e.session == key) return e;
  return list.emplace_back(capture::RembEntry{key, 0, 0});
}

}  // namespace

void note_remb(std::uint64_t key, std::uint32_t bps) {
  auto& list = capture::REMB_ESTIMATES;
  std::lock_guard lk(list.mu);
  auto& e = entry_of(list.list, key);
  e.estimate = bps;
  e.stamp = estimate_stamp();
}

void note_loss(std::uint64_t key, std::uint8_t fraction) {
  auto& list = capture::REMB_ESTIMATES;
  std::lock_guard lk(list.mu);
  auto& e = entry_of(list.list, key);
  e.lost = fraction;
  e.lost_stamp = estimate_stamp();
}

void forget_remb(std::uint64_t key) {
  auto& list = capture::REMB_ESTIMATES;
  std::lock_guard lk(list.mu);
  std::erase_if(list.list, [key](const capture::RembEntry& e) { return e.session == key; });
}

void handle_rtcp_batch(FeedbackState& st, const std::vector<rtc::RtcpPacket>& batch, qm::Clock& clock) {
  if (st.stream == 0) {
    for (auto& p : batch) {
      auto* r = std::get_if<rtc::ReceiverEstimatedMaxBitrate>(&p);
      if (!r) continue;
      auto bps = remb_value(*r);
      if (bps && *bps >= MIN_REMB) {
        note_remb(st.estimate_key, *bps);
        break;
      }
    }
    // The viewer's reception reports tell the link control whether the
    // picture's rate is being lost on the way.
    std::optional<std::uint8_t> lost;
    for (auto& p : batch) {
      const std::vector<rtc::ReportBlock>* blocks = nullptr;
      if (auto* rr = std::get_if<rtc::ReceiverReport>(&p)) blocks = &rr->reports;
      else if (auto* sr = std::get_if<rtc::SenderReport>(&p)) blocks = &sr->reports;
      if (!blocks) continue;
      for (auto& b : *blocks) lost = std::max(lost.value_or(0), b.fraction_lost);
    }
    if (lost) note_loss(st.estimate_key, *lost);
  }
  // A full intra request asks for the same thing a picture loss does: the
  // answer offers "ccm fir", so a viewer may ask only that way.
  bool loss = false;
  for (auto& p : batch)
    if (std::holds_alternative<rtc::PictureLossIndication>(p) || std::holds_alternative<rtc::FullIntraRequest>(p)) {
      loss = true;
      break;
    }
  if (!loss) return;
  auto now = clock.now();
  auto i = static_cast<std::size_t>(st.stream);
  if (i < 3 && st.flags[i] && st.gates) request_keyframe(*st.flags[i], st.gates->by_stream[i], now);
  if (!st.last_loss_line || clock.now() - *st.last_loss_line >= std::chrono::seconds(1)) {
    st.last_loss_line = clock.now();
    auto& f = session_env().err_line;
    if (f)
      f(std::string("Quillmere picture loss on the ") + stream_name(st.stream) +
        " picture: keyframe asked for that picture only");
  }
}

RtcpRead sender_rtcp(std::shared_ptr<rtc::RtpSender> sender) {
  return [sender]() { return sender->read_rtcp(1500); };
}

qm::Task<void> video_rtcp_task(RtcpRead read, FeedbackState st) {
  auto& clock = *session_env().clock;
  for (;;) {
    auto batch = co_await read();
    if (!batch) break;
    handle_rtcp_batch(st, *batch, clock);
  }
  if (st.stream == 0) forget_remb(st.estimate_key);
}

}  // namespace peer
