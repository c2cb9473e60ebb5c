#!/usr/bin/env python3
"""Tonvista under Wine on a private X server.

    wine_suite.py --run-dir DIR --exe Tonvista.exe [--sim korvana-sim] [--firmware Korvana.elf] CASE

`setup` makes the Wine prefix, starts Xvfb and a persistent wineserver and records them in
DIR/state.json; every other case uses them; `teardown` ends them and removes the prefix.
Serial ports are pseudo-terminals mapped as COM<n> in the prefix; the test writes the device's
bytes into them. Pictures are checked pixel by pixel inside the graph frame only, where every
pixel is the program's own drawing, so fonts and window decorations never matter.
Exit code 0 pass, 1 fail, 77 skip (Wine or Xvfb missing).
"""

import argparse
import json
import os
import pty
import shutil
import signal
import subprocess
import sys
import time
import tty

SKIP = 77
BLACK, GREEN, YELLOW = (0, 0, 0), (0, 255, 0), (255, 255, 0)
FRAME_SIZE = 264
PLOT = (3, 3, 259, 259)  # left, top, right, bottom in the frame's client coordinates
START_STOP, EXIT, COM_FIELD = 1001, 2, 1002
VK_RETURN, VK_ESCAPE = 13, 27
SC_CLOSE, ABOUT_COMMAND = 0xF060, 0x0010


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


# ---------------------------------------------------------------- environment


class Suite:
    def __init__(self, args):
        self.run_dir = os.path.abspath(args.run_dir)
        self.exe = os.path.abspath(args.exe)
        self.probe_exe = os.path.join(os.path.dirname(self.exe), "tvprobe.exe")
        self.sim = args.sim
        self.elf = args.firmware
        self.shots = os.path.join(os.path.dirname(self.run_dir), "wine-shots")
        self.state_file = os.path.join(self.run_dir, "state.json")
        self.state = None
        self.app = None
        self.ports = []

    # -- shared set-up

    def env(self):
        env = dict(os.environ)
        env.update(
            DISPLAY=self.state["display"],
            WINEPREFIX=self.state["prefix"],
            WINEDEBUG="-all",
            WINEDLLOVERRIDES="mscoree,mshtml=",
        )
        return env

    def log(self, name):
        return open(os.path.join(self.run_dir, name), "ab")

    def wine(self, *args, timeout=120):
        with self.log("wine.log") as out:
            return subprocess.run(["wine", *args], env=self.env(), stdout=out,
                                  stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                  timeout=timeout).returncode

    def setup(self):
        missing = [t for t in ("wine", "wineserver", "Xvfb", "import", "convert")
                   if shutil.which(t) is None]
        if missing:
            print("SKIP: Wine tests need " + ", ".join(missing) +
                  " (packages wine, wine64, xvfb, imagemagick)")
            return SKIP
        for exe in (self.exe, self.probe_exe):
            check(os.path.isfile(exe), f"{exe} is missing: build it with `make windows` "
                  "(or point TONVISTA_EXE at it)")
        if os.path.exists(self.run_dir):
            self.teardown(quiet=True)
            shutil.rmtree(self.run_dir, ignore_errors=True)
        os.makedirs(self.run_dir)
        os.makedirs(self.shots, exist_ok=True)
        started = time.monotonic()

        # Xvfb picks a free display and writes its number to the pipe.
        read_fd, write_fd = os.pipe()
        with self.log("xvfb.log") as out:
            xvfb = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1024x768x24",
                 "-nolisten", "tcp"], stdin=subprocess.DEVNULL, stdout=out,
                stderr=subprocess.STDOUT, pass_fds=(write_fd,), start_new_session=True)
        os.close(write_fd)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_fd, 16)
            check(chunk, "Xvfb did not start (see xvfb.log)")
            number += chunk
        os.close(read_fd)
        self.state = {"display": ":" + number.decode().strip(), "xvfb": xvfb.pid,
                      "prefix": os.path.join(self.run_dir, "prefix")}
        with open(self.state_file, "w") as f:
            json.dump(self.state, f)

        os.makedirs(self.state["prefix"])
        with self.log("wineserver.log") as out:
            # Kept between the tests' programs; it ends by itself a minute after the last.
            subprocess.run(["wineserver", "-p60"], env=self.env(), stdout=out,
                           stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, check=True)
        check(self.wine("wineboot", "-i") == 0, "wineboot failed (see wine.log)")
        # Without a window manager, unmanaged windows keep Wine from stalling on every hide
        # and let keys reach message boxes.
        self.wine("reg", "add", r"HKCU\Software\Wine\X11 Driver", "/v", "Managed", "/d", "N", "/f")
        self.wine("reg", "add", r"HKCU\Software\Wine\WineDbg", "/v", "ShowCrashDialog", "/t",
                  "REG_DWORD", "/d", "0", "/f")
        self.unmap_all_ports()
        print(f"Wine prefix ready on display {self.state['display']} "
              f"in {time.monotonic() - started:.1f} s")
        return 0

    def teardown(self, quiet=False):
        if self.state is None and os.path.exists(self.state_file):
            with open(self.state_file) as f:
                self.state = json.load(f)
        if self.state is None:
            return 0
        subprocess.run(["wineserver", "-k"], env=self.env(), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        # Only the X server this suite started: a stale record's pid may have been reused.
        try:
            with open(f"/proc/{self.state['xvfb']}/cmdline", "rb") as f:
                ours = f.read().startswith(b"Xvfb\0")
            if ours:
                os.kill(self.state["xvfb"], signal.SIGTERM)
        except (FileNotFoundError, ProcessLookupError):
            pass
        shutil.rmtree(self.state["prefix"], ignore_errors=True)
        if not quiet:
            print("Wine prefix removed; screenshots kept in " + self.shots)
        return 0

    def load(self):
        if not os.path.exists(self.state_file):
            missing = [t for t in ("wine", "Xvfb", "import") if shutil.which(t) is None]
            if missing:
                print("SKIP: Wine tests need " + ", ".join(missing))
                sys.exit(SKIP)
            raise Failure("the Wine set-up did not run or failed (viewer.wine.setup)")
        with open(self.state_file) as f:
            self.state = json.load(f)

    # -- serial ports

    def dosdevices(self):
        return os.path.join(self.state["prefix"], "dosdevices")

    def unmap_all_ports(self):
        for name in os.listdir(self.dosdevices()):
            if name.startswith("com"):
                os.remove(os.path.join(self.dosdevices(), name))

    def map_port(self, number, path):
        link = os.path.join(self.dosdevices(), f"com{number}")
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(path, link)

    def open_port(self, number):
        port = PtyPort()
        self.map_port(number, port.path)
        self.ports.append(port)
        return port

    # -- the program

    def start_app(self):
        self.unmap_all_ports()
        with self.log("tonvista.log") as out:
            self.app = subprocess.Popen(["wine", self.exe], env=self.env(), stdout=out,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.probe("wait-main|20")
        return self.state_of()

    def stop_app(self):
        if self.app is None:
            return
        if self.app.poll() is None:
            self.probe_raw(f"click|{EXIT}", "wait-gone|5")
        try:
            self.app.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.app.kill()
            self.app.wait()
        self.app = None

    def probe_raw(self, *steps):
        # Files, not pipes: Wine's own processes started on the way inherit them and outlive
        # the probe, so a pipe would not see its end.
        out_path = os.path.join(self.run_dir, "probe.out")
        err_path = os.path.join(self.run_dir, "probe.err")
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            rc = subprocess.run(["wine", self.probe_exe, *steps], env=self.env(), stdout=out,
                                stderr=err, stdin=subprocess.DEVNULL, timeout=60).returncode
        with open(out_path, "rb") as f:
            lines = f.read().decode(errors="replace").replace("\r", "").splitlines()
        if rc != 0:
            with open(err_path, "rb") as f:
                errors = f.read().decode(errors="replace").splitlines()
            lines += [f"exit {rc}", *errors[-5:]]
        return rc, lines

    def probe(self, *steps):
        rc, lines = self.probe_raw(*steps)
        check(rc == 0, "probe failed: " + " / ".join(lines))
        return lines

    def state_of(self):
        facts = {}
        boxes = []
        for line in self.probe("state"):
            key, _, value = line.partition("=")
            if key == "box":
                boxes.append(value)
            elif key and not key.startswith("step"):
                facts[key] = value
        facts["boxes"] = [b for b in boxes if b]
        return facts

    def wait_box(self, text, seconds=5, press_ok=True):
        check("|" not in text, "box texts to wait for cannot hold '|'")
        lines = self.probe(f"wait-box|{text}|{seconds}" + ("|ok" if press_ok else ""))
        box = next(line for line in lines if line.startswith("box="))[4:]
        if press_ok:
            self.probe(f"wait-no-box|{text}|5")
        return box

    def start_reading(self, *before):
        """Presses Start (after the given steps) and waits until the button reads Stop."""
        self.probe(*before, f"click|{START_STOP}", "wait-button|Stop|5")

    def stop_reading(self):
        """Presses Stop and dismisses the worker's "Connection Closed!"."""
        self.probe(f"click|{START_STOP}")
        self.wait_box("Connection Closed!")
        check(self.state_of()["button"] == "Start", "button not back at Start")

    def expect_quick_end(self, name, step):
        """Runs the step that should end the program and checks it is gone within a second."""
        lines = self.probe(step, "wait-gone|5")
        window_ms = next(int(line[len("elapsed="):]) for line in lines
                         if line.startswith("elapsed="))
        gone = time.monotonic()
        try:
            self.app.wait(timeout=5)
        except subprocess.TimeoutExpired:
            raise Failure(f"{name}: the window closed but the program did not end")
        process_ms = window_ms + int((time.monotonic() - gone) * 1000)
        print(f"{name}: window gone after {window_ms} ms, program ended within {process_ms} ms")
        check(process_ms < 1000, f"{name} took {process_ms} ms")
        self.app = None

    # -- pictures

    def plot_pixels(self, name):
        """Screenshot of the whole screen (kept as PNG) and the graph frame's pixels."""
        facts = self.state_of()
        x, y, w, h = (int(v) for v in facts["frame"].split(","))
        check((w, h) == (FRAME_SIZE, FRAME_SIZE), f"graph frame is {w}x{h}, not 264x264")
        png = os.path.join(self.shots, name + ".png")
        subprocess.run(["import", "-display", self.state["display"], "-window", "root", png],
                       check=True, env=self.env())
        raw = subprocess.run(["convert", png, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-depth",
                              "8", "rgb:-"], check=True, capture_output=True).stdout
        check(len(raw) == w * h * 3, "screenshot crop has the wrong size")
        return Picture(raw, w)

    def expect_plot(self, name, values, settle=0.4):
        """Waits for the plot to show exactly `values` as bars; returns the last mismatches."""
        deadline = time.monotonic() + 5
        while True:
            time.sleep(settle)
            wrong = plot_mismatches(self.plot_pixels(name), values)
            if not wrong or time.monotonic() > deadline:
                break
        check(not wrong, f"{name}: {len(wrong)} pixels differ from the expected plot, first "
              f"{wrong[:6]} (screenshot {os.path.join(self.shots, name + '.png')})")


class PtyPort:
    """A pseudo-terminal: Wine opens its slave side as a COM port, the test writes the master."""

    def __init__(self):
        self.master, self.slave = pty.openpty()
        tty.setraw(self.slave)
        tty.setraw(self.master)
        self.path = os.ttyname(self.slave)

    def write(self, data):
        view = memoryview(bytes(data))
        while view:
            view = view[os.write(self.master, view):]

    def close(self):
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


class Picture:
    def __init__(self, raw, width):
        self.raw, self.width = raw, width

    def __call__(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.raw[i:i + 3])


def expected_pixel(x, y, values):
    """What the graph draws at (x, y) of the frame, or None where it draws nothing.

    Fill: columns and rows 3..258. Grid: 1-pixel lines at 35 + 32k (k = 0..7) across the
    plot, the end point excluded. Bars: the 2-pixel pen centred on x = 5 + 4i covers columns
    x-1 and x, from the bottom edge up to one row above bottom - value (its round cap), so a
    value of 0 leaves a 2 x 2 dot on the bottom edge.
    """
    left, top, right, bottom = PLOT
    for i, v in enumerate(values):
        bx = left + 2 + 4 * i
        if x in (bx - 1, bx) and bottom - v - 1 <= y <= bottom:
            return YELLOW
    grid = range(35, 260, 32)
    if (y in grid and left <= x < right) or (x in grid and top <= y < bottom):
        return GREEN
    if left <= x < right and top <= y < bottom:
        return BLACK
    return None


def plot_mismatches(picture, values):
    wrong = []
    for y in range(PLOT[1], PLOT[3] + 1):
        for x in range(PLOT[0], PLOT[2] + 1):
            want = expected_pixel(x, y, values)
            if want is not None and picture(x, y) != want:
                wrong.append((x, y, picture(x, y), want))
    return wrong


def frame(values):
    return bytes([0xFF, 0xFF, *values])


def mapped(value_bytes):
    return [b if b <= 128 else 0 for b in value_bytes]


ZEROS = [0] * 64


# ---------------------------------------------------------------- cases


def case_startup(s):
    facts = s.start_app()
    check(facts["caption"] == "Tonvista", f"caption {facts['caption']!r}")
    check(facts["field"] == "5", f"COM field shows {facts['field']!r}, not 5")
    check(facts["button"] == "Start", f"button reads {facts['button']!r}")
    check(facts["focus"] == str(EXIT), f"focus on control {facts['focus']}, not Exit")
    check(not facts["boxes"], f"unexpected boxes {facts['boxes']}")
    s.expect_plot("startup", ZEROS)


def case_port_not_found(s):
    s.start_app()
    threads = s.state_of()["threads"]
    for text in ("0", "9", "5"):  # no COM0; COM9 and COM5 are not mapped
        s.probe(f"settext|{COM_FIELD}|{text}", f"click|{START_STOP}")
        box = s.wait_box("COM Port# not found")
        check(box.startswith("Tonvista|"), f"caption of {box!r}")
        check("no-icon" in box and box.count("Button:") == 1, f"box has an icon or more buttons: {box}")
        facts = s.state_of()
        check(facts["button"] == "Start", f"COM{text}: button reads {facts['button']}")
        check(facts["threads"] == threads, f"COM{text}: a worker was started")


def case_integer_field(s):
    s.start_app()
    # Letters: the framework's message, then the previous number (5, not mapped) is tried.
    s.probe(f"settext|{COM_FIELD}|abc", f"click|{START_STOP}")
    box = s.wait_box("Enter an integer.")
    check(box.startswith("Tonvista|") and "|Static:1088:icon" in box,
          f"'Enter an integer.' box without caption or exclamation icon: {box}")
    s.wait_box("COM Port# not found")
    facts = s.state_of()
    check(facts["focus"] == str(COM_FIELD), f"focus on {facts['focus']}, not the COM field")
    check(facts["selection"] == "0,3", f"field selection {facts['selection']}, not all of 'abc'")
    check(facts["button"] == "Start", "button left 'Start'")
    # "7abc" reads as 7 and opens COM7: its frame reaches the plot.
    com7 = s.open_port(7)
    s.start_reading(f"settext|{COM_FIELD}|7abc")
    values = [64] + [0] * 63
    com7.write(frame(values))
    s.expect_plot("com7", values)
    s.stop_reading()


def case_settings_refused(s):
    # A plain file mapped as COM8 opens, but its settings cannot be read: the exception is
    # reported with the system's text and the stop icon, the click is handled, no worker runs.
    s.start_app()
    threads = s.state_of()["threads"]
    plain = os.path.join(s.run_dir, "not-a-port")
    with open(plain, "w") as f:
        f.write("x")
    s.map_port(8, plain)
    s.probe(f"settext|{COM_FIELD}|8", f"click|{START_STOP}")
    box = s.wait_box("Static:1088:icon", press_ok=False)  # the stop icon
    text = box.rsplit(":", 1)[-1].strip()
    check(box.startswith("Tonvista|") and text and "COM Port# not found" not in text
          and "Internal application error." not in text, f"no system error text in {box!r}")
    s.probe("wait-box|Static:1088:icon|2|ok", "wait-no-box|Static:1088:icon|5")
    facts = s.state_of()
    check(facts["button"] == "Start" and facts["threads"] == threads,
          f"after a refused set-up: button {facts['button']}, threads {facts['threads']}")
    # The port left open is closed and the next one opened by the following Start.
    s.open_port(5)
    s.start_reading(f"settext|{COM_FIELD}|5")
    s.stop_reading()


def case_about(s):
    s.start_app()
    s.probe(f"syscmd|{ABOUT_COMMAND}")
    box = s.wait_box("Tonvista, Version 1.0", press_ok=False)
    parts = box.split("|")
    check(parts[0] == "About Tonvista", f"About caption {parts[0]!r}")
    check(any(p.startswith("Static:") and p.endswith(":icon") for p in parts),
          f"About box shows no icon: {box}")
    check(f"Button:{1}:OK" in parts, f"About box has no OK button: {box}")
    s.probe("wait-box|Tonvista, Version 1.0|2|ok", "wait-no-box|Version 1.0|5")
    check(s.state_of()["boxes"] == [], "About box still open")


def case_frames(s):
    s.start_app()
    port = s.open_port(5)
    s.start_reading()

    # Bars at x = 5 + 4i with the bytes' heights; bytes above 128 (including 0xFF) drawn as 0.
    first = [(i * 37) % 256 for i in range(64)]
    first[0], first[1], first[2], first[3] = 128, 129, 0xFF, 127
    port.write(frame(first))
    s.expect_plot("frame_values", mapped(first))

    # Bytes between frames (noise, a lone 0xFF) and a frame cut short: the cut frame swallows
    # the next header, the following complete frame is drawn exactly.
    second = [100 - i for i in range(64)]
    third = [(64 + 8 * i) % 129 for i in range(64)]
    port.write(bytes([0x10, 0x20, 0xFF, 0x33]) + frame([120] * 30) + frame(second) + frame(third))
    s.expect_plot("sync_regained", mapped(third))

    # A repaint shows the last complete frame.
    s.probe("repaint")
    s.expect_plot("repaint", mapped(third))
    s.stop_reading()


def case_stop_start(s):
    s.start_app()
    port = s.open_port(5)
    s.start_reading()
    # Half a frame, then Stop: the button reads Start at once, then the worker's message.
    port.write(frame([50] * 64)[:40])
    time.sleep(0.3)
    s.probe(f"click|{START_STOP}")
    box = s.wait_box("Connection Closed!", press_ok=False)
    check(box.startswith("Tonvista|") and "no-icon" in box, f"box {box}")
    check(s.state_of()["button"] == "Start", "button does not read Start while the box is up")
    s.probe("wait-box|Connection Closed!|2|ok", "wait-no-box|Connection Closed!|5")
    check(s.state_of()["button"] == "Start", "button not back at Start")
    # Start again: a fresh reader, its synchroniser at the beginning, so a whole frame shows.
    s.start_reading()
    values = [i * 2 for i in range(64)]
    port.write(frame(values))
    s.expect_plot("restarted", values)
    s.stop_reading()


def case_exit_while_reading(s):
    s.start_app()
    s.open_port(5)
    s.start_reading()
    time.sleep(0.3)
    s.expect_quick_end("Exit during a waiting read", f"click|{EXIT}")


def case_close_paths(s):
    # Esc and the close box end a running program like Exit.
    for name, step in (("Esc", f"key|{VK_ESCAPE}"), ("close box", f"syscmd|{SC_CLOSE}")):
        s.start_app()
        s.open_port(5)
        s.start_reading()
        time.sleep(0.2)
        s.expect_quick_end(f"{name} while reading", step)
    # Enter in the COM field: a bad number keeps the dialog; a good one stops the worker first.
    s.start_app()
    s.open_port(5)
    s.start_reading()
    s.probe(f"focus|{COM_FIELD}", f"settext|{COM_FIELD}|x", f"key|{VK_RETURN}")
    s.wait_box("Enter an integer.")
    check(s.state_of()["button"] == "Stop", "the dialog did not stay after a bad number")
    s.probe(f"settext|{COM_FIELD}|5", f"focus|{COM_FIELD}")
    s.expect_quick_end("Enter while reading", f"key|{VK_RETURN}")


def case_quick_cycles(s):
    s.start_app()
    port = s.open_port(5)
    idle_threads = int(s.state_of()["threads"])
    s.start_reading()
    running_threads = int(s.state_of()["threads"])
    check(running_threads == idle_threads + 1, f"{running_threads} threads with one worker")
    for _ in range(15):
        # Stop and Start queued back to back: Start waits for the old worker's end.
        s.probe(f"click|{START_STOP}", f"click|{START_STOP}",
                "wait-box|Connection Closed!|5|ok", "wait-button|Stop|5")
    time.sleep(0.3)
    threads = int(s.state_of()["threads"])
    check(threads == running_threads, f"{threads} threads after the cycles, not {running_threads}")
    # One reader only: every byte reaches it, so the frame is drawn whole.
    values = [(i * 5) % 129 for i in range(64)]
    port.write(frame(values))
    s.expect_plot("after_cycles", values)
    s.stop_reading()


# Dialog templates as stored in the executable: what the dialog manager builds the windows from.
WS_CHILD_VISIBLE, WS_GROUP, WS_TABSTOP = 0x50000000, 0x00020000, 0x00010000
STATIC_TEXT = WS_CHILD_VISIBLE | WS_GROUP  # SS_LEFT is 0
PUSH_BUTTON = WS_CHILD_VISIBLE | WS_TABSTOP
MAIN_TEMPLATE = (
    "dialog=Tonvista|0,0,269,181|0x90C800C8|0x00040000|8 MS Shell Dlg|menu:|class:",
    f"item=Static|-1|Range: 0-255|189,139,45,8|0x{STATIC_TEXT:08X}|0x00000000",
    f"item=Static|-1|Range: 0 to 16KHz|190,103,60,10|0x{STATIC_TEXT:08X}|0x00000000",
    f"item=Button|2|Exit|197,49,58,14|0x{PUSH_BUTTON:08X}|0x00000000",
    "item=Static|1000||19,18,20,20|0x50000007|0x00000020",  # SS_BLACKFRAME, WS_EX_TRANSPARENT
    f"item=Button|1001|Start|197,30,58,14|0x{PUSH_BUTTON:08X}|0x00000000",
    f"item=Static|-1|COM#:|199,14,24,8|0x{STATIC_TEXT:08X}|0x00000000",
    "item=Edit|1002||225,13,26,14|0x50810080|0x00000000",  # WS_BORDER, ES_AUTOHSCROLL
    f"item=Static|-1|Horizontal|186,94,69,8|0x{STATIC_TEXT:08X}|0x00000000",
    f"item=Static|-1|(2kHz/Div)|187,114,72,9|0x{STATIC_TEXT:08X}|0x00000000",
    f"item=Static|-1|Vertical|185,130,24,8|0x{STATIC_TEXT:08X}|0x00000000",
    f"item=Static|-1|(32/Div)|189,148,27,8|0x{STATIC_TEXT:08X}|0x00000000",
)
ABOUT_TEMPLATE = (
    "dialog=About Tonvista|0,0,170,62|0x80C800C8|0x00000000|8 MS Shell Dlg|menu:|class:",
    "item=Static|-1|#128|14,14,21,20|0x50000003|0x00000000",  # SS_ICON showing icon 128
    "item=Static|-1|Tonvista, Version 1.0|42,14,114,8|0x50000080|0x00000000",  # SS_NOPREFIX
    f"item=Button|1|OK|113,41,50,14|0x{PUSH_BUTTON | 1:08X}|0x00000000",  # BS_DEFPUSHBUTTON
)


def case_templates(s):
    exe = "Z:" + s.exe.replace("/", "\\")
    for number, expected in ((102, MAIN_TEMPLATE), (100, ABOUT_TEMPLATE)):
        lines = [line for line in s.probe(f"template|{exe}|{number}")
                 if line.startswith(("dialog=", "item="))]
        for want, got in zip(expected, lines):
            # A class named in the script ("STATIC") is found by the system in any case.
            if got.startswith("item="):
                kind, _, rest = got[len("item="):].partition("|")
                got = f"item={kind.title()}|{rest}"
            check(want == got, f"dialog {number}: {got!r}, expected {want!r}")
        check(len(lines) == len(expected), f"dialog {number} has {len(lines) - 1} controls")


def bar_heights(picture):
    """The 64 bar heights read back from the plot (the round cap's row not counted)."""
    left, top, _, bottom = PLOT
    heights = []
    for i in range(64):
        x = left + 2 + 4 * i
        tops = [y for y in range(top, bottom + 1) if picture(x, y) == YELLOW]
        heights.append(bottom - 1 - min(tops) if tops else 0)
    return heights


def case_end_to_end(s):
    check(s.sim and os.access(s.sim, os.X_OK), f"the virtual board ({s.sim}) is not built")
    check(s.elf and os.path.isfile(s.elf), f"firmware image {s.elf} is missing (make firmware)")
    s.start_app()
    # Slightly off the bin centre so the tone's phase in each block drifts: a signed
    # coefficient of either sign shows up within a few frames.
    for hz, bar in ((2010, 8), (6010, 24)):
        link = os.path.join(s.run_dir, f"ttyKorvana{hz}")
        with s.log(f"board-{hz}.log") as out:
            board = subprocess.Popen(
                [s.sim, "run", "--firmware", s.elf, "--port", link, "--audio", f"tone:{hz}:3000",
                 "--quiet"], stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                start_new_session=True)
        try:
            deadline = time.monotonic() + 30
            while not os.path.exists(link):
                check(board.poll() is None, f"the virtual board ended (see board-{hz}.log)")
                check(time.monotonic() < deadline, "the virtual board made no port")
                time.sleep(0.1)
            s.map_port(5, os.path.realpath(link))
            s.start_reading(f"settext|{COM_FIELD}|5")
            tallest = [0] * 64
            for shot in range(10):
                time.sleep(0.3)
                heights = bar_heights(s.plot_pixels(f"tone_{hz}_{shot}"))
                tallest = [max(a, b) for a, b in zip(tallest, heights)]
            s.stop_reading()
        finally:
            board.terminate()
            try:
                board.wait(timeout=10)
            except subprocess.TimeoutExpired:
                board.kill()
        peak = max(range(64), key=lambda i: tallest[i])
        print(f"tone {hz} Hz: tallest bar {peak} ({tallest[peak]} px), expected near bar {bar}; "
              f"bars {bar - 2}..{bar + 2}: {tallest[bar - 2:bar + 3]}")
        check(abs(peak - bar) <= 1 and tallest[peak] >= 8,
              f"tone {hz} Hz: tallest bar {peak} of {tallest}")


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--run-dir", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--sim")
    parser.add_argument("--firmware")
    parser.add_argument("case", choices=["setup", "teardown", *CASES])
    args = parser.parse_args()
    suite = Suite(args)
    try:
        if args.case == "setup":
            return suite.setup()
        if args.case == "teardown":
            return suite.teardown()
        suite.load()
        started = time.monotonic()
        try:
            CASES[args.case](suite)
        finally:
            suite.stop_app()
            for port in suite.ports:
                port.close()
        print(f"{args.case}: passed in {time.monotonic() - started:.1f} s")
        return 0
    except Failure as failure:
        print(f"FAIL {args.case}: {failure}")
        return 1


if __name__ == "__main__":
    sys.exit(main())
