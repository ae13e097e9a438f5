#pragma once
// The viewer page the browser test loads: it offers recvonly video, recvonly
// audio and a data channel (which says "ping" when open), posts its offer to /offer, applies the answer,
// plays what arrives, and posts getStats figures to /log twice a second.
#include <string>

namespace rtc_test {

inline std::string viewer_page() {
  return R"HTML(<!doctype html>
<html><body>
<script>
const log = (o) => fetch('/log', {method: 'POST', body: JSON.stringify(o)}).catch(() => {});
(async () => {
  const pc = new RTCPeerConnection();
  pc.addTransceiver('video', {direction: 'recvonly'});
  pc.addTransceiver('audio', {direction: 'recvonly'});
  const dc = pc.createDataChannel('input');
  dc.onopen = () => dc.send('ping');
  dc.onmessage = (e) => log({dc: e.data});
  pc.ontrack = (e) => {
    const el = document.createElement(e.track.kind);
    el.muted = true;
    el.autoplay = true;
    el.srcObject = e.streams[0] || new MediaStream([e.track]);
    document.body.appendChild(el);
    el.play().catch(() => {});
  };
  pc.onconnectionstatechange = () => log({state: pc.connectionState});
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise((done) => {
    if (pc.iceGatheringState === 'complete') return done();
    pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') done(); };
    setTimeout(done, 3000);
  });
  const res = await fetch('/offer', {method: 'POST', body: pc.localDescription.sdp});
  if (!res.ok) { log({error: 'offer refused: ' + await res.text()}); return; }
  await pc.setRemoteDescription({type: 'answer', sdp: await res.text()});
  setInterval(async () => {
    const out = {t: performance.now(), state: pc.connectionState};
    (await pc.getStats()).forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video')
        out.video = {framesDecoded: s.framesDecoded || 0, frameWidth: s.frameWidth || 0,
                     frameHeight: s.frameHeight || 0, nackCount: s.nackCount || 0,
                     packetsReceived: s.packetsReceived || 0, packetsLost: s.packetsLost || 0,
                     pliCount: s.pliCount || 0, firCount: s.firCount || 0};
      if (s.type === 'inbound-rtp' && s.kind === 'audio')
        out.audio = {packetsReceived: s.packetsReceived || 0};
      if (s.type === 'transport')
        out.transport = {dtlsState: s.dtlsState, tlsVersion: s.tlsVersion, srtpCipher: s.srtpCipher};
    });
    log(out);
  }, 500);
})().catch((e) => log({error: String(e)}));
</script>
</body></html>
)HTML";
}

}  // namespace rtc_test
