#!/usr/bin/env python3
"""Tonvista under Wine on a private X server.

    wine_suite.py --work-dir DIR --exe Tonvista.exe [--sim korvana-sim] [--firmware Korvana.elf] CASE

`prefix` makes the Wine prefix every case starts from (DIR/template, kept while Wine and this
suite's set-up are unchanged). Every other case runs alone and beside the others: its own copy
of the prefix, X server and wineserver in DIR/<case>/, removed when it ends, and one probe
process (tvprobe.exe serving steps on its input) for all its looks and clicks.
Serial ports are pseudo-terminals mapped as COM<n> in the prefix; the test writes the device's
bytes into them. Pictures are checked pixel by pixel inside the graph frame only, where every
pixel is the program's own drawing, so fonts and window decorations never matter.
Exit code 0 pass, 1 fail.
"""

import argparse
import fcntl
import hashlib
import inspect
import itertools
import os
import pty
import select
import shutil
import signal
import struct
import subprocess
import sys
import termios
import time
import tty

BLACK, GREEN, YELLOW = (0, 0, 0), (0, 255, 0), (255, 255, 0)
FRAME_SIZE = 264
PLOT = (3, 3, 259, 259)  # left, top, right, bottom in the frame's client coordinates
START_STOP, EXIT, COM_FIELD = 1001, 2, 1002
VK_RETURN, VK_ESCAPE = 13, 27
SC_CLOSE, ABOUT_COMMAND = 0xF060, 0x0010
PROBE_SECONDS = 60  # the longest a probe's answer may take


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


# ---------------------------------------------------------------- environment

WINE_ENV = dict(WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
DIALOG_FONT = "Carlito"  # package fonts-crosextra-carlito
# The symbol font the title bar draws its buttons with (package fonts-wine). This Wine does not
# load the fonts of its own data folder, so without a copy in the prefix the close box shows "r".
SYMBOL_FONT = "/usr/share/wine/fonts/marlett.ttf"


def wine_env(prefix, display=None):
    env = dict(os.environ, WINEPREFIX=prefix, **WINE_ENV)
    if display is None:
        env.pop("DISPLAY", None)
    else:
        env["DISPLAY"] = display
    return env


def wait_or_kill(process, seconds):
    try:
        process.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class Template:
    """The prefix every case copies: made once, again only when Wine or this set-up changes."""

    REGISTRY = (
        # Without a window manager, unmanaged windows keep Wine from stalling on every hide
        # and let keys reach message boxes.
        (r"HKCU\Software\Wine\X11 Driver", "Managed", "REG_SZ", "N"),
        (r"HKCU\Software\Wine\WineDbg", "ShowCrashDialog", "REG_DWORD", "0"),
        # The dialog font with the metrics of Windows' own (dialog units of 6 x 13 pixels at
        # 8 points), so the dialog has its Windows size and its labels fit as they do there;
        # Wine's fallback for a missing Tahoma is 6 x 12 and wider.
        (r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes", "MS Shell Dlg",
         "REG_SZ", DIALOG_FONT),
        (r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes",
         "MS Shell Dlg 2", "REG_SZ", DIALOG_FONT),
    )

    def __init__(self, work_dir):
        self.dir = os.path.join(work_dir, "template")
        self.prefix = os.path.join(self.dir, "prefix")
        self.stamp_file = os.path.join(self.dir, "stamp")

    def stamp(self):
        version = subprocess.run(["wine", "--version"], capture_output=True, text=True).stdout
        recipe = inspect.getsource(Template) + repr(self.REGISTRY)  # the font is named outside
        return hashlib.sha256((version + recipe).encode()).hexdigest()

    def current(self):
        try:
            with open(self.stamp_file) as f:
                return f.read() == self.stamp()
        except FileNotFoundError:
            return False

    def make(self):
        missing = [t for t in ("wine", "wineserver", "Xvfb", "import", "convert")
                   if shutil.which(t) is None]
        check(not missing, "the Wine tests need " + ", ".join(missing) +
              " (packages wine, wine64, xvfb, imagemagick)")
        check(os.path.isfile(SYMBOL_FONT), f"the Wine tests need {SYMBOL_FONT} (package fonts-wine)")
        if self.current():
            print(f"Wine prefix {self.prefix} is current")
            return
        started = time.monotonic()
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.prefix)
        env = wine_env(self.prefix)
        with open(os.path.join(self.dir, "wine.log"), "ab") as log:
            def wine(*args):
                return subprocess.run(["wine", *args], env=env, stdout=log, stderr=log,
                                      stdin=subprocess.DEVNULL, timeout=300).returncode
            check(wine("wineboot", "-i") == 0, f"wineboot failed (see {self.dir}/wine.log)")
            for key, name, kind, value in self.REGISTRY:
                check(wine("reg", "add", key, "/v", name, "/t", kind, "/d", value, "/f") == 0,
                      f"cannot set {key}\\{name} (see {self.dir}/wine.log)")
            shutil.copy(SYMBOL_FONT, os.path.join(self.prefix, "drive_c", "windows", "Fonts"))
            # The registry reaches its files when the server ends.
            subprocess.run(["wineserver", "-w"], env=env, stdout=log, stderr=log, timeout=120)
        for name in os.listdir(os.path.join(self.prefix, "dosdevices")):
            if name.startswith("com"):
                os.remove(os.path.join(self.prefix, "dosdevices", name))
        with open(self.stamp_file, "w") as f:
            f.write(self.stamp())
        print(f"Wine prefix made in {time.monotonic() - started:.1f} s")

    def copy_to(self, prefix):
        """A copy whose files the case may change: the registry copied, the rest hard links
        (Wine never writes its installed files in place)."""
        check(self.current(), "the Wine prefix is missing or out of date (viewer.windows.prefix)")
        shutil.copytree(self.prefix, prefix, symlinks=True, copy_function=os.link)
        for name in os.listdir(prefix):
            path = os.path.join(prefix, name)
            if os.path.isfile(path) and not os.path.islink(path):
                os.remove(path)
                shutil.copy2(os.path.join(self.prefix, name), path)


class XServer:
    """A private Xvfb on a display it picks itself."""

    def __init__(self, log_path):
        read_fd, write_fd = os.pipe()
        with open(log_path, "ab") as log:
            self.process = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1024x768x24",
                 "-nolisten", "tcp"], stdin=subprocess.DEVNULL, stdout=log,
                stderr=subprocess.STDOUT, pass_fds=(write_fd,), start_new_session=True)
        os.close(write_fd)
        number = b""
        try:
            while not number.endswith(b"\n"):
                chunk = os.read(read_fd, 16)
                check(chunk, f"Xvfb did not start (see {log_path})")
                number += chunk
        finally:
            os.close(read_fd)
        self.display = ":" + number.decode().strip()

    def stop(self):
        self.process.terminate()
        wait_or_kill(self.process, 10)


class Probe:
    """tvprobe.exe serving steps: one process for the whole case."""

    def __init__(self, exe, env, err_path):
        with open(err_path, "ab") as err:
            self.process = subprocess.Popen(["wine", exe, "-"], env=env, stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE, stderr=err)
        self.err_path = err_path
        self.pending = b""

    def ask(self, steps):
        """(succeeded, lines) for one line of steps."""
        check(all("\t" not in s and "\n" not in s for s in steps), "steps cannot hold tabs")
        try:
            self.process.stdin.write(("\t".join(steps) + "\n").encode())
            self.process.stdin.flush()
        except BrokenPipeError:
            raise Failure("the probe ended: " + self.errors())
        lines = []
        deadline = time.monotonic() + PROBE_SECONDS
        fd = self.process.stdout.fileno()
        while True:
            while b"\n" in self.pending:
                raw, self.pending = self.pending.split(b"\n", 1)
                line = raw.decode(errors="replace").rstrip("\r")
                if line in ("done 0", "done 1"):
                    return line == "done 0", lines
                lines.append(line)
            left = deadline - time.monotonic()
            check(left > 0, f"the probe did not answer {steps} in {PROBE_SECONDS} s")
            # Wine's own processes may hold the pipe open after the probe ends, so its end
            # is seen by the process, not by the pipe.
            ready, _, _ = select.select([fd], [], [], min(left, 0.5))
            if ready:
                chunk = os.read(fd, 65536)
                if chunk:
                    self.pending += chunk
                    continue
            if self.process.poll() is not None and not ready:
                raise Failure(f"the probe ended (exit {self.process.returncode}) during "
                              f"{steps}: " + self.errors())

    def errors(self):
        with open(self.err_path, "rb") as f:
            return " / ".join(f.read().decode(errors="replace").splitlines()[-5:])

    def close(self):
        try:
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        wait_or_kill(self.process, 10)


class Suite:
    """One case's environment: prefix, X server, wineserver, probe, the program, its ports."""

    def __init__(self, args, case):
        self.work_dir = os.path.abspath(args.work_dir)
        self.exe = os.path.abspath(args.exe)
        self.probe_exe = os.path.join(os.path.dirname(self.exe), "tvprobe.exe")
        self.sim = args.sim
        self.elf = args.firmware
        self.run_dir = os.path.join(self.work_dir, case)
        self.shots = os.path.join(self.work_dir, "shots")
        self.prefix = os.path.join(self.run_dir, "prefix")
        self.xserver = None
        self.probe_process = None
        self.app = None
        self.ports = []

    def __enter__(self):
        for exe in (self.exe, self.probe_exe):
            check(os.path.isfile(exe), f"{exe} is missing: build it with `make windows` "
                  "(or point TONVISTA_EXE at it)")
        shutil.rmtree(self.run_dir, ignore_errors=True)
        os.makedirs(self.run_dir)
        os.makedirs(self.shots, exist_ok=True)
        Template(self.work_dir).copy_to(self.prefix)
        self.xserver = XServer(os.path.join(self.run_dir, "xvfb.log"))
        try:
            self.start_session()
        except BaseException:
            self.__exit__()
            raise
        return self

    def start_session(self):
        # The session stays up for the whole case: a persistent wineserver, and the probe
        # started first and kept, so that Wine's own processes start once, before the program,
        # and never shut down (as they do when the last program ends) while one starts.
        with self.log("wineserver.log") as out:
            subprocess.run(["wineserver", "-p"], env=self.env(), stdout=out,
                           stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, check=True)
        self.probe("sleep|0")

    def __exit__(self, *exc):
        try:
            self.stop_app()
        finally:
            if self.probe_process is not None:
                self.probe_process.close()
            for port in self.ports:
                port.close()
            subprocess.run(["wineserver", "-k"], env=self.env(), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            self.xserver.stop()
            # The logs stay for a look after a failure; the prefix is large.
            shutil.rmtree(self.prefix, ignore_errors=True)
        return False

    def env(self):
        return wine_env(self.prefix, self.xserver.display)

    def log(self, name):
        return open(os.path.join(self.run_dir, name), "ab")

    # -- serial ports

    def dosdevices(self):
        return os.path.join(self.prefix, "dosdevices")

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
        # Wine's own error lines go to the log, so that a program that never shows its window
        # leaves a reason behind.
        env = dict(self.env(), WINEDEBUG="-all,err+all")
        with self.log("tonvista.log") as out:
            self.app = subprocess.Popen(["wine", self.exe], env=env, stdout=out,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        ok, lines = self.probe_raw("wait-main|20")
        if not ok:
            code = self.app.poll()
            state = "still running" if code is None else f"ended with exit code {code}"
            raise Failure(f"no main window within 20 s; the program is {state} "
                          f"(see {self.run_dir}/tonvista.log)")
        return self.state_of()

    def stop_app(self):
        if self.app is None:
            return
        if self.app.poll() is None:
            self.probe_raw(f"click|{EXIT}", "wait-gone|5")
        wait_or_kill(self.app, 5)
        self.app = None

    def probe_raw(self, *steps):
        if self.probe_process is None:
            self.probe_process = Probe(self.probe_exe, self.env(),
                                       os.path.join(self.run_dir, "probe.err"))
        return self.probe_process.ask(steps)

    def probe(self, *steps):
        ok, lines = self.probe_raw(*steps)
        check(ok, "probe failed: " + " / ".join(lines))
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
        subprocess.run(["import", "-display", self.xserver.display, "-window", "root", png],
                       check=True, env=self.env())
        raw = subprocess.run(["convert", png, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-depth",
                              "8", "rgb:-"], check=True, capture_output=True).stdout
        check(len(raw) == w * h * 3, "screenshot crop has the wrong size")
        return Picture(raw, w)

    def save_window(self, name):
        """A picture of the program's window alone, as docs/tonvista-tone.png shows it."""
        x, y, w, h = (int(v) for v in self.state_of()["window"].split(","))
        png = os.path.join(self.shots, name + ".png")
        subprocess.run(["import", "-display", self.xserver.display, "-window", "root",
                        "-crop", f"{w}x{h}+{x}+{y}", "+repage", png], check=True, env=self.env())
        return png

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

    def wait_read(self, seconds=5):
        """Waits until the program has read everything written so far."""
        deadline = time.monotonic() + seconds
        while struct.unpack("i", fcntl.ioctl(self.slave, termios.FIONREAD, b"\0" * 4))[0]:
            check(time.monotonic() < deadline, f"the program read nothing for {seconds} s")
            time.sleep(0.01)

    def drop_unread(self):
        """Drops what the program has not read, as Windows' serial driver does when the port is
        opened again: a pseudo-terminal held open here keeps it for the next reader."""
        termios.tcflush(self.slave, termios.TCIFLUSH)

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
    port.wait_read()
    s.probe(f"click|{START_STOP}")
    box = s.wait_box("Connection Closed!", press_ok=False)
    check(box.startswith("Tonvista|") and "no-icon" in box, f"box {box}")
    check(s.state_of()["button"] == "Start", "button does not read Start while the box is up")
    s.probe("wait-box|Connection Closed!|2|ok", "wait-no-box|Connection Closed!|5")
    check(s.state_of()["button"] == "Start", "button not back at Start")
    port.drop_unread()
    # Start again: a fresh reader, its synchroniser at the beginning, so a whole frame shows.
    s.start_reading()
    values = [i * 2 for i in range(64)]
    port.write(frame(values))
    s.expect_plot("restarted", values)
    s.stop_reading()


def case_port_gone(s):
    # The port vanishes under the reader, as an unplugged USB serial device does: Wine then
    # answers every read at once with no byte. The worker ends the connection as for any other
    # loss of the port, instead of spinning on.
    s.start_app()
    port = s.open_port(5)
    s.start_reading()
    values = [(i * 3) % 129 for i in range(64)]
    port.write(frame(values))
    s.expect_plot("before_loss", values)
    port.close()
    box = s.wait_box("Connection Closed!", press_ok=False)
    check(box.startswith("Tonvista|") and "no-icon" in box, f"box {box}")
    # The worker sets the button once the box is dismissed.
    s.probe("wait-box|Connection Closed!|2|ok", "wait-no-box|Connection Closed!|5",
            "wait-button|Start|5")
    # The program goes on: another port is read as before.
    port = s.open_port(6)
    s.start_reading(f"settext|{COM_FIELD}|6")
    port.write(frame(values[::-1]))
    s.expect_plot("after_loss", values[::-1])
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
    deadline = time.monotonic() + 5
    while (threads := int(s.state_of()["threads"])) != running_threads and time.monotonic() < deadline:
        time.sleep(0.05)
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
            # Shots until the tone's bar stands out (a signed coefficient of either sign shows
            # within a few frames), for at most 20 s.
            tallest = [0] * 64
            deadline = time.monotonic() + 20
            for shot in itertools.count():
                heights = bar_heights(s.plot_pixels(f"tone_{hz}_{shot}"))
                tallest = [max(a, b) for a, b in zip(tallest, heights)]
                peak = max(range(64), key=lambda i: tallest[i])
                if (abs(peak - bar) <= 1 and tallest[peak] >= 8) or \
                        time.monotonic() > deadline:
                    break
            print(f"tone {hz} Hz: the window is in {s.save_window(f'window_{hz}')}")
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
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--sim")
    parser.add_argument("--firmware")
    parser.add_argument("case", choices=["prefix", *CASES])
    args = parser.parse_args()
    try:
        if args.case == "prefix":
            Template(os.path.abspath(args.work_dir)).make()
            return 0
        started = time.monotonic()
        with Suite(args, args.case) as suite:
            CASES[args.case](suite)
        print(f"{args.case}: passed in {time.monotonic() - started:.1f} s")
        return 0
    except Failure as failure:
        print(f"FAIL {args.case}: {failure}")
        return 1


if __name__ == "__main__":
    sys.exit(main())
