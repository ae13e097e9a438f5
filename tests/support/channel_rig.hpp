#pragma once
// A viewer's data channel for tests and benchmarks: a dispatcher context with
// every part fresh, and our SCTP over an in-memory pipe whose host end hands
// its channels to the dispatcher.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "rtc/sctp.hpp"
#include "src/session/dispatch.hpp"
#include "tests/support/datagram_pipe.hpp"

namespace test_support {

// Session `session` on `clock`, with the module's viewer services, sound
// off and no key frame asked for.
inline std::shared_ptr<peer::ChannelContext> channel_context(qm::Clock& clock = qm::real_clock(),
                                                             std::uint64_t session = 1) {
  auto c = std::make_shared<peer::ChannelContext>();
  c->session = session;
  c->input = std::make_shared<input::InputPipe>();
  c->input_rect = std::make_shared<input::PictureArea>();
  c->picture_rect = std::make_shared<capture::StreamRect>();
  c->streams = std::make_shared<peer::StreamSlots>();
  c->stamp = std::make_shared<capture::ScreenActivity>();
  c->status = std::make_shared<capture::ScreenStatus>();
  c->view = std::make_shared<capture::ViewSettings>();
  c->sound_on = std::make_shared<std::atomic<bool>>(false);
  c->keyframe = std::make_shared<std::atomic<bool>>(false);
  c->clock = &clock;
  c->clock_origin = clock.now();
  c->services = peer::module_viewer_services();
  return c;
}

// Both associations and the viewer's open channel; they live as long as this.
struct OpenedChannel {
  std::shared_ptr<rtc::SctpAssociation> host, viewer;
  std::shared_ptr<rtc::DataChannel> channel;
};

// The viewer opens `label`; the host's end is the session's, over `ctx`.
inline qm::Result<OpenedChannel> open_viewer_channel(qm::Runtime& rt, const std::shared_ptr<peer::ChannelContext>& ctx,
                                                     std::string label) {
  auto [host_end, viewer_end] = rtc_test::MemEnd::pair(rt.executor());
  rtc::SctpSettings hs, vs;
  hs.dtls_client = true;
  vs.dtls_client = false;
  auto host = rtc::SctpAssociation::start(rt.executor(), host_end, hs);
  if (!host) return qm::fail("the host's association", host.error());
  auto viewer = rtc::SctpAssociation::start(rt.executor(), viewer_end, vs);
  if (!viewer) return qm::fail("the viewer's association", viewer.error());
  (*host)->on_data_channel(peer::data_channel_handler(ctx));
  rtc::DataChannelInit init(std::move(label));
  auto opened = rt.block_on((*viewer)->open_channel(std::move(init)));
  if (!opened) return qm::fail("the viewer's channel", opened.error());
  return OpenedChannel{*host, *viewer, *opened};
}

}  // namespace test_support
