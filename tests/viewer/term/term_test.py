#!/usr/bin/env python3
"""tonvista-term run for real: in tmux panes of a fixed size and through pipes, against a
scripted pseudo-terminal board ("fake" group) and against the virtual board ("board" group).

usage: term_test.py fake|board --viewer PATH [--sim PATH --firmware PATH]
Exits 77 (skipped) when everything in the group was skipped."""

import argparse
import math
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ARGS = None
SKIPPED = 77
EIGHTHS = {"▁": 1, "▂": 2, "▃": 3, "▄": 4, "▅": 5, "▆": 6, "▇": 7, "█": 8}
GRID_IN_AXIS = ("┴", "┘")


def wait_for(predicate, timeout=15.0, step=0.1):
    """Polls until predicate() gives something true; returns it, or the last value."""
    deadline = time.monotonic() + timeout
    value = predicate()
    while not value and time.monotonic() < deadline:
        time.sleep(step)
        value = predicate()
    return value


def frame_counts(status):
    """The frame count and the rate of the status line, or None while it shows neither."""
    words = status.split()
    try:
        return int(words[words.index("frames") + 1]), float(words[words.index("frames/s") - 1])
    except (ValueError, IndexError):
        return None


def frame(values):
    return bytes([0xFF, 0xFF] + list(values))


class FakeBoard:
    """A pseudo-terminal whose master sends frames made by make_values(n) ~30 times a
    second, with a symlink to its slave at `link`. stop() closes the master: the device
    goes away."""

    def __init__(self, link, make_values, junk=b""):
        self.link, self.make_values, self.junk = link, make_values, junk
        self.master = None
        self.thread = None
        self.running = False

    def start(self):
        master, slave = os.openpty()
        slave_path = os.ttyname(slave)
        os.close(slave)
        os.set_blocking(master, False)
        temporary = self.link + ".new"
        if os.path.lexists(temporary):
            os.unlink(temporary)
        os.symlink(slave_path, temporary)
        os.replace(temporary, self.link)
        self.master, self.running = master, True
        self.thread = threading.Thread(target=self._send, daemon=True)
        self.thread.start()
        return self

    def _send(self):
        n = 0
        while self.running:
            try:
                os.write(self.master, self.junk + frame(self.make_values(n)))
            except (BlockingIOError, OSError):
                pass
            n += 1
            time.sleep(1 / 30)

    def stop(self):
        self.running = False
        if self.thread:
            self.thread.join()
        if self.master is not None:
            os.close(self.master)
            self.master = None
        if os.path.lexists(self.link):
            os.unlink(self.link)


class Tmux:
    """One tmux server of our own, with one pane of a fixed size."""

    def __init__(self, command, columns=80, rows=24):
        self.socket = f"tvterm-test-{os.getpid()}-{id(self)}"
        env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8", TERM="xterm-256color")
        env.pop("TMUX", None)
        self.env = env
        self._run("new-session", "-d", "-x", str(columns), "-y", str(rows), command)
        self._run("set-option", "-g", "remain-on-exit", "on")

    def _run(self, *args):
        return subprocess.run(["tmux", "-u", "-f", "/dev/null", "-L", self.socket, *args],
                              env=self.env, capture_output=True, text=True, check=False).stdout

    def lines(self):
        return self._run("capture-pane", "-p").split("\n")

    def text(self):
        return "\n".join(self.lines())

    def keys(self, *keys):
        self._run("send-keys", *keys)

    def resize(self, columns, rows):
        self._run("resize-window", "-x", str(columns), "-y", str(rows))

    def show(self, fmt):
        return self._run("display-message", "-p", fmt).strip()

    def capture_with_colours(self):
        return self._run("capture-pane", "-e", "-p")

    def kill(self):
        self._run("kill-server")


def bar_heights(lines):
    """The 64 bar heights in eighths of a row read back from a capture, or None when no
    graph is on screen. Columns are found from the axis: grid columns cross it."""
    axis = next((i for i, line in enumerate(lines) if "┘" in line), None)
    if axis is None:
        return None
    row = lines[axis]
    first = row.index("0 ") + 2 if row.lstrip().startswith("0 ") else None
    if first is None:
        return None
    columns = [x for x in range(first, row.index("┘")) if row[x] not in GRID_IN_AXIS]
    if not columns or len(columns) % 64:
        return None
    columns = columns[::len(columns) // 64]  # the first column of each bar's slot
    heights = []
    for x in columns:
        h = 0
        for y in range(axis - 1, -1, -1):
            ch = lines[y][x] if x < len(lines[y]) else " "
            h += EIGHTHS.get(ch, 0)
            if ch != "█":
                break
        heights.append(h)
    return heights


SHADES = {" ": 0, "░": 1, "▒": 2, "▓": 3, "█": 4}


def waterfall_rows(lines):
    """The waterfall's rows of 64 shade levels (0 to 4), newest first, or None when no
    waterfall is on screen."""
    axis = next((i for i, line in enumerate(lines) if "┘" in line and i + 2 < len(lines)
                 and lines[i + 2].strip().startswith("Waterfall")), None)
    if axis is None:
        return None
    row = lines[axis]
    columns = [x for x in range(row.index("─"), row.index("┘")) if row[x] not in GRID_IN_AXIS]
    if not columns or len(columns) % 64:
        return None
    columns = columns[::len(columns) // 64]
    top = axis
    while top > 0 and "│" in lines[top - 1] and "─" not in lines[top - 1]:
        top -= 1
    return [[SHADES.get(lines[y][x] if x < len(lines[y]) else " ", 0) for x in columns]
            for y in range(top, axis)]


def peak_marks(lines):
    """{bin: rows above the axis} of the held peaks' marks over the bars."""
    axis = next((i for i, line in enumerate(lines) if "┘" in line), None)
    if axis is None:
        return {}
    row = lines[axis]
    first = row.index("0 ") + 2
    columns = [x for x in range(first, row.index("┘")) if row[x] not in GRID_IN_AXIS]
    columns = columns[::len(columns) // 64]
    marks = {}
    for b, x in enumerate(columns):
        for y in range(axis - 1, 1, -1):
            if x < len(lines[y]) and lines[y][x] == "▔":
                marks[b] = axis - y
    return marks


def status_number(line, word):
    words = line.split()
    return int(words[words.index(word) + 1])


class ViewerCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tvterm-")
        self.link = os.path.join(self.dir, "ttyBoard")
        self.cleanups = []

    def tearDown(self):
        for undo in reversed(self.cleanups):
            undo()
        shutil.rmtree(self.dir, ignore_errors=True)

    def tmux(self, command, columns=80, rows=24):
        t = Tmux(command, columns, rows)
        self.cleanups.append(t.kill)
        return t

    def viewer_command(self, *args):
        return " ".join([ARGS.viewer, *args])

    def dump(self, device, lines, timeout=15):
        """Runs --dump under `head -n lines`; the viewer must end by itself when head has."""
        shell = f"{ARGS.viewer} --dump {device} | head -n {lines}; echo \"rc=${{PIPESTATUS[0]}}\""
        result = subprocess.run(["bash", "-c", shell], capture_output=True, text=True, timeout=timeout)
        out = result.stdout.strip().split("\n")
        return out[:-1], out[-1], result.stderr


@unittest.skipIf(shutil.which("tmux") is None, "tmux is not installed")
class FakeBoardTests(ViewerCase):
    def fake(self, make_values, junk=b""):
        board = FakeBoard(self.link, make_values, junk).start()
        self.cleanups.append(board.stop)
        return board

    def test_live_view_draws_each_frame_scaled_with_port_rate_and_count(self):
        def values(n):
            v = [0] * 64
            v[16], v[40], v[63] = 100, 60, 128
            v[0] = 0xFF   # drawn as 0
            v[1] = 0x81   # drawn as 0
            return v
        # UART bytes between frames; a 0xFF among them would shift the next frame by design.
        self.fake(values, junk=b"uart bytes")
        pane = self.tmux(self.viewer_command(self.link))
        # 24 rows: two rows per division, so 100 is 50 eighths of a row and 128 is 64.
        heights = wait_for(lambda: bar_heights(pane.lines()))
        self.assertIsNotNone(heights, pane.text())
        expected = [0] * 64
        expected[16], expected[40], expected[63] = 50, 30, 64
        self.assertEqual(heights, expected)
        status = wait_for(lambda: "frames/s" in pane.lines()[0] and pane.lines()[0])
        self.assertIn(f"port {self.link}", status)
        # The count and the rate move on: the fake sends at most 30 frames a second (fewer
        # on a busy machine), each of them counted once.
        self.assertTrue(wait_for(lambda: (lambda c: c and c[0] > 25 and 8 <= c[1] <= 32)(
            frame_counts(pane.lines()[0]))), pane.lines()[0])
        self.assertIn("Horizontal 2 kHz/div, 0 to 16 kHz", pane.text())

    def test_redraws_in_place_for_every_frame_and_on_resize(self):
        self.fake(lambda n: [n % 129 if i == n % 64 else 0 for i in range(64)])
        pane = self.tmux(self.viewer_command(self.link))
        first = wait_for(lambda: bar_heights(pane.lines()))
        self.assertIsNotNone(first, pane.text())
        later = wait_for(lambda: (h := bar_heights(pane.lines())) and h != first and h)
        self.assertTrue(later and sum(1 for h in later if h) <= 1, later)
        # Nothing scrolled: the status line stays on top.
        self.assertTrue(pane.lines()[0].startswith(" port "))

        pane.resize(150, 40)
        wide = wait_for(lambda: (lines := pane.lines()) and len(lines) >= 40
                        and "┘" in lines[36] and bar_heights(lines) and lines)
        self.assertTrue(wide, pane.text())
        pane.resize(60, 10)
        self.assertTrue(wait_for(lambda: "too small" in pane.text()), pane.text())
        pane.resize(80, 24)
        self.assertTrue(wait_for(lambda: bar_heights(pane.lines())), pane.text())

    def test_q_and_ctrl_c_quit_and_restore_the_terminal(self):
        self.fake(lambda n: [10] * 64)
        for key in ("q", "C-c"):
            with self.subTest(key=key):
                before, after, rc = (os.path.join(self.dir, f"{name}-{key}") for name in ("before", "after", "rc"))
                script = (f"stty -a > {before}; {self.viewer_command(self.link)}; echo $? > {rc}; "
                          f"stty -a > {after}; sleep 60")
                pane = self.tmux(f"bash -c '{script}'")
                self.assertTrue(wait_for(lambda: bar_heights(pane.lines())), pane.text())
                self.assertEqual(pane.show("#{alternate_on} #{cursor_flag}"), "1 0")
                pane.keys(key)
                self.assertTrue(wait_for(lambda: os.path.exists(after) and os.path.getsize(after) > 0))
                with open(rc) as f:
                    self.assertEqual(f.read().strip(), "0")
                with open(before) as b, open(after) as a:
                    self.assertEqual(a.read(), b.read())
                self.assertEqual(pane.show("#{alternate_on} #{cursor_flag}"), "0 1")
                pane.kill()

    def test_device_that_goes_away_is_reopened_when_it_comes_back(self):
        board = self.fake(lambda n: [0] * 10 + [90] + [0] * 53)
        pane = self.tmux(self.viewer_command(self.link))
        heights = wait_for(lambda: bar_heights(pane.lines()))
        self.assertTrue(heights and heights[10] == 45, pane.text())
        board.stop()
        self.assertTrue(wait_for(lambda: "went away; waiting for it to come back" in pane.text()), pane.text())
        count_gone = int(pane.lines()[0].split()[3])
        board.make_values = lambda n: [0] * 50 + [60] + [0] * 13
        board.start()
        back = wait_for(lambda: (h := bar_heights(pane.lines())) and h[50] == 30 and h)
        self.assertTrue(back, pane.text())
        self.assertNotIn("went away", pane.text())
        self.assertGreater(int(pane.lines()[0].split()[3]), count_gone)

    def test_dump_prints_one_line_of_64_values_per_frame_and_ends_with_its_reader(self):
        self.fake(lambda n: [(n + i) % 256 for i in range(64)], junk=b"\x00\x01")
        lines, rc, err = self.dump(self.link, 5)
        self.assertEqual(rc, "rc=0")
        self.assertEqual(err, "")
        self.assertEqual(len(lines), 5)
        for line in lines:
            values = [int(v) for v in line.split(" ")]
            self.assertEqual(len(values), 64)
            start = values[0]
            # Bytes above 128 come out as 0, as the graph draws them.
            self.assertEqual(values, [(start + i) % 256 if (start + i) % 256 <= 128 else 0 for i in range(64)])
        self.assertFalse(any("\x1b" in line for line in lines))

    def test_dump_says_when_the_device_goes_and_comes_back_and_every_frame_is_saved(self):
        board = self.fake(lambda n: [1] * 64)
        saved = os.path.join(self.dir, "frames.csv")
        proc = subprocess.Popen([ARGS.viewer, "--dump", "--save-frames", saved, self.link],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.cleanups.append(lambda: proc.poll() is None and proc.kill())
        printed = [proc.stdout.readline()]
        self.assertEqual(printed[0].split()[0], "1")
        board.stop()
        self.assertEqual(proc.stderr.readline(), f"tonvista-term: {self.link} went away; waiting for it to come back\n")
        board.make_values = lambda n: [2] * 64
        board.start()
        self.assertEqual(proc.stderr.readline(), f"tonvista-term: {self.link} is back\n")
        printed.append(proc.stdout.readline())
        while printed[-1].split()[0] == "1":
            printed.append(proc.stdout.readline())
        self.assertEqual(printed[-1], " ".join(["2"] * 64) + "\n")
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(timeout=5), 0)
        rest = proc.stdout.read()  # what it printed that was not read yet
        # The file holds every frame printed, from before the gap and after it.
        played = subprocess.run([ARGS.viewer, "--play", saved, "--dump"], capture_output=True, text=True, timeout=10)
        self.assertEqual(played.returncode, 0, played.stderr)
        self.assertEqual(played.stdout, "".join(printed) + rest)

    def test_errors_get_one_clear_line_and_a_nonzero_exit(self):
        plain = os.path.join(self.dir, "plain")
        open(plain, "w").close()
        locked = os.path.join(self.dir, "locked")
        open(locked, "w").close()
        os.chmod(locked, 0)
        cases = [
            ([os.path.join(self.dir, "nothing")], 1, f"{os.path.join(self.dir, 'nothing')}: no such device"),
            ([plain], 1, f"{plain}: not a serial device"),
            ([self.dir], 1, f"{self.dir}: not a serial device"),
            (["--dump", "/dev/null"], 1, "/dev/null: not a serial device"),
            (["--frobnicate"], 2, "unknown option --frobnicate (see --help)"),
            (["a", "b"], 2, "one device only (got a and b) (see --help)"),
            (["--play", "f.csv", "a"], 2, "--play reads a file of saved frames; it takes no device (see --help)"),
            (["--play", "f.csv", "--save-frames", "g.csv"], 2,
             "--save-frames saves what a device sends; it cannot be used with --play (see --help)"),
            (["--speed", "2", "a"], 2, "--speed is for --play (see --help)"),
            (["--play", "f.csv", "--speed=0"], 2, "--speed takes a factor above 0 and up to 1000, not '0' (see --help)"),
            (["--view", "side"], 2, "--view takes bars, waterfall or both, not 'side' (see --help)"),
            (["--save-frames"], 2, "--save-frames needs a value (see --help)"),
            (["--play", os.path.join(self.dir, "nothing.csv")], 1,
             f"{os.path.join(self.dir, 'nothing.csv')}: No such file or directory"),
            (["--play", self.dir], 1, f"{self.dir}: not a file of saved frames"),
            (["--play", plain], 1, f"{plain}: empty, not a frames file"),
        ]
        runner = []
        if os.geteuid() == 0:
            # Root opens anything; an ordinary user meets the permission check.
            if shutil.which("setpriv") is not None:
                runner = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
                os.chmod(self.dir, 0o755)
                master, slave = os.openpty()
                self.cleanups.append(lambda: (os.close(master), os.close(slave)))
                os.chmod(os.ttyname(slave), 0o600)
                locked = os.ttyname(slave)
                cases.append((["--dump", locked], 1, f"{locked}: permission denied"))
            else:
                print("permission case left out: running as root without setpriv", file=sys.stderr)
        else:
            cases.append((["--dump", locked], 1, f"{locked}: permission denied"))
        for args, code, message in cases:
            with self.subTest(args=args):
                prefix = runner if args[-1] == locked else []
                result = subprocess.run(prefix + [ARGS.viewer, *args], capture_output=True, text=True, timeout=10)
                self.assertEqual(result.returncode, code)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr, f"tonvista-term: {message}\n")

    def test_pause_holds_the_picture_while_reading_goes_on(self):
        self.fake(lambda n: [0] * (n % 64) + [100] + [0] * (63 - n % 64))
        pane = self.tmux(self.viewer_command("--view both", self.link))
        self.assertTrue(wait_for(lambda: bar_heights(pane.lines())), pane.text())
        pane.keys("Space")
        self.assertTrue(wait_for(lambda: "PAUSED" in pane.lines()[0]), pane.text())
        held = pane.lines()[2:]
        count = status_number(pane.lines()[0], "frames")
        # Frames go on being read and counted; the picture stays as it was.
        self.assertTrue(wait_for(lambda: status_number(pane.lines()[0], "frames") > count + 10), pane.text())
        self.assertEqual(pane.lines()[2:], held)
        self.assertIn("space resume", pane.text())
        pane.keys("Space")
        self.assertTrue(wait_for(lambda: "PAUSED" not in pane.lines()[0] and pane.lines()[2:] != held), pane.text())

    def test_views_switch_with_a_key_and_follow_the_terminals_size(self):
        self.fake(lambda n: [0] * 20 + [90] + [0] * 43)
        pane = self.tmux(self.viewer_command(self.link), 80, 30)
        self.assertTrue(wait_for(lambda: bar_heights(pane.lines())), pane.text())
        self.assertIsNone(waterfall_rows(pane.lines()))
        help_line = pane.lines()[29]
        for key in ("q quit", "space pause", "v view", "←→ cursor", "c hide", "p +- peaks"):
            self.assertIn(key, help_line)
        pane.keys("v")
        rows = wait_for(lambda: (w := waterfall_rows(pane.lines())) and len(w) == 30 - 6 and w[-1][20] and w)
        self.assertTrue(rows, pane.text())
        self.assertTrue(all(r[20] == 3 and sum(r) == 3 for r in rows), rows)  # 90 is ▓
        self.assertIsNone(bar_heights(pane.lines()))
        pane.resize(100, 45)
        self.assertTrue(wait_for(lambda: (w := waterfall_rows(pane.lines())) and len(w) == 45 - 6), pane.text())
        pane.keys("v")
        both = wait_for(lambda: (lines := pane.lines()) and bar_heights(lines) and waterfall_rows(lines) and lines)
        self.assertTrue(both, pane.text())
        pane.keys("v")
        self.assertTrue(wait_for(lambda: bar_heights(pane.lines()) and not waterfall_rows(pane.lines())), pane.text())

    def test_saved_file_never_overwrites_the_port_and_a_full_disk_is_reported(self):
        self.fake(lambda n: [5] * 64)
        port = os.path.realpath(self.link)
        for target in (self.link, port):
            with self.subTest(target=target):
                result = subprocess.run([ARGS.viewer, "--dump", "--save-frames", target, self.link],
                                        capture_output=True, text=True, timeout=10)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, f"tonvista-term: {target} is the port being read "
                                 f"({self.link}); frames are saved to a file of their own\n")
        # Standard output: the frames would be mixed into the file.
        out = os.path.join(self.dir, "out.csv")
        with open(out, "w") as f:
            f.write("keep")
            f.flush()
            result = subprocess.run([ARGS.viewer, "--dump", "--save-frames", out, self.link], stdout=f,
                                    stderr=subprocess.PIPE, text=True, timeout=10)
        self.assertEqual(result.returncode, 1)
        self.assertIn("is the viewer's standard output", result.stderr)
        with open(out) as f:
            self.assertEqual(f.read(), "keep")

        # A full disk in the live view: said on screen, the view goes on, and at the end the
        # message again and a failing exit.
        err, rc = os.path.join(self.dir, "err"), os.path.join(self.dir, "rc")
        pane = self.tmux(f"bash -c '{self.viewer_command('--save-frames /dev/full', self.link)} 2>{err}; "
                         f"echo $? > {rc}; sleep 60'")
        self.assertTrue(wait_for(lambda: "cannot write /dev/full: No space left on device; frames are "
                                 "no longer saved" in pane.text()), pane.text())
        count = status_number(pane.lines()[0], "frames")
        self.assertTrue(wait_for(lambda: status_number(pane.lines()[0], "frames") > count), pane.text())
        pane.keys("q")
        self.assertTrue(wait_for(lambda: os.path.exists(rc) and os.path.getsize(rc) > 0))
        with open(rc) as f:
            self.assertEqual(f.read().strip(), "1")
        with open(err) as f:
            self.assertEqual(f.read(), "tonvista-term: cannot write /dev/full: No space left on device; "
                             "frames are no longer saved\n")

    def test_a_recording_cut_short_or_edited_names_the_line_and_plays_what_comes_before(self):
        self.fake(lambda n: [(n + i) % 100 for i in range(64)])
        saved = os.path.join(self.dir, "frames.csv")
        lines, rc, err = self.dump(f"--save-frames {saved} {self.link}", 12)
        self.assertEqual(rc, "rc=0", err)
        with open(saved) as f:
            text = f.read()
        rows = text.split("\n")
        self.assertTrue(rows[0].startswith("frame,time_s,utc,uart_hex,0 Hz,250 Hz,"), rows[0])
        cut = os.path.join(self.dir, "cut.csv")
        edited = os.path.join(self.dir, "edited.csv")
        with open(cut, "w") as f:
            f.write("\n".join(rows[:9]) + "\n" + rows[9][:len(rows[9]) // 2])
        fields = rows[6].split(",")
        fields[4 + 10] = "abc"
        with open(edited, "w") as f:
            f.write("\n".join(rows[:6] + [",".join(fields)] + rows[7:]))
        for path, line, frames, why in ((cut, 10, 8, "is cut short"),
                                        (edited, 7, 5, 'column 2500 Hz: "abc" is not a value byte (0 to 255)')):
            with self.subTest(path=path):
                result = subprocess.run([ARGS.viewer, "--play", path, "--dump"], capture_output=True,
                                        text=True, timeout=10)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout.split("\n")[:-1], lines[:frames])
                self.assertTrue(result.stderr.startswith(f"tonvista-term: {path}, line {line}: {why}"), result.stderr)
                self.assertTrue(result.stderr.endswith(f"(the {frames} frames before it play)\n"), result.stderr)
        # The full-screen player says it too, and plays them.
        pane = self.tmux(self.viewer_command("--play", edited))
        self.assertTrue(wait_for(lambda: "line 7" in pane.lines()[1] and "END" in pane.lines()[0]), pane.text())
        self.assertIn("frame 5 of 5", pane.lines()[0])
        self.assertEqual(pane.lines()[23].strip(),
                         "q quit  space play  ,. step  [] 10s  v view  ←→ cursor  c hide  p +- peaks")

    def test_live_view_needs_a_terminal(self):
        self.fake(lambda n: [0] * 64)
        result = subprocess.run([ARGS.viewer, self.link], capture_output=True, text=True, timeout=10)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.stderr,
                         "tonvista-term: standard output is not a terminal (use --dump for pipes and files)\n")


def cosine_on_bar(bar, amplitude):
    """One period block of 32 kHz samples lying exactly on the transform's coefficient
    `bar`: the firmware's 64-sample blocks start at multiples of 32 samples, so every block
    sees the same phase and the frame is the same every time."""
    return b"".join(struct.pack("<h", round(amplitude * math.cos(math.pi * (2 * n + 1) * bar / 128)))
                    for n in range(128))


class VirtualBoard:
    """korvana-sim run playing samples fed to its sound input on standard input (which the
    test may change while it runs), or a sound of its own (`audio`); `uart_file` goes to the
    board's UART once the port is open."""

    def __init__(self, link, samples=None, audio=None, uart_file=None):
        self.link, self.samples, self.audio, self.uart_file = link, samples, audio, uart_file
        self.proc, self.feeder = None, None

    def start(self):
        command = [ARGS.sim, "run", "--quiet", "--firmware", ARGS.firmware, "--port", self.link,
                   "--audio", self.audio or "-"]
        if self.audio and self.audio.startswith("sweep:"):
            command.append("--loop")
        if self.uart_file:
            command += ["--uart-file", self.uart_file]
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE if self.audio is None else subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if self.audio is None:
            self.feeder = threading.Thread(target=self._feed, args=(self.proc,), daemon=True)
            self.feeder.start()
        if not wait_for(lambda: os.path.lexists(self.link) or self.proc.poll() is not None, timeout=20) \
                or self.proc.poll() is not None:
            raise RuntimeError("the virtual board did not start: " + self.proc.stderr.read().decode())
        return self

    def _feed(self, proc):
        try:
            while proc.poll() is None:
                # Small pieces, so that a change of samples is heard soon; the board takes
                # them in real time.
                proc.stdin.write(self.samples * 2)
                proc.stdin.flush()
        except (BrokenPipeError, ValueError, OSError):
            pass

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.feeder:
            self.feeder.join(timeout=5)


def scaled(value):
    """A value's bar height in eighths of a row on a 24-row pane (16 rows of plot over 256)."""
    return min(128, (value * 16 * 8 + 128) // 256)


def board_skip_reason():
    if shutil.which("tmux") is None:
        return "tmux is not installed"
    if not ARGS.sim or not os.access(ARGS.sim, os.X_OK):
        return f"the virtual board is not built ({ARGS.sim or 'korvana-sim'})"
    if not ARGS.firmware or not os.path.exists(ARGS.firmware):
        return f"the firmware image is not built ({ARGS.firmware or 'Korvana.elf'})"
    return None


# 4 kHz, amplitude 2048: coefficient 16 is 8 x 2048 = 16384 (value byte 63 after rounding
# in the fixed-point transform), and every other coefficient is rounding noise below 256,
# which the graph draws as 0.
TONE_BAR, TONE_AMPLITUDE, TONE_VALUE = 16, 2048, 63
TONE_FRAME = [TONE_VALUE if i == TONE_BAR else 0 for i in range(64)]


class VirtualBoardTests(ViewerCase):
    def setUp(self):
        reason = board_skip_reason()
        if reason:
            self.skipTest(reason)
        super().setUp()

    def board(self, **kwargs):
        if "audio" not in kwargs:
            kwargs["samples"] = cosine_on_bar(TONE_BAR, TONE_AMPLITUDE)
        b = VirtualBoard(self.link, **kwargs).start()
        self.cleanups.append(b.stop)
        return b

    def test_waterfall_shows_a_sweep_as_a_diagonal(self):
        # 250 Hz to 15.75 kHz in two seconds: about a bin per frame at 30 frames a second.
        self.board(audio="sweep:250-15750:2:3500")
        pane = self.tmux(self.viewer_command("--view waterfall", self.link), 80, 50)

        def diagonal():
            rows = waterfall_rows(pane.lines())
            if not rows:
                return None
            # The strongest bin of each row, newest first; older rows lie lower in frequency.
            peaks = [r.index(max(r)) if max(r) >= 2 else None for r in rows]
            best = run = []
            for bin in peaks:
                if bin is None:
                    continue
                if run and not (0 <= run[-1] - bin <= 6):
                    run = []
                run = run + [bin]
                if len(run) > len(best):
                    best = run
            return best if len(best) >= 10 and best[0] - best[-1] >= 15 else None

        line = wait_for(diagonal, timeout=30)
        self.assertTrue(line, pane.text())
        if ARGS.picture:
            # Both views for the README, the cursor on a bin: the pane as the terminal shows it.
            pane.keys("v")  # waterfall, then both
            pane.keys(*["Right"] * 25)
            # Once the waterfall is full.
            self.assertTrue(wait_for(lambda: (lines := pane.lines()) and bar_heights(lines)
                                     and (w := waterfall_rows(lines)) and status_number(lines[0], "frames") > len(w) + 30
                                     and "bin 24" in lines[1] and diagonal(), timeout=30), pane.text())
            capture = pane.capture_with_colours()
            sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
            import pane_picture
            pane_picture.render(capture, ARGS.picture, 80)
            print(f"picture of the pane: {ARGS.picture}", file=sys.stderr)

    def test_peak_hold_stays_after_the_tone_ends_then_falls(self):
        board = self.board()
        pane = self.tmux(self.viewer_command(self.link))
        # 24 rows: the tone's bar is 32 eighths, four rows.
        self.assertTrue(wait_for(lambda: (h := bar_heights(pane.lines())) and h[TONE_BAR] == 32,
                                 timeout=30), pane.text())
        board.samples = b"\0\0" * 128
        # Silence: the bar is gone, the peak's mark stays at the top of where it stood.
        held = wait_for(lambda: (lines := pane.lines()) and (h := bar_heights(lines)) and h[TONE_BAR] == 0
                        and peak_marks(lines).get(TONE_BAR) == 4 and lines, timeout=30, step=0.05)
        self.assertTrue(held, pane.text())
        # Then it falls (32 a second by default) and goes.
        self.assertTrue(wait_for(lambda: 0 < peak_marks(pane.lines()).get(TONE_BAR, 0) < 4, step=0.05), pane.text())
        self.assertTrue(wait_for(lambda: TONE_BAR not in peak_marks(pane.lines())), pane.text())
        # Held for good (decay 0, four steps down from 32) it stays when the tone comes and goes.
        pane.keys("-", "-", "-", "-")
        self.assertTrue(wait_for(lambda: "peaks held" in pane.lines()[0]), pane.text())
        board.samples = cosine_on_bar(TONE_BAR, TONE_AMPLITUDE)
        self.assertTrue(wait_for(lambda: (h := bar_heights(pane.lines())) and h[TONE_BAR] == 32, timeout=30), pane.text())
        board.samples = b"\0\0" * 128
        self.assertTrue(wait_for(lambda: (h := bar_heights(pane.lines())) and h[TONE_BAR] == 0, timeout=30), pane.text())
        count = status_number(pane.lines()[0], "frames")
        # Two seconds of frames later (a fall of 32 a second would have taken it), still there.
        self.assertTrue(wait_for(lambda: status_number(pane.lines()[0], "frames") > count + 60, timeout=30))
        self.assertEqual(peak_marks(pane.lines()).get(TONE_BAR), 4, pane.text())

    def test_cursor_reads_the_tones_bin(self):
        self.board()
        pane = self.tmux(self.viewer_command("--view both", self.link), 80, 40)
        self.assertTrue(wait_for(lambda: (h := bar_heights(pane.lines())) and h[TONE_BAR] > 0, timeout=30), pane.text())
        pane.keys(*["Right"] * (TONE_BAR + 1))  # the first press shows it on bin 0
        reading = wait_for(lambda: f"bin {TONE_BAR} " in pane.lines()[1] and pane.lines()[1])
        self.assertTrue(reading, pane.text())
        self.assertIn(f"bin 16  4000 Hz (3875 to 4125 Hz)  value {TONE_VALUE}", reading)
        # The mark under the bin, on both axes.
        axes = [line for line in pane.lines() if "┘" in line]
        self.assertEqual(len(axes), 2)
        self.assertTrue(all(line.count("▲") == 1 for line in axes), axes)
        pane.keys("Left")
        self.assertTrue(wait_for(lambda: "bin 15  3750 Hz (3625 to 3875 Hz)  value 0" in pane.lines()[1]), pane.text())
        pane.keys("c")
        self.assertTrue(wait_for(lambda: "bin " not in pane.lines()[1] and "▲" not in pane.text()), pane.text())

    def test_frames_saved_from_the_board_play_back_as_the_live_run(self):
        uart = os.path.join(self.dir, "uart.txt")
        with open(uart, "wb") as f:
            f.write(b"hello from the UART\n")
        self.board(audio="sweep:250-15750:3:3000", uart_file=uart)
        saved = os.path.join(self.dir, "frames.csv")
        lines, rc, err = self.dump(f"--save-frames {saved} {self.link}", 60, timeout=60)
        self.assertEqual(rc, "rc=0", err)
        self.assertEqual(len(lines), 60)
        self.assertGreater(len(set(lines)), 30)  # a sweep: frames that differ
        played = subprocess.run([ARGS.viewer, "--play", saved, "--dump"], capture_output=True, text=True, timeout=30)
        self.assertEqual(played.returncode, 0, played.stderr)
        self.assertEqual(played.stdout.split("\n")[:60], lines)
        with open(saved) as f:
            rows = f.read().split("\n")
        self.assertEqual(rows[0].split(",")[:6], ["frame", "time_s", "utc", "uart_hex", "0 Hz", "250 Hz"])
        self.assertEqual(rows[0].split(",")[-1], "15750 Hz")
        uart_column = "".join(r.split(",")[3] for r in rows[1:] if r)
        self.assertIn(b"hello from the UART\n".hex(), uart_column)
        times = [float(r.split(",")[1]) for r in rows[1:] if r]
        self.assertEqual(times, sorted(times))
        self.assertTrue(1.0 < times[59] - times[0] < 6.0, times[59] - times[0])

        # Played into the full-screen view at four times the speed: the frames as they came,
        # up to the end; then steps back and on, and a seek to the start.
        frames = [[int(v) for v in line.split()] for line in played.stdout.split("\n")[:-1]]
        count = len(frames)
        pane = self.tmux(self.viewer_command("--play", saved, "--speed", "4"))
        end = wait_for(lambda: "END" in pane.lines()[0] and pane.lines(), timeout=30)
        self.assertTrue(end, pane.text())
        self.assertIn(f"frame {count} of {count}", end[0])
        self.assertEqual(bar_heights(end), [scaled(v) for v in frames[-1]])
        pane.keys(",", ",")
        self.assertTrue(wait_for(lambda: f"frame {count - 2} of {count}" in pane.lines()[0]
                                 and bar_heights(pane.lines()) == [scaled(v) for v in frames[-3]]), pane.text())
        self.assertIn("PAUSED", pane.lines()[0])
        pane.keys(".")
        self.assertTrue(wait_for(lambda: f"frame {count - 1} of {count}" in pane.lines()[0]
                                 and bar_heights(pane.lines()) == [scaled(v) for v in frames[-2]]), pane.text())
        pane.keys("Home")
        self.assertTrue(wait_for(lambda: f"frame 1 of {count}" in pane.lines()[0]
                                 and bar_heights(pane.lines()) == [scaled(v) for v in frames[0]]), pane.text())
        pane.keys("]")
        self.assertTrue(wait_for(lambda: "END" in pane.lines()[0]), pane.text())

    def test_a_tone_is_the_tallest_bar_in_its_column(self):
        self.board()
        pane = self.tmux(self.viewer_command(self.link))
        # 24 rows: 16 rows of plot over 256, so 63 is 31.5 rows' eighths, rounded to 32.
        expected = [32 if i == TONE_BAR else 0 for i in range(64)]
        self.assertTrue(wait_for(lambda: bar_heights(pane.lines()) == expected, timeout=30), pane.text())
        status = pane.lines()[0].split()
        self.assertEqual(status[:2], ["port", self.link])
        # The board sends about 30 frames a second in real time; a busy machine slows it.
        self.assertTrue(wait_for(lambda: (lambda c: c and c[0] > 10 and 2 <= c[1] <= 40)(
            frame_counts(pane.lines()[0])), timeout=30), pane.lines()[0])
        pane.keys("q")
        self.assertTrue(wait_for(lambda: pane.show("#{pane_dead}") == "1"), pane.text())

    def test_dump_of_a_tone(self):
        self.board()
        lines, rc, err = self.dump(self.link, 30, timeout=60)
        self.assertEqual(rc, "rc=0", err)
        frames = [[int(v) for v in line.split()] for line in lines]
        self.assertEqual(len(frames), 30)
        # Frames computed before the sound reached the board are silence.
        sounding = [f for f in frames if any(f)]
        self.assertGreater(len(sounding), 20)
        self.assertTrue(all(f == TONE_FRAME for f in sounding), sounding)

    def test_board_that_stops_is_reopened_when_it_starts_again(self):
        board = self.board()
        pane = self.tmux(self.viewer_command(self.link))
        self.assertTrue(wait_for(lambda: (h := bar_heights(pane.lines())) and h[TONE_BAR] == 32,
                                 timeout=30), pane.text())
        board.stop()
        self.assertTrue(wait_for(lambda: "went away; waiting for it to come back" in pane.text()), pane.text())
        count_gone = int(pane.lines()[0].split()[3])
        board.start()
        self.assertTrue(wait_for(lambda: "went away" not in pane.text()
                                 and int(pane.lines()[0].split()[3]) > count_gone, timeout=30), pane.text())


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("group", choices=["fake", "board"])
    parser.add_argument("--viewer", required=True)
    parser.add_argument("--sim")
    parser.add_argument("--firmware")
    parser.add_argument("--picture", help="where the board group puts a picture of the waterfall (PNG)")
    parser.add_argument("unittest_args", nargs="*")
    ARGS = parser.parse_args()
    case = FakeBoardTests if ARGS.group == "fake" else VirtualBoardTests
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(case)
    if ARGS.unittest_args:
        suite = unittest.TestSuite(t for t in suite if any(a in t.id() for a in ARGS.unittest_args))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.testsRun and len(result.skipped) == result.testsRun:
        for test, reason in result.skipped[:1]:
            print(f"SKIPPED: {reason}")
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main())
