#!/usr/bin/env python3
"""Renders a tmux pane captured with its colours (capture-pane -e -p) to a PNG with
ImageMagick: a picture of the terminal as the user sees it, for the README.

usage: pane_picture.py CAPTURE.txt OUT.png"""

import re
import subprocess
import sys

CELL_W, CELL_H, FONT_SIZE = 9, 18, 15
FONT = "DejaVu-Sans-Mono"
BASIC = ["#000000", "#cd0000", "#00cd00", "#cdcd00", "#0000ee", "#cd00cd", "#00cdcd", "#e5e5e5",
         "#7f7f7f", "#ff0000", "#00ff00", "#ffff00", "#5c5cff", "#ff00ff", "#00ffff", "#ffffff"]
DEFAULT_FG, DEFAULT_BG = "#d0d0d0", "#101010"
# Block characters are drawn as rectangles (fraction of the cell from the bottom, or top).
LOWER = {"▁": 1, "▂": 2, "▃": 3, "▄": 4, "▅": 5, "▆": 6, "▇": 7, "█": 8}
UPPER = {"▔": 1}


def palette(n):
    if n < 16:
        return BASIC[n]
    if n < 232:
        n -= 16
        steps = [0, 95, 135, 175, 215, 255]
        return "#%02x%02x%02x" % (steps[n // 36], steps[n // 6 % 6], steps[n % 6])
    g = 8 + (n - 232) * 10
    return "#%02x%02x%02x" % (g, g, g)


def cells(capture):
    """Rows of (char, fg, bg) from text with SGR escapes."""
    rows = []
    for line in capture.split("\n"):
        fg = bg = None
        bold = reverse = False
        row = []
        for token in re.split(r"(\x1b\[[0-9;]*m)", line):
            if token.startswith("\x1b["):
                codes = [int(c) if c else 0 for c in token[2:-1].split(";")]
                i = 0
                while i < len(codes):
                    c = codes[i]
                    if c == 0:
                        fg = bg = None
                        bold = reverse = False
                    elif c == 1:
                        bold = True
                    elif c == 7:
                        reverse = True
                    elif c == 22:
                        bold = False
                    elif c == 27:
                        reverse = False
                    elif 30 <= c <= 37:
                        fg = BASIC[c - 30 + (8 if bold else 0)]
                    elif 90 <= c <= 97:
                        fg = BASIC[c - 90 + 8]
                    elif 40 <= c <= 47:
                        bg = BASIC[c - 40]
                    elif 100 <= c <= 107:
                        bg = BASIC[c - 100 + 8]
                    elif c in (38, 48) and i + 2 < len(codes) and codes[i + 1] == 5:
                        if c == 38:
                            fg = palette(codes[i + 2])
                        else:
                            bg = palette(codes[i + 2])
                        i += 2
                    elif c == 39:
                        fg = None
                    elif c == 49:
                        bg = None
                    i += 1
                continue
            for ch in token:
                f, b = fg or DEFAULT_FG, bg or DEFAULT_BG
                if reverse:
                    f, b = b, f
                row.append((ch, f, b))
        rows.append(row)
    while rows and not rows[-1]:
        rows.pop()
    return rows


def mvg(rows, columns):
    out = [f"viewbox 0 0 {columns * CELL_W} {len(rows) * CELL_H}",
           f"fill {DEFAULT_BG} rectangle 0,0 {columns * CELL_W},{len(rows) * CELL_H}",
           f"font {FONT} font-size {FONT_SIZE} text-antialias 1"]
    for y, row in enumerate(rows):
        top = y * CELL_H
        for x, (ch, f, b) in enumerate(row):
            left = x * CELL_W
            if b != DEFAULT_BG:
                out.append(f"fill {b} rectangle {left},{top} {left + CELL_W - 1},{top + CELL_H - 1}")
            if ch in LOWER:
                h = CELL_H * LOWER[ch] // 8
                out.append(f"fill {f} rectangle {left},{top + CELL_H - h} {left + CELL_W - 1},{top + CELL_H - 1}")
            elif ch in UPPER:
                out.append(f"fill {f} rectangle {left},{top} {left + CELL_W - 1},{top + 1}")
            elif ch != " ":
                text = ch.replace("\\", "\\\\").replace("'", "\\'")
                out.append(f"fill {f} text {left},{top + CELL_H - 5} '{text}'")
    return "\n".join(out) + "\n"


def render(capture, png, columns):
    rows = cells(capture)
    drawing = mvg(rows, columns)
    subprocess.run(["convert", "-size", f"{columns * CELL_W}x{len(rows) * CELL_H}", "mvg:-", png],
                   input=drawing.encode(), check=True, capture_output=True)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        text = f.read()
    render(text, sys.argv[2], max(len(r) for r in cells(text)))
