#include "src/session/health.hpp"

#include <mutex>

#include "src/encode/check.hpp"
#include "src/encode/download.hpp"
#include "src/encode/problems.hpp"
#include "src/encode/video_encoder.hpp"
#include "src/session/dispatch.hpp"
#include "src/session/env.hpp"
#include "src/session/registry.hpp"

namespace peer {

std::uint8_t state_code_of(rtc::PeerConnectionState s) {
  switch (s) {
    case rtc::PeerConnectionState::connected: return 1;
    case rtc::PeerConnectionState::disconnected: return 2;
    case rtc::PeerConnectionState::failed: return 3;
    case rtc::PeerConnectionState::closed: return 4;
    default: return 0;
  }
}

void connect_encoder_reports() {
  encode::set_problem_sink([](const std::string& text) { set_last_problem(text); });
  encode::set_keyframe_requests_clearer([] { clear_keyframe_requests(); });
  encode::set_live_view_drops_clearer([] { clear_viewer_drops(); });
}

bool switch_to_software_video() {
  if (encode::SOFTWARE_VIDEO.exchange(true)) return false;
  encode::ENCODER_GENERATION.fetch_add(1);
  return true;
}

void on_peer_state(PeerStateShared& sh, Notice& connected_notice, std::atomic<bool>& keyframe,
                   std::uint64_t session, rtc::PeerConnectionState s, qm::Clock& clock) {
  auto& env = session_env();
  if (env.out_line) env.out_line("Vell peer " + std::string(rtc::state_name(s)));
  sh.state_code = state_code_of(s);
  sh.state_notice.notify();
  if (s == rtc::PeerConnectionState::connected) {
    keyframe = true;
    sh.was_connected = true;
    connected_notice.notify();
    return;
  }
  if (s != rtc::PeerConnectionState::disconnected && s != rtc::PeerConnectionState::failed) return;
  if (sh.was_connected.exchange(false)) {
    note_viewer_drop(session, clock.now(), [&](std::size_t drops) {
      if (drops < 3 || !switch_to_software_video()) return;
      const std::string why = "the live view kept dropping";
      set_last_problem(why);
      if (env.err_line) env.err_line("Quillmere: " + why + ", so video is using OpenH264.");
    });
  }
  sh.drop_notice.notify();
}

}  // namespace peer
