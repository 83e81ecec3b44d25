#!/usr/bin/python3
"""The friend's phone with a browser's WebRTC stack as its media, for the app's call tests.

The phone of callphone.py (its test cloud link, its box-v1 sealing and its checks of what the
laptop writes) with Debian's Chromium in place of the GStreamer graph: headless, driven over its
DevTools protocol on a pipe. One page holds an RTCPeerConnection whose microphone is a WebAudio
tone and whose ear is a Goertzel detector on the friend's track; getStats says what the receiver
concealed and what the laptop's receiver reports say. ICE runs on 127.0.0.1 only. It shares no
code with the app.

The commands are callphone.py's, and these:
  {"cmd":"restart"}                    -> restartIce(): a new offer with new credentials to the laptop
  {"cmd":"stats"}                      -> {"ok":true,"in":{...inbound-rtp},"remote_in":{...},"ice":{...}}
  {"cmd":"sniff","ssrc":N,"ms":T}      -> the RTP timestamps of that stream read on the loopback
                                          device for T ms: {"ok":true,"packets":n,"steps":{step:count}}
  {"cmd":"bench","ms":T}               -> {"ok":true,"to_phone_ms":..,"browser_ms":..}: see below

Run with --selftest to check the page against a second page of the same browser.
"""

import argparse
import json
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import callphone  # noqa: E402  (the cloud link and the sealing; its GStreamer graph is not used)
from nacl.public import PrivateKey  # noqa: E402

CHROMIUM = "/usr/bin/chromium"

# The page's side: a peer connection, a tone as the mouth, a detector as the ear. Every event goes
# out through the "phoneOut" binding as one JSON text.
PAGE = r"""
(() => {
  if (window.P) return "again";
  const out = (m) => window.phoneOut(JSON.stringify(m));
  const RATE = 48000, BLOCK = 960;
  const ac = new AudioContext({ sampleRate: RATE });
  const osc = ac.createOscillator();
  const gain = ac.createGain();
  gain.gain.value = 0;
  osc.connect(gain);
  const mouth = ac.createMediaStreamDestination();
  gain.connect(mouth);
  osc.start();
  const blocks = [];  // [ms, samples]
  let pend = [];
  const goertzel = (s, hz) => {
    const k = 2 * Math.cos((2 * Math.PI * hz) / RATE);
    let s1 = 0, s2 = 0, e = 0;
    for (const v of s) { const s0 = v + k * s1 - s2; s2 = s1; s1 = s0; e += v * v; }
    if (e <= 0) return false;
    const p = s1 * s1 + s2 * s2 - k * s1 * s2;
    return p / ((s.length * e) / 2) > 0.4 && Math.sqrt(e / s.length) > 300 / 32768;
  };
  // When the first block of what is pending ended (Unix ms), the pending samples having come with a
  // call at `now`: one call brings 1024 samples, and the samples after a block came later than it.
  const endedAt = (now, pending) => Math.round(now - ((pending - BLOCK) * 1000) / RATE);
  const P = {
    pc: null,
    start(hz) {
      const pc = new RTCPeerConnection({ bundlePolicy: "max-bundle" });
      P.pc = pc;
      P.tone(hz);
      pc.addTrack(mouth.stream.getAudioTracks()[0], mouth.stream);
      pc.onicecandidate = (e) => {
        if (e.candidate && e.candidate.candidate)
          out({ ice: e.candidate.candidate, mline: e.candidate.sdpMLineIndex || 0 });
      };
      pc.onconnectionstatechange = () => out({ state: pc.connectionState });
      pc.ontrack = (e) => {
        const stream = e.streams[0] || new MediaStream([e.track]);
        // A remote track is decoded only while an element plays it.
        const el = new Audio();
        el.srcObject = stream;
        el.muted = true;
        el.play().catch(() => {});
        const src = ac.createMediaStreamSource(stream);
        const proc = ac.createScriptProcessor(1024, 1, 1);
        proc.onaudioprocess = (ev) => {
          const d = ev.inputBuffer.getChannelData(0);
          const now = Date.now();
          for (let i = 0; i < d.length; i++) pend.push(d[i]);
          while (pend.length >= BLOCK) {
            blocks.push([endedAt(now, pend.length), pend.slice(0, BLOCK)]);
            pend = pend.slice(BLOCK);
            if (blocks.length > 50 * 120) blocks.shift();
          }
        };
        const mute = ac.createGain();
        mute.gain.value = 0;
        src.connect(proc);
        proc.connect(mute);
        mute.connect(ac.destination);
      };
      return "started";
    },
    tone(hz) {
      if (hz) osc.frequency.value = hz;
      gain.gain.value = hz ? 0.25 : 0;
      return "ok";
    },
    async offer(restart) {
      if (restart) P.pc.restartIce();
      const o = await P.pc.createOffer();
      await P.pc.setLocalDescription(o);
      return P.pc.localDescription.sdp;
    },
    async remote(type, sdp) {
      await P.pc.setRemoteDescription({ type, sdp });
      if (type !== "offer") return "";
      const a = await P.pc.createAnswer();
      await P.pc.setLocalDescription(a);
      return P.pc.localDescription.sdp;
    },
    ice(candidate, mline) {
      P.pc.addIceCandidate({ candidate, sdpMLineIndex: mline }).catch((e) => out({ fault: "addIceCandidate: " + e }));
      return "ok";
    },
    heard(hz, since) {
      let n = 0;
      for (const [at, s] of blocks) if (at >= since && goertzel(s, hz)) n++;
      return (n * BLOCK * 1000) / RATE;
    },
    // The first 20 ms of hz heard at or after a time (Unix ms), or -1.
    first(hz, since) {
      for (const [at, s] of blocks) if (at >= since && goertzel(s, hz)) return at;
      return -1;
    },
    // Bursts of hz on the mouth: on_ms of tone every period_ms, n times; the onsets (Unix ms).
    async bursts(hz, n, on_ms, period_ms) {
      const at = [];
      for (let i = 0; i < n; i++) {
        P.tone(hz);
        at.push(Date.now());
        await new Promise((r) => setTimeout(r, on_ms));
        P.tone(0);
        await new Promise((r) => setTimeout(r, period_ms - on_ms));
      }
      return at;
    },
    // The onsets of hz heard since a time: the first 20 ms block of it after 300 ms without it.
    onsets(hz, since) {
      const out = [];
      let last = -1e12;
      for (const [at, s] of blocks) {
        if (at < since || !goertzel(s, hz)) continue;
        if (at - last >= 300) out.push(at - 20);  // a block is stamped as it ends
        last = at;
      }
      return out;
    },
    // The floor: a call between two peer connections of this page over loopback, bursts each way,
    // the same detector at each end. The median delays (ms) and what each receiver concealed.
    async floor(n) {
      const ends = [0, 1].map(() => {
        const g = ac.createGain();
        g.gain.value = 0;
        const o = ac.createOscillator();
        o.frequency.value = 1000;
        o.connect(g);
        o.start();
        const d = ac.createMediaStreamDestination();
        g.connect(d);
        return { g, d, pc: new RTCPeerConnection({ bundlePolicy: "max-bundle" }), heard: [], pend: [] };
      });
      const [a, b] = ends;
      a.pc.onicecandidate = (e) => e.candidate && b.pc.addIceCandidate(e.candidate).catch(() => {});
      b.pc.onicecandidate = (e) => e.candidate && a.pc.addIceCandidate(e.candidate).catch(() => {});
      for (const x of ends) {
        x.pc.addTrack(x.d.stream.getAudioTracks()[0], x.d.stream);
        x.pc.ontrack = (e) => {
          const stream = e.streams[0] || new MediaStream([e.track]);
          const el = new Audio();
          el.srcObject = stream;
          el.muted = true;
          el.play().catch(() => {});
          const src = ac.createMediaStreamSource(stream);
          const proc = ac.createScriptProcessor(1024, 1, 1);
          proc.onaudioprocess = (ev) => {
            const dd = ev.inputBuffer.getChannelData(0);
            const now = Date.now();
            for (let i = 0; i < dd.length; i++) x.pend.push(dd[i]);
            while (x.pend.length >= BLOCK) {
              x.heard.push([endedAt(now, x.pend.length), x.pend.slice(0, BLOCK)]);
              x.pend = x.pend.slice(BLOCK);
            }
          };
          const m = ac.createGain();
          m.gain.value = 0;
          src.connect(proc);
          proc.connect(m);
          m.connect(ac.destination);
        };
      }
      await a.pc.setLocalDescription(await a.pc.createOffer());
      await b.pc.setRemoteDescription(a.pc.localDescription);
      await b.pc.setLocalDescription(await b.pc.createAnswer());
      await a.pc.setRemoteDescription(b.pc.localDescription);
      const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
      await sleep(1500);
      const inbound = async (pc) => {
        let r = {};
        (await pc.getStats()).forEach((st) => {
          if (st.type === "inbound-rtp" && st.kind === "audio") r = st;
        });
        return r;
      };
      const delays = [[], []];
      const held = [-1, -1];  // what each receiver's jitter buffer held on average over its bursts (ms)
      const jitter = [-1, -1];  // each receiver's interarrival jitter (RFC 3550) after its bursts (ms)
      for (const [from, to, k] of [[a, b, 0], [b, a, 1]]) {
        const since = Date.now();
        const s0 = await inbound(to.pc);
        const at = [];
        for (let i = 0; i < n; i++) {
          from.g.gain.value = 0.25;
          at.push(Date.now());
          await sleep(200);
          from.g.gain.value = 0;
          await sleep(600);
        }
        await sleep(500);
        const s1 = await inbound(to.pc);
        const emitted = (s1.jitterBufferEmittedCount || 0) - (s0.jitterBufferEmittedCount || 0);
        if (emitted > 0) held[k] = (1000 * ((s1.jitterBufferDelay || 0) - (s0.jitterBufferDelay || 0))) / emitted;
        if (s1.jitter !== undefined) jitter[k] = 1000 * s1.jitter;
        const heard = [];
        let last = -1e12;
        for (const [t, smp] of to.heard) {
          if (t < since || !goertzel(smp, 1000)) continue;
          if (t - last >= 300) heard.push(t - 20);
          last = t;
        }
        for (const t0 of at) {
          const h = heard.find((t) => t >= t0);
          if (h !== undefined && h - t0 < 700) delays[k].push(h - t0);
        }
      }
      const median = (v) => (v.length ? v.slice().sort((x, y) => x - y)[Math.floor(v.length / 2)] : -1);
      const concealed = async (pc) => {
        const st = await inbound(pc);
        return st.totalSamplesReceived ? st.concealedSamples / st.totalSamplesReceived : -1;
      };
      const out = { a_to_b_ms: median(delays[0]), b_to_a_ms: median(delays[1]), delays, held, jitter,
                    concealed: [await concealed(b.pc), await concealed(a.pc)] };
      a.pc.close();
      b.pc.close();
      return JSON.stringify(out);
    },
    async stats() {
      const r = { in: {}, remote_in: {}, out: {}, pair: {} };
      const all = await P.pc.getStats();
      all.forEach((s) => {
        if (s.type === "inbound-rtp" && s.kind === "audio") r.in = s;
        if (s.type === "remote-inbound-rtp" && s.kind === "audio") r.remote_in = s;
        if (s.type === "outbound-rtp" && s.kind === "audio") r.out = s;
        if (s.type === "candidate-pair" && s.nominated && s.state === "succeeded") r.pair = s;
      });
      return JSON.stringify(r);
    },
    close() {
      if (P.pc) P.pc.close();
      P.pc = null;
      blocks.length = 0;
      return "ok";
    },
  };
  window.P = P;
  return "ready";
})()
"""


class Browser:
    """Headless Chromium on a DevTools pipe (fd 3 in, fd 4 out, NUL after each message)."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="quiv-chromephone-")
        to_r, self.to_w = os.pipe()
        self.from_r, from_w = os.pipe()
        env = {
            "HOME": self.dir,
            "PATH": "/usr/bin:/bin",
            # No sound server: the browser's own output is a stand-in, nothing reaches the app's.
            "PULSE_SERVER": "unix:" + os.path.join(self.dir, "no-pulse"),
        }
        if os.environ.get("DISPLAY"):
            env["DISPLAY"] = os.environ["DISPLAY"]

        def fds():
            # Out of the way first: either end may already sit at 3 or 4.
            r, w = os.dup(to_r), os.dup(from_w)
            r, w = os.dup2(r, 100), os.dup2(w, 101)
            os.dup2(r, 3)
            os.dup2(w, 4)

        self.proc = subprocess.Popen(
            [
                CHROMIUM,
                "--headless",
                "--remote-debugging-pipe",
                "--no-sandbox",
                "--no-first-run",
                "--disable-gpu",
                "--user-data-dir=" + os.path.join(self.dir, "profile"),
                "--autoplay-policy=no-user-gesture-required",
                # Candidates on 127.0.0.1 as the laptop's, and no mDNS names in their place.
                "--allow-loopback-in-peer-connection",
                "--disable-features=WebRtcHideLocalIpsWithMdns",
                "--force-webrtc-ip-handling-policy=default",
                "about:blank",
            ],
            env=env,
            preexec_fn=fds,
            close_fds=False,
            stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(self.dir, "chromium.log"), "w"),
        )
        os.close(to_r)
        os.close(from_w)
        self.lock = threading.Lock()
        self.cv = threading.Condition(self.lock)
        self.next_id = 0
        self.answers = {}
        self.handlers = []  # functions of (method, params), for events
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.session = None

    def _read(self):
        buf = b""
        while True:
            try:
                chunk = os.read(self.from_r, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                with self.cv:
                    self.answers[-1] = {"error": {"message": "the browser is gone"}}
                    self.cv.notify_all()
                return
            buf += chunk
            while b"\0" in buf:
                raw, buf = buf.split(b"\0", 1)
                try:
                    m = json.loads(raw)
                except ValueError:
                    continue
                if "id" in m:
                    with self.cv:
                        self.answers[m["id"]] = m
                        self.cv.notify_all()
                elif "method" in m:
                    for h in list(self.handlers):
                        h(m["method"], m.get("params", {}))

    def send(self, method, params=None, session=True, timeout=30):
        with self.cv:
            self.next_id += 1
            mid = self.next_id
        msg = {"id": mid, "method": method, "params": params or {}}
        if session and self.session:
            msg["sessionId"] = self.session
        data = json.dumps(msg).encode() + b"\0"
        with self.lock:
            os.write(self.to_w, data)
        until = time.time() + timeout
        with self.cv:
            while mid not in self.answers and -1 not in self.answers:
                left = until - time.time()
                if left <= 0:
                    raise RuntimeError("the browser did not answer %s in time" % method)
                self.cv.wait(left)
            m = self.answers.pop(mid, None) or self.answers[-1]
        if "error" in m:
            raise RuntimeError("%s: %s" % (method, m["error"].get("message", m["error"])))
        return m.get("result", {})

    def open_page(self):
        t = self.send("Target.createTarget", {"url": "about:blank"}, session=False)
        a = self.send("Target.attachToTarget", {"targetId": t["targetId"], "flatten": True}, session=False)
        self.session = a["sessionId"]
        self.send("Runtime.enable")
        self.send("Runtime.addBinding", {"name": "phoneOut"})
        r = self.eval(PAGE)
        if r not in ("ready", "again"):
            raise RuntimeError("the page did not start: %r" % r)

    def eval(self, expr, timeout=30):
        r = self.send(
            "Runtime.evaluate",
            {"expression": expr, "awaitPromise": True, "returnByValue": True},
            timeout=timeout,
        )
        if "exceptionDetails" in r:
            d = r["exceptionDetails"]
            text = d.get("exception", {}).get("description") or d.get("text")
            raise RuntimeError("the page threw: %s" % text)
        return r.get("result", {}).get("value")

    def call(self, fn, *args):
        return self.eval("P.%s(%s)" % (fn, ", ".join(json.dumps(a) for a in args)))

    def close(self):
        try:
            self.proc.kill()
            self.proc.wait(5)
        except Exception:  # noqa: BLE001 - a browser already gone is closed
            pass
        subprocess.run(["rm", "-rf", self.dir], check=False)


class ChromeMedia:
    """The Media of callphone.py, over the browser's page."""

    def __init__(self, browser, hz, on_sdp, on_ice):
        self.b = browser
        self.on_sdp = on_sdp
        self.on_ice = on_ice
        self.lock = threading.Lock()
        self.remote_set = False
        self.early_ice = []
        self.sdp_out = False
        self.ice_out = []
        self.tamper = None
        self.state = "new"
        self.directions = {}
        self.faults = []
        self.laptop_ice = []  # [ufrag, pwd] of each of the laptop's descriptions, in order
        self.closed = False
        self.b.handlers.append(self._event)
        self.b.call("start", hz)

    def _event(self, method, params):
        if method != "Runtime.bindingCalled" or params.get("name") != "phoneOut" or self.closed:
            return
        try:
            m = json.loads(params.get("payload", ""))
        except ValueError:
            return
        if "ice" in m:
            with self.lock:
                if not self.sdp_out:
                    self.ice_out.append((m.get("mline", 0), m["ice"]))
                    return
            threading.Thread(target=self.on_ice, args=(m.get("mline", 0), m["ice"]), daemon=True).start()
        elif "state" in m:
            self.state = m["state"]
        elif "fault" in m:
            with self.lock:
                self.faults.append(m["fault"])

    def _local(self, kind, sdp):
        fp = None
        if self.tamper == "fingerprint":
            self.tamper = None
            fake = callphone.other_fingerprint()
            sdp = callphone.FP_LINE.sub("a=fingerprint:" + fake, sdp)
            fp = fake
        self.directions["local"] = callphone.sdp_direction(sdp)
        self.on_sdp(kind, sdp, fp)
        with self.lock:
            self.sdp_out = True
            queued, self.ice_out = self.ice_out, []
        for mline, cand in queued:
            self.on_ice(mline, cand)

    def offer(self, restart=False):
        with self.lock:
            if restart:
                self.sdp_out = False
        self._local("offer", self.b.call("offer", bool(restart)))

    def remote(self, kind, sdp):
        self.directions["remote"] = callphone.sdp_direction(sdp)
        ufrag = re.search(r"^a=ice-ufrag:(\S+)", sdp, re.M)
        pwd = re.search(r"^a=ice-pwd:(\S+)", sdp, re.M)
        with self.lock:
            self.laptop_ice.append([ufrag.group(1) if ufrag else "", pwd.group(1) if pwd else ""])

        def go():
            answer = self.b.call("remote", kind, sdp)
            with self.lock:
                self.remote_set = True
                early, self.early_ice = self.early_ice, []
            for mline, cand in early:
                self.b.call("ice", cand, mline)
            if kind == "offer":
                self._local("answer", answer)

        threading.Thread(target=go, daemon=True).start()

    def add_ice(self, mline, cand):
        with self.lock:
            if not self.remote_set:
                self.early_ice.append((mline, cand))
                return
        self.b.call("ice", cand, mline)

    def heard(self, hz, since_ms):
        return int(self.b.call("heard", hz, since_ms))

    def first(self, hz, since_ms):
        return int(self.b.call("first", hz, since_ms))

    def tone(self, hz):
        self.b.call("tone", hz)

    def stats(self):
        r = json.loads(self.b.call("stats"))
        with self.lock:
            r["laptop_ice"] = list(self.laptop_ice)
        return r

    def packets(self):
        s = self.stats()
        return {"sent": s["out"].get("packetsSent", 0), "received": s["in"].get("packetsReceived", 0)}

    def close(self):
        self.closed = True
        if self._event in self.b.handlers:
            self.b.handlers.remove(self._event)
        try:
            self.b.call("close")
        except RuntimeError:
            pass


def sniff(ssrc, ms):
    """The RTP timestamps of one stream on the loopback device: SRTP leaves the header clear."""
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
    s.bind(("lo", 0))
    s.settimeout(0.2)
    seen = {}
    until = time.time() + ms / 1000.0
    while time.time() < until:
        try:
            frame = s.recv(65535)
        except socket.timeout:
            continue
        ip = frame[14:]
        if len(ip) < 28 or ip[0] >> 4 != 4 or ip[9] != 17:
            continue
        udp = ip[(ip[0] & 15) * 4 :]
        rtp = udp[8:]
        if len(rtp) < 12 or rtp[0] >> 6 != 2 or 72 <= (rtp[1] & 0x7F) <= 79:
            continue  # not RTP version 2, or an RTCP packet
        seq, ts, who = struct.unpack("!HII", rtp[2:12])
        if who == ssrc:
            seen[seq] = ts
    s.close()
    steps = {}
    seqs = sorted(seen)
    for a, b in zip(seqs, seqs[1:]):
        if b == a + 1:
            step = (seen[b] - seen[a]) & 0xFFFFFFFF
            steps[str(step)] = steps.get(str(step), 0) + 1
    return {"ok": True, "packets": len(seen), "steps": steps}


class ChromePhone(callphone.Phone):
    def __init__(self, browser, *args, **kw):
        super().__init__(*args, **kw)
        self.browser = browser

    def _start_media(self, offer):
        def on_sdp(kind, sdp, fp):
            self._send_signal(kind, sdp=sdp, fp=fp)

        def on_ice(mline, cand):
            self._send_signal("ice", candidate={"candidate": cand, "sdpMLineIndex": mline, "sdpMid": "0"})

        self.media = ChromeMedia(self.browser, self.hz, on_sdp, on_ice)
        self.media.tamper, self.tamper = self.tamper, None
        if offer:
            threading.Thread(target=self.media.offer, daemon=True).start()

    def do(self, c):
        cmd = c.get("cmd")
        media = self.media
        if cmd == "restart":
            if not media:
                return {"ok": False, "error": "no call"}
            # The laptop answers the offers of the phone that placed the call.
            media.offer(restart=True)
            return {"ok": True}
        if cmd == "stats":
            if not media:
                return {"ok": False, "error": "no call"}
            return dict(media.stats(), ok=True)
        if cmd == "sniff":
            return sniff(int(c["ssrc"]), int(c.get("ms", 3000)))
        if cmd == "bursts":
            if not media:
                return {"ok": False, "error": "no call"}
            at = self.browser.call("bursts", int(c["hz"]), int(c.get("n", 10)), int(c.get("on_ms", 200)),
                                   int(c.get("period_ms", 800)))
            media.tone(self.hz)
            return {"ok": True, "at": at}
        if cmd == "onsets":
            if not media:
                return {"ok": False, "error": "no call"}
            return {"ok": True, "at": self.browser.call("onsets", int(c["hz"]), int(c.get("since_ms", 0)))}
        if cmd == "floor":
            return dict(json.loads(self.browser.call("floor", int(c.get("n", 10)))), ok=True)
        if cmd == "first":
            if not media:
                return {"ok": True, "at": -1}
            return {"ok": True, "at": media.first(int(c["hz"]), int(c.get("since_ms", 0)))}
        r = super().do(c)
        if cmd == "state" and media:
            r["faults"] = r.get("faults", []) + list(media.faults)
        return r


def serve(args):
    out = sys.stdout
    browser = None
    try:
        browser = Browser()
        browser.open_page()
        priv = PrivateKey(bytes.fromhex(args.key)) if args.key else PrivateKey.generate()
        phone = ChromePhone(
            browser,
            callphone.Cloud(args.control),
            args.atom,
            args.device,
            args.laptop,
            callphone.unb64(args.laptop_pub),
            priv,
            args.hz,
            args.name,
        )
        phone.start()
    except (RuntimeError, OSError, ValueError, urllib.error.URLError) as e:
        out.write(json.dumps({"ok": False, "error": "the phone did not start: %s" % e}) + "\n")
        out.flush()
        if browser:
            browser.close()
        return 1
    out.write(json.dumps({"ok": True, "ready": True, "pub": callphone.b64(phone.pub)}) + "\n")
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
    browser.close()
    return 0


def main():
    ap = argparse.ArgumentParser(description="the friend's phone on a browser's WebRTC stack")
    ap.add_argument("--control")
    ap.add_argument("--atom", default="7")
    ap.add_argument("--device", default="phone-7")
    ap.add_argument("--laptop")
    ap.add_argument("--laptop-pub")
    ap.add_argument("--key", default="")
    ap.add_argument("--hz", type=int, default=660)
    ap.add_argument("--name", default="")
    ap.add_argument("--selftest", action="store_true")
    args = ap.parse_args()
    if args.selftest:
        rc = selftest()
    else:
        if not (args.control and args.laptop and args.laptop_pub):
            ap.error("--control, --laptop and --laptop-pub are needed")
        rc = serve(args)
    sys.stdout.flush()
    os._exit(rc)


def selftest():
    """Two pages of one browser against each other: tones both ways, a restart, the stats."""
    a, b = Browser(), Browser()
    problems = []
    try:
        a.open_page()
        b.open_page()
        ma = ChromeMedia(a, 440, lambda k, s, f: threading.Thread(target=mb.remote, args=(k, s)).start(),
                         lambda m, c: mb.add_ice(m, c))
        mb = ChromeMedia(b, 660, lambda k, s, f: threading.Thread(target=ma.remote, args=(k, s)).start(),
                         lambda m, c: ma.add_ice(m, c))
        start = callphone.now_ms()
        ma.offer()
        deadline = time.time() + 20
        while time.time() < deadline and (mb.heard(440, start) < 1000 or ma.heard(660, start) < 1000):
            time.sleep(0.2)
        heard = {"440": mb.heard(440, start), "660": ma.heard(660, start)}
        if heard["440"] < 1000 or heard["660"] < 1000:
            problems.append("the tones did not come through: %r" % heard)
        st = mb.stats()
        result = {"heard": heard, "in": st["in"], "remote_in": st["remote_in"], "state": [ma.state, mb.state]}
    except Exception as e:  # noqa: BLE001
        problems.append(str(e))
        result = {}
    finally:
        a.close()
        b.close()
    result.update(ok=not problems, problems=problems)
    print(json.dumps(result))
    return 0 if not problems else 1


if __name__ == "__main__":
    main()
