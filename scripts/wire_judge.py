#!/usr/bin/env python3
"""Wire judge of the soak: what a far end would make of the soak's calls, from a capture of them.

Reads a classic pcap capture of the calls' UDP traffic and the soak's plan of its calls (one JSON
object a line: when each phone's channel was created, given a media session, with which ports and
SRTP key, stopped or freed) and checks, per call and direction:
  - every voice packet's payload fits its payload type's coder (PCMU, PCMA, G.722: 80-byte
    frames; G.729: 10-byte frames, a 2-byte SID at the end allowed; G.723.1: 24/20/4-byte frames
    by the low two bits of each frame's first byte; telephone events: 4-byte events), and holds
    no more frames than the call's packets were given;
  - voice and telephone events keep one SSRC and a sequence number that never goes backwards
    (modulo 2^16) within a call;
  - an SRTP packet authenticates with the key its sender was given (libsrtp, through ctypes), at
    a far end that keeps one context per call and key. Its replay window refuses packets whose
    sequence went back; that fault is the sequence check's, so here only authentication failures
    count;
  - no two different SRTP packets are protected under the same key, SSRC and packet index (the
    same key stream twice).

    wire_judge.py PLAN CAPTURE

prints the figures and one line per fault kind, exit status 1 when a check failed.
"""
import bisect
import collections
import ctypes
import json
import struct
import sys

# --- capture files ------------------------------------------------------------------------------

Datagram = collections.namedtuple("Datagram", "t src_port dst_port data")

LINKTYPE_NULL, LINKTYPE_ETHERNET, LINKTYPE_RAW, LINKTYPE_LINUX_SLL = 0, 1, 101, 113


def read_pcap(path):
    """The UDP-over-IPv4 datagrams of a classic pcap file, in capture order. Other packets, and
    fragments, are left out; a file that is not classic pcap raises ValueError."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        raise ValueError(f"{path}: not a pcap file (too short)")
    magic = data[:4]
    if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1"):
        endian = "<"
    elif magic in (b"\xa1\xb2\xc3\xd4", b"\xa1\xb2\x3c\x4d"):
        endian = ">"
    else:
        raise ValueError(f"{path}: not a classic pcap file (pcapng? capture with dumpcap -P)")
    nano = magic in (b"\x4d\x3c\xb2\xa1", b"\xa1\xb2\x3c\x4d")
    linktype = struct.unpack(endian + "I", data[20:24])[0] & 0x0FFFFFFF
    out = []
    at = 24
    while at + 16 <= len(data):
        sec, frac, incl, _ = struct.unpack(endian + "IIII", data[at:at + 16])
        at += 16
        frame = data[at:at + incl]
        at += incl
        if len(frame) < incl:
            break  # the capture was cut inside its last packet
        d = udp_of_frame(frame, linktype)
        if d is not None:
            out.append(Datagram(sec + frac / (1e9 if nano else 1e6), *d))
    return out


def udp_of_frame(frame, linktype):
    if linktype == LINKTYPE_ETHERNET:
        if len(frame) < 14 or frame[12:14] != b"\x08\x00":
            return None
        ip = frame[14:]
    elif linktype == LINKTYPE_LINUX_SLL:
        if len(frame) < 16 or frame[14:16] != b"\x08\x00":
            return None
        ip = frame[16:]
    elif linktype == LINKTYPE_NULL:
        if len(frame) < 4 or frame[0:4] not in (b"\x02\x00\x00\x00", b"\x00\x00\x00\x02"):
            return None
        ip = frame[4:]
    elif linktype == LINKTYPE_RAW:
        ip = frame
    else:
        raise ValueError(f"capture link type {linktype} is not read here")
    if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != 17:
        return None
    ihl = (ip[0] & 0x0F) * 4
    total = struct.unpack("!H", ip[2:4])[0]
    flags_frag = struct.unpack("!H", ip[6:8])[0]
    if flags_frag & 0x3FFF or len(ip) < total or total < ihl + 8:
        return None  # a fragment, or cut short by the snapshot length
    src, dst, length = struct.unpack("!HHH", ip[ihl:ihl + 6])
    if length < 8 or ihl + length > total:
        return None
    return src, dst, bytes(ip[ihl + 8:ihl + length])


def write_pcap(path, datagrams):
    """Writes datagrams (loopback, 127.0.0.1 both ends) as an Ethernet-framed classic pcap file."""
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, LINKTYPE_ETHERNET))
        for d in datagrams:
            udp = struct.pack("!HHHH", d.src_port, d.dst_port, 8 + len(d.data), 0) + d.data
            ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0x4000, 64, 17, 0,
                             b"\x7f\x00\x00\x01", b"\x7f\x00\x00\x01") + udp
            frame = b"\x00" * 12 + b"\x08\x00" + ip
            sec = int(d.t)
            f.write(struct.pack("<IIII", sec, int(round((d.t - sec) * 1e6)), len(frame), len(frame)))
            f.write(frame)


# --- RTP headers and payload sizes --------------------------------------------------------------

Rtp = collections.namedtuple("Rtp", "pt marker seq ts ssrc header_len padding")


def rtp_header(data):
    """The fixed header, CSRCs and extension of an RTP (or SRTP) packet; None when it is not one."""
    if len(data) < 12 or data[0] >> 6 != 2:
        return None
    cc = data[0] & 0x0F
    at = 12 + 4 * cc
    if data[0] & 0x10:
        if len(data) < at + 4:
            return None
        at += 4 + 4 * struct.unpack("!H", data[at + 2:at + 4])[0]
    if len(data) < at:
        return None
    seq, ts, ssrc = struct.unpack("!HII", data[2:12])
    return Rtp(data[1] & 0x7F, bool(data[1] & 0x80), seq, ts, ssrc, at, bool(data[0] & 0x20))


CODERS = {0: "PCMU", 8: "PCMA", 9: "G.722", 18: "G.729", 4: "G.723.1"}
G7231_FRAME = {0: 24, 1: 20, 2: 4}  # by the low two bits of a frame's first byte


def coder_frames(pt, payload):
    """How many frames of the payload type's coder the payload holds, or None when its size
    does not fit that coder. Payload types outside CODERS give None."""
    n = len(payload)
    if n == 0:
        return None
    if pt in (0, 8, 9):
        return n // 80 if n % 80 == 0 else None
    if pt == 18:
        if n % 10 == 0:
            return n // 10
        return n // 10 if n % 10 == 2 else None  # the SID frame of silence suppression
    if pt == 4:
        frames, at = 0, 0
        while at < n:
            size = G7231_FRAME.get(payload[at] & 0x03)
            if size is None:
                return None
            at += size
            frames += 1
        return frames if at == n else None
    return None


def payload_fault(pt, payload, event_pt, max_frames=None):
    """Why this voice or event payload cannot be what its payload type says, or None. An event
    payload is one or more 4-byte events; `max_frames`, when given, is the most 10 ms frames (one
    G.723.1 frame per packet frame) a packet of the call may hold."""
    if pt == event_pt:
        return None if payload and len(payload) % 4 == 0 else f"event PT {pt} with {len(payload)} bytes"
    if pt not in CODERS:
        return f"PT {pt} is no coder of the call"
    frames = coder_frames(pt, payload)
    if frames is None:
        return f"PT {pt} ({CODERS[pt]}) with {len(payload)} bytes"
    if max_frames is not None and frames > max_frames and not (pt == 4 and frames <= max_frames * 3):
        return f"PT {pt} ({CODERS[pt]}) with {len(payload)} bytes ({frames} frames, at most {max_frames})"
    return None


# --- SRTP through libsrtp -----------------------------------------------------------------------

class _CryptoPolicy(ctypes.Structure):
    _fields_ = [("cipher_type", ctypes.c_uint32), ("cipher_key_len", ctypes.c_int),
                ("auth_type", ctypes.c_uint32), ("auth_key_len", ctypes.c_int),
                ("auth_tag_len", ctypes.c_int), ("sec_serv", ctypes.c_int)]


class _Policy(ctypes.Structure):
    pass


_Policy._fields_ = [("ssrc_type", ctypes.c_int), ("ssrc_value", ctypes.c_uint),
                    ("rtp", _CryptoPolicy), ("rtcp", _CryptoPolicy),
                    ("key", ctypes.c_void_p), ("keys", ctypes.c_void_p),
                    ("num_master_keys", ctypes.c_ulong), ("deprecated_ekt", ctypes.c_void_p),
                    ("window_size", ctypes.c_ulong), ("allow_repeat_tx", ctypes.c_int),
                    ("enc_xtn_hdr", ctypes.c_void_p), ("enc_xtn_hdr_count", ctypes.c_int),
                    ("next", ctypes.POINTER(_Policy))]

SSRC_SPECIFIC, SSRC_ANY_INBOUND, SSRC_ANY_OUTBOUND = 1, 2, 3
SRTP_TAG_LEN = 10  # AES_CM_128_HMAC_SHA1_80
ERR_OK, ERR_AUTH_FAIL, ERR_REPLAY_FAIL, ERR_REPLAY_OLD = 0, 7, 9, 10


class Srtp:
    """libsrtp 2 opened by its SONAME; contexts of the AES_CM_128_HMAC_SHA1_80 suite. The library
    is set up once per process, however many of these are made."""

    _loaded = {}

    def __init__(self, name="libsrtp2.so.1"):
        if name in Srtp._loaded:
            self.lib = Srtp._loaded[name]
            return
        self.lib = ctypes.CDLL(name)
        for fn, args in (("srtp_init", []), ("srtp_create", [ctypes.c_void_p, ctypes.POINTER(_Policy)]),
                         ("srtp_dealloc", [ctypes.c_void_p]),
                         ("srtp_protect", [ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]),
                         ("srtp_unprotect", [ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]),
                         ("srtp_set_stream_roc", [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32]),
                         ("srtp_get_stream_roc", [ctypes.c_void_p, ctypes.c_uint32, ctypes.POINTER(ctypes.c_uint32)]),
                         ("srtp_crypto_policy_set_rtp_default", [ctypes.POINTER(_CryptoPolicy)])):
            f = getattr(self.lib, fn)
            f.argtypes = args
            f.restype = None if fn == "srtp_crypto_policy_set_rtp_default" else ctypes.c_int
        status = self.lib.srtp_init()
        if status != ERR_OK:
            raise OSError(f"srtp_init failed with status {status}")
        Srtp._loaded[name] = self.lib

    def context(self, key, direction, ssrc=None):
        return SrtpContext(self, key, direction, ssrc)


class SrtpContext:
    """One libsrtp session: `direction` "in" (unprotect) or "out" (protect); `ssrc` None for any."""

    def __init__(self, srtp, key, direction, ssrc=None):
        if len(key) != 30:
            raise ValueError("an SRTP master key is 16 bytes of key and 14 of salt")
        self.srtp = srtp
        self.lib = srtp.lib
        self.session = ctypes.c_void_p()
        self._key = ctypes.create_string_buffer(bytes(key), 30)
        p = _Policy()
        if ssrc is not None:
            p.ssrc_type, p.ssrc_value = SSRC_SPECIFIC, ssrc
        else:
            p.ssrc_type = SSRC_ANY_INBOUND if direction == "in" else SSRC_ANY_OUTBOUND
        self.lib.srtp_crypto_policy_set_rtp_default(ctypes.byref(p.rtp))
        self.lib.srtp_crypto_policy_set_rtp_default(ctypes.byref(p.rtcp))
        p.key = ctypes.cast(self._key, ctypes.c_void_p)
        p.window_size = 128
        status = self.lib.srtp_create(ctypes.byref(self.session), ctypes.byref(p))
        if status != ERR_OK:
            raise OSError(f"srtp_create failed with status {status}")

    def close(self):
        if self.session:
            self.lib.srtp_dealloc(self.session)
            self.session = ctypes.c_void_p()

    def __del__(self):
        self.close()

    def protect(self, packet):
        buf = ctypes.create_string_buffer(bytes(packet), len(packet) + 16 + 128)
        n = ctypes.c_int(len(packet))
        status = self.lib.srtp_protect(self.session, buf, ctypes.byref(n))
        if status != ERR_OK:
            raise OSError(f"srtp_protect failed with status {status}")
        return buf.raw[:n.value]

    def unprotect(self, packet):
        """(status, plaintext packet or None)."""
        buf = ctypes.create_string_buffer(bytes(packet), len(packet))
        n = ctypes.c_int(len(packet))
        status = self.lib.srtp_unprotect(self.session, buf, ctypes.byref(n))
        return status, (buf.raw[:n.value] if status == ERR_OK else None)

    def roc(self, ssrc):
        value = ctypes.c_uint32()
        if self.lib.srtp_get_stream_roc(self.session, ssrc, ctypes.byref(value)) != ERR_OK:
            return 0
        return value.value

    def open(self, packet, ssrc):
        """(packet in clear, rollover counter it was protected under) when the packet
        authenticates with this context's key, else (None, None). The context is a far end that
        keeps it for the call: what its libsrtp refuses as not authentic (a forged or changed
        packet, or one protected under a rollover counter the far end cannot follow) fails. What
        its replay window refuses is the sequence check's business, so such a packet is tried
        again in a fresh context at the same counter."""
        roc = self.roc(ssrc)
        status, clear = self.unprotect(packet)
        if status == ERR_OK:
            return clear, self.roc(ssrc)
        if status not in (ERR_REPLAY_FAIL, ERR_REPLAY_OLD):
            return None, None
        fresh = SrtpContext(self.srtp, self._key.raw[:30], "in", ssrc)
        try:
            self.lib.srtp_set_stream_roc(fresh.session, ssrc, roc)
            status, clear = fresh.unprotect(packet)
            # The fresh context holds this packet alone: its counter is the packet's.
            accepted_roc = fresh.roc(ssrc)
        finally:
            fresh.close()
        return (clear, accepted_roc) if status == ERR_OK else (None, None)


# --- sequence and SSRC of one call direction ----------------------------------------------------

def behind(seq, other):
    """Whether `seq` comes before `other` modulo 2^16 (by less than half the number space)."""
    return 0x8000 < ((seq - other) & 0xFFFF)


class StreamCheck:
    """Voice and events of one call direction: one SSRC, a sequence that never goes back (modulo
    2^16: a jump forward by less than half the number space is going on, as a receiver takes it).
    Counted: the steps back from one packet to the next, and the packets behind the highest
    number seen so far, which a receiver's replay window or playout refuses as old. A packet sent
    again with its number (the copies of an event's first and last packet) is a repeat, not a
    step back."""

    def __init__(self):
        self.ssrc = None
        self.highest = None
        self.previous = None
        self.packets = 0
        self.ssrc_changes = 0
        self.steps_back = 0
        self.behind = 0
        self.repeats = 0
        self.first_ssrc_change = None
        self.first_step_back = None

    def feed(self, t, ssrc, seq):
        self.packets += 1
        if self.ssrc is None:
            self.ssrc = ssrc
        elif ssrc != self.ssrc:
            self.ssrc_changes += 1
            if self.first_ssrc_change is None:
                self.first_ssrc_change = (t, self.ssrc, ssrc)
        if self.previous is None:
            self.highest = self.previous = seq
            return
        if seq == self.previous:
            self.repeats += 1
        elif behind(seq, self.previous):
            self.steps_back += 1
            if self.first_step_back is None:
                self.first_step_back = (t, self.previous, seq)
        if behind(seq, self.highest):
            self.behind += 1
        elif seq != self.highest:
            self.highest = seq
        self.previous = seq


# --- the plan and the judgement -----------------------------------------------------------------

# How long after voicectl returned a command may still be waiting in the daemon: packets within
# it may be of the state before or after the command.
MARGIN_S = 0.5


class Segment:
    """What a channel sends from one command of the plan until the next."""

    def __init__(self, rec):
        self.start = rec["t"]
        self.settled = rec["done"] + MARGIN_S
        self.end = float("inf")
        self.end_settled = float("inf")
        self.kind = rec["what"]
        self.srtp_key = bytes.fromhex(rec["key"]) if rec.get("key") else None
        self.frames = rec.get("frames")
        self.event_pt = rec.get("event_pt", 101)


class Channel:
    """One phone's channel: its calls (create to free) and the segments of each."""

    def __init__(self, phone, ch):
        self.phone, self.ch = phone, ch
        self.calls = []  # [(created at, [Segment])], in time order
        self.created = []

    def add(self, rec):
        if rec["what"] == "create" or not self.calls:
            self.calls.append((rec["t"], []))
            self.created.append(rec["t"])
        segments = self.calls[-1][1]
        if segments:
            segments[-1].end = rec["t"]
            segments[-1].end_settled = rec["done"] + MARGIN_S
        if rec["what"] != "create":
            segments.append(Segment(rec))

    def call_at(self, t):
        index = bisect.bisect_right(self.created, t) - 1
        return index if index >= 0 else None

    def segments_at(self, index, t):
        """The segments that may have sent a packet at t: the one it falls in, and those whose
        start or end is not yet settled at t."""
        return [s for s in self.calls[index][1] if s.start <= t < s.end_settled]


class Verdict:
    def __init__(self):
        self.failures = []
        self.figures = []


def judge(plan, datagrams, srtp=None):
    """The wire judgement of the datagrams against the plan (a list of records); `srtp` is an
    Srtp, opened here when None and the plan has SRTP in it."""
    channels = {}
    by_port = {}
    for rec in sorted((r for r in plan if r.get("what") in ("create", "media", "send-off", "free")),
                      key=lambda r: r["t"]):
        key = (rec["phone"], rec["ch"])
        channels.setdefault(key, Channel(*key)).add(rec)
        if rec["what"] == "media":
            owner = by_port.setdefault(rec["port"], key)
            if owner != key:
                raise ValueError(f"port {rec['port']} is used by {owner} and {key}")

    streams = collections.defaultdict(StreamCheck)
    contexts = {}
    count = collections.Counter()
    size_faults = collections.Counter()
    first_size_fault = {}
    auth_failures = collections.Counter()
    # Per key, SSRC and packet index (rollover counter and sequence number): the first packet
    # protected under it. Another packet under the same three reuses the key stream.
    indices = {}
    reuses = collections.Counter()
    first_reuse = {}
    first_auth_failure = {}
    for d in datagrams:
        key = by_port.get(d.src_port)
        if key is None:
            continue  # RTCP (port + 1), paging, or a stranger
        rtp = rtp_header(d.data)
        if rtp is None:
            count[(key, "not RTP")] += 1
            continue
        channel = channels[key]
        index = channel.call_at(d.t)
        if index is None:
            count[(key, "before the plan")] += 1
            continue
        segments = channel.segments_at(index, d.t)
        streams[(key, index)].feed(d.t, rtp.ssrc, rtp.seq)
        count[(key, "packets")] += 1

        # SRTP when it authenticates with a key its sender had around that time; plain RTP when
        # it does not and the channel may have sent plain RTP then.
        srtp_segments = [s for s in segments if s.srtp_key]
        clear = None
        for s in srtp_segments:
            ctx_key = (key, index, s.srtp_key)
            if ctx_key not in contexts:
                srtp = srtp or Srtp()
                contexts[ctx_key] = srtp.context(s.srtp_key, "in")
            clear, roc = contexts[ctx_key].open(d.data, rtp.ssrc)
            if clear is not None:
                packet_index = (roc << 16) | rtp.seq
                earlier = indices.setdefault((s.srtp_key, rtp.ssrc, packet_index), d.data)
                if earlier != d.data:
                    reuses[key] += 1
                    first_reuse.setdefault(key, (d.t, rtp.seq))
                break
        packet = d.data if clear is None else clear
        end = len(packet)
        if rtp.padding and end > rtp.header_len:
            end -= packet[end - 1]
        payload = packet[rtp.header_len:max(end, rtp.header_len)]
        frames = min((s.frames for s in segments if s.frames), default=None)
        event_pt = segments[-1].event_pt if segments else 101
        fault = payload_fault(rtp.pt, payload, event_pt, frames)
        # Near a command a packet that authenticates with no key is read as plain RTP, unless only
        # its reading as SRTP (the tag off its end) fits its coder: then it is SRTP that failed.
        surely_srtp = any(s.settled <= d.t < s.end for s in srtp_segments)
        failed_srtp = surely_srtp or (fault is not None and len(payload) > SRTP_TAG_LEN and payload_fault(
            rtp.pt, payload[:-SRTP_TAG_LEN], event_pt, frames) is None)
        if clear is None and srtp_segments and failed_srtp:
            auth_failures[key] += 1
            first_auth_failure.setdefault(key, (d.t, rtp.pt, rtp.seq, len(d.data)))
            continue
        count[(key, "plain" if clear is None else "srtp")] += 1
        if rtp.pt == event_pt:
            count[(key, "events")] += 1
        if fault:
            size_faults[(key, fault)] += 1
            first_size_fault.setdefault((key, fault), d.t)
    for ctx in contexts.values():
        ctx.close()

    v = Verdict()
    if not any(n for (_, what), n in count.items() if what == "packets"):
        v.failures.append("the capture holds no packet of the calls in the plan")
    t0 = datagrams[0].t if datagrams else 0.0
    for key in sorted(channels):
        name = f"phone {key[0]} channel {key[1]}"
        calls = [(i, streams[(key, i)]) for i in range(len(channels[key].calls)) if (key, i) in streams]
        ssrc_changes = sum(s.ssrc_changes for _, s in calls)
        steps_back = sum(s.steps_back for _, s in calls)
        behind_highest = sum(s.behind for _, s in calls)
        repeats = sum(s.repeats for _, s in calls)
        faults = sum(n for (k, _), n in size_faults.items() if k == key)
        v.figures.append(
            f"{name}: {count[(key, 'packets')]} packets in {len(calls)} call(s) ({count[(key, 'plain')]} RTP, "
            f"{count[(key, 'srtp')]} SRTP authenticated, {count[(key, 'events')]} events); "
            f"payload/PT mismatches {faults}, packets under another SSRC {ssrc_changes}, sequence steps back "
            f"{steps_back} ({behind_highest} packets behind the highest), "
            f"repeated sequence numbers {repeats}, SRTP authentication failures {auth_failures[key]}, "
            f"SRTP indices used again {reuses[key]}")
        for (k, fault), n in sorted(size_faults.items()):
            if k == key:
                v.failures.append(f"{name}: {n} packet(s) of {fault} (first at +{first_size_fault[(k, fault)] - t0:.1f} s)")
        for i, s in calls:
            if s.ssrc_changes:
                t, old, new = s.first_ssrc_change
                v.failures.append(f"{name}, call {i + 1}: {s.ssrc_changes} packet(s) under another SSRC "
                                  f"(first at +{t - t0:.1f} s: {old:#010x} -> {new:#010x})")
            if s.steps_back or s.behind:
                t, previous, seq = s.first_step_back
                v.failures.append(f"{name}, call {i + 1}: sequence went back {s.steps_back} time(s), "
                                  f"{s.behind} packet(s) behind the highest (first at +{t - t0:.1f} s: "
                                  f"{previous} -> {seq})")
        if reuses[key]:
            t, seq = first_reuse[key]
            v.failures.append(f"{name}: {reuses[key]} SRTP packet(s) under a key, SSRC and index used before "
                              f"for another packet (key stream reused; first at +{t - t0:.1f} s: seq {seq})")
        if auth_failures[key]:
            t, pt, seq, n = first_auth_failure[key]
            v.failures.append(f"{name}: {auth_failures[key]} SRTP packet(s) fail authentication "
                              f"(first at +{t - t0:.1f} s: PT {pt}, seq {seq}, {n} bytes)")
    return v


def read_plan(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def main(argv):
    if len(argv) != 3:
        print("usage: wire_judge.py PLAN CAPTURE", file=sys.stderr)
        return 2
    v = judge(read_plan(argv[1]), read_pcap(argv[2]), Srtp())
    for line in v.figures:
        print(line)
    for line in v.failures:
        print("FAIL: wire: " + line)
    print("wire judge: " + ("FAILED" if v.failures else "passed"))
    return 1 if v.failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
