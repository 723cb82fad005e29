#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

The seeds are small valid (and a few deliberately broken) inputs in each target's input layout, so
that the fuzzer starts from messages, packets and files the daemon really meets. Run it again after
changing a layout; the files it writes are committed.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def words(*ws):
    return b"".join(struct.pack("<i" if w < 0 else "<I", w) for w in ws)


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# --- FIFO reader: [piece length][piece]... of a byte stream of frames -------------------------
def frame(cmd, payload, length=None):
    return words(cmd, 0, len(payload) if length is None else length) + payload


def pieces(stream, size):
    out = b""
    for i in range(0, len(stream), size):
        chunk = stream[i:i + size]
        out += bytes([len(chunk)]) + chunk
    return out


stream = frame(3, words(1)) + frame(24, b"") + frame(17, words(1, 5000, 4000, 0) + b"127.0.0.1".ljust(16, b"\0") + words(0, 2, 101))
write("fifo_reader", "whole", pieces(stream, 255))
write("fifo_reader", "split-7", pieces(stream, 7))
write("fifo_reader", "split-1", pieces(frame(4, words(1, 7, 1)), 1))
write("fifo_reader", "bad-length", pieces(frame(3, words(1), length=70000) + frame(3, words(2)), 255))
write("fifo_reader", "negative-length", pieces(frame(3, words(1), length=-4) + frame(9, words(1)), 200))


# --- Commands: steps of [s][code][len][payload] or a pass step ----------------------------------
def cmd(code, payload=b"", ui=False):
    return bytes([4 if ui else 0, code, len(payload)]) + payload


def passes(n):
    return bytes([3 | (((n - 1) % 16) << 2)])


def rtp_data(ch, local, remote, pt, ip=b"127.0.0.1", tos=0, pack=2, rfc2833=101):
    return words(ch, remote, local, pt) + ip.ljust(16, b"\0") + words(tos, pack, rfc2833)


call = cmd(3, words(1)) + cmd(11, words(1, 0)) + cmd(4, words(1, 7, 1))
write("commands", "call", call + cmd(17, rtp_data(1, 5004, 5006, 0)) + passes(16) + cmd(8, words(1)) + cmd(9, words(1)))
write("commands", "tones", call + cmd(12, words(1, 2, 1, 30)) + passes(16) + cmd(12, words(1, 10, 1, 5) + b"5")
      + cmd(40, words(1) + b"Classic".ljust(36, b"\0") + words(20)) + passes(16) + cmd(9, words(1)))
write("commands", "gains", call + cmd(13, words(1, 1, 1)) + cmd(13, words(1, 2, -1)) + cmd(13, words(1, 0, 5)))
write("commands", "conference", call + cmd(3, words(2)) + cmd(11, words(2, 8)) + cmd(4, words(2, 7, 1))
      + cmd(16, words(1, 2)) + passes(4) + cmd(25, words(1, 2)) + cmd(9, words(2)))
write("commands", "rtp-flags", call + cmd(17, rtp_data(1, 6000, 6002, 18, pack=4)) + cmd(15, words(1)) + cmd(14, words(1))
      + cmd(31, words(1, 1)) + cmd(17, rtp_data(1, 6000, 7000, 18, ip=b"127.0.0.2")) + passes(8))
write("commands", "companions", cmd(1, ui=True) + cmd(1) + cmd(24) + cmd(21) + cmd(23) + passes(16) + cmd(102) + cmd(22) + passes(1))
write("commands", "paging", cmd(100, words(7)) + cmd(101, words(7)) + cmd(9, words(7)))
write("commands", "later-commands", call + cmd(10, words(1) + b"/tmp/x.wav\0") + cmd(18, words(1) + b"5")
      + cmd(19, words(1) + b"/tmp/rec.wav\0") + cmd(26, words(1) + b"http://127.0.0.1/a.mp3\0")
      + cmd(103, rtp_data(1, 5010, 5012, 0) + b"A" * 30 + b"\0" * 4 + b"B" * 30 + b"\0" * 0))
write("commands", "short", cmd(4, words(1, 7)) + cmd(17, b"\1\0\0\0") + cmd(12, words(1, 10, 1, 5)))


# --- RTP receive: [setup][control][len16][datagram]... ------------------------------------------
def rtp(pt, seq, ts, payload, marker=False, ssrc=0x1234, padding=0, csrc=(), ext=None):
    b0 = 0x80 | (0x20 if padding else 0) | (0x10 if ext is not None else 0) | len(csrc)
    head = struct.pack(">BBHII", b0, pt | (0x80 if marker else 0), seq, ts, ssrc)
    head += b"".join(struct.pack(">I", c) for c in csrc)
    if ext is not None:
        head += struct.pack(">HH", 0xBEDE, len(ext) // 4) + ext
    body = payload
    if padding:
        body += b"\0" * (padding - 1) + bytes([padding])
    return head + body


def dgram(data, control=4):
    return bytes([control]) + struct.pack("<H", len(data)) + data


stream = b"".join(dgram(rtp(0, 1 + k, 1000 + 160 * k, bytes([k]) * 160)) for k in range(6))
write("rtp_receive", "pcmu", bytes([0x20]) + stream)
write("rtp_receive", "pcmu-reordered", bytes([0x28]) + b"".join(
    dgram(rtp(0, s, 1000 + 160 * s, bytes([s]) * 160)) for s in (1, 2, 4, 3, 5, 5, 7, 6)))
write("rtp_receive", "g729-padding-ext", bytes([0x24]) + dgram(rtp(18, 1, 80, b"\x11" * 20, padding=4))
      + dgram(rtp(18, 2, 240, b"\x22" * 20, csrc=(1, 2), ext=b"\0" * 8)) + dgram(rtp(18, 3, 400, b"\x33" * 20)))
write("rtp_receive", "g7231", bytes([0x11]) + b"".join(
    dgram(rtp(4, k, 240 * k, (b"\x00" + b"\x55" * 23) + (b"\x02" + b"\x66" * 3))) for k in range(1, 5)))
write("rtp_receive", "events", bytes([0x20]) + dgram(rtp(0, 1, 160, b"\x7f" * 160))
      + dgram(rtp(101, 2, 320, bytes([5, 0x0a, 0, 160]), marker=True)) + dgram(rtp(101, 3, 320, bytes([5, 0x8a, 1, 64])))
      + dgram(rtp(0, 4, 480, b"\x7f" * 160)))
write("rtp_receive", "other-sender", bytes([0x20]) + dgram(rtp(0, 1, 160, b"\x7f" * 160))
      + dgram(rtp(0, 900, 99999, b"\x10" * 160, ssrc=0x9999), control=5)
      + dgram(rtp(0, 901, 100159, b"\x10" * 160, ssrc=0x9999), control=5)
      + dgram(bytes([0x81, 200, 0, 6]) + b"\0" * 24, control=6))
write("rtp_receive", "garbage", bytes([0x23]) + dgram(b"") + dgram(b"\x80") + dgram(b"\x40" * 12) + dgram(b"\x8f" + b"\0" * 11))


# --- RTP packet functions: [codec][last_rx_ts 4]{[a][b][a*4+b%4 bytes]} ------------------------
def sized(data):
    return bytes([len(data) // 4, len(data) % 4]) + data


write("rtp_packet", "pcmu", bytes([0]) + struct.pack("<I", 840) + b"".join(
    sized(rtp(0, k, 1000 + 160 * k, b"\x55" * 160)) for k in (1, 3, 2)))
write("rtp_packet", "padding", bytes([3]) + struct.pack("<I", 0) + sized(rtp(18, 1, 80, b"\x11" * 20, padding=3))
      + sized(rtp(18, 2, 160, b"", padding=1)))
write("rtp_packet", "g7231", bytes([4]) + struct.pack("<I", 0) + sized(rtp(4, 1, 240, b"\x00" + b"\1" * 23 + b"\x01" + b"\2" * 19 + b"\x03")))
write("rtp_packet", "csrc-ext", bytes([0x81, 17]) + struct.pack("<I", 5) + sized(rtp(0, 1, 10, b"\x22" * 34, csrc=(7,), ext=b"\1\2\3\4")))


# --- Settings files -----------------------------------------------------------------------------
write("config_file", "voice.cfg", b"[BROCAST]\nBROCAST_MODE=0\nBROCAST_PORT=50000\nBROCAST_ADDR=224.0.0.50\n"
      b"# 1: received voice packets that arrive out of order are played in their place, not dropped\nRTP_REORDER=0\n")
write("config_file", "two-sections", b"[VOICE]\n  x = 1 \n[brocast]\r\nRTP_REORDER=1\r\nIP=\r\n[BROCAST]\nRTP_REORDER=2\n")
write("config_file", "odd", b"no section=1\n[\n]\n[A\n=\n==\nkey_that_is_longer_than_thirty_one_chars=5\n")

write("voice_settings", "Voice_global.cfg",
      b"BUSYTONE_Frequency:620~480\nBUSYTONE_Cadence:240~240\nRINGBACK_Frequency:480~440\nRINGBACK_Cadence:1440~920\n"
      b"DIALTONE_Frequency:440~350\nHandset_In_Gain:10\nHandset_Out_Gain:10\nHandset_Analog_In_Gain:10\n"
      b"Speak_Out_Gain:10\nMic_In_Gain:10\nMic_Analog_In_Gain:10\nHeadset_In_Gain:10\nHeadset_Analog_In_Gain:10\n"
      b"Headset_Out_Gain:10\nSide_Tone_Switch:0\nRINGTONE_0_Name:Classic\nRINGTONE_0_Frequency:440~480\n"
      b"RINGTONE_0_Cadence0:200~400\nRINGTONE_1_Name:Chirp\nRINGTONE_1_Frequency:1000~1400\n"
      b"RINGTONE_1_Cadence0:10~10\nRINGTONE_1_Cadence1:10~10\nRINGTONE_1_Cadence2:10~10\nRINGTONE_1_Cadence3:10~200\n")
write("voice_settings", "extremes", b"Handset_In_Gain:-2147483648\nSpeak_Out_Gain:99999999999\nRINGTONE_9_Name:"
      + b"N" * 60 + b"\nRINGTONE_10_Name:x\nRINGTONE_9_Cadence7:1~2\nBUSYTONE_Frequency:~\nDIALTONE_Frequency:70000~-1\n")

write("platform_env", "env", b"HANDSET_TYPE=new\n")
write("platform_env", "old", b"OTHER\tx\nHANDSET_TYPEX=1\nHANDSET_TYPE\t  old\n")
write("platform_env", "long", b"HANDSET_TYPE=" + b"o" * 200 + b"old\n")

write("commands", "record", call + cmd(19, words(1, 2, 1) + b"/tmp/rec.g711\0") + passes(16)
      + cmd(19, words(1, 1, 2) + b"rec-relative\0") + passes(16) + passes(16) + cmd(10, words(1) + b"/tmp/rec.g711\0"))


# --- MP3 decoding: [4 piece-size bytes][file] ---------------------------------------------------
def mp3_files():
    """A few tiny real MP3 files made by sox and lame when they are there; else hand-made frames."""
    import shutil
    import subprocess
    import tempfile
    out = {}
    if shutil.which("sox") and shutil.which("lame"):
        with tempfile.TemporaryDirectory() as tmp:
            for name, rate, channels, bitrate in (("8k-mono", 8000, 1, 8), ("44k-stereo", 44100, 2, 32),
                                                  ("16k-mono", 16000, 1, 16)):
                wav = os.path.join(tmp, name + ".wav")
                mp3 = os.path.join(tmp, name + ".mp3")
                subprocess.run(["sox", "-n", "-r", str(rate), "-c", str(channels), wav, "synth", "0.1", "sine", "440"],
                               check=True)
                subprocess.run(["lame", "--quiet", "-b", str(bitrate), wav, mp3], check=True)
                with open(mp3, "rb") as f:
                    out[name] = f.read()
    if not out:
        # MPEG-2 layer III, 8 kb/s, 16 kHz, mono: 72 * 8000 / 16000 = 36 bytes a frame, silence.
        frame = b"\xff\xf3\x14\xc4" + b"\0" * 32
        out["hand-16k-mono"] = frame * 8
    return out


for name, mp3 in mp3_files().items():
    write("mp3_input", name, bytes([3, 3, 2, 3]) + mp3)
    write("mp3_input", name + "-odd-pieces", bytes([0, 1, 240, 77]) + mp3[:len(mp3) // 2])
write("mp3_input", "id3-only", bytes([3, 3, 3, 3]) + b"ID3\x03\0\0\0\0\0\x10" + b"\0" * 16)


# --- SRTP: [mode][...] ----------------------------------------------------------------------------
write("srtp", "key-hex", b"\0" + b"0123456789abcdefABCDEF0123456789abcdef0123456789abcdef012345")
write("srtp", "key-base64", b"\0" + b"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd")
write("srtp", "key-bad", b"\0" + b"0123456789abcdefABCDEF0123456789abcdef0123456789abcdef01234g")
write("srtp", "record", b"\1" + rtp_data(1, 5004, 5006, 0) + b"\0" * 4 + bytes(range(30)) + bytes(range(30, 60)))
write("srtp", "record-short", b"\1" + rtp_data(1, 5004, 5006, 0) + b"\0" * 4 + bytes(range(20)))
srtp_packet = rtp(0, 1, 160, b"\x55" * 160) + b"\0" * 10
write("srtp", "datagrams", b"\2" + struct.pack("<H", len(srtp_packet)) + srtp_packet + struct.pack("<H", 12)
      + rtp(0, 2, 320, b"") + struct.pack("<H", 3) + b"\x80\0\0")
write("srtp", "round-trip", b"\3" + bytes([0, 160]) + b"\x55" * 160 + b"\0" + bytes([101, 4]) + b"\x05\x0a\x00\xa0"
      + b"\0" + bytes([18, 20]) + b"\x11" * 20 + b"\x07")


# --- RFC 2833 events: [flags][last_event_ts: 4][length][datagram]... ---------------------------------
def event(seq, ts, code, end=False, duration=160, marker=False):
    return rtp(101, seq, ts, bytes([code, (0x80 if end else 0) | 24]) + struct.pack(">H", duration), marker=marker)


def one_byte_sized(*datagrams):
    return b"".join(bytes([len(d)]) + d for d in datagrams)


write("rtp_event", "press-5", b"\0" + struct.pack("<I", 0) + one_byte_sized(
    event(1, 800, 5, marker=True), event(2, 800, 5, duration=320), event(3, 800, 5, end=True), event(4, 960, 11)))
write("rtp_event", "srtp-whole", b"\1" + struct.pack("<I", 800) + one_byte_sized(
    event(1, 800, 1), event(2, 960, 16), rtp(101, 3, 1120, b"\x02\x00\x00\xa0\x03"), event(4, 1280, 40)))
write("rtp_event", "short", b"\0" + struct.pack("<I", 7) + one_byte_sized(rtp(101, 1, 7, b""), rtp(101, 2, 8, b"\x09")))


# --- Paging settings: voice.cfg ---------------------------------------------------------------------
write("paging_settings", "voice.cfg", b"[BROCAST]\nBROCAST_MODE=0\nBROCAST_PORT=50000\nBROCAST_ADDR=224.0.0.50\n")
write("paging_settings", "odd", b"[BROCAST]\nBROCAST_MODE= -7x\nBROCAST_PORT=99999999999\n"
      b"BROCAST_ADDR=239.255.255.255.255.1\n[OTHER]\nBROCAST_PORT=1\n")
write("paging_settings", "empty-section", b"[BROCAST]\nBROCAST_ADDR=\n")
