#!/usr/bin/python3
"""Draws a wsim timeline (wsim --timeline FILE, Chrome trace-event JSON) as a PNG picture: slices
as bars, one row per nesting depth, coloured by category; POST codes as marks above them. For a
picture of a boot where Perfetto is not at hand (Debian's python3-matplotlib).

    /usr/bin/python3 tools/wsim/timeline_png.py boot.json docs/boot-timeline.png
"""
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

COLOURS = {"boot": "#cfd8dc", "stage": "#90a4ae", "call": "#4e79a7", "tpm": "#e15759", "heci": "#59a14f"}


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    events = json.load(open(sys.argv[1]))["traceEvents"]
    slices = sorted((e for e in events if e.get("ph") == "X"), key=lambda e: (e["ts"], -e["dur"]))
    open_ends, rows = [], []
    for s in slices:  # depth: slices still open when this one begins
        while open_ends and open_ends[-1] <= s["ts"]:
            open_ends.pop()
        rows.append(len(open_ends))
        open_ends.append(s["ts"] + s["dur"])
    depth = max(rows, default=0) + 1
    end = max((s["ts"] + s["dur"] for s in slices), default=1)
    fig, ax = plt.subplots(figsize=(14, 0.45 * depth + 1.6), dpi=110)
    for s, row in zip(slices, rows):
        ax.barh(depth - 1 - row, s["dur"], left=s["ts"], height=0.85, color=COLOURS.get(s["cat"], "#bab0ac"),
                edgecolor="white", linewidth=0.3)
        if s["dur"] > (0.02 if s["cat"] == "boot" else 0.06) * end:
            ax.text(s["ts"] + s["dur"] / 2, depth - 1 - row, s["name"], ha="center", va="center", fontsize=6,
                    clip_on=True)
    for e in events:
        if e.get("ph") == "i" and e.get("cat") == "post":
            ax.plot(e["ts"], depth - 0.2, marker="v", color="black", markersize=3)
    ax.set_yticks([])
    ax.set_xlabel("simulated time (µs)")
    ax.set_title(next((e["args"]["name"] for e in events if e.get("name") == "process_name"), "wsim"), fontsize=9)
    handles = [plt.Rectangle((0, 0), 1, 1, color=c) for c in COLOURS.values()]
    ax.legend(handles, ["boot", "stage", "call", "TPM command", "ME message"], loc="upper center", bbox_to_anchor=(0.5, -0.28), fontsize=7, ncol=5,
              frameon=False)
    fig.tight_layout()
    fig.savefig(sys.argv[2])


if __name__ == "__main__":
    main()
