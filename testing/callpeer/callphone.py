#!/usr/bin/python3
"""The friend's phone for the app's call tests.

It plays a friend's phone against the real app: through the test cloud's control API it rings the
laptop (an "incoming" frame), answers the laptop's call ("answered"), ends, pushes its own sealed
webrtc_message frames and reads the laptop's from GET /social/frames. It seals and opens the
box-v1 inner payloads itself with PyNaCl and runs its own webrtcbin graph: a tone of the test's
choosing goes out, and a Goertzel detector measures what comes in. ICE runs on 127.0.0.1 only.
It shares no code with the app: what the laptop writes is checked here (seq rising, the sender's
role, "fp" equal to the SDP's fingerprint line), and every fault is reported.

Commands come on standard input, one JSON object a line; each gets exactly one JSON line back:
  {"cmd":"ring","media":"audio"}                 -> {"ok":true,"call_id":...}
  {"cmd":"ring","kind":"group","channel_id":"9"} -> a group ring of that space
  {"cmd":"ring","again":true}                    -> the ringing call's ring sent once more, as phones repeat it
  {"cmd":"expect"}                               -> the desk acks the laptop's next invite with a call id of ours
  {"cmd":"answer","timeout_ms":N}                -> waits for the laptop's invite and answers it
  {"cmd":"tone","hz":440}  /  {"cmd":"tone","hz":0}
  {"cmd":"mute","on":true}                       -> the mic_muted verb, sealed, and silence
  {"cmd":"end"}                                  -> the call ends from this side
  {"cmd":"heard","hz":440,"since_ms":T}          -> {"ok":true,"ms":M}: how long that tone came in since T
  {"cmd":"tamper","what":"fingerprint"}          -> the next sealed SDP names another certificate
  {"cmd":"rekey"}                                -> a new phone: a new key pair in the directory
  {"cmd":"wait","for":"connected","timeout_ms":N}-> waits for a state of the media or the call
  {"cmd":"state"}                                -> what this phone saw, its faults among it, RTP counts
  {"cmd":"quit"}
Times are milliseconds of the Unix clock.

Run with --selftest to check its own graph and sealing against a second copy of itself.
"""

import argparse
import base64
import collections
import json
import math
import os
import re
import secrets
import sys
import threading
import time
import urllib.error
import urllib.request
import uuid

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstWebRTC", "1.0")
gi.require_version("GstSdp", "1.0")
from gi.repository import GLib, Gst, GstSdp, GstWebRTC  # noqa: E402
from nacl.public import Box, PrivateKey, PublicKey  # noqa: E402

RATE = 48000
BLOCK = 960  # 20 ms at 48 kHz
KEEP_BLOCKS = 50 * 120  # two minutes of what came in
FP_LINE = re.compile(r"^a=fingerprint:(\S+ \S+)[ \t]*\r?$", re.M)

# The ICE agents of every graph, kept for the life of the process: the bindings would drop the
# agent's last reference with the wrapper.
_AGENTS = []


def now_ms():
    return int(time.time() * 1000)


def b64(data):
    return base64.b64encode(data).decode()


def unb64(text):
    return base64.b64decode(text, validate=True)


def fingerprint_of(sdp):
    m = FP_LINE.search(sdp or "")
    return m.group(1) if m else ""


def other_fingerprint():
    """A sha-256 fingerprint of no certificate anyone holds."""
    return "sha-256 " + ":".join("%02X" % b for b in secrets.token_bytes(32))


def goertzel_ratio(samples, hz):
    """How much of the block's energy is at hz: near 1 for a pure tone there, near 0 elsewhere."""
    n = len(samples)
    if n == 0:
        return 0.0, 0.0
    k = 2.0 * math.cos(2.0 * math.pi * hz / RATE)
    s1 = s2 = 0.0
    energy = 0.0
    for x in samples:
        s0 = x + k * s1 - s2
        s2 = s1
        s1 = s0
        energy += x * x
    power = s1 * s1 + s2 * s2 - k * s1 * s2
    rms = math.sqrt(energy / n)
    if energy <= 0:
        return 0.0, rms
    return power / (n * energy / 2.0), rms


class Sealer:
    """box-v1 inner payloads between this phone and one laptop, in both directions."""

    def __init__(self, priv, self_id, peer_pub, peer_id):
        self.priv = priv
        self.self_id = self_id
        self.peer_id = peer_id
        self.box = Box(priv, PublicKey(peer_pub))
        self.send_seq = collections.defaultdict(int)
        self.recv_seq = collections.defaultdict(int)

    def seal(self, call_id, kind, role, sdp=None, candidate=None, fp=None):
        """The sealed signal object ({enc, spk, nonce, ct}) and its seq."""
        self.send_seq[call_id] += 1
        seq = self.send_seq[call_id]
        p = {
            "v": 1,
            "callId": call_id,
            "kind": kind,
            "type": kind,
            "fromUserId": self.self_id,
            "toUserId": self.peer_id,
            "role": "offer" if role == "caller" else "answer",
            "seq": seq,
            "ts": now_ms(),
        }
        if sdp is not None:
            p["sdp"] = sdp
            p["fp"] = fp if fp is not None else fingerprint_of(sdp)
        if candidate is not None:
            p["candidate"] = candidate
        nonce = secrets.token_bytes(24)
        ct = self.box.encrypt(json.dumps(p).encode(), nonce).ciphertext
        pub = bytes(self.priv.public_key)
        return {"enc": "box-v1", "spk": b64(pub), "nonce": b64(nonce), "ct": b64(ct)}, seq

    def open(self, signal, call_id, peer_role):
        """The laptop's inner payload and the faults found in it (an empty list when none)."""
        faults = []
        if not isinstance(signal, dict) or signal.get("enc") != "box-v1":
            return None, ["a webrtc_message signal that is not box-v1"]
        try:
            plain = self.box.decrypt(unb64(signal["ct"]), unb64(signal["nonce"]))
        except Exception:  # noqa: BLE001 - any failure to open is the same fault
            return None, ["a sealed signal that does not open with the laptop's key"]
        try:
            p = json.loads(plain)
        except ValueError:
            return None, ["an inner payload that is not JSON"]
        kind = p.get("kind") or p.get("type") or ""
        if p.get("kind") and p.get("type") and p["kind"] != p["type"]:
            faults.append("kind and type disagree")
        if str(p.get("callId", "")).lower() != call_id.lower():
            faults.append("callId is not the call's")
        if str(p.get("fromUserId")) != self.peer_id:
            faults.append("fromUserId is not the laptop's atom")
        if str(p.get("toUserId")) != self.self_id:
            faults.append("toUserId is not this phone")
        want_role = "offer" if peer_role == "caller" else "answer"
        if p.get("role") != want_role:
            faults.append("role %r where %r was due" % (p.get("role"), want_role))
        seq = p.get("seq")
        if not isinstance(seq, int) or seq <= self.recv_seq[call_id]:
            faults.append("seq %r after %d" % (seq, self.recv_seq[call_id]))
        else:
            self.recv_seq[call_id] = seq
        if not isinstance(p.get("ts"), (int, float)):
            faults.append("no ts")
        sdp = p.get("sdp")
        if sdp is not None:
            line = fingerprint_of(sdp)
            if not line:
                faults.append("an sdp without a fingerprint line")
            elif str(p.get("fp", "")).lower() != line.lower():
                faults.append("fp is not the sdp's fingerprint line")
        elif kind in ("offer", "answer"):
            faults.append("an %s without sdp" % kind)
        p["kind"] = kind
        return p, faults


class Media:
    """One call's webrtcbin graph: a tone out, a detector on what comes in."""

    def __init__(self, name, hz, on_sdp, on_ice, watch=(440, 660, 880)):
        self.name = name
        self.on_sdp = on_sdp
        self.on_ice = on_ice
        self.lock = threading.Lock()
        self.blocks = collections.deque(maxlen=KEEP_BLOCKS)  # (ms, samples, {hz: heard})
        self.watch = set(watch)
        self.pending = b""
        self.remote_set = False
        self.early_ice = []
        self.sdp_out = False
        self.ice_out = []
        self.tamper = None
        self.state = "new"
        self.directions = {}  # "local"/"remote" -> the audio m-line's direction, for a failure's message
        self.pipe = Gst.parse_launch(
            "webrtcbin name=w bundle-policy=max-bundle latency=60 "
            "audiotestsrc name=src is-live=true wave=sine freq=%d volume=%s ! audioconvert ! audioresample ! "
            "audio/x-raw,rate=48000,channels=1 ! opusenc frame-size=20 bitrate=32000 ! rtpopuspay pt=111 ! "
            "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000,encoding-params=(string)2 ! w."
            % (hz or 440, "0.5" if hz else "0.0")
        )
        self.w = self.pipe.get_by_name("w")
        self.src = self.pipe.get_by_name("src")
        agent = self.w.get_property("ice-agent")
        _AGENTS.append(agent)
        agent.emit("add-local-ip-address", "127.0.0.1")
        self.w.connect("on-ice-candidate", self._ice)
        self.w.connect("pad-added", self._pad)
        self.w.connect("notify::connection-state", self._conn)
        bus = self.pipe.get_bus()
        bus.add_signal_watch()
        bus.connect("message::error", self._error)
        self.pipe.set_state(Gst.State.PLAYING)

    # Signalling.

    def offer(self):
        def done(promise):
            reply = promise.get_reply()
            desc = reply.get_value("offer")
            self._local(desc)

        self.w.emit("create-offer", None, Gst.Promise.new_with_change_func(done))

    def remote(self, kind, sdp):
        res, msg = GstSdp.SDPMessage.new_from_text(sdp)
        if res != GstSdp.SDPResult.OK:
            raise ValueError("an sdp that does not parse")
        t = GstWebRTC.WebRTCSDPType.OFFER if kind == "offer" else GstWebRTC.WebRTCSDPType.ANSWER
        desc = GstWebRTC.WebRTCSessionDescription.new(t, msg)
        self.directions["remote"] = sdp_direction(sdp)

        def set_done(_promise):
            with self.lock:
                self.remote_set = True
                early, self.early_ice = self.early_ice, []
            for mline, cand in early:
                self.w.emit("add-ice-candidate", mline, cand)
            if kind == "offer":
                self._answer()

        self.w.emit("set-remote-description", desc, Gst.Promise.new_with_change_func(set_done))

    def _answer(self):
        def done(promise):
            # The reply is the promise's own: it is held while the description is read.
            reply = promise.get_reply()
            desc = reply.get_value("answer")
            self._local(desc)

        self.w.emit("create-answer", None, Gst.Promise.new_with_change_func(done))

    def _local(self, desc):
        sdp = desc.sdp.as_text()
        kind = "offer" if desc.type == GstWebRTC.WebRTCSDPType.OFFER else "answer"
        fp = None
        if self.tamper == "fingerprint":
            self.tamper = None
            fake = other_fingerprint()
            sdp = FP_LINE.sub("a=fingerprint:" + fake, sdp)
            fp = fake
        self.directions["local"] = sdp_direction(sdp)
        # The description is set here first, so an answer coming back finds the offer in place;
        # candidates found meanwhile wait until it has gone out, so none overtakes it.
        def set_done(_promise):
            self.on_sdp(kind, sdp, fp)
            with self.lock:
                self.sdp_out = True
                queued, self.ice_out = self.ice_out, []
            for mline, cand in queued:
                self.on_ice(mline, cand)

        self.w.emit("set-local-description", desc, Gst.Promise.new_with_change_func(set_done))

    def _ice(self, _w, mline, cand):
        with self.lock:
            if not self.sdp_out:
                self.ice_out.append((mline, cand))
                return
        self.on_ice(mline, cand)

    def add_ice(self, mline, cand):
        with self.lock:
            if not self.remote_set:
                self.early_ice.append((mline, cand))
                return
        self.w.emit("add-ice-candidate", mline, cand)

    def _conn(self, *_):
        st = self.w.get_property("connection-state")
        self.state = st.value_nick if hasattr(st, "value_nick") else str(st)

    def _error(self, _bus, msg):
        err, _dbg = msg.parse_error()
        self.state = "error: " + str(err)

    # Receiving.

    def _pad(self, _w, pad):
        if pad.get_direction() != Gst.PadDirection.SRC:
            return
        chain = Gst.parse_bin_from_description(
            "rtpopusdepay ! opusdec ! audioconvert ! audioresample ! "
            "audio/x-raw,format=S16LE,rate=48000,channels=1 ! appsink name=ear emit-signals=true sync=false",
            True,
        )
        self.pipe.add(chain)
        chain.get_by_name("ear").connect("new-sample", self._sample)
        chain.sync_state_with_parent()
        pad.link(chain.get_static_pad("sink"))

    def _sample(self, sink):
        sample = sink.emit("pull-sample")
        buf = sample.get_buffer()
        ok, info = buf.map(Gst.MapFlags.READ)
        if not ok:
            return Gst.FlowReturn.OK
        data = bytes(info.data)
        buf.unmap(info)
        with self.lock:
            self.pending += data
            while len(self.pending) >= BLOCK * 2:
                chunk, self.pending = self.pending[: BLOCK * 2], self.pending[BLOCK * 2 :]
                samples = memoryview(chunk).cast("h").tolist()
                self.blocks.append((now_ms(), samples, {hz: self._hears(samples, hz) for hz in self.watch}))
        return Gst.FlowReturn.OK

    @staticmethod
    def _hears(samples, hz):
        ratio, rms = goertzel_ratio(samples, hz)
        return ratio > 0.4 and rms > 300

    def heard(self, hz, since_ms):
        with self.lock:
            blocks = [b for b in self.blocks if b[0] >= since_ms]
            fresh = hz not in self.watch
            self.watch.add(hz)
        n = 0
        for _at, samples, seen in blocks:
            hit = self._hears(samples, hz) if fresh or hz not in seen else seen[hz]
            n += 1 if hit else 0
        return n * BLOCK * 1000 // RATE

    def tone(self, hz):
        if hz:
            self.src.set_property("freq", float(hz))
            self.src.set_property("volume", 0.5)
        else:
            self.src.set_property("volume", 0.0)

    def packets(self):
        """The RTP packets sent and received so far, from webrtcbin's own statistics."""
        promise = Gst.Promise.new()
        self.w.emit("get-stats", None, promise)
        if promise.wait() != Gst.PromiseResult.REPLIED:
            return {}
        out = {"sent": 0, "received": 0}

        def each(_field, value):
            if isinstance(value, Gst.Structure):
                if value.has_field("packets-sent") and value.get_name().startswith("outbound-rtp"):
                    out["sent"] += value.get_value("packets-sent")
                if value.has_field("packets-received") and value.get_name().startswith("inbound-rtp"):
                    out["received"] += value.get_value("packets-received")
            return True

        promise.get_reply().foreach(each)
        return out

    def close(self):
        self.pipe.set_state(Gst.State.NULL)


class Cloud:
    """The test cloud's control API."""

    def __init__(self, base):
        self.base = base.rstrip("/")

    def post(self, path, body):
        req = urllib.request.Request(self.base + path, data=json.dumps(body).encode(), method="POST")
        req.add_header("Content-Type", "application/json")
        with urllib.request.urlopen(req, timeout=5) as r:
            return json.loads(r.read() or b"null")

    def get(self, path):
        with urllib.request.urlopen(self.base + path, timeout=5) as r:
            return json.loads(r.read() or b"null")


class Phone:
    """The friend: one call at a time, with the laptop of one account."""

    def __init__(self, cloud, atom, device, laptop, laptop_pub, priv, hz, name=""):
        self.cloud = cloud
        self.name = name
        self.atom = atom
        self.device = device
        self.laptop = laptop
        self.laptop_pub = laptop_pub
        self.sealer = Sealer(priv, atom, laptop_pub, laptop)
        self.pub = bytes(priv.public_key)
        self.hz = hz
        self.lock = threading.Lock()
        self.cv = threading.Condition(self.lock)
        self.call_id = ""
        self.role = ""  # this phone's role in the call
        self.call_state = "idle"
        self.laptop_device = ""
        self.invite = None
        self.expect_id = ""
        self.media = None
        self.faults = []
        self.verbs = []  # the laptop's call_signal events, in order
        self.kinds = []  # the laptop's opened signal kinds, in order
        self.peer_muted = False
        self.seen = 0
        self.tamper = None
        self.stop = False
        self.poller = threading.Thread(target=self._poll, daemon=True)

    def _publish(self):
        body = {"id": self.atom, "encryption_key": b64(self.pub)}
        if self.name:
            body["first_name"] = self.name
        r = self.cloud.post("/state/account", body)
        if not (isinstance(r, dict) and r.get("ok", True) is not False):
            raise RuntimeError("the cloud would not take this phone's key")

    def start(self):
        self._publish()
        self.seen = len(self._frames())
        self.poller.start()

    # The social link as the cloud relays it.

    def _frames(self):
        try:
            out = self.cloud.get("/social/frames")
        except (urllib.error.URLError, OSError, ValueError):
            return []
        return out if isinstance(out, list) else []

    def _push(self, frame):
        r = self.cloud.post("/social/push", {"text": json.dumps(frame)})
        if not (isinstance(r, dict) and r.get("ok")):
            raise RuntimeError("the cloud would not push the frame")

    def _poll(self):
        while not self.stop:
            frames = self._frames()
            if len(frames) < self.seen:
                self.seen = 0  # the cloud was reset
            for f in frames[self.seen :]:
                for line in str(f.get("text", "")).splitlines():
                    try:
                        j = json.loads(line)
                    except ValueError:
                        continue
                    if isinstance(j, dict):
                        try:
                            self._laptop_frame(j)
                        except Exception as e:  # noqa: BLE001 - a fault of ours is reported, not fatal
                            with self.lock:
                                self.faults.append("the phone failed on a frame: %s" % e)
            self.seen = len(frames)
            time.sleep(0.04)

    def _laptop_frame(self, j):
        typ = j.get("type")
        d = j.get("data") if isinstance(j.get("data"), dict) else {}
        if typ == "call_signal":
            ev = str(d.get("event", ""))
            cid = str(d.get("callId", "")).lower()
            with self.cv:
                self.verbs.append(ev)
                if ev == "invite" and str(d.get("to")) == self.atom:
                    self.invite = d
                    self.laptop_device = str(d.get("fromDeviceId", "")) or self.laptop_device
                elif cid and cid == self.call_id:
                    if d.get("fromDeviceId"):
                        self.laptop_device = str(d["fromDeviceId"])
                    if ev == "answer" and self.role == "caller" and self.call_state == "ringing":
                        self.call_state = "connecting"
                        self._start_media(offer=True)
                    elif ev in ("decline", "end", "cancel"):
                        self._ended(ev)
                    elif ev == "ring_ack":
                        pass
                self.cv.notify_all()
            return
        if typ != "webrtc_message":
            return
        cid = str(d.get("callId", "")).lower()
        with self.cv:
            if str(d.get("to")) != self.atom:
                return
            if cid != self.call_id or not self.media:
                self.faults.append("a sealed signal for a call this phone is not in")
                return
            laptop_role = "callee" if self.role == "caller" else "caller"
            p, faults = self.sealer.open(d.get("signal"), cid, laptop_role)
            self.faults.extend(faults)
            if p is None:
                return
            kind = p["kind"]
            self.kinds.append(kind)
            media = self.media
            self.cv.notify_all()
        if kind in ("offer", "answer"):
            if (kind == "offer") != (self.role == "callee"):
                with self.lock:
                    self.faults.append("an %s to the %s" % (kind, self.role))
                return
            media.remote(kind, p["sdp"])
        elif kind == "ice":
            c = p.get("candidate")
            if isinstance(c, dict) and isinstance(c.get("candidate"), str):
                media.add_ice(int(c.get("sdpMLineIndex", 0) or 0), c["candidate"])
            elif isinstance(c, str):
                media.add_ice(0, c)
        elif kind in ("mic_muted", "mic_unmuted"):
            with self.lock:
                self.peer_muted = kind == "mic_muted"

    # Sending.

    def _send_signal(self, kind, sdp=None, candidate=None, fp=None):
        with self.lock:
            cid, role = self.call_id, self.role
        signal, _seq = self.sealer.seal(cid, kind, role, sdp=sdp, candidate=candidate, fp=fp)
        data = {
            "type": kind,
            "callId": cid,
            "from": self.atom,
            "to": self.laptop,
            "fromDeviceId": self.device,
            "signal": signal,
        }
        if self.laptop_device:
            data["toDeviceId"] = self.laptop_device
        self._push({"type": "webrtc_message", "data": data})

    def _start_media(self, offer):
        def on_sdp(kind, sdp, fp):
            self._send_signal(kind, sdp=sdp, fp=fp)

        def on_ice(mline, cand):
            self._send_signal("ice", candidate={"candidate": cand, "sdpMLineIndex": mline, "sdpMid": "0"})

        self.media = Media(self.atom, self.hz, on_sdp, on_ice)
        self.media.tamper, self.tamper = self.tamper, None
        if offer:
            m = self.media
            threading.Thread(target=m.offer, daemon=True).start()

    def _ended(self, why):
        self.call_state = "ended:" + why
        if self.media:
            self.media.close()
            self.media = None

    # Commands.

    def do(self, c):
        cmd = c.get("cmd")
        if cmd == "ring":
            return self.ring(c)
        if cmd == "expect":
            return self.expect()
        if cmd == "answer":
            return self.answer(int(c.get("timeout_ms", 20000)))
        if cmd == "tone":
            self.hz = int(c.get("hz", 0))
            if self.media:
                self.media.tone(self.hz)
            return {"ok": True}
        if cmd == "mute":
            on = bool(c.get("on", True))
            if not self.media:
                return {"ok": False, "error": "no call"}
            self.media.tone(0 if on else self.hz)
            self._send_signal("mic_muted" if on else "mic_unmuted")
            return {"ok": True}
        if cmd == "end":
            return self.end()
        if cmd == "heard":
            with self.lock:
                m = self.media
            if not m:
                return {"ok": True, "ms": 0}
            return {"ok": True, "ms": m.heard(int(c["hz"]), int(c.get("since_ms", 0)))}
        if cmd == "rekey":
            return self.rekey()
        if cmd == "tamper":
            if c.get("what") != "fingerprint":
                return {"ok": False, "error": "only the fingerprint can be tampered with"}
            self.tamper = "fingerprint"
            return {"ok": True}
        if cmd == "wait":
            return self.wait(str(c.get("for", "")), int(c.get("timeout_ms", 20000)))
        if cmd == "state":
            # The RTP counts are asked of webrtcbin outside the lock its own callbacks take.
            media = self.media
            return dict(self.state(), packets=media.packets() if media else {})
        return {"ok": False, "error": "no such command: %r" % cmd}

    def ring(self, c):
        with self.lock:
            again = bool(c.get("again")) and self.call_state == "ringing" and self.role == "caller"
            if not again and (self.media or self.call_state in ("ringing", "connecting")):
                return {"ok": False, "error": "a call is up"}
            if not again:
                self.call_id = str(uuid.uuid4())
                self.peer_muted = False
                self.role = "caller"
                self.call_state = "ringing"
        data = {
            "event": "incoming",
            "callId": self.call_id,
            "from": self.atom,
            "callerDeviceId": self.device,
            "callType": c.get("media", "audio"),
        }
        if c.get("kind") == "group":
            data["kind"] = "group"
            data["channelId"] = str(c.get("channel_id", ""))
        self._push({"type": "call_signal", "data": data})
        return {"ok": True, "call_id": self.call_id}

    def rekey(self):
        """A new phone: a new key pair, published in the directory in place of the old one."""
        priv = PrivateKey.generate()
        with self.lock:
            self.sealer = Sealer(priv, self.atom, self.laptop_pub, self.laptop)
            self.pub = bytes(priv.public_key)
        self._publish()
        return {"ok": True, "pub": b64(self.pub)}

    def expect(self):
        cid = str(uuid.uuid4())
        self.cloud.post("/social/calls", {"invite": "ack", "call_id": cid})
        with self.lock:
            self.expect_id = cid
            self.invite = None
        return {"ok": True, "call_id": cid}

    def answer(self, timeout_ms):
        until = time.time() + timeout_ms / 1000.0
        with self.cv:
            while self.invite is None and time.time() < until:
                self.cv.wait(0.05)
            if self.invite is None:
                return {"ok": False, "error": "no invite came"}
            if not self.expect_id:
                return {"ok": False, "error": "the desk was not told the call id (expect first)"}
            self.call_id = self.expect_id
            self.peer_muted = False
            self.expect_id = ""
            self.invite = None
            self.role = "callee"
            self.call_state = "connecting"
            self._start_media(offer=False)
        self._push(
            {"type": "call_signal", "data": {"event": "answered", "callId": self.call_id, "deviceId": self.device}}
        )
        return {"ok": True, "call_id": self.call_id}

    def end(self):
        with self.cv:
            cid = self.call_id
            if not cid:
                return {"ok": False, "error": "no call"}
            ringing = self.call_state == "ringing"
            self._ended("phone")
        ev = {"event": "cancelled"} if ringing else {"event": "ended", "reason": "hangup"}
        self._push({"type": "call_signal", "data": dict(ev, callId=cid)})
        return {"ok": True}

    def wait(self, what, timeout_ms):
        until = time.time() + timeout_ms / 1000.0
        while time.time() < until:
            s = self.state()
            if what in (s["media"], s["call"]) or (what == "ended" and s["call"].startswith("ended")):
                return dict(s, ok=True)
            if what.startswith("verb:") and what[5:] in s["verbs"]:
                return dict(s, ok=True)
            time.sleep(0.05)
        return dict(self.state(), ok=False, error="no %s in time" % what)

    def state(self):
        with self.lock:
            return {
                "ok": True,
                "call_id": self.call_id,
                "role": self.role,
                "call": self.call_state,
                "media": self.media.state if self.media else "none",
                "directions": dict(self.media.directions) if self.media else {},
                "peer_muted": self.peer_muted,
                "verbs": list(self.verbs),
                "kinds": list(self.kinds),
                "faults": list(self.faults),
            }


def sdp_direction(sdp):
    for line in sdp.splitlines():
        if line.strip() in ("a=sendrecv", "a=sendonly", "a=recvonly", "a=inactive"):
            return line.strip()[2:]
    return "sendrecv"


def serve(args):
    out = sys.stdout
    try:
        priv = PrivateKey(bytes.fromhex(args.key)) if args.key else PrivateKey.generate()
        phone = Phone(
            Cloud(args.control),
            args.atom,
            args.device,
            args.laptop,
            unb64(args.laptop_pub),
            priv,
            args.hz,
            args.name,
        )
    except Exception as e:  # noqa: BLE001 - a key that is no key is said, as every failure is
        out.write(json.dumps({"ok": False, "error": "the keys given are not usable: %s" % e}) + "\n")
        out.flush()
        return 1
    try:
        phone.start()
    except (urllib.error.URLError, OSError, ValueError) as e:
        out.write(json.dumps({"ok": False, "error": "the test cloud did not answer: %s" % e}) + "\n")
        out.flush()
        return 1
    out.write(json.dumps({"ok": True, "ready": True, "pub": b64(phone.pub)}) + "\n")
    out.flush()
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            c = json.loads(line)
            if c.get("cmd") == "quit":
                out.write(json.dumps({"ok": True}) + "\n")
                out.flush()
                break
            r = phone.do(c)
        except Exception as e:  # noqa: BLE001 - every command answers, a failure as its error
            r = {"ok": False, "error": str(e)}
        out.write(json.dumps(r) + "\n")
        out.flush()
    phone.stop = True
    if phone.media:
        phone.media.close()
    return 0


def selftest():
    """Two copies of the phone's graph and sealer against each other, on this machine alone."""
    a_key, b_key = PrivateKey.generate(), PrivateKey.generate()
    a_seal = Sealer(a_key, "7", bytes(b_key.public_key), "8")
    b_seal = Sealer(b_key, "8", bytes(a_key.public_key), "7")
    cid = str(uuid.uuid4())
    problems = []

    # Sealing: what one seals the other opens, and the checks see a replay and a wrong binding.
    sdp = "v=0\r\na=fingerprint:sha-256 AA:BB\r\n"
    sig, seq = a_seal.seal(cid, "offer", "caller", sdp=sdp)
    p, faults = b_seal.open(sig, cid, "caller")
    if seq != 1 or faults or p["sdp"] != sdp or p["fp"] != "sha-256 AA:BB":
        problems.append("a sealed offer did not open clean: %r" % faults)
    _p, faults = b_seal.open(sig, cid, "caller")
    if not any(f.startswith("seq") for f in faults):
        problems.append("a replay was not seen")
    sig, _ = a_seal.seal(cid, "answer", "callee", sdp=sdp, fp="sha-256 CC:DD")
    _p, faults = b_seal.open(sig, cid, "caller")
    if "fp is not the sdp's fingerprint line" not in faults or not any(f.startswith("role") for f in faults):
        problems.append("a wrong role and binding were not seen: %r" % faults)
    stranger = Sealer(PrivateKey.generate(), "7", bytes(b_key.public_key), "8")
    sig, _ = stranger.seal(cid, "ice", "caller", candidate={"candidate": "x"})
    if b_seal.open(sig, cid, "caller")[0] is not None:
        problems.append("a stranger's box opened")

    # Media: a 440 Hz tone one way, 660 Hz the other, over ICE on 127.0.0.1.
    peers = {}

    def relay(src, dst):
        def on_sdp(kind, text, _fp):
            GLib.idle_add(lambda: peers[dst].remote(kind, text) and False)

        def on_ice(mline, cand):
            peers[dst].add_ice(mline, cand)

        return on_sdp, on_ice

    a_sdp, a_ice = relay("a", "b")
    b_sdp, b_ice = relay("b", "a")
    peers["a"] = Media("a", 440, a_sdp, a_ice)
    peers["b"] = Media("b", 660, b_sdp, b_ice)
    loop = GLib.MainLoop()
    threading.Thread(target=loop.run, daemon=True).start()
    start = now_ms()
    peers["a"].offer()
    deadline = time.time() + 20
    while time.time() < deadline:
        if peers["b"].heard(440, start) >= 1000 and peers["a"].heard(660, start) >= 1000:
            break
        time.sleep(0.2)
    b440, a660 = peers["b"].heard(440, start), peers["a"].heard(660, start)
    if b440 < 1000 or a660 < 1000:
        problems.append("the tones did not come through (%d ms and %d ms)" % (b440, a660))
    if peers["b"].heard(880, start) > 100:
        problems.append("a tone nobody played was heard")
    # Silence on one side is silence at the other.
    peers["a"].tone(0)
    time.sleep(0.5)
    quiet = now_ms()
    time.sleep(1.0)
    if peers["b"].heard(440, quiet) > 100:
        problems.append("a silenced tone was still heard")
    tampered = FP_LINE.sub("a=fingerprint:" + other_fingerprint(), sdp)
    if fingerprint_of(tampered) == fingerprint_of(sdp):
        problems.append("the tampered sdp names the same certificate")
    for m in peers.values():
        m.close()
    loop.quit()
    result = {"ok": not problems, "problems": problems, "heard_ms": {"440": b440, "660": a660}}
    print(json.dumps(result))
    return 0 if not problems else 1


def main():
    ap = argparse.ArgumentParser(description="the friend's phone for the app's call tests")
    ap.add_argument("--selftest", action="store_true")
    ap.add_argument("--control", help="the test cloud's control address, http://127.0.0.1:port")
    ap.add_argument("--atom", default="7", help="this phone's account id")
    ap.add_argument("--device", default="phone-7", help="this phone's device id")
    ap.add_argument("--laptop", help="the laptop's account id")
    ap.add_argument("--laptop-pub", help="the laptop's account public key, standard base64")
    ap.add_argument("--key", default="", help="this phone's private key, 64 hex digits (else a new one)")
    ap.add_argument("--hz", type=int, default=660, help="the tone this phone plays")
    ap.add_argument("--name", default="", help="the friend's first name, published with the key")
    args = ap.parse_args()
    Gst.init(None)
    if args.selftest:
        rc = selftest()
    else:
        if not (args.control and args.laptop and args.laptop_pub):
            ap.error("--control, --laptop and --laptop-pub are needed")
        rc = serve(args)
    sys.stdout.flush()
    # The bindings' teardown of GStreamer objects at exit only complains; nothing is left to do.
    os._exit(rc)


if __name__ == "__main__":
    main()
