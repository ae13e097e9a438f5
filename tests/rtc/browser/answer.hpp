#pragma once
// The host's answer to the browser page's POST /offer: the offer applied to
// `pc`, an answer made and set, and its candidates waited for until
// `gathered` closes or `limit` passes.
#include <chrono>
#include <memory>
#include <string>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "rtc/peer_connection.hpp"
#include "tests/rtc/browser/http_server.hpp"

namespace rtc_test {

inline qm::Task<HttpReply> answer_offer(std::shared_ptr<rtc::PeerConnection> pc, std::string body,
                                        qm::Chan<int>& gathered, std::chrono::milliseconds limit) {
  auto offer = rtc::SessionDescription::offer(body);
  if (!offer) co_return HttpReply{400, "text/plain", offer.error().text};
  auto set = co_await pc->set_remote_description(*offer);
  if (!set) co_return HttpReply{400, "text/plain", set.error().text};
  auto answer = co_await pc->create_answer();
  if (!answer) co_return HttpReply{500, "text/plain", answer.error().text};
  auto local_set = co_await pc->set_local_description(*answer);
  if (!local_set) co_return HttpReply{500, "text/plain", local_set.error().text};
  (void)co_await qm::within(qm::real_clock(), limit, gathered.recv());
  auto local = pc->local_description();
  if (!local) co_return HttpReply{500, "text/plain", "missing local description"};
  co_return HttpReply{200, "application/sdp", local->sdp()};
}

}  // namespace rtc_test
