#!/usr/bin/env python3
"""relayvane.exe under Wine, end to end: a SQLite attendance database written from Linux in a folder
with a non-ASCII name, Linux-side clients on two routed ports and one unrouted, the status endpoint's
JSON and page, and a stop by SIGINT (Wine's Ctrl-C).

Usage: windows_relay_e2e.py RELAYVANE_EXE EMULATOR...
"""
import contextlib
import json
import os
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.request

import relay_e2e_kit
from relay_e2e_kit import ATTENDANCE_TABLES, free_port

DEADLINE = 60.0  # Wine's first start in a fresh prefix takes a while


def wait_for(what, cond, timeout=DEADLINE):
    return relay_e2e_kit.wait_for(what, cond, timeout)


def connect(port):
    def attempt():
        try:
            attempt.sock = socket.create_connection(("127.0.0.1", port), timeout=1)
            return True
        except OSError:
            return False
    wait_for("port %d to accept" % port, attempt)
    return attempt.sock


def read_exactly(sock, n, timeout=DEADLINE):
    sock.settimeout(0.2)
    data = b""
    end = time.monotonic() + timeout
    while len(data) < n and time.monotonic() < end:
        try:
            chunk = sock.recv(n - len(data))
        except socket.timeout:
            continue
        if not chunk:
            break
        data += chunk
    return data


def read_for(sock, seconds):
    sock.settimeout(seconds)
    try:
        return sock.recv(65536)
    except socket.timeout:
        return b""


class Relay:
    """relayvane.exe started in `work`, its log in work/relay.log."""

    def __init__(self, command, work):
        self.log_path = os.path.join(work, "relay.log")
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(command, cwd=work, stdout=log, stderr=subprocess.STDOUT,
                                            stdin=subprocess.DEVNULL)

    def log_text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        """Ctrl-C (Wine turns SIGINT into it); the exit status."""
        self.process.send_signal(signal.SIGINT)
        return self.process.wait(timeout=30)


@contextlib.contextmanager
def running_relay(command, work):
    relay = Relay(command, work)
    try:
        yield relay
    finally:
        if relay.process.poll() is None:
            relay.process.kill()
            relay.process.wait()
        print(relay.log_text())


def main():
    exe, emulator = sys.argv[1], sys.argv[2:]
    with tempfile.TemporaryDirectory(prefix="relayvane-wine-") as work:
        # SQLite takes UTF-8 paths: a folder name no ANSI code page holds whole still opens.
        folder = os.path.join(work, "\u8003\u52e4 Zoë")
        os.mkdir(folder)
        db = os.path.join(folder, "attendance.db")
        conn = sqlite3.connect(db)
        conn.executescript(
            ATTENDANCE_TABLES +
            "insert into DeviceMaster values (1, 2, 'Gate 1', '10.0.0.5');"
            "insert into DeviceMaster values (3, 4, 'Gate 3', '10.0.0.7');"
            "insert into EmployeeMaster values (7, 'Zoë Müller');"
            "insert into EmployeeMaster values (8, '张三');"
            "insert into DeviceLogRegister values (1, 1, 7, '2020-03-14 08:00:00', 99, 1);")
        conn.commit()

        routed, second, unrouted, status = free_port(), free_port(), free_port(), free_port()
        # The settings as the earlier program wrote them: UTF-16 with a byte-order mark (for the
        # path's sake), CRLF, a Linux path (which Wine takes).
        ini = ("[network]\r\ncount=3\r\n"
               "CONTROLID0=1\r\nDOORID0=2\r\nLISTEN_PORT0=%d\r\n"
               "CONTROLID1=1\r\nDOORID1=2\r\nLISTEN_PORT1=%d\r\n"
               "CONTROLID2=3\r\nDOORID2=4\r\nLISTEN_PORT2=%d\r\n"
               "[database]\r\ndbtype=1\r\ndbname=%s\r\nscan_interval=30\r\n"
               "[status]\r\nlisten=127.0.0.1:%d\r\n") % (routed, second, unrouted, db, status)
        with open(os.path.join(work, "Relayvane.ini"), "wb") as f:
            f.write(ini.encode("utf-16"))

        # An argument the Linux program does not know: this one runs headless whatever it is given.
        with running_relay(emulator + [exe, "--desktop"], work) as relay:
            clients = [connect(routed), connect(second)]
            other = connect(unrouted)
            wait_for("three clients in the log", lambda: relay.log_text().count("new client") == 3)
            wait_for("the scanner's first look", lambda: "connect to database successed" in relay.log_text())

            # Punches committed from Linux; the file watch wakes the scanner long before its
            # 30-second interval would.
            conn.executescript(
                "begin;"
                "insert into DeviceLogRegister values (2, 1, 7, '2020-03-14 08:01:02', 99, 1);"
                "insert into DeviceLogRegister values (3, 1, 8, '2020-03-14 08:01:03', 99, 1);"
                "commit;")
            expected = ("ID : 2 PunchTime : 2020-03-14 08:01:02 MachineID : 1 DeviceName : Gate 1"
                        " IPAddress : 10.0.0.5 DoorID : 2 EnrollID : 7 EmployeeName : Zoë Müller"
                        "ID : 3 PunchTime : 2020-03-14 08:01:03 MachineID : 1 DeviceName : Gate 1"
                        " IPAddress : 10.0.0.5 DoorID : 2 EnrollID : 8 EmployeeName : 张三").encode("utf-8")
            started = time.monotonic()
            for client in clients:
                got = read_exactly(client, len(expected), timeout=20)
                assert got == expected, "routed client got %r, wanted %r" % (got, expected)
            print("punches delivered %.2f s after the commit" % (time.monotonic() - started))
            assert read_for(other, 0.5) == b"", "the unrouted client got a line"

            # The status endpoint: what the clients got, as the JSON tells it, and the page.
            with urllib.request.urlopen("http://127.0.0.1:%d/status.json" % status, timeout=10) as answer:
                document = json.loads(answer.read().decode("utf-8"))
            assert document["run"]["state"] == "running", document["run"]
            assert document["database"]["lastRow"]["id"] == 3, document["database"]
            assert document["database"]["name"] == db, document["database"]
            ports = {p["port"]: p for p in document["ports"]}
            assert ports[routed]["bytes"] == len(expected) and ports[second]["lines"] == 2, ports
            assert sorted(c["port"] for c in document["clients"]) == sorted([routed, second, unrouted]), document
            assert any("Port %d listen successed" % routed in line for line in document["log"]), document["log"]
            with urllib.request.urlopen("http://127.0.0.1:%d/" % status, timeout=10) as answer:
                assert answer.headers["Content-Security-Policy"].startswith("default-src 'none'")
                assert b'<svg id="chart"' in answer.read()

            started = time.monotonic()
            code = relay.stop()
            print("stopped %.2f s after SIGINT" % (time.monotonic() - started))
            assert code == 0, "exit status %d" % code
            text = relay.log_text()
            assert "relayvane.exe runs headless (the desktop program is relayvane-desktop.exe)" in text, text
            assert text.rstrip().endswith("TCP server stop succeed"), text
            assert "\r\n" in text, "log lines end in CRLF on Windows"
    print("ok")


if __name__ == "__main__":
    main()
