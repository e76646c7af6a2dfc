#!/usr/bin/env python3
"""Start-up of the two desktop programs in one run, on one Xvfb display with openbox: the Windows
desktop program under Wine (a warm wineserver, as after log-on) and the Qt desktop on Linux. For
each start: the time to its tray icon (Wine's notification area; the Qt desktop, with no X tray on
this display, shows its window instead) and to its first port accepting a client (Run issued and
served). LINUX_RELAYVANE_DESKTOP is the Linux desktop program (build/relayvane-desktop). Prints the median and the slowest of RUNS starts each.

Usage: desktop_start.py LINUX_RELAYVANE_DESKTOP DESKTOP_EXE PROBE_EXE WINE64 WINEPREFIX [RUNS]
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from wine_desktop_kit import accepts, free_port, wait_for, wine_desktop  # noqa: E402


def one_start(command, cwd, env, shown, port):
    started = time.monotonic()
    program = subprocess.Popen(command, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               stdin=subprocess.DEVNULL)
    try:
        wait_for("the tray icon or window", shown, timeout=60)
        to_shown = time.monotonic() - started
        wait_for("the port", lambda: accepts(port), timeout=60)
        return to_shown, time.monotonic() - started
    finally:
        program.terminate()
        program.wait(timeout=60)


def main():
    linux, exe, probe, wine64, prefix = sys.argv[1:6]
    runs = int(sys.argv[6]) if len(sys.argv) > 6 else 5
    with tempfile.TemporaryDirectory(prefix="relayvane-start-") as work, wine_desktop(wine64, prefix, probe) as d:
        results = {"Wine, relayvane-desktop.exe (tray icon)": [], "Linux, Qt desktop (window)": []}
        for n in range(runs):
            port = free_port()
            with open(os.path.join(work, "Relayvane.ini"), "w") as f:
                f.write("[display]\ntitle=Start %d\n[network]\ncount=1\nCONTROLID0=1\nDOORID0=2\n"
                        "LISTEN_PORT0=%d\n[database]\ndbtype=1\ndbname=%s/none.db\n" % (n, port, work))
            results["Wine, relayvane-desktop.exe (tray icon)"].append(one_start(
                [wine64, os.path.abspath(exe)], work, d.env(), d.tray, port))
            # Wine's tray window stays until the program's icon is gone.
            wait_for("the tray to go", lambda: not d.tray())
            port = free_port()
            with open(os.path.join(work, "Relayvane.ini"), "w") as f:
                f.write("[display]\ntitle=Start %d\n[network]\ncount=1\nCONTROLID0=1\nDOORID0=2\n"
                        "LISTEN_PORT0=%d\n[database]\ndbtype=1\ndbname=%s/none.db\n" % (n, port, work))
            results["Linux, Qt desktop (window)"].append(one_start(
                [os.path.abspath(linux)], work, dict(d.env(), QT_QPA_PLATFORM="xcb"),
                lambda n=n: d.visible_window("Start %d" % n), port))
        for name, times in results.items():
            shown = [t[0] for t in times]
            served = [t[1] for t in times]
            print("%-42s to icon/window: median %.2f s, slowest %.2f s; to the port: median %.2f s, "
                  "slowest %.2f s (%d starts)" % (name, statistics.median(shown), max(shown),
                                                  statistics.median(served), max(served), len(times)))


if __name__ == "__main__":
    main()
