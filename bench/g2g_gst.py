#!/usr/bin/python3
# The glass-to-glass benchmark's other sender: GStreamer's ximagesrc copy of
# the same X screen, openh264enc and webrtcbin, answering the same viewer
# page. Signalling is one JSON text a line: the viewer's offer and
# candidates on standard input, in the website's shape
# ({"type":"webrtc_offer","offer":{"sdp":...}}, {"type":"webrtc_ice_candidate",
# "candidate":{...}}); the answer and this side's candidates on standard
# output, addressed to the viewer named on the command line.
#
#   g2g_gst.py VIEWER FPS KBITS
import json
import re
import sys
import threading

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstSdp", "1.0")
gi.require_version("GstWebRTC", "1.0")
from gi.repository import GLib, Gst, GstSdp, GstWebRTC  # noqa: E402

viewer, fps, kbits = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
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


pipe = None
webrtc = None
early = []  # the viewer's candidates that came before its offer


def on_candidate(_, mline, candidate):
    say({"type": "webrtc_ice_candidate", "candidate": {"candidate": candidate, "sdpMLineIndex": mline}})


def on_answer(promise, _):
    promise.wait()
    answer = promise.get_reply().get_value("answer")
    webrtc.emit("set-local-description", answer, Gst.Promise.new())
    say({"type": "webrtc_answer", "answer": {"type": "answer", "sdp": answer.sdp.as_text()}})


def on_offer_set(promise, _):
    promise.wait()
    webrtc.emit("create-answer", None, Gst.Promise.new_with_change_func(on_answer, None))


def start(offer_sdp):
    global pipe, webrtc
    pt = h264_payload(offer_sdp) or 102
    desc = (
        "ximagesrc use-damage=false show-pointer=false ! video/x-raw,framerate=%d/1 ! queue max-size-buffers=1 leaky=downstream ! "
        "videoconvert ! video/x-raw,format=I420 ! "
        "openh264enc usage-type=screen rate-control=bitrate bitrate=%d complexity=low gop-size=%d ! "
        "video/x-h264,profile=constrained-baseline ! h264parse config-interval=-1 ! "
        "rtph264pay aggregate-mode=zero-latency pt=%d ! "
        "application/x-rtp,media=video,encoding-name=H264,payload=%d ! webrtcbin name=w bundle-policy=max-bundle latency=0"
    ) % (fps, kbits * 1000, fps * 10, pt, pt)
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
    if msg.get("type") == "webrtc_offer" and pipe is None:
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
