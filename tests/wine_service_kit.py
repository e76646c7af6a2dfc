"""Helpers of the tests that run relayvane.exe under Wine's service manager: a Wine prefix of the
test's own with its server kept up for the test's length, Windows paths of Linux files, the
attendance database written from Linux, and waiting for what the relay writes.

The Wine recipe: a persistent wineserver, one first program (which starts the prefix's services
with it), the tests' programs, and wineserver -k at the end (a kill of its process would orphan
services.exe). Wine's background processes inherit the first program's output, so it goes to a
file of the test's: with WINEDEBUG=+eventlog that file receives what the relay reports to the
event log (Wine's ReportEventW writes it as trace lines).
"""
import os
import socket
import sqlite3
import subprocess
import time

from windows_relay_e2e import ATTENDANCE_TABLES, DEADLINE, wait_for  # noqa: F401 (re-exported)


class Wine:
    def __init__(self, wine64, prefix, work):
        self.wine64 = wine64
        self.wineserver = os.path.join(os.path.dirname(wine64), "wineserver")
        self.env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")
        self.events_path = os.path.join(work, "wine-events.txt")
        self.earlier_events = 0

    def __enter__(self):
        os.makedirs(self.env["WINEPREFIX"], exist_ok=True)
        subprocess.run([self.wineserver, "-k"], env=self.env, stderr=subprocess.DEVNULL)
        subprocess.run([self.wineserver, "-p"], env=self.env, check=True)
        with open(self.events_path, "wb") as events:
            subprocess.run([self.wine64, "cmd", "/c", "ver"], env=dict(self.env, WINEDEBUG="-all,+eventlog"),
                           stdin=subprocess.DEVNULL, stdout=events, stderr=events, check=True, timeout=120)
        # The prefix is the tests': a service left by a run that failed or was cut short (which the
        # prefix's start has started again) goes, and what it reported is not this test's.
        self.remove_leftover_service()
        self.earlier_events = len(self.events())
        return self

    def remove_leftover_service(self):
        """Stops and deletes a service Relayvane that an earlier run left. One still starting (one
        that serves nothing is reported running only after 20 s) cannot be stopped yet: the stop is
        asked again until it is stopped."""
        def stopped():
            state = self.run("sc", "query", "Relayvane", check=False)
            if "RUNNING" in state:
                self.run("sc", "stop", "Relayvane", check=False)
            return "_PENDING" not in state and "RUNNING" not in state
        wait_for("a service left by an earlier run to stop", stopped)
        self.run("sc", "delete", "Relayvane", check=False)

    def __exit__(self, *exc):
        subprocess.run([self.wineserver, "-k"], env=self.env)

    def run(self, *args, cwd=None, timeout=DEADLINE, check=True):
        """Runs a Windows program to its end; returns its output (UTF-8, CRLF kept)."""
        done = subprocess.run([self.wine64] + list(args), env=self.env, cwd=cwd, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
        out = done.stdout.decode("utf-8", "replace")
        if check and done.returncode != 0:
            raise AssertionError("%s exited with %d: %s" % (" ".join(args), done.returncode, out))
        return out

    def events(self):
        """What this test's services reported to the event log so far, in order: (kind, text) with
        kind information, warning or error (Wine's trace, warn and err lines) and the text as Wine
        quotes it."""
        kinds = {"trace": "information", "warn": "warning", "err": "error"}
        with open(self.events_path, "rb") as f:
            lines = f.read().decode("utf-8", "replace").splitlines()
        found = []
        for line in lines:
            head, _, text = line.partition(":eventlog:ReportEventW ")
            if text:
                found.append((kinds.get(head.rsplit(":", 1)[-1], head), text))
        return found[self.earlier_events:]


def windows_path(path):
    """The Windows name of a Linux path under Wine (drive Z: is the Linux root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def attendance_db(path):
    """An attendance database as the time-attendance software keeps it, with device 1 at door 2."""
    conn = sqlite3.connect(path)
    conn.executescript(
        ATTENDANCE_TABLES +
        "insert into DeviceMaster values (1, 2, 'Gate 1', '10.0.0.5');"
        "insert into EmployeeMaster values (7, 'Zoë Müller');"
        "insert into DeviceLogRegister values (1, 1, 7, '2020-03-14 08:00:00', 99, 1);")
    conn.commit()
    return conn


def punch(conn, row_id):
    """Commits punch row_id of employee 7 at device 1; returns the line the relay sends for it."""
    conn.execute("insert into DeviceLogRegister values (?, 1, 7, '2020-03-14 08:01:02', 99, 1)", (row_id,))
    conn.commit()
    return ("ID : %d PunchTime : 2020-03-14 08:01:02 MachineID : 1 DeviceName : Gate 1 IPAddress : 10.0.0.5"
            " DoorID : 2 EnrollID : 7 EmployeeName : Zoë Müller" % row_id).encode("utf-8")


def deliver_punches(conn, sock, first_id):
    """Commits punches first_id, first_id + 1, ..., a second apart, until the relay sends one to
    sock, and checks that it sent exactly the lines of the punches committed from one of them on.
    The relay takes as new only rows written after its scanner's first look at the database, which
    no log line marks: a punch written before it is never sent. Returns the next free id."""
    sock.settimeout(0.2)
    committed = []
    data = b""
    next_commit = time.monotonic()
    end = next_commit + DEADLINE
    while time.monotonic() < end:
        if not data and time.monotonic() >= next_commit:
            committed.append(punch(conn, first_id + len(committed)))
            next_commit = time.monotonic() + 1.0
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        if not chunk:
            raise AssertionError("the relay closed the connection after sending %r" % data)
        data += chunk
        if any(data == b"".join(committed[k:]) for k in range(len(committed))):
            return first_id + len(committed)
    raise AssertionError("the relay sent %r for the punches %r" % (data, committed))


def settings(port, db):
    """A settings file routing device 1, door 2 to port, watching the SQLite database db (a Linux path)."""
    return ("[network]\r\ncount=1\r\nCONTROLID0=1\r\nDOORID0=2\r\nLISTEN_PORT0=%d\r\n"
            "[database]\r\ndbtype=1\r\ndbname=%s\r\nscan_interval=30\r\n" % (port, db)).encode("ascii")


def closed(sock):
    """True once the relay has closed the connection (waits a little for it)."""
    sock.settimeout(0.2)
    try:
        return sock.recv(1) == b""
    except socket.timeout:
        return False
    except ConnectionError:
        return True


def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except FileNotFoundError:
        return ""
