#!/usr/bin/python3
# The glass-to-glass benchmark's other sender: GStreamer's ximagesrc copy of
# the same X screen, openh264enc and webrtcbin, answering the same viewer
# page. Signalling is one JSON text a line: the viewer's offer and
# candidates on standard input, in the website's shape
# ({"type":"webrtc_offer","offer":{"sdp":...}}, {"type":"webrtc_ice_candidate",
# "candidate":{...}}); the answer and this side's candidates on standard
# output, addressed to the viewer named on the command line.
#
# Between {"type":"split_start"} and {"type":"split_end"} on standard input
# it times the wall milliseconds a frame spends in each of its stages, as the
# host's own report does, and writes them to standard error at the end. The
# pad probes that do it then go: their Python callbacks, about one an RTP
# packet, cost a quarter of a CPU and 15 ms of latency at 1920x1080, which
# the glass-to-glass figures taken after them must not carry.
#
#   g2g_gst.py VIEWER FPS KBITS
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


class Split:
    # Wall milliseconds a frame: copy is ximagesrc's running time at its
    # output less the frame's time stamp (it stamps the frame when its clock
    # wakes it, then reads the screen); convert and encode are the time
    # between a frame entering videoconvert / openh264enc and leaving it;
    # send is from the frame entering rtph264pay to its last RTP packet
    # reaching the socket sink inside webrtcbin (payloading, RTP session,
    # SRTP), matched by the RTP time stamp, which SRTP leaves in the clear.
    def __init__(self):
        self.lock = threading.Lock()
        self.probes = []  # (pad, probe id), removed at the end
        self.ended = False
        self.start()

    def start(self):
        with self.lock:
            self.sums = {"copy": 0, "convert": 0, "encode": 0, "send": 0}
            self.counts = dict.fromkeys(self.sums, 0)
            self.encoded = 0  # bytes out of the encoder
            self.began = time.monotonic_ns()
            self.frames = {}  # RTP time stamp -> [entered rtph264pay, last packet at the sink]
            self.packets = 0
        self.conv_in = self.enc_in = self.pay_in = None

    def end(self):
        with self.lock:
            self.ended = True
            probes, self.probes = self.probes, []
        for p, i in probes:
            p.remove_probe(i)
        with self.lock:
            for entered, last in self.frames.values():
                if last is not None:
                    self.sums["send"] += last - entered
                    self.counts["send"] += 1
            per = {k: self.sums[k] / self.counts[k] / 1e6 if self.counts[k] else 0.0 for k in self.sums}
            span = max(1, time.monotonic_ns() - self.began) / 1e9
            line = "GStreamer split: copy %.1f ms, convert %.1f ms, encode %.1f ms, send %.3f ms a frame; " \
                   "%d frames encoded, %d sent in %d packets; encoded %.0f bytes a frame, %.0f kbit/s" % (
                       per["copy"], per["convert"], per["encode"], per["send"], self.counts["encode"],
                       self.counts["send"], self.packets,
                       self.encoded / self.counts["encode"] if self.counts["encode"] else 0.0,
                       self.encoded * 8 / span / 1000)
        sys.stderr.write(line + "\n")
        sys.stderr.flush()

    def add(self, stage, ns):
        with self.lock:
            self.sums[stage] += ns
            self.counts[stage] += 1

    def on(self, pad, f, kind=Gst.PadProbeType.BUFFER):
        with self.lock:
            if not self.ended:
                self.probes.append((pad, pad.add_probe(kind, lambda _pad, info: (f(info), Gst.PadProbeReturn.OK)[1])))

    def watch(self, pipe):
        def pad(name, direction):
            return pipe.get_by_name(name).get_static_pad(direction)

        src = pipe.get_by_name("src")

        def copied(info):
            buf, rt = info.get_buffer(), src.get_current_running_time()
            if buf.pts != Gst.CLOCK_TIME_NONE and rt != Gst.CLOCK_TIME_NONE and rt >= buf.pts:
                self.add("copy", rt - buf.pts)

        def conv_out(_):
            if self.conv_in is not None:
                self.add("convert", time.monotonic_ns() - self.conv_in)
                self.conv_in = None

        def enc_out(info):
            size = info.get_buffer().get_size()
            with self.lock:
                self.encoded += size
            if self.enc_in is not None:
                self.add("encode", time.monotonic_ns() - self.enc_in)
                self.enc_in = None

        def pay_out(info):
            if self.pay_in is None:
                return
            head = buffers(info)[0].extract_dup(4, 4)
            with self.lock:
                self.frames[int.from_bytes(head, "big")] = [self.pay_in, None]
            self.pay_in = None

        lists = Gst.PadProbeType.BUFFER | Gst.PadProbeType.BUFFER_LIST
        self.on(pad("src", "src"), copied)
        self.on(pad("conv", "sink"), lambda _: setattr(self, "conv_in", time.monotonic_ns()))
        self.on(pad("conv", "src"), conv_out)
        self.on(pad("enc", "sink"), lambda _: setattr(self, "enc_in", time.monotonic_ns()))
        self.on(pad("enc", "src"), enc_out)
        self.on(pad("pay", "sink"), lambda _: setattr(self, "pay_in", time.monotonic_ns()))
        self.on(pad("pay", "src"), pay_out, lists)

        def added(_bin, _sub, element):
            if element.get_factory() and element.get_factory().get_name() == "nicesink":
                self.on(element.get_static_pad("sink"), self.at_sink, lists)

        pipe.connect("deep-element-added", added)

    def at_sink(self, info):
        now = time.monotonic_ns()
        with self.lock:
            for b in buffers(info):
                head = b.extract_dup(0, 8)
                # RTP, not RTCP (payload types 200-204) nor DTLS.
                if len(head) == 8 and head[0] >> 6 == 2 and not 72 <= head[1] & 0x7F <= 76:
                    f = self.frames.get(int.from_bytes(head[4:8], "big"))
                    if f is not None:
                        f[1] = now
                        self.packets += 1


def buffers(info):
    if info.type & Gst.PadProbeType.BUFFER_LIST:
        blist = info.get_buffer_list()
        return [blist.get(i) for i in range(blist.length())]
    return [info.get_buffer()]


split = Split()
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
        "ximagesrc name=src use-damage=false show-pointer=false ! video/x-raw,framerate=%d/1 ! queue max-size-buffers=1 leaky=downstream ! "
        "videoconvert name=conv ! video/x-raw,format=I420 ! "
        "openh264enc name=enc usage-type=screen rate-control=bitrate bitrate=%d complexity=%s gop-size=%d ! "
        "video/x-h264,profile=constrained-baseline ! h264parse config-interval=-1 ! "
        "rtph264pay name=pay aggregate-mode=zero-latency pt=%d ! "
        "application/x-rtp,media=video,encoding-name=H264,payload=%d ! webrtcbin name=w bundle-policy=max-bundle latency=0"
    ) % (fps, kbits * 1000, complexity, fps * 10, pt, pt)
    pipe = Gst.parse_launch(desc)
    webrtc = pipe.get_by_name("w")
    webrtc.connect("on-ice-candidate", on_candidate)
    split.watch(pipe)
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
    if msg.get("type") == "split_start":
        split.start()
    elif msg.get("type") == "split_end":
        split.end()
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
