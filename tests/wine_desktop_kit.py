"""The Windows desktop program under Wine on a display of its own: an Xvfb server on a display
number it picks itself, openbox as the window manager, a Wine prefix with its own wineserver
(started afresh, so that Wine's desktop process takes this display), xdotool for real input and
windows_desktop_probe.exe for reading the windows. Every wait has a deadline.

Used by windows_desktop_e2e.py, windows_setup_e2e.py, windows_screenshots.py and
bench/desktop_start.py.
"""
import contextlib
import os
import socket
import sqlite3
import subprocess
import tempfile

import relay_e2e_kit
from relay_e2e_kit import ATTENDANCE_TABLES, free_port  # noqa: F401 (re-exported)

DEADLINE = 60.0  # Wine's first start in a fresh prefix takes a while
TRAY_TITLE = "Wine System Tray"  # Wine's own notification area, where no X tray runs


def wait_for(what, cond, timeout=DEADLINE):
    return relay_e2e_kit.wait_for(what, cond, timeout)


def attendance_db(path, *statements):
    """A SQLite attendance database with its three tables, then the statements given."""
    conn = sqlite3.connect(path)
    conn.executescript(ATTENDANCE_TABLES + "".join(statements))
    conn.close()


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class WineDesktop:
    """A display with a window manager and a Wine prefix bound to it."""

    def __init__(self, wine64, prefix, probe):
        self.wine64 = wine64
        self.wineserver = os.path.join(os.path.dirname(wine64), "wineserver")
        self.prefix = os.path.abspath(prefix)
        self.probe_exe = os.path.abspath(probe)
        self.processes = []
        self.display = None

    def env(self):
        # No .NET or HTML engine: a new prefix would otherwise ask on the display to install them.
        env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all", LC_ALL="C.UTF-8",
                   DISPLAY=self.display, WINEDLLOVERRIDES="mscoree,mshtml=")
        env.pop("WAYLAND_DISPLAY", None)
        return env

    def start(self):
        read, write = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24",
                                 "-nolisten", "tcp"], pass_fds=(write,),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        self.processes.append(xvfb)
        with os.fdopen(read) as numbers:
            number = numbers.readline().strip()
        assert number, "Xvfb gave no display number"
        self.display = ":" + number
        self.processes.append(subprocess.Popen(["openbox", "--sm-disable"], env=self.env(),
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_for("the window manager", lambda: subprocess.run(
            ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env(), capture_output=True,
            text=True).stdout.find("window id") >= 0)
        os.makedirs(self.prefix, exist_ok=True)
        # A wineserver of an earlier run would keep its desktop process on a display now gone.
        self.log_on()

    def log_on(self):
        """What a log-on starts: the wineserver started anew on this display, and wineboot, which
        runs the user's Run values and Startup folder."""
        subprocess.run([self.wineserver, "-k"], env=self.env(), capture_output=True)
        subprocess.run([self.wineserver, "-w"], env=self.env(), capture_output=True, timeout=DEADLINE)
        subprocess.run([self.wineserver, "-p"], env=self.env(), check=True)
        # Output to nowhere: Wine's background processes would hold a pipe open long after.
        subprocess.run([self.wine64, "wineboot"], env=self.env(), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=3 * DEADLINE)

    def run(self, *args, timeout=DEADLINE):
        """(exit status, standard output) of a Windows program run to its end (its output through a file, which
        a background process it starts cannot hold open as it would a pipe)."""
        with tempfile.TemporaryFile() as out:
            done = subprocess.run([self.wine64] + [str(a) for a in args], env=self.env(), stdout=out,
                                  stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=timeout)
            out.seek(0)
            return done.returncode, out.read().decode("utf-8", "replace")

    def stop(self):
        subprocess.run([self.wineserver, "-k"], env=self.env(), capture_output=True)
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()

    def launch(self, exe, cwd):
        """The Windows program exe started in cwd, its output in cwd/program.log."""
        log = open(os.path.join(cwd, "program.log"), "wb")
        return subprocess.Popen([self.wine64, os.path.abspath(exe)], cwd=cwd, env=self.env(), stdout=log,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def probe(self, *args):
        """(exit status, lines) of windows_desktop_probe.exe."""
        code, out = self.run(self.probe_exe, *args)
        return code, out.splitlines()

    def state(self, title):
        """The main window's state: visible, run, stop (enabled or not) and the log's lines; None
        while the window is not there."""
        code, lines = self.probe("state", title)
        if code != 0 or len(lines) < 4:
            return None
        count = int(lines[3].split()[1])
        return {"visible": lines[0] == "visible", "run": lines[1] == "run enabled",
                "stop": lines[2] == "stop enabled", "log": lines[4:4 + count]}

    def rect(self, *args):
        code, lines = self.probe(*args)
        return [int(v) for v in lines[0].split()] if code == 0 and lines else None

    def xdotool(self, *args):
        return subprocess.run(["xdotool"] + [str(a) for a in args], env=self.env(), capture_output=True,
                              text=True, timeout=DEADLINE).stdout.split()

    def click_at(self, rect):
        left, top, right, bottom = rect
        self.xdotool("mousemove", "--sync", (left + right) // 2, (top + bottom) // 2, "click", "1")

    def click(self, title, control):
        """A real click in the middle of a control of the window with that title."""
        self.click_at(wait_for("control %d of %s" % (control, title), lambda: self.rect("rect", title, control)))

    def type(self, text):
        self.xdotool("type", "--delay", "50", text)

    def key(self, *keys):
        self.xdotool("key", "--delay", "50", *keys)

    def visible_window(self, name):
        """X id of the shown window whose title is name, or None."""
        found = self.xdotool("search", "--onlyvisible", "--name", "^%s$" % name)
        return found[0] if found else None

    def tray(self):
        return self.visible_window(TRAY_TITLE)

    def click_tray_icon(self):
        """A click on the first icon: at the bottom left of the tray window, below any caption."""
        window = self.tray()
        size = self.xdotool("getwindowgeometry", window)
        height = int(size[size.index("Geometry:") + 1].split("x")[1])
        self.xdotool("mousemove", "--window", window, 10, height - 10, "click", "1")


@contextlib.contextmanager
def wine_desktop(wine64, prefix, probe):
    desktop = WineDesktop(wine64, prefix, probe)
    try:
        desktop.start()
        yield desktop
    finally:
        desktop.stop()
