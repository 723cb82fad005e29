#!/usr/bin/env python3
"""Soak driver for scripts/soak.sh: two simulated phones in a call, a seeded random stream of
valid commands through voicectl, then checks for crashes, descriptor and memory growth, lost or
extra events and one-way audio, and judges the wire: a capture of the calls against the plan of
them (scripts/wire_judge.py) and each phone's mouth-to-ear delay at the end against its start.
Exit status 0 when every check passed."""
import argparse
import collections
import json
import math
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

import wire_judge

PHONES = ("a", "b")
PEER = {"a": "b", "b": "a"}
PORT = {"a": {1: 41000, 2: 41010}, "b": {1: 42000, 2: 42010}}
# The other local port a call on channel 1 moves to and back (a re-INVITE with a new port).
MOVED_PORT = {"a": 41004, "b": 42004}
# Each phone's paging receiver, unicast (no multicast group on a shared host), on a port of its own.
PAGING_PORT = {"a": 41100, "b": 42100}
PAGING_CHANNEL = 3
# A fixed test key pair (16-byte key + 14-byte salt each); each side's local key is the other's remote.
KEY = {"a": "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d",
       "b": "1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100"}
ROUTES = (("handset-in", "handset"), ("mic", "speaker"), ("headset", "headset"))
CODECS = ("pcmu", "pcma", "g729")
EVENT_PT = 101  # voicectl's default telephone-event payload type
FRAMES = 2      # frames per packet of every call
TONES = ("dial", "ringback", "busy", "beep")
EVENT_CODES = {"tone-end": 6, "record-end": 7, "play-end": 8, "paging-start": 60, "paging-end": 61}


def mulaw(sample):
    # G.711 mu-law of a 16-bit sample.
    bias, clip = 0x84, 32635
    sign = 0x80 if sample < 0 else 0
    sample = min(abs(sample), clip) + bias
    exponent = 7
    mask = 0x4000
    while exponent > 0 and not sample & mask:
        exponent -= 1
        mask >>= 1
    mantissa = (sample >> (exponent + 3)) & 0x0F
    return ~(sign | (exponent << 4) | mantissa) & 0xFF


def write_prompt(path, seconds=0.4):
    # A WAV-headed mu-law file: 46-byte header (fmt chunk of 18 bytes), then the samples.
    data = bytes(mulaw(int(8000 * math.sin(2 * math.pi * 440 * n / 8000))) for n in range(int(8000 * seconds)))
    fmt = struct.pack("<HHIIHHH", 7, 1, 8000, 8000, 1, 8, 0)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)


def prompt_seconds(path, codec):
    # How long the prompt plays on a call of `codec`: a voice file is read as frames of the call's
    # coder (a local prompt puts the DSP on PCMU), G.729 and G.723.1 from the first byte, the
    # others after the 46-byte header; 10 ms a frame, 30 ms for G.723.1.
    size = os.path.getsize(path)
    frame, frame_s, header = {"g729": (10, 0.01, 0), "g723": (24, 0.03, 0)}.get(codec, (80, 0.01, 46))
    return (size - header) // frame * frame_s


class Soak:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.base = args.dir
        self.sent = collections.Counter()
        self.expected = collections.Counter()
        self.failures = []
        self.extra = collections.Counter()
        self.flows = {}
        self.route = {}
        self.peak = {}
        self.warm_peak = {}
        self.last_sample = 0.0
        self.procs = {}
        self.codec = "pcmu"
        self.srtp = False
        self.ch1 = True
        self.paging_packets = 0
        self.key = dict(KEY)  # each phone's current local key
        self.capture = None
        self.speech = {}  # "start"/"end": the monotonic ns between which the call is left alone

    def root(self, p):
        return os.path.join(self.base, p)

    # --- plumbing -------------------------------------------------------------------------------
    def ctl(self, p, kind, *fields, plan=None):
        # `plan`: what the command changes in what the phone sends, for the wire judge, with the
        # wall-clock times (those of the capture) before and after voicectl handed it over.
        cmd = [self.args.ctl, "--root", self.root(p), "--as", "sip", "--wait-ms", "2000", *fields]
        sent_at = time.time()
        r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if plan is not None:
            self.plan.write(json.dumps({"t": sent_at, "done": time.time(), "phone": p, **plan}) + "\n")
            self.plan.flush()
        self.sent[kind] += 1
        self.log.write(f"{time.monotonic():.3f} {p} {' '.join(fields)}\n")
        self.log.flush()
        if r.returncode != 0:
            self.fail(f"voicectl {' '.join(fields)} on phone {p} exited {r.returncode}: {r.stdout.strip()}")

    def fail(self, msg):
        print("FAIL: " + msg, flush=True)
        self.failures.append(msg)

    def received(self, p):
        # The UI agent gets the tone, record and play events; the SIP agent the paging ones.
        counts = collections.Counter()
        for log in ("ui-events.log", "sip-events.log"):
            try:
                with open(os.path.join(self.root(p), "tmp", log)) as f:
                    for line in f:
                        for name, code in EVENT_CODES.items():
                            if f" code={code} " in line + " " or line.rstrip().endswith(f"code={code}"):
                                counts[name] += 1
            except FileNotFoundError:
                pass
        return counts

    def expect_event(self, p, name, timeout):
        # Counts the event as expected, then waits until it has arrived (or the timeout passed).
        self.expected[(p, name)] += 1
        want = self.expected[(p, name)]
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.received(p)[name] >= want:
                return
            time.sleep(0.05)
        self.fail(f"phone {p}: {name} number {want} did not arrive within {timeout:.1f}s")

    def check_extra(self, action):
        # An event nobody asked for, named with the action just before it was seen.
        for p in PHONES:
            got = self.received(p)
            for name in EVENT_CODES:
                extra = got[name] - self.expected[(p, name)] - self.extra[(p, name)]
                if extra > 0:
                    self.extra[(p, name)] += extra
                    self.log.write(f"{time.monotonic():.3f} {p} unexpected {name} x{extra} after {action}\n")
                    self.fail(f"phone {p}: {extra} unexpected {name} event(s), seen after a {action} step")

    def proc_status(self, p):
        pid = self.procs[p].pid
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        rss = 0
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
        return fds, rss

    # --- the call -------------------------------------------------------------------------------
    def start(self):
        shutil.rmtree(self.base, ignore_errors=True)
        os.makedirs(self.base)
        if not self.args.no_wire:
            self.start_capture()
        for p in PHONES:
            subprocess.run([self.args.ctl, "provision", self.root(p), "--companions"], check=True,
                           stdout=subprocess.DEVNULL)
            with open(os.path.join(self.root(p), "phone", "etc", "config", "voice.cfg"), "w") as f:
                f.write(f"[BROCAST]\nBROCAST_MODE=1\nBROCAST_PORT={PAGING_PORT[p]}\nRTP_REORDER=0\n")
            log = open(os.path.join(self.root(p), "voiced.log"), "w")
            self.procs[p] = subprocess.Popen([self.args.daemon, "--root", self.root(p)], stdout=log,
                                             stderr=subprocess.STDOUT, start_new_session=True)
        for p in PHONES:
            for _ in range(100):
                with open(os.path.join(self.root(p), "voiced.log"), errors="replace") as f:
                    if any(line.startswith("passed") for line in f):
                        break
                time.sleep(0.1)
            else:
                raise SystemExit(f"phone {p} did not start; see {self.root(p)}/voiced.log")
        self.log = open(os.path.join(self.base, "commands.log"), "w")
        self.plan = open(os.path.join(self.base, "wire-plan.jsonl"), "w")
        self.prompt = os.path.join(self.base, "prompt.wav")
        write_prompt(self.prompt)
        for p in PHONES:
            for ch in (1, 2):
                self.open_channel(p, ch)

    def media(self, p, ch, kind="rtp"):
        fields = [str(ch), "--local-port", str(PORT[p][ch]), "--remote", "127.0.0.1",
                  "--remote-port", str(PORT[PEER[p]][ch]), "--codec", self.codec if ch == 1 else "pcmu",
                  "--frames", str(FRAMES)]
        plan = {"ch": ch, "what": "media", "port": PORT[p][ch], "peer_port": PORT[PEER[p]][ch],
                "frames": FRAMES, "event_pt": EVENT_PT}
        if kind == "srtp":
            self.ctl(p, "srtp", "srtp", *fields, "--local-key", self.key[p], "--remote-key", self.key[PEER[p]],
                     plan={**plan, "key": self.key[p]})
        else:
            self.ctl(p, kind, "rtp", *fields, plan=plan)

    def send_off(self, p, ch=1):
        self.ctl(p, "rtp-send off", "rtp-send", str(ch), "--send", "off", plan={"ch": ch, "what": "send-off"})

    def free(self, p, ch):
        self.ctl(p, "free", "free", str(ch), plan={"ch": ch, "what": "free"})

    def open_channel(self, p, ch):
        self.ctl(p, "create", "create", str(ch), plan={"ch": ch, "what": "create"})
        self.ctl(p, "codec", "codec", str(ch), "--codec", self.codec if ch == 1 else "pcmu")
        if ch == 1:
            self.route[p] = ROUTES[0]
            self.ctl(p, "route", "route", "1", "--in", "handset-in", "--out", "handset")
        self.media(p, ch)

    # --- the wire ----------------------------------------------------------------------------------
    def start_capture(self):
        # Every datagram of the calls on loopback, whole, in classic pcap (the judge's reader).
        dumpcap = shutil.which("dumpcap")
        if not dumpcap:
            raise SystemExit("soak: dumpcap is not installed (scripts/install-deps.sh installs tshark); "
                             "--no-wire (VOICED_SOAK_WIRE=0) runs the soak without judging the wire")
        ranges = " or ".join(f"udp portrange {min(PORT[p][1], MOVED_PORT[p])}-{max(PORT[p][2], MOVED_PORT[p]) + 1}"
                             for p in PHONES)
        self.capture_path = os.path.join(self.base, "calls.pcap")
        log = open(os.path.join(self.base, "dumpcap.log"), "w")
        self.capture = subprocess.Popen([dumpcap, "-i", "lo", "-P", "-q", "-s", "0", "-f", ranges, "-w", self.capture_path],
                                        stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            with open(os.path.join(self.base, "dumpcap.log"), errors="replace") as f:
                if "Capturing on" in f.read():
                    return
            if self.capture.poll() is not None:
                break
            time.sleep(0.1)
        with open(os.path.join(self.base, "dumpcap.log"), errors="replace") as f:
            reason = f.read().strip()
        raise SystemExit(f"soak: cannot capture the calls on lo (capturing needs root or the capture "
                         f"capabilities): {reason}\n--no-wire (VOICED_SOAK_WIRE=0) runs the soak without judging the wire")

    def stop_capture(self):
        if self.capture is None or self.capture.poll() is not None:
            return
        self.capture.send_signal(signal.SIGINT)
        try:
            self.capture.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.capture.kill()
            self.capture.wait()

    def judge_wire(self):
        # The capture ends once the daemons left, so that it holds every packet they sent.
        self.stop_capture()
        self.plan.close()
        try:
            verdict = wire_judge.judge(wire_judge.read_plan(os.path.join(self.base, "wire-plan.jsonl")),
                                       wire_judge.read_pcap(self.capture_path), wire_judge.Srtp())
        except (OSError, ValueError) as e:
            self.fail(f"wire: the capture could not be judged: {e}")
            return []
        for line in verdict.failures:
            self.fail("wire: " + line)
        return ["wire: " + line for line in verdict.figures]

    def judge_delays(self):
        # Each phone's ear against the other's mouth, at the start and at the end of the run.
        lines = []
        for p in PHONES:
            measured = {}
            for label in ("start", "end"):
                if label not in self.speech:
                    continue
                from_ns, to_ns = self.speech[label]
                r = subprocess.run([self.args.mouth_to_ear, self.root(PEER[p]), self.root(p), str(from_ns), str(to_ns)],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                fields = dict(f.split("=", 1) for f in r.stdout.split() if "=" in f)
                if r.returncode != 0 or "delay_ms" not in fields:
                    self.fail(f"phone {p}: mouth-to-ear delay at the {label} could not be measured: {r.stdout.strip()}")
                    continue
                measured[label] = (float(fields["delay_ms"]), float(fields["similarity"]), int(fields["windows"]))
            text = ", ".join(f"{label} {d:.0f} ms (similarity {c:.3f}, {w} windows)" for label, (d, c, w) in measured.items())
            lines.append(f"phone {p} hearing phone {PEER[p]}: mouth-to-ear {text}")
            # Growth is the fault: a delay that falls was only measured high at the start (a start
            # under load), and a playout that drains a backlog is doing its job.
            if len(measured) == 2 and measured["end"][0] - measured["start"][0] > 100:
                self.fail(f"phone {p}: mouth-to-ear delay went from {measured['start'][0]:.0f} ms at the start "
                          f"to {measured['end'][0]:.0f} ms at the end")
        return lines

    # --- the random commands --------------------------------------------------------------------
    def do_route(self):
        p = self.rng.choice(PHONES)
        i, o = self.route[p] = self.rng.choice(ROUTES)
        self.ctl(p, "route", "route", "1", "--in", i, "--out", o)

    def do_codec(self):
        self.codec = self.rng.choice(CODECS)
        for p in PHONES:
            self.ctl(p, "codec", "codec", "1", "--codec", self.codec)
            self.media(p, 1, "srtp" if self.srtp else "rtp")

    def do_tone(self):
        p = self.rng.choice(PHONES)
        tenths = self.rng.randint(1, 8)
        self.ctl(p, "tone", "tone", "1", "--type", self.rng.choice(TONES), "--duration", str(tenths),
                 "--route", self.rng.choice(("local", "net")))
        self.expect_event(p, "tone-end", tenths / 10 + 3)

    def do_dtmf(self):
        p = self.rng.choice(PHONES)
        self.ctl(p, "dtmf", "dtmf", "1", "--key", self.rng.choice("0123456789*#"))
        time.sleep(0.3)

    def do_gain(self):
        self.ctl(self.rng.choice(PHONES), "gain", "gain", "1", "--step", self.rng.choice(("up", "down")))

    def do_conf(self):
        p = self.rng.choice(PHONES)
        self.ctl(p, "conf", "conf", "1", "2")
        time.sleep(self.rng.uniform(0.5, 2))
        self.ctl(p, "conf-stop", "conf-stop", "1", "2")
        # Ending the conference releases both calls' DSP channels; the call is routed again.
        i, o = self.route[p]
        self.ctl(p, "route", "route", "1", "--in", i, "--out", o)

    def do_play(self):
        # On every codec of the call: local playback puts the DSP on the prompt's coder for a
        # while, and the call's own coder must be back on the wire afterwards. Now and then a key
        # from either side falls into the prompt.
        p = self.rng.choice(PHONES)
        # A count of 2 or more asks for ten times as many plays: mostly once, now and then 2 (20 plays).
        times = self.rng.choice((1, 1, 1, 2))
        plays = times if times < 2 else times * 10
        to = self.rng.choice(("local", "net"))
        self.ctl(p, "play", "play", "1", self.prompt, "--to", to, "--times", str(times), "--report")
        key_from = self.rng.choice((None, None, p, PEER[p]))
        if key_from:
            time.sleep(self.rng.uniform(0.05, 0.3))
            self.ctl(key_from, "dtmf", "dtmf", "1", "--key", self.rng.choice("0123456789*#"))
        self.expect_event(p, "play-end", prompt_seconds(self.prompt, self.codec if to == "net" else "pcmu") * plays + 3)

    def do_record(self):
        p = self.rng.choice(PHONES)
        seconds = self.rng.randint(1, 2)
        path = os.path.join(self.root(p), "record.raw")
        self.ctl(p, "record", "record", "1", path, "--source", self.rng.choice(("net", "mic")),
                 "--seconds", str(seconds))
        self.expect_event(p, "record-end", seconds + 3)

    def do_retarget(self):
        for p in PHONES:
            self.media(p, 1, "srtp" if self.srtp else "retarget")

    def do_hold(self):
        # Hold and resume: the session ended (command 15), then the same call started again.
        for p in PHONES:
            self.send_off(p)
        time.sleep(self.rng.uniform(0.1, 1.0))
        for p in PHONES:
            self.media(p, 1, "srtp" if self.srtp else "rtp")

    def do_rekey(self):
        # A re-INVITE with new SRTP keys (or, on a plain call, with the same session again).
        if self.srtp:
            for p in PHONES:
                self.key[p] = "%060x" % self.rng.getrandbits(240)
        for p in PHONES:
            self.media(p, 1, "srtp" if self.srtp else "retarget")

    def do_port(self):
        # One phone moves its end of the call to its other local port; the far end follows.
        p = self.rng.choice(PHONES)
        PORT[p][1], MOVED_PORT[p] = MOVED_PORT[p], PORT[p][1]
        kind = "srtp" if self.srtp else "rtp"
        self.media(p, 1, kind)
        self.media(PEER[p], 1, kind if self.srtp else "retarget")

    def do_srtp(self):
        if self.srtp:
            for p in PHONES:  # back to plain RTP: end the session, start a new one
                self.send_off(p)
                self.media(p, 1)
        else:
            for p in PHONES:
                self.media(p, 1, "srtp")
        self.srtp = not self.srtp

    def do_free(self):
        for p in PHONES:
            self.free(p, 1)
        time.sleep(0.2)
        self.srtp = False
        for p in PHONES:
            self.open_channel(p, 1)

    def do_paging(self):
        # Paging on: a channel attached to the receiver and a station paging it for a second or
        # so (events 60 and 61, once each); paging off: the channel freed, which detaches it.
        p = self.rng.choice(PHONES)
        self.ctl(p, "page-attach", "page-attach", str(PAGING_CHANNEL))
        seconds = self.rng.uniform(0.4, 1.5)
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        payload = bytes(mulaw(int(6000 * math.sin(2 * math.pi * 600 * n / 8000))) for n in range(160))
        ssrc = self.rng.getrandbits(32)
        seq = self.rng.getrandbits(16)
        t0 = time.monotonic()
        packets = int(seconds / 0.02)
        for k in range(packets):
            header = struct.pack("!BBHII", 0x80, 0x80 if k == 0 else 0, (seq + k) & 0xFFFF, 160 * k, ssrc)
            sock.sendto(header + payload, ("127.0.0.1", PAGING_PORT[p]))
            if k == 5:
                self.ctl(p, "page-codec", "page-codec", str(PAGING_CHANNEL))
            time.sleep(max(0.0, t0 + 0.02 * (k + 1) - time.monotonic()))
        sock.close()
        self.paging_packets += packets
        self.expect_event(p, "paging-start", 2)
        self.expect_event(p, "paging-end", 3)
        self.ctl(p, "free", "free", str(PAGING_CHANNEL))

    ACTIONS = (("route", 3), ("codec", 2), ("tone", 4), ("dtmf", 4), ("gain", 3), ("conf", 1),
               ("play", 3), ("record", 1), ("retarget", 2), ("srtp", 2), ("free", 1), ("paging", 1),
               ("hold", 2), ("rekey", 1), ("port", 1))

    def run_each_once(self):
        # Every kind of step once, in a seeded order, at the start of the warm-up: the heap's
        # working size then no longer depends on which steps the random stream happened to draw
        # in its first seconds.
        names = [n for n, _ in self.ACTIONS]
        self.rng.shuffle(names)
        for action in names:
            getattr(self, "do_" + action)()
            time.sleep(0.2)
            self.check_extra(action)

    def run_for(self, seconds):
        names = [n for n, _ in self.ACTIONS]
        weights = [w for _, w in self.ACTIONS]
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            action = self.rng.choices(names, weights)[0]
            getattr(self, "do_" + action)()
            time.sleep(self.rng.uniform(0.05, 0.4))
            self.check_extra(action)
            if time.monotonic() - self.last_sample >= 10:
                self.last_sample = time.monotonic()
                for p in PHONES:
                    if self.procs[p].poll() is None:
                        fds, rss = self.proc_status(p)
                        self.peak[p] = max(self.peak.get(p, 0), rss)
                        self.log.write(f"{self.last_sample:.3f} {p} sample fds {fds} VmRSS {rss} kB\n")
            for p in PHONES:
                if self.procs[p].poll() is not None:
                    self.fail(f"phone {p}'s daemon ended (status {self.procs[p].returncode})")
                    return False
        return True

    def settle(self, speech=None):
        # The same state at warm-up and at the end: both calls plain RTP, PCMU, handset, nothing
        # playing; then a few seconds for the simulator's once-a-second summaries. A plain call
        # keeps its session (a re-target), so that a receiver that fell behind is still behind
        # when the end's mouth-to-ear delay is measured; an SRTP one is ended first.
        self.codec = "pcmu"
        for p in PHONES:
            self.ctl(p, "stop", "stop", "1")
            if self.srtp:
                self.send_off(p)
            self.ctl(p, "codec", "codec", "1", "--codec", "pcmu")
            self.route[p] = ROUTES[0]
            self.ctl(p, "route", "route", "1", "--in", "handset-in", "--out", "handset")
            self.media(p, 1, "rtp" if self.srtp else "retarget")
        self.srtp = False
        if speech:
            # A prompt to the far end from each phone first, as in service before a call goes on:
            # the file's frames take the microphone's place, and the far end must not be left
            # behind by them.
            for p in PHONES:
                self.ctl(p, "play", "play", "1", self.prompt, "--to", "net", "--times", "1", "--report")
                self.expect_event(p, "play-end", 3.4)
            self.speak(speech)
        time.sleep(4)

    def speak(self, label):
        # Seconds of the call left alone: the microphones' speech crossing both ways, measured
        # afterwards (the playout settles in the first of them).
        now = time.monotonic_ns()
        self.speech[label] = (now + 1_500_000_000, now + 7_000_000_000)
        time.sleep(7.2)

    def audio_flows(self, p, since_ns):
        # Every DSP channel summarised in the last seconds sent and received packets.
        seen = {}
        with open(os.path.join(self.root(p), "sim", "dsp-trace.jsonl"), errors="replace") as f:
            for line in f:
                if '"packets"' not in line:
                    continue
                try:
                    rec = json.loads(line)
                except ValueError:
                    continue
                if rec.get("event") == "packets" and rec.get("t_ns", 0) >= since_ns:
                    prev = seen.get(rec["ch"], (0, 0))
                    seen[rec["ch"]] = (prev[0] + rec["to_net"], prev[1] + rec["from_net"])
        return seen

    def main(self):
        minutes = self.args.minutes
        offset_ports(self.args.port_offset)
        taken = ports_taken()
        if taken:
            # Daemons that cannot bind their call and paging ports fail the checks for a reason
            # that is not theirs.
            print(f"soak: UDP port(s) {', '.join(map(str, taken))} already in use (another soak?); "
                  "VOICED_SOAK_PORT_OFFSET moves every port of this run", file=sys.stderr)
            return 2
        self.start()
        self.speak("start")
        # The heap grows to its working size over the first tens of seconds (SRTP contexts, play
        # and record buffers, codec states); the warm-up covers that, a third of a short run.
        warm = min(300.0, max(15.0, minutes * 60 / 3))
        t0 = time.monotonic()
        self.run_each_once()
        ok = self.run_for(warm - (time.monotonic() - t0))
        self.settle()
        warm_status = {p: self.proc_status(p) for p in PHONES if self.procs[p].poll() is None}
        self.warm_peak = {p: max(self.peak.get(p, 0), warm_status[p][1]) for p in warm_status}
        if ok:
            ok = self.run_for(minutes * 60 - (time.monotonic() - t0))
        self.settle("end")
        flow_from = time.monotonic_ns() - 3_000_000_000
        time.sleep(1.5)
        end_status = {}
        for p in PHONES:
            if self.procs[p].poll() is not None:
                self.fail(f"phone {p}'s daemon is not running at the end")
            else:
                end_status[p] = self.proc_status(p)
        duration = time.monotonic() - t0

        for p in PHONES:
            if p not in warm_status or p not in end_status:
                continue
            (wfd, wrss), (efd, erss) = warm_status[p], end_status[p]
            if efd > wfd + 2:
                self.fail(f"phone {p}: descriptors grew from {wfd} to {efd}")
            # VmRSS moves up and down by a megabyte or two as the heap is reused; the mark is the
            # highest value seen during the warm-up.
            peak = max(wrss, self.warm_peak.get(p, 0))
            if erss > peak * 1.10 and not self.args.sanitized:
                self.fail(f"phone {p}: VmRSS grew from {peak} kB (warm-up peak) to {erss} kB")
            flows = self.audio_flows(p, flow_from)
            self.flows[p] = flows
            if not flows or any(to == 0 or frm == 0 for to, frm in flows.values()):
                self.fail(f"phone {p}: audio does not flow both ways at the end: {flows}")
        time.sleep(0.5)
        events = []
        for p in PHONES:
            got = self.received(p)
            for name in EVENT_CODES:
                want = self.expected[(p, name)]
                events.append(f"{p}:{name} {want}/{got[name]}")
                if got[name] != want:
                    self.fail(f"phone {p}: {name} expected {want}, received {got[name]}")

        for p in PHONES:
            if self.procs[p].poll() is None:
                self.free(p, 1)
                self.free(p, 2)
                self.ctl(p, "quit", "quit")
        for p in PHONES:
            try:
                self.procs[p].wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.fail(f"phone {p}'s daemon did not leave after quit")
                self.procs[p].send_signal(signal.SIGINT)
                self.procs[p].wait(timeout=5)

        wire = self.judge_wire() if not self.args.no_wire else ["wire: not judged (--no-wire)"]
        delays = self.judge_delays()

        # A sanitized daemon reports leaks when it leaves.
        for p in PHONES:
            with open(os.path.join(self.root(p), "voiced.log"), errors="replace") as f:
                for line in f:
                    if "Sanitizer" in line or "runtime error:" in line:
                        self.fail(f"phone {p}: sanitizer report in voiced.log: {line.strip()}")
                        break

        print(f"soak: {duration:.0f}s, seed {self.args.seed}, warm-up {warm:.0f}s, dir {self.base}")
        print("commands sent: " + ", ".join(f"{k} {v}" for k, v in sorted(self.sent.items()))
              + f" (total {sum(self.sent.values())}); paging packets sent {self.paging_packets}")
        for p in PHONES:
            w = warm_status.get(p, ("-", "-"))
            e = end_status.get(p, ("-", "-"))
            print(f"phone {p}: fds {w[0]} -> {e[0]}, VmRSS {w[1]} kB (warm-up peak {self.warm_peak.get(p, '-')} kB)"
                  f" -> {e[1]} kB (run peak {self.peak.get(p, '-')} kB)")
        for p in PHONES:
            print(f"phone {p}: packets in the last 3 s per DSP channel (to net, from net): {self.flows.get(p)}")
        print("events expected/received: " + ", ".join(events))
        for line in wire + delays:
            print(line)
        if self.failures:
            print(f"soak FAILED: {len(self.failures)} check(s)")
            return 1
        print("soak passed")
        return 0


def offset_ports(offset):
    for p in PHONES:
        PAGING_PORT[p] += offset
        MOVED_PORT[p] += offset
        for ch in PORT[p]:
            PORT[p][ch] += offset


def ports_taken():
    # Every RTP port with the RTCP port above it, and the paging ports.
    ports = sorted({q for p in PHONES for port in (*PORT[p].values(), MOVED_PORT[p]) for q in (port, port + 1)}
                   | set(PAGING_PORT.values()))
    taken = []
    for port in ports:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            try:
                probe.bind(("0.0.0.0", port))
            except OSError:
                taken.append(port)
    return taken


def parse():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=2)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--ctl", required=True)
    ap.add_argument("--daemon", required=True)
    ap.add_argument("--dir", required=True)
    # AddressSanitizer holds freed memory in quarantine, so VmRSS climbs by design there.
    ap.add_argument("--sanitized", action="store_true")
    # Added to every UDP port, so that two runs can share a host.
    ap.add_argument("--port-offset", type=int, default=0)
    # The wire judge needs a capture on loopback (root, or dumpcap's capabilities).
    ap.add_argument("--no-wire", action="store_true")
    ap.add_argument("--mouth-to-ear", help="the mouth_to_ear tool (default: beside --ctl)")
    args = ap.parse_args()
    if not args.mouth_to_ear:
        args.mouth_to_ear = os.path.join(os.path.dirname(args.ctl), "mouth_to_ear")
    return args


if __name__ == "__main__":
    soak = Soak(parse())
    try:
        status = soak.main()
    finally:
        soak.stop_capture()
        # An interrupted run leaves no daemon behind to hold the run's ports.
        for proc in getattr(soak, "procs", {}).values():
            if proc.poll() is None:
                proc.send_signal(signal.SIGINT)
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
    sys.exit(status)
