#!/usr/bin/env python3
"""The soak's wire judge (scripts/wire_judge.py) against small captures this test writes: a clean
call passes, and each fault the judge is there for fails it with its own line."""
import os
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import wire_judge as wj  # noqa: E402

KEY = bytes(range(30))
OTHER_KEY = bytes(range(1, 31))
T0 = 1_800_000_000.0
PORT, PEER_PORT = 41000, 42000


def rtp(pt, seq, ts, ssrc, payload, marker=False):
    return struct.pack("!BBHII", 0x80, pt | (0x80 if marker else 0), seq & 0xFFFF, ts, ssrc) + payload


def plan():
    # Phone a, channel 1: a plain PCMU call for 2 s, then SRTP with G.729 from 2 s on.
    return [
        {"t": T0 - 1.0, "done": T0 - 0.99, "phone": "a", "ch": 1, "what": "create"},
        {"t": T0 - 0.5, "done": T0 - 0.49, "phone": "a", "ch": 1, "what": "media", "port": PORT,
         "peer_port": PEER_PORT, "frames": 2, "event_pt": 101},
        {"t": T0 + 2.0, "done": T0 + 2.01, "phone": "a", "ch": 1, "what": "media", "port": PORT,
         "peer_port": PEER_PORT, "frames": 2, "event_pt": 101, "key": KEY.hex()},
    ]


class Call:
    """The packets of that call, with a hook to spoil one of them."""

    def __init__(self, srtp):
        self.out = srtp.context(KEY, "out")
        self.packets = []  # (t, packet in clear, protect?)
        seq, ts = 1000, 0
        for n in range(100):  # 2 s of PCMU, a key press in the middle
            pt, payload = (101, b"\x05\x0a\x00\xa0") if 40 <= n < 43 else (0, b"\xff" * 160)
            # The first and last packet of an event go out three times, number and all.
            for _ in range(3 if n in (40, 42) else 1):
                self.packets.append([T0 + 0.02 * n, rtp(pt, seq, ts, 0x11223344, payload), False])
            seq, ts = seq + 1, ts + 160
        for n in range(100):  # 2 s of G.729 under SRTP from 2.6 s on (past the margin)
            self.packets.append([T0 + 2.6 + 0.02 * n, rtp(18, seq, ts, 0x11223344, b"\x11" * 20), True])
            seq, ts = seq + 1, ts + 160

    def datagrams(self):
        out = []
        for t, packet, protect in self.packets:
            out.append(wj.Datagram(t, PORT, PEER_PORT, self.out.protect(packet) if protect else packet))
        return out


def judged(srtp, spoil=None, tamper=None):
    call = Call(srtp)
    if spoil:
        spoil(call.packets)
    datagrams = call.datagrams()
    if tamper is not None:
        d = datagrams[tamper]
        data = bytearray(d.data)
        data[20] ^= 0x01
        datagrams[tamper] = d._replace(data=bytes(data))
    # Through a capture file, as the soak does it: the reader is part of what is judged.
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "calls.pcap")
        wj.write_pcap(path, datagrams)
        return wj.judge(plan(), wj.read_pcap(path), srtp)


def early(index):
    # The packet leaves within the margin after the command that started SRTP.
    def spoil(packets):
        packets[index][0] = T0 + 2.3
    return spoil


def plain_early(index, pt):
    # The packet leaves in clear within the margin after the command that started SRTP.
    def spoil(packets):
        early(index)(packets)
        replace(index, pt=pt)(packets)
        packets[index][2] = False
    return spoil


def replace(index, pt=None, seq=None, ssrc=None, payload=None):
    def spoil(packets):
        old = packets[index][1]
        o_pt = old[1] & 0x7F
        o_seq, o_ts, o_ssrc = struct.unpack("!HII", old[2:12])
        packets[index][1] = rtp(o_pt if pt is None else pt, o_seq if seq is None else seq, o_ts,
                                o_ssrc if ssrc is None else ssrc, old[12:] if payload is None else payload)
    return spoil


class WireJudge(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srtp = wj.Srtp()

    def test_a_clean_call_passes_with_its_figures(self):
        v = judged(self.srtp)
        self.assertEqual(v.failures, [])
        self.assertEqual(len(v.figures), 1)
        self.assertIn("204 packets in 1 call(s) (104 RTP, 100 SRTP authenticated, 7 events)", v.figures[0])
        self.assertIn("repeated sequence numbers 4,", v.figures[0])

    def test_a_sequence_that_wraps_passes(self):
        def wrap(packets):
            for n, p in enumerate(packets):
                p[1] = p[1][:2] + struct.pack("!H", (65500 + n) & 0xFFFF) + p[1][4:]
        self.assertEqual(judged(self.srtp, wrap).failures, [])

    def test_each_fault_fails_with_its_own_line(self):
        cases = [
            # (what, spoil, packet to tamper with after protection, expected failure text)
            ("PCMU label on a G.729-sized payload", replace(10, payload=b"\xff" * 20), None,
             "PT 0 (PCMU) with 20 bytes"),
            ("G.729 label on a PCMU frame (within SRTP)", replace(154, payload=b"\xff" * 160), None,
             "PT 18 (G.729) with 160 bytes (16 frames, at most 2)"),
            ("event under another SSRC", replace(43, ssrc=0x55667788), None,
             "1 packet(s) under another SSRC"),
            ("sequence back to the start", replace(64, seq=8), None, "sequence went back 1 time(s)"),
            ("SRTP packet changed on the way", None, 174, "1 SRTP packet(s) fail authentication"),
            ("the same, sent while the SRTP start may still be pending", early(104), 104,
             "1 SRTP packet(s) fail authentication"),
            ("plain RTP with a PCMU label on a G.729 frame while the SRTP start may still be pending",
             plain_early(104, pt=0), None, "1 packet(s) of PT 0 (PCMU) with 20 bytes"),
        ]
        for what, spoil, tamper, expected in cases:
            with self.subTest(what):
                v = judged(self.srtp, spoil, tamper)
                self.assertEqual(len(v.failures), 1, v.failures)
                self.assertIn(expected, v.failures[0])

    def test_a_capture_without_the_calls_fails(self):
        stranger = [wj.Datagram(T0, 50000, PEER_PORT, rtp(0, 1, 0, 1, b"\xff" * 160))]
        for datagrams in ([], stranger):
            with self.subTest(packets=len(datagrams)):
                v = wj.judge(plan(), datagrams, self.srtp)
                self.assertEqual(v.failures, ["the capture holds no packet of the calls in the plan"])

    def test_srtp_under_another_key_fails_authentication(self):
        call = Call(self.srtp)
        other = self.srtp.context(OTHER_KEY, "out")
        datagrams = [wj.Datagram(t, PORT, PEER_PORT, other.protect(p) if protect else p)
                     for t, p, protect in call.packets]
        v = wj.judge(plan(), datagrams, self.srtp)
        self.assertEqual(len(v.failures), 1, v.failures)
        self.assertIn("100 SRTP packet(s) fail authentication", v.failures[0])

    def test_an_srtp_index_used_again_under_the_same_key_fails(self):
        # The sender made its context anew and its sequence fell back: a packet is protected with
        # the key stream of an earlier one (and the far end's replay window refuses it).
        call = Call(self.srtp)
        datagrams = call.datagrams()
        earlier_seq = struct.unpack("!H", call.packets[160][1][2:4])[0]
        packet = call.packets[180][1]
        packet = packet[:2] + struct.pack("!H", earlier_seq) + packet[4:]
        datagrams[180] = datagrams[180]._replace(data=self.srtp.context(KEY, "out").protect(packet))
        v = wj.judge(plan(), datagrams, self.srtp)
        self.assertEqual(len(v.failures), 2, v.failures)
        self.assertIn("sequence went back 1 time(s)", v.failures[0])
        self.assertIn("1 SRTP packet(s) under a key, SSRC and index used before", v.failures[1])
        self.assertIn("SRTP authentication failures 0, SRTP indices used again 1", v.figures[0])

    def test_a_rollover_counter_started_again_after_a_wrap_fails_authentication(self):
        # The sequence wraps under SRTP, then the session is made anew with the same key and its
        # rollover counter starts at 0 again while the sequence goes on: a far end that keeps its
        # context (as it must for the same key) reads the counter as 1 and refuses every packet.
        call = Call(self.srtp)
        for p in call.packets[:104]:  # the plain half leads into the wrap
            seq = 65400 + struct.unpack("!H", p[1][2:4])[0] - 1000
            p[1] = p[1][:2] + struct.pack("!H", seq & 0xFFFF) + p[1][4:]
        datagrams = call.datagrams()
        i = 104
        for seqs in (range(65500, 65550), range(65550, 65600)):
            sender = self.srtp.context(KEY, "out")
            for seq in seqs:
                packet = call.packets[i][1]
                packet = packet[:2] + struct.pack("!H", seq & 0xFFFF) + packet[4:]
                datagrams[i] = datagrams[i]._replace(data=sender.protect(packet))
                i += 1
        v = wj.judge(plan(), datagrams, self.srtp)
        self.assertEqual(len(v.failures), 1, v.failures)
        self.assertIn("50 SRTP packet(s) fail authentication", v.failures[0])

    def test_payload_sizes_by_coder(self):
        g7231 = bytes([0x00] + [0] * 23 + [0x01] + [0] * 19 + [0x02, 0, 0, 0])  # 24 + 20 + 4
        cases = [
            (0, b"\0" * 160, 2, None), (8, b"\0" * 80, 2, None), (9, b"\0" * 160, 2, None),
            (0, b"\0" * 100, None, "PT 0 (PCMU) with 100 bytes"),
            (8, b"\0" * 240, 2, "3 frames, at most 2"),
            (18, b"\0" * 20, 2, None), (18, b"\0" * 22, 2, None), (18, b"\0" * 2, 2, None),
            (18, b"\0" * 15, None, "PT 18 (G.729) with 15 bytes"),
            (4, g7231, 2, None), (4, g7231[:-1], None, "PT 4 (G.723.1) with 47 bytes"),
            (4, bytes([0x03]) + b"\0" * 23, None, "PT 4 (G.723.1) with 24 bytes"),
            (101, b"\0" * 4, 2, None), (101, b"\0" * 6, 2, "event PT 101 with 6 bytes"),
            (96, b"\0" * 160, 2, "PT 96 is no coder of the call"),
            (0, b"", 2, "PT 0 (PCMU) with 0 bytes"),
        ]
        for pt, payload, frames, expected in cases:
            with self.subTest(pt=pt, size=len(payload)):
                fault = wj.payload_fault(pt, payload, 101, frames)
                if expected is None:
                    self.assertIsNone(fault)
                else:
                    self.assertIsNotNone(fault)
                    self.assertIn(expected, fault)


if __name__ == "__main__":
    unittest.main()
