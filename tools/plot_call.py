#!/usr/bin/env python3
"""Draws the picture of a `voicectl demo` call: both microphones and both receivers as waveforms
on one time axis, with the tones, the key and the played file marked where they happened.

usage: plot_call.py PICTURE.json OUT.png

PICTURE.json (written by voicectl demo): "tracks" (label, wav, start_s on the common axis, loop:
the simulator loops microphone files), "overlays" (another file drawn on a track), "marks" (track
0..3 or -1 for all, from_s, to_s, label), "end_s", "title".
"""
import json
import sys
import wave

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

COLORS = ["#1f77b4", "#2ca02c", "#1f77b4", "#2ca02c"]
MARK_COLORS = {"dial tone": "#ff7f0e", "ringback": "#d62728", "ring (loudspeaker)": "#9467bd",
               "voice file from b": "#8c564b"}


def read_wav(path):
    try:
        with wave.open(path, "rb") as w:
            rate = w.getframerate()
            data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768.0
            return data, rate
    except (OSError, EOFError, wave.Error):
        return np.zeros(0, dtype=np.float32), 8000


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1]) as f:
        picture = json.load(f)
    end_s = float(picture["end_s"])
    tracks = picture["tracks"]
    fig, axes = plt.subplots(len(tracks), 1, sharex=True, figsize=(14, 2.0 * len(tracks) + 0.8))
    for i, (ax, track) in enumerate(zip(axes, tracks)):
        data, rate = read_wav(track["wav"])
        start = float(track["start_s"])
        if track.get("loop") and len(data):
            need = int((end_s - start) * rate) + 1
            data = np.tile(data, need // len(data) + 1)[:need]
        t = start + np.arange(len(data)) / rate
        ax.plot(t, data, color=COLORS[i % len(COLORS)], linewidth=0.4)
        for extra in picture.get("overlays", []):
            if extra["track"] != i:
                continue
            odata, orate = read_wav(extra["wav"])
            ot = float(extra["start_s"]) + np.arange(len(odata)) / orate
            ax.plot(ot, odata, color="#9467bd", linewidth=0.4, alpha=0.8, label=extra["label"])
            ax.legend(loc="upper right", fontsize=8)
        ax.set_ylabel(track["label"], rotation=0, ha="right", va="center")
        ax.set_ylim(-1, 1)
        ax.set_yticks([])
        ax.grid(axis="x", alpha=0.3)
        for m in picture["marks"]:
            if m["track"] not in (i, -1):
                continue
            a, b = float(m["from_s"]), float(m["to_s"])
            label = m["label"]
            if m["track"] == -1:
                ax.axvspan(a, b, color="#cccccc", alpha=0.25, zorder=0)
                if i == 0:
                    ax.text(a, 1.02, "call: RTP both ways", transform=ax.get_xaxis_transform(), fontsize=8,
                            va="bottom")
                continue
            color = MARK_COLORS.get(label, "#e377c2")
            if b - a < 0.05:
                ax.axvline(a, color=color, linewidth=1.5)
            else:
                ax.axvspan(a, b, color=color, alpha=0.25)
            ax.text(a, 0.93, " " + label, transform=ax.get_xaxis_transform(), fontsize=9, color=color,
                    va="top", fontweight="bold")
    axes[-1].set_xlim(0, end_s)
    axes[-1].set_xlabel("seconds since phone a's daemon started")
    fig.suptitle(picture.get("title", "call"))
    fig.tight_layout()
    fig.savefig(sys.argv[2], dpi=110)


if __name__ == "__main__":
    main()
