#!/usr/bin/env python3
"""The setup program under Wine, twice.

With the service: installed silently (both programs under Program Files, settings folder under
ProgramData with the commented settings file, Start-menu entries, service installed and started,
no start at log-on), the installed relay serving a punch written from Linux to a Linux-side
client, first as the service (after a reload that applies the site's settings), then in a console
(stopped with Ctrl-C), and uninstalled silently: service and programs gone, settings kept.

With the start at log-on instead, on a display with a window manager: Users are let change the
settings folder's files (the grant as Wine's icacls, which changes no ACL, reports it); the
shortcuts start the desktop program in the settings folder; at the next log-on it starts hidden
behind its tray icon and serves a punch, a click on the icon shows its window, closing it ends the
program; the uninstaller removes the program and the shortcuts and keeps the settings.

Usage: windows_setup_e2e.py SETUP_EXE SERVICE_CONTROL_EXE WINE64 WINEPREFIX PROBE_EXE DESKTOP_WINEPREFIX
"""
import getpass
import os
import shutil
import signal
import subprocess
import sys
import tempfile

from windows_relay_e2e import connect, free_port
from wine_desktop_kit import accepts, wait_for, wine_desktop
from wine_service_kit import DEADLINE, Wine, attendance_db, deliver_punches, read_text, settings, windows_path

UNINSTALL_KEY = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Relayvane"
PROGRAM_DIR = "C:\\Program Files\\Relayvane"
SETTINGS_DIR = "C:\\ProgramData\\Relayvane"
DEFAULT_TITLE = "Varnel Dovevar"  # the main window's title without one in the settings


class Layout:
    """Where the setup program puts things in a Wine prefix (Linux paths)."""

    def __init__(self, prefix):
        drive_c = os.path.join(prefix, "drive_c")
        self.program_dir = os.path.join(drive_c, "Program Files", "Relayvane")
        self.program = os.path.join(self.program_dir, "relayvane.exe")
        self.desktop = os.path.join(self.program_dir, "relayvane-desktop.exe")
        self.settings_dir = os.path.join(drive_c, "ProgramData", "Relayvane")
        self.start_menu = os.path.join(drive_c, "ProgramData", "Microsoft", "Windows", "Start Menu", "Programs",
                                       "Relayvane")
        # The user's own Startup folder (Wine's user is the Linux user).
        self.log_on = os.path.join(drive_c, "users", getpass.getuser(), "AppData", "Roaming", "Microsoft", "Windows",
                                   "Start Menu", "Programs", "StartUp", "Relayvane.lnk")

    def clear(self):
        """What an earlier run installed and kept (the settings) would hide the sample."""
        for folder in (self.program_dir, self.settings_dir, self.start_menu):
            shutil.rmtree(folder, ignore_errors=True)
        if os.path.exists(self.log_on):
            os.remove(self.log_on)

    def check_installed(self):
        for path in (self.program, self.desktop, os.path.join(self.program_dir, "uninstall.exe"),
                     os.path.join(self.start_menu, "Relayvane.lnk"),
                     os.path.join(self.start_menu, "Relayvane console.lnk"),
                     os.path.join(self.start_menu, "Relayvane settings folder.lnk"),
                     os.path.join(self.settings_dir, "Relayvane.sample.ini")):
            assert os.path.isfile(path), path + " was not installed"
        sample = read_text(os.path.join(self.settings_dir, "Relayvane.ini"))
        assert sample.startswith("; Relayvane settings") and "\r\ncount=0\r\n" in sample, sample

    @staticmethod
    def wait_uninstalled(registered):
        """Wine quotes an argument that holds a blank, and the uninstaller takes a quoted _?= for no
        _?=: it then works from a copy of itself, after its own program has ended. Its last step
        removes its entry in Apps and features (registered() tells whether it is still there)."""
        wait_for("the uninstaller to remove its entry", lambda: not registered())

    def check_uninstalled(self, port):
        for path in (self.program, self.desktop, self.start_menu, self.log_on):
            assert not os.path.exists(path), path + " stays after the uninstall"
        kept = read_text(os.path.join(self.settings_dir, "Relayvane.ini"))
        assert "LISTEN_PORT0=%d" % port in kept, "the site's settings were not kept: " + kept


def with_service(setup, control, wine64, prefix):
    at = Layout(prefix)
    program_dir, settings_dir, program = at.program_dir, at.settings_dir, at.program
    with tempfile.TemporaryDirectory(prefix="relayvane-setup-") as work:
        db_path = os.path.join(work, "attendance.db")
        db = attendance_db(db_path)
        with Wine(wine64, prefix, work) as wine:
            at.clear()
            wine.run(setup, "/S", timeout=120)
            at.check_installed()
            assert not os.path.exists(at.log_on), "the start at log-on was installed unasked"
            assert "DisplayVersion" in wine.run("reg", "query", UNINSTALL_KEY)

            # The service runs with the sample's settings (no route yet); the site's settings
            # take effect at the parameter-change control, as docs/windows.md tells.
            wine.run(control, "Relayvane", "wait", "running", str(int(DEADLINE)))
            port = free_port()
            with open(os.path.join(settings_dir, "Relayvane.ini"), "wb") as f:
                f.write(settings(port, db_path))
            wine.run(control, "Relayvane", "paramchange")
            client = connect(port)
            next_id = deliver_punches(db, client, 2)
            log = read_text(os.path.join(settings_dir, "Relayvane.log"))
            assert "Running as the Windows service Relayvane in C:\\ProgramData\\Relayvane" in log, log
            events = wine.events()
            reloaded = 'L"Relayvane service reloaded its settings: running, ports %d open' % port
            assert any(kind == "information" and text.startswith(reloaded) for kind, text in events), events

            # Installing again (an update) replaces the program under the running service and
            # keeps the site's settings; the service runs again on them.
            wine.run(setup, "/S", timeout=120)
            kept = read_text(os.path.join(settings_dir, "Relayvane.ini"))
            assert "LISTEN_PORT0=%d" % port in kept, "an update replaced the settings: " + kept
            assert "\r\ncount=0\r\n" in read_text(os.path.join(settings_dir, "Relayvane.sample.ini"))
            wine.run(control, "Relayvane", "wait", "running", str(int(DEADLINE)))
            client = connect(port)
            next_id = deliver_punches(db, client, next_id)

            # The installed program in a console, in its settings folder as the Start-menu entry starts it.
            wine.run("sc", "stop", "Relayvane")
            wine.run(control, "Relayvane", "wait", "stopped", "30")
            console_log = os.path.join(work, "console.log")
            with open(console_log, "wb") as out:
                relay = subprocess.Popen([wine64, program], cwd=settings_dir, env=wine.env, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=subprocess.STDOUT)
            try:
                client = connect(port)
                wait_for("the console relay's client", lambda: "new client" in read_text(console_log))
                deliver_punches(db, client, next_id)
                relay.send_signal(signal.SIGINT)
                assert relay.wait(timeout=30) == 0
            finally:
                if relay.poll() is None:
                    relay.kill()
                    relay.wait()
            assert read_text(console_log).rstrip().endswith("TCP server stop succeed"), read_text(console_log)

            # Started again, so that the uninstaller has a running service to stop.
            wine.run("sc", "start", "Relayvane")
            wine.run(control, "Relayvane", "wait", "running", str(int(DEADLINE)))
            wine.run(os.path.join(program_dir, "uninstall.exe"), "/S", "_?=" + PROGRAM_DIR, timeout=120)
            at.wait_uninstalled(lambda: subprocess.run(
                [wine64, "reg", "query", UNINSTALL_KEY], env=wine.env, stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0)
            assert "cannot open service" in wine.run(control, "Relayvane", "wait", "stopped", "0", check=False)
            at.check_uninstalled(port)
            assert os.path.isfile(os.path.join(settings_dir, "Relayvane.log")), "the log was not kept"


def with_log_on_start(setup, wine64, prefix, probe):
    at = Layout(prefix)
    with tempfile.TemporaryDirectory(prefix="relayvane-setup-desktop-") as work, \
            wine_desktop(wine64, prefix, probe) as d:
        at.clear()
        # Wine's icacls changes no ACL: it reports the command it was given, which is checked.
        with tempfile.TemporaryFile() as trace:
            code = subprocess.run([wine64, setup, "/S", "/NOSERVICE", "/LOGON"],
                                  env=dict(d.env(), WINEDEBUG="-all,fixme+icacls"), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=trace, timeout=120).returncode
            trace.seek(0)
            grants = [line.partition(":main stub: ")[2] for line in trace.read().decode("utf-8", "replace").splitlines()
                      if ":icacls:main stub: " in line]
        assert code == 0, "setup exited with %d" % code
        assert grants == ['"C:\\\\windows\\\\system32\\\\icacls.exe" "C:\\\\ProgramData\\\\Relayvane" "/grant" '
                          '"*S-1-5-32-545:(OI)(CI)M"'], "Users were not let change the settings folder: %r" % grants
        at.check_installed()
        assert d.run("sc", "query", "Relayvane")[0] != 0, "a service was installed with /NOSERVICE"
        # Each shortcut starts its program in the settings folder, where it reads its settings file.
        desktop = [PROGRAM_DIR + "\\relayvane-desktop.exe", SETTINGS_DIR]
        for link, target in ((at.log_on, desktop), (os.path.join(at.start_menu, "Relayvane.lnk"), desktop),
                             (os.path.join(at.start_menu, "Relayvane console.lnk"),
                              [PROGRAM_DIR + "\\relayvane.exe", SETTINGS_DIR])):
            code, lines = d.probe("link", windows_path(link))
            assert code == 0 and lines == target, "%s: %r" % (link, lines)

        # The site's settings, then a log-on: the desktop program starts hidden behind its icon, serves.
        db = attendance_db(os.path.join(work, "attendance.db"))
        port = free_port()
        with open(os.path.join(at.settings_dir, "Relayvane.ini"), "wb") as f:
            f.write(settings(port, os.path.join(work, "attendance.db")))
        d.log_on()
        wait_for("the tray icon", d.tray)
        wait_for("the tray icon's tip", lambda: d.probe("tips")[1] == ["Relayvane"])
        wait_for("port %d to accept" % port, lambda: accepts(port))
        state = wait_for("the log of the first Run", lambda: (lambda s: s and len(s["log"]) >= 2 and s)(
            d.state(DEFAULT_TITLE)))
        assert not state["visible"], "the window shows at log-on"
        assert state["log"][0].endswith("] Start up complete"), state["log"]
        client = connect(port)
        next_id = deliver_punches(db, client, 2)

        # An update while it runs, which Windows would not let replace it, changes nothing.
        code, _ = d.run(setup, "/S", "/NOSERVICE", timeout=120)
        assert code == 3, "an update over the running desktop program exited with %d" % code
        deliver_punches(db, client, next_id)
        client.close()

        # A click on the icon shows the window; closing it ends the program and its icon.
        d.click_tray_icon()
        wait_for("the window to show", lambda: d.visible_window(DEFAULT_TITLE))
        d.xdotool("windowactivate", "--sync", d.visible_window(DEFAULT_TITLE))
        d.key("alt+F4")
        wait_for("the program to end", lambda: d.state(DEFAULT_TITLE) is None)
        wait_for("the tray icon to go", lambda: not d.tray(), timeout=10)
        assert not accepts(port), "the port still listens"

        code, out = d.run(os.path.join(at.program_dir, "uninstall.exe"), "/S", "_?=" + PROGRAM_DIR, timeout=120)
        assert code == 0, "the uninstaller exited with %d: %s" % (code, out)
        at.wait_uninstalled(lambda: d.run("reg", "query", UNINSTALL_KEY)[0] == 0)
        at.check_uninstalled(port)


def main():
    setup, control, wine64, prefix, probe, desktop_prefix = sys.argv[1:7]
    with_service(setup, control, wine64, prefix)
    with_log_on_start(setup, wine64, desktop_prefix, probe)
    print("ok")


if __name__ == "__main__":
    main()
