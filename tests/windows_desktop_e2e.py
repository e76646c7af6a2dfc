#!/usr/bin/env python3
"""relayvane-desktop.exe under Wine on Xvfb with a window manager, driven with real X input: it
starts hidden behind its tray icon (its tip "Relayvane") and serves; a click on the icon shows the
window; Stop, Run and Clear Logs; a route row typed into the network dialog's grid is saved and
served by the next Run; digits-only fields refuse letters typed and pasted; closing the window
while running stops the relay and ends the program. Prints the time from start to the tray icon and to the port.

Usage: windows_desktop_e2e.py DESKTOP_EXE PROBE_EXE WINE64 WINEPREFIX
"""
import os
import socket
import sqlite3
import sys
import tempfile
import time

from wine_desktop_kit import DEADLINE, accepts, attendance_db, free_port, wait_for, wine_desktop

TITLE = "Relayvane under test"
NET_TITLE = "Network Configuration"
DB_TITLE = "Database Configuration"
RUN, STOP, DB_CONFIG, NET_CONFIG, CLEAR_LOGS = 1000, 1001, 1002, 1003, 1005
ADD, CELL_EDITOR, SCAN_INTERVAL, OK = 1000, 1006, 1010, 1


def settings(path):
    """The settings file's keys (ANSI text, as the program writes a file it found in ANSI)."""
    with open(path, "rb") as f:
        text = f.read().decode("latin-1")
    values, section = {}, ""
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("["):
            section = line.strip("[]")
        elif "=" in line:
            key, value = line.split("=", 1)
            values[section + "." + key] = value
    return values


def punch(path):
    conn = sqlite3.connect(path)
    conn.execute("insert into DeviceLogRegister values (1, 1, 7, '2026-03-14 08:01:02', 2, 1)")
    conn.commit()
    conn.close()


def main():
    sys.stdout.reconfigure(line_buffering=True)
    desktop_exe, probe_exe, wine64, prefix = sys.argv[1:5]
    with tempfile.TemporaryDirectory(prefix="relayvane-desktop-") as work, \
            wine_desktop(wine64, prefix, probe_exe) as d:
        db = os.path.join(work, "attendance.db")
        attendance_db(db, "insert into DeviceMaster values (1, 2, 'Gate 1', '10.0.0.5');",
                      "insert into EmployeeMaster values (7, 'Zoe');")
        port, new_port = free_port(), free_port()
        ini = os.path.join(work, "Relayvane.ini")
        with open(ini, "wb") as f:
            f.write(("[display]\r\ntitle=%s\r\n[network]\r\ncount=1\r\nCONTROLID0=1\r\nDOORID0=2\r\n"
                     "LISTEN_PORT0=%d\r\n[database]\r\ndbtype=1\r\ndbname=%s\r\nscan_interval=30\r\n"
                     % (TITLE, port, db)).encode("ascii"))

        started = time.monotonic()
        program = d.launch(desktop_exe, work)
        try:
            # Hidden, behind its tray icon, serving.
            wait_for("the tray icon", d.tray)
            tray_at = time.monotonic() - started
            wait_for("port %d to accept" % port, lambda: accepts(port))
            run_at = time.monotonic() - started
            print("start to tray icon %.2f s, to the port accepting %.2f s" % (tray_at, run_at))
            state = wait_for("the log of the first Run", lambda: (lambda s: s and len(s["log"]) >= 2 and s)(
                d.state(TITLE)))
            assert not state["visible"], "the window shows at start"
            assert state["log"][0].endswith("] Start up complete"), state["log"]
            assert any(line.endswith("] Port %d listen successed" % port) for line in state["log"]), state["log"]
            assert state["stop"] and not state["run"], state
            # The icon's tip is the program's name, whatever the window's title.
            wait_for("the tray icon's tip", lambda: d.probe("tips")[1] == ["Relayvane"])

            # A click on the icon shows the window.
            d.click_tray_icon()
            wait_for("the window to show", lambda: d.visible_window(TITLE))
            assert d.state(TITLE)["visible"]

            # Stop, then Clear Logs.
            d.click(TITLE, STOP)
            wait_for("the server to stop", lambda: not accepts(port))
            state = wait_for("Run enabled", lambda: (lambda s: s and s["run"] and s)(d.state(TITLE)))
            assert not state["stop"] and state["log"][-1].endswith("] TCP server stop succeed"), state
            d.click(TITLE, CLEAR_LOGS)
            wait_for("an empty log", lambda: d.state(TITLE)["log"] == [])

            # The grid: Add, then type a row, letters among the digits, cell by cell.
            d.click(TITLE, NET_CONFIG)
            wait_for("the network dialog", lambda: d.visible_window(NET_TITLE))
            assert d.probe("grid", NET_TITLE)[1] == ["1|2|%d" % port]
            d.click(NET_TITLE, ADD)
            wait_for("the added row", lambda: d.probe("grid", NET_TITLE)[1] == ["1|2|%d" % port, "-1|-1|-1"])
            for column, typed, kept in ((0, "1a2", "12"), (1, "x3", "3"),
                                        (2, str(new_port)[:2] + "q" + str(new_port)[2:], str(new_port))):
                d.click_at(d.rect("cell", NET_TITLE, 1, column))
                wait_for("the cell editor on column %d" % column,
                         lambda: d.probe("text", NET_TITLE, CELL_EDITOR)[1] == ["-1"])
                d.key("BackSpace", "BackSpace")
                d.type(typed)
                wait_for("%r in the cell editor (typed %r)" % (kept, typed),
                         lambda: d.probe("text", NET_TITLE, CELL_EDITOR)[1] == [kept])
            # A click below the rows ends the edit.
            left, _, right, bottom = d.rect("rect", NET_TITLE, 1005)
            d.xdotool("mousemove", "--sync", (left + right) // 2, bottom - 10, "click", "1")
            row = "12|3|%d" % new_port
            wait_for("the typed row in the grid", lambda: d.probe("grid", NET_TITLE)[1] == ["1|2|%d" % port, row])
            d.click(NET_TITLE, OK)
            wait_for("the network dialog to close", lambda: not d.visible_window(NET_TITLE))
            saved = settings(ini)
            assert (saved["network.count"], saved["network.CONTROLID1"], saved["network.DOORID1"],
                    saved["network.LISTEN_PORT1"]) == ("2", "12", "3", str(new_port)), saved

            # The scan interval: letters pasted and typed stay out.
            d.click(TITLE, DB_CONFIG)
            wait_for("the database dialog", lambda: d.visible_window(DB_TITLE))
            d.click(DB_TITLE, SCAN_INTERVAL)
            d.key("End", "BackSpace", "BackSpace", "BackSpace")
            wait_for("an empty interval", lambda: d.probe("text", DB_TITLE, SCAN_INTERVAL)[1] == [""])
            assert d.probe("clip", "7x8")[0] == 0
            d.key("ctrl+v")
            wait_for("the pasted digits", lambda: d.probe("text", DB_TITLE, SCAN_INTERVAL)[1] == ["78"])
            d.type("b9")
            wait_for("the typed digit", lambda: d.probe("text", DB_TITLE, SCAN_INTERVAL)[1] == ["789"])
            d.click(DB_TITLE, OK)
            wait_for("the database dialog to close", lambda: not d.visible_window(DB_TITLE))
            saved = settings(ini)
            assert (saved["database.scan_interval"], saved["database.dbtype"], saved["database.dbname"]) == (
                "789", "1", db), saved

            # Run takes the saved row; its lines start at the top of the cleared log.
            d.click(TITLE, RUN)
            wait_for("both ports to accept", lambda: accepts(port) and accepts(new_port))
            state = wait_for("Stop enabled", lambda: (lambda s: s and s["stop"] and s)(d.state(TITLE)))
            assert state["log"][0].endswith(("] Port %d listen successed" % port, "] Port %d listen successed" % new_port)), \
                state["log"]

            # A punch served: the scanner's thread has logged from then on, and must still end.
            with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as client:
                wait_for("the client in the log", lambda: any("new client" in line for line in d.state(TITLE)["log"]))
                punch(db)
                line = b"ID : 1 PunchTime : 2026-03-14 08:01:02 MachineID : 1 DeviceName : Gate 1" \
                       b" IPAddress : 10.0.0.5 DoorID : 2 EnrollID : 7 EmployeeName : Zoe"
                got = b""
                while len(got) < len(line):
                    chunk = client.recv(len(line) - len(got))
                    assert chunk, "the relay closed the connection"
                    got += chunk
                assert got == line, got

            # The close box (Alt+F4 through the window manager) while running: Stop, then the end.
            d.xdotool("windowactivate", "--sync", d.visible_window(TITLE))
            d.key("alt+F4")
            closed = time.monotonic()
            code = program.wait(timeout=DEADLINE)
            print("closed %.2f s after Alt+F4" % (time.monotonic() - closed))
            assert code == 0, "exit status %d" % code
            assert not accepts(port) and not accepts(new_port), "a port still listens"
            wait_for("the tray icon to go", lambda: not d.tray(), timeout=10)
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()
            with open(os.path.join(work, "program.log"), "rb") as f:
                print(f.read().decode("utf-8", "replace"))
    print("ok")


if __name__ == "__main__":
    main()
