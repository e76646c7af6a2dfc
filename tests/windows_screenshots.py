#!/usr/bin/env python3
"""Pictures of the Windows desktop program's windows, as Wine draws them on Xvfb, in the frames
of the window manager (openbox): Wine's own frames lack the Marlett font here. The tray icon, the main window with log lines, both
configuration dialogs filled from a settings file, and the about box with a picture. Written by
ImageMagick's import as PNG files into OUT_DIR. Not a test (scripts/screenshots-windows).

Usage: windows_screenshots.py DESKTOP_EXE PROBE_EXE WINE64 WINEPREFIX ICON_PNG OUT_DIR
"""
import os
import sqlite3
import subprocess
import sys
import tempfile

from wine_desktop_kit import accepts, attendance_db, free_port, wait_for, wine_desktop

TITLE = "Relayvane"
ABOUT, DB_CONFIG, NET_CONFIG = 1006, 1002, 1003


def main():
    desktop_exe, probe_exe, wine64, prefix, icon, out = sys.argv[1:7]
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="relayvane-shots-") as work, \
            wine_desktop(wine64, prefix, probe_exe) as d:
        subprocess.run(["convert", icon, "-background", "white", "-alpha", "remove", "-resize", "340x170",
                        "-gravity", "center", "-extent", "340x170", "BMP3:" + os.path.join(work, "about.bmp")],
                       check=True)
        # The attendance database where such installations keep it, on the prefix's drive C.
        folder = os.path.join(d.prefix, "drive_c", "TimeAttendance")
        os.makedirs(folder, exist_ok=True)
        if os.path.exists(os.path.join(folder, "att.db")):
            os.remove(os.path.join(folder, "att.db"))
        attendance_db(os.path.join(folder, "att.db"), "insert into DeviceMaster values (1, 2, 'Gate 1', '10.0.0.5');",
                      "insert into EmployeeMaster values (7, 'Zoe Miller');")
        ports = [free_port() for _ in range(3)]
        with open(os.path.join(work, "Relayvane.ini"), "wb") as f:
            f.write(("[display]\r\ntitle=%s\r\nabout=1\r\n[network]\r\ncount=3\r\n"
                     "CONTROLID0=1\r\nDOORID0=1\r\nLISTEN_PORT0=%d\r\n"
                     "CONTROLID1=1\r\nDOORID1=2\r\nLISTEN_PORT1=%d\r\n"
                     "CONTROLID2=3\r\nDOORID2=1\r\nLISTEN_PORT2=%d\r\n"
                     "[database]\r\ndbtype=1\r\ndbname=C:\\TimeAttendance\\att.db\r\nscan_interval=5\r\n"
                     % (TITLE, *ports)).encode("ascii"))
        program = d.launch(desktop_exe, work)
        try:
            def shoot(window, name):
                subprocess.run(["import", "-frame", "-window", window, os.path.join(out, name)], env=d.env(), check=True)
                print("wrote", os.path.join(out, name))

            wait_for("the tray icon", d.tray)
            wait_for("the ports", lambda: all(accepts(p) for p in ports))
            # A punch and a client on each port, for the log.
            conn = sqlite3.connect(os.path.join(folder, "att.db"))
            conn.execute("insert into DeviceLogRegister values (1, 1, 7, '2026-03-14 08:00:00', 2, 1)")
            conn.commit()
            conn.close()
            for p in ports:
                accepts(p)
            shoot(d.tray(), "tray.png")
            d.click_tray_icon()
            main_window = wait_for("the window", lambda: d.visible_window(TITLE))
            wait_for("the log", lambda: len(d.state(TITLE)["log"]) >= 8)
            d.xdotool("mousemove", 0, 0)
            shoot(main_window, "main-window.png")
            for control, title, name in ((NET_CONFIG, "Network Configuration", "net-config.png"),
                                         (DB_CONFIG, "Database Configuration", "db-config.png"),
                                         (ABOUT, "About", "about.png")):
                d.click(TITLE, control)
                window = wait_for(title, lambda: d.visible_window(title))
                d.xdotool("mousemove", 0, 0)
                shoot(window, name)
                d.key("Escape")
                wait_for(title + " to close", lambda: not d.visible_window(title))
            d.xdotool("windowactivate", "--sync", main_window)
            d.key("alt+F4")
            program.wait(timeout=60)
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()


if __name__ == "__main__":
    main()
