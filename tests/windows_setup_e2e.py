#!/usr/bin/env python3
"""The setup program under Wine: installed silently (program under Program Files, settings folder
under ProgramData with the commented settings file, Start-menu entry, service installed and
started), the installed relay serving a punch written from Linux to a Linux-side client, first as
the service (after a reload that applies the site's settings), then in a console (stopped with
Ctrl-C), and uninstalled silently: service and program gone, settings kept.

Usage: windows_setup_e2e.py SETUP_EXE SERVICE_CONTROL_EXE WINE64 WINEPREFIX
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile

from windows_relay_e2e import connect, free_port
from wine_service_kit import DEADLINE, Wine, attendance_db, deliver_punches, read_text, settings, wait_for


def main():
    setup, control, wine64, prefix = sys.argv[1:5]
    drive_c = os.path.join(prefix, "drive_c")
    program_dir = os.path.join(drive_c, "Program Files", "Relayvane")
    settings_dir = os.path.join(drive_c, "ProgramData", "Relayvane")
    start_menu = os.path.join(drive_c, "ProgramData", "Microsoft", "Windows", "Start Menu", "Programs", "Relayvane")
    uninstall_key = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Relayvane"
    with tempfile.TemporaryDirectory(prefix="relayvane-setup-") as work:
        db_path = os.path.join(work, "attendance.db")
        db = attendance_db(db_path)
        with Wine(wine64, prefix, work) as wine:
            # What an earlier run installed and kept (the settings) would hide the sample.
            for folder in (program_dir, settings_dir, start_menu):
                shutil.rmtree(folder, ignore_errors=True)

            wine.run(setup, "/S", timeout=120)
            program = os.path.join(program_dir, "relayvane.exe")
            for path in (program, os.path.join(program_dir, "uninstall.exe"),
                         os.path.join(start_menu, "Relayvane.lnk"),
                         os.path.join(start_menu, "Relayvane settings folder.lnk"),
                         os.path.join(settings_dir, "Relayvane.sample.ini")):
                assert os.path.isfile(path), path + " was not installed"
            sample = read_text(os.path.join(settings_dir, "Relayvane.ini"))
            assert sample.startswith("; Relayvane settings") and "\r\ncount=0\r\n" in sample, sample
            assert "DisplayVersion" in wine.run("reg", "query", uninstall_key)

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
            wine.run(os.path.join(program_dir, "uninstall.exe"), "/S", "_?=C:\\Program Files\\Relayvane", timeout=120)
            assert "cannot open service" in wine.run(control, "Relayvane", "wait", "stopped", "0", check=False)
            assert not os.path.exists(program), "relayvane.exe stays after the uninstall"
            assert not os.path.exists(start_menu), "the Start-menu entry stays after the uninstall"
            assert subprocess.run([wine64, "reg", "query", uninstall_key], env=wine.env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0
            kept = read_text(os.path.join(settings_dir, "Relayvane.ini"))
            assert "LISTEN_PORT0=%d" % port in kept, "the site's settings were not kept: " + kept
            assert os.path.isfile(os.path.join(settings_dir, "Relayvane.log")), "the log was not kept"
    print("ok")


if __name__ == "__main__":
    main()
