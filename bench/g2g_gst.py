#!/usr/bin/python3
# The glass-to-glass benchmark's other sender: GStreamer's ximagesrc copy of
# the same X screen, openh264enc and webrtcbin, answering the same viewer
# page. Signalling is one JSON text a line: the viewer's offer and
# candidates on standard input, in the website's shape
# ({"type":"webrtc_offer","offer":{"sdp":...}}, {"type":"webrtc_ice_candidate",
# "candidate":{...}}); the answer and this side's candidates on standard
# output, addressed to the viewer named on the command line.
#
# Between {"type":"count_start"} and {"type":"count_end"} on standard input
# it counts the frames and bytes out of the encoder, and writes them to
# standard error at the end: one pad probe, one call a frame, so that the
# sender's CPU and latency in the same span carry next to nothing of it.
#
#   g2g_gst.py VIEWER FPS KBITS [COMPLEXITY [WxH]]
#
# WxH scales the screen before the encoder (videoscale, bilinear: at the
# 2:3 shrink of a 1080p screen to 720p each picture element is made from
# one or two screen pixels each way, as the host's area average makes it),
# in ximagesrc's own streaming thread, as the host's copy thread also scales
# its copy.
import json
import re
import sys
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstSdp", "1.0")
gi.require_version("GstWebRTC", "1.0")
from gi.repository import GLib, Gst, GstSdp, GstWebRTC  # noqa: E402

viewer, fps, kbits = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
# The host's encoder runs at medium complexity; "low" is GStreamer at its fastest.
complexity = sys.argv[4] if len(sys.argv) > 4 else "medium"
scale = None
if len(sys.argv) > 5:
    w, h = sys.argv[5].split("x")
    scale = (int(w), int(h))
Gst.init(None)
loop = GLib.MainLoop()
out_lock = threading.Lock()


def say(obj):
    obj["viewer"] = viewer
    with out_lock:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


def h264_payload(sdp):
    # The viewer's H.264 payload type for packetization-mode=1, constrained
    # baseline first.
    best = None
    for pt, fmtp in re.findall(r"a=fmtp:(\d+) ([^\r\n]*)", sdp):
        if "packetization-mode=1" not in fmtp or "profile-level-id=42" not in fmtp:
            continue
        if re.search(r"a=rtpmap:%s H264/90000" % pt, sdp):
            if "42e01f" in fmtp:
                return int(pt)
            best = best or int(pt)
    return best


class Count:
    # Frames and bytes out of the encoder between start and end.
    def __init__(self):
        self.lock = threading.Lock()
        self.probe = None
        self.pad = None

    def start(self, pipe):
        if pipe is None:
            return
        with self.lock:
            self.frames = 0
            self.bytes = 0
            self.began = time.monotonic_ns()
        self.pad = pipe.get_by_name("enc").get_static_pad("src")
        self.probe = self.pad.add_probe(Gst.PadProbeType.BUFFER, self.out)

    def out(self, _pad, info):
        size = info.get_buffer().get_size()
        with self.lock:
            self.frames += 1
            self.bytes += size
        return Gst.PadProbeReturn.OK

    def end(self):
        if self.probe is None:
            return
        self.pad.remove_probe(self.probe)
        self.probe = None
        with self.lock:
            span = max(1, time.monotonic_ns() - self.began) / 1e9
            n = self.frames
            line = "GStreamer encoded: %d frames in %.1f s, %.1f frames a second; %.0f bytes a frame, %.0f kbit/s" % (
                n, span, n / span, self.bytes / n if n else 0.0, self.bytes * 8 / span / 1000)
        sys.stderr.write(line + "\n")
        sys.stderr.flush()


count = Count()
pipe = None
webrtc = None
early = []  # the viewer's candidates that came before its offer


def on_candidate(_, mline, candidate):
    say({"type": "webrtc_ice_candidate", "candidate": {"candidate": candidate, "sdpMLineIndex": mline}})


def on_answer(promise, _):
    promise.wait()
    reply = promise.get_reply()
    answer = reply.get_value("answer") if reply is not None and reply.has_field("answer") else None
    if answer is None or answer.sdp is None:
        sys.stderr.write("no answer: %s\n" % (reply.to_string() if reply is not None else "no reply"))
        loop.quit()
        return
    webrtc.emit("set-local-description", answer, Gst.Promise.new())
    say({"type": "webrtc_answer", "answer": {"type": "answer", "sdp": answer.sdp.as_text()}})


def on_offer_set(promise, _):
    promise.wait()
    reply = promise.get_reply()
    if reply is not None and reply.has_field("error"):
        sys.stderr.write("offer refused: %s\n" % reply.to_string())
    webrtc.emit("create-answer", None, Gst.Promise.new_with_change_func(on_answer, None))


def start(offer_sdp):
    global pipe, webrtc
    pt = h264_payload(offer_sdp) or 102
    desc = (
        "ximagesrc name=src use-damage=false show-pointer=false ! video/x-raw,framerate=%d/1 ! %s"
        "queue max-size-buffers=1 leaky=downstream ! "
        "videoconvert name=conv ! video/x-raw,format=I420 ! "
        "openh264enc name=enc usage-type=screen rate-control=bitrate bitrate=%d complexity=%s gop-size=%d ! "
        "video/x-h264,profile=constrained-baseline ! h264parse config-interval=-1 ! "
        "rtph264pay name=pay aggregate-mode=zero-latency pt=%d ! "
        "application/x-rtp,media=video,encoding-name=H264,payload=%d ! webrtcbin name=w bundle-policy=max-bundle latency=0"
    ) % (fps, "videoscale method=bilinear add-borders=false ! video/x-raw,width=%d,height=%d,pixel-aspect-ratio=1/1 ! "
         % scale if scale else "", kbits * 1000, complexity, fps * 10, pt, pt)
    pipe = Gst.parse_launch(desc)
    webrtc = pipe.get_by_name("w")
    webrtc.connect("on-ice-candidate", on_candidate)
    pipe.set_state(Gst.State.PLAYING)
    ok, sdp = GstSdp.SDPMessage.new_from_text(offer_sdp)
    offer = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.OFFER, sdp)
    webrtc.emit("set-remote-description", offer, Gst.Promise.new_with_change_func(on_offer_set, None))
    for mline, cand in early:
        webrtc.emit("add-ice-candidate", mline, cand)


def handle(line):
    try:
        msg = json.loads(line)
    except ValueError:
        return False
    if msg.get("type") == "count_start":
        count.start(pipe)
    elif msg.get("type") == "count_end":
        count.end()
    elif msg.get("type") == "webrtc_offer" and pipe is None:
        start(msg["offer"]["sdp"])
    elif msg.get("type") == "webrtc_ice_candidate":
        c = msg.get("candidate") or {}
        if c.get("candidate"):
            mline = int(c.get("sdpMLineIndex") or 0)
            if webrtc is None:
                early.append((mline, c["candidate"]))
            else:
                webrtc.emit("add-ice-candidate", mline, c["candidate"])
    return False


def reader():
    for line in sys.stdin:
        GLib.idle_add(handle, line)
    GLib.idle_add(loop.quit)


threading.Thread(target=reader, daemon=True).start()
loop.run()
if pipe is not None:
    pipe.set_state(Gst.State.NULL)
