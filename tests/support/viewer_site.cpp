#include "tests/support/viewer_site.hpp"

#include <atomic>

namespace qm_test {

namespace {

using json = nlohmann::json;

const char* PAGE = R"HTML(<!doctype html>
<html><body>
<script>
// Each page talks to its own paths: a request the page before it made
// while it was being replaced reaches that page's own queue, never this one's.
const base = location.pathname;
const post = (path, o) => fetch(path, {method: 'POST', body: JSON.stringify(o)}).catch(() => {});
const log = (o) => post(base + '/log', o);
(async () => {
  const params = new URLSearchParams(location.search);
  // "?ice=<JSON list>": the relay servers the viewer knows.
  const pc = new RTCPeerConnection({iceServers: JSON.parse(params.get('ice') || '[]')});
  pc.addTransceiver('video', {direction: 'recvonly'});
  pc.addTransceiver('audio', {direction: 'recvonly'});
  const dc = pc.createDataChannel('input');
  window.qm_dc = dc;  // tests send viewer texts on it
  window.pc = pc;
  window.hostTexts = [];
  dc.onopen = () => log({dc: 'open'});
  dc.onmessage = (e) => window.hostTexts.push(String(e.data));
  pc.ontrack = (e) => {
    const el = document.createElement(e.track.kind);
    // Sound plays unmuted: the browser measures a track's level after its volume.
    el.muted = e.track.kind === 'video';
    el.autoplay = true;
    el.srcObject = e.streams[0] || new MediaStream([e.track]);
    document.body.appendChild(el);
    el.play().catch(() => {});
    if (e.track.kind === 'video') useWith(el);
  };
  // The person's pointer over the picture and keys on the page go to the
  // host as its input texts, so the page can use the screen, not only show it.
  const send = (o) => { if (dc.readyState === 'open') dc.send(JSON.stringify(o)); };
  const useWith = (el) => {
    const at = (e) => {
      const r = el.getBoundingClientRect();
      const clamp = (v) => Math.min(1, Math.max(0, v));
      return {x: clamp((e.clientX - r.left) / Math.max(1, r.width)), y: clamp((e.clientY - r.top) / Math.max(1, r.height))};
    };
    el.addEventListener('pointermove', (e) => send({t: 'move', ...at(e)}));
    el.addEventListener('pointerdown', (e) => {
      try { el.setPointerCapture(e.pointerId); } catch (_) {}
      send({t: 'down', ...at(e), b: e.button}); e.preventDefault(); });
    el.addEventListener('pointerup', (e) => { send({t: 'up', ...at(e), b: e.button}); e.preventDefault(); });
    el.addEventListener('contextmenu', (e) => e.preventDefault());
    el.addEventListener('wheel', (e) => {
      // The host turns the wheel by notches; away from the person is up.
      const notches = (d) => Math.min(4, Math.max(-4, -(e.deltaMode === 0 ? d / 100 : d)));
      const dy = notches(e.deltaY), dx = notches(e.deltaX);
      if (dy !== 0 || dx !== 0) send({t: 'wheel', ...at(e), dy, dx});
      e.preventDefault();
    }, {passive: false});
  };
  const key = (down) => (e) => {
    if (!e.code) return;
    send({t: 'key', down, code: e.code});
    e.preventDefault();
  };
  window.addEventListener('keydown', key(true));
  window.addEventListener('keyup', key(false));
  // "?relaydelay=<ms>": the viewer's relay candidates go that much later.
  const relayDelay = Number(params.get('relaydelay') || 0);
  pc.onicecandidate = (e) => {
    if (!e.candidate) return;
    const send = () => post(base + '/signal', {type: 'webrtc_ice_candidate', candidate: e.candidate.toJSON()});
    if (relayDelay > 0 && / typ relay /.test(e.candidate.candidate)) setTimeout(send, relayDelay);
    else send();
  };
  pc.onconnectionstatechange = () => log({state: pc.connectionState});
  await pc.setLocalDescription(await pc.createOffer());
  // "?twcc=0" plays a viewer that offers no transport-wide feedback, so its
  // bandwidth estimates come as REMB.
  let offer = pc.localDescription.sdp;
  if (location.search.includes('twcc=0'))
    offer = offer.replace(/a=rtcp-fb:\d+ transport-cc\r\n/g, '').replace(/a=extmap:\d+ [^\r]*transport-wide-cc[^\r]*\r\n/g, '');
  // "?setup=active" plays a viewer that takes the DTLS client's part, so
  // the host is the DTLS server.
  if (params.get('setup') === 'active') offer = offer.replace(/a=setup:actpass/g, 'a=setup:active');
  await post(base + '/signal', {type: 'webrtc_offer', offer: {sdp: offer, type: 'offer'}});
  log({offer: offer});
  (async () => {
    for (;;) {
      const r = await fetch(base + '/poll').catch(() => null);
      if (!r) { await new Promise((d) => setTimeout(d, 200)); continue; }
      if (r.status !== 200) continue;
      const m = await r.json();
      if (m.type === 'webrtc_answer') {
        await pc.setRemoteDescription({type: 'answer', sdp: m.answer.sdp});
        log({answer: pc.remoteDescription.sdp});
      } else if (m.type === 'webrtc_ice_candidate') {
        await pc.addIceCandidate(m.candidate).catch((e) => log({error: 'candidate: ' + e}));
      }
    }
  })().catch((e) => log({error: String(e)}));
  setInterval(async () => {
    const out = {t: performance.now(), state: pc.connectionState};
    const stats = await pc.getStats();
    stats.forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video' && (s.mid === '0' || (s.mid === undefined && !out.video)))
        out.video = {framesDecoded: s.framesDecoded || 0, keyFramesDecoded: s.keyFramesDecoded || 0,
                     frameWidth: s.frameWidth || 0, frameHeight: s.frameHeight || 0,
                     packetsReceived: s.packetsReceived || 0};
      if (s.type === 'inbound-rtp' && s.kind === 'audio')
        out.audio = {packetsReceived: s.packetsReceived || 0, totalAudioEnergy: s.totalAudioEnergy || 0,
                     audioLevel: s.audioLevel || 0, totalSamplesReceived: s.totalSamplesReceived || 0};
      if (s.type === 'transport') out.transport = {dtlsState: s.dtlsState, pair: s.selectedCandidatePairId || ''};
    });
    const pair = out.transport && out.transport.pair && stats.get(out.transport.pair);
    if (pair) out.pair = {local: stats.get(pair.localCandidateId).candidateType,
                          remote: stats.get(pair.remoteCandidateId).candidateType};
    log(out);
  }, 500);
})().catch((e) => log({error: String(e)}));
</script>
</body></html>
)HTML";

asio::awaitable<void> reply(Exchange& ex, int status, std::string type, std::string body) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
                     "\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n";
  co_await ex.write(head + body);
}

}  // namespace

ViewerSite::ViewerSite(TestSite& page, std::shared_ptr<AgentConn> web, std::string viewer)
    : ViewerSite(page,
                 Relay{[web](std::string t) { web->send_text(std::move(t)); },
                       [web](std::chrono::milliseconds wait) { return web->next_text(wait); },
                       [web] { return web->closed(); }},
                 std::move(viewer)) {}

ViewerSite::ViewerSite(TestSite& page, Relay relay, std::string viewer)
    : page_(page), relay_(std::move(relay)), viewer_(std::move(viewer)) {
  auto sh = sh_;
  auto send = relay_.send;
  auto id = viewer_;
  static std::atomic<unsigned> sites{0};
  base_ = "/site" + std::to_string(++sites) + "/viewer";
  page_.on(base_, Handler([](Exchange& ex) { return reply(ex, 200, "text/html; charset=utf-8", PAGE); }));
  page_.on(base_ + "/signal", Handler([send, id](Exchange& ex) -> asio::awaitable<void> {
             auto j = json::parse(ex.request().body(), nullptr, false);
             if (!j.is_object()) {
               co_await reply(ex, 400, "text/plain", "not an object");
               co_return;
             }
             j["viewer"] = id;
             send(j.dump());
             co_await reply(ex, 204, "text/plain", "");
           }));
  page_.on(base_ + "/log", Handler([sh](Exchange& ex) -> asio::awaitable<void> {
             auto j = json::parse(ex.request().body(), nullptr, false);
             {
               std::lock_guard lk(sh->mu);
               sh->reports.push_back(std::move(j));
             }
             co_await reply(ex, 204, "text/plain", "");
           }));
  page_.on(base_ + "/poll", Handler([sh](Exchange& ex) -> asio::awaitable<void> {
             for (int i = 0; i < 50; ++i) {
               std::optional<std::string> t;
               {
                 std::lock_guard lk(sh->mu);
                 if (!sh->to_page.empty()) {
                   t = std::move(sh->to_page.front());
                   sh->to_page.pop_front();
                 }
               }
               if (t) {
                 co_await reply(ex, 200, "application/json", *t);
                 co_return;
               }
               co_await ex.pause(std::chrono::milliseconds(20));
             }
             co_await reply(ex, 204, "text/plain", "");
           }));
  pump_ = std::thread([this] { pump(); });
}

ViewerSite::~ViewerSite() {
  stop_ = true;
  if (pump_.joinable()) pump_.join();
}

void ViewerSite::pump() {
  while (!stop_) {
    auto t = relay_.next(std::chrono::milliseconds(100));
    if (!t) {
      if (relay_.closed()) return;
      continue;
    }
    auto j = json::parse(*t, nullptr, false);
    bool mine = j.is_object() && j.value("viewer", "") == viewer_ && j.value("type", "").starts_with("webrtc_");
    std::lock_guard lk(sh_->mu);
    if (mine) {
      sh_->host.push_back(*t);
      sh_->to_page.push_back(*t);
    } else {
      sh_->other.push_back(*t);
    }
  }
}

std::string ViewerSite::page_url(const std::string& query) const { return page_.url("127.0.0.1") + base_ + query; }

std::vector<nlohmann::json> ViewerSite::reports() const {
  std::lock_guard lk(sh_->mu);
  return sh_->reports;
}

std::vector<std::string> ViewerSite::host_texts() const {
  std::lock_guard lk(sh_->mu);
  return sh_->host;
}

std::vector<std::string> ViewerSite::other_texts() const {
  std::lock_guard lk(sh_->mu);
  return sh_->other;
}

}  // namespace qm_test
