"""What the end-to-end scripts that drive the built relay from Python share: the tables of an
attendance database, a free loopback port, waiting on a deadline."""
import itertools
import random
import socket
import time

# The tables of an attendance database that the relay reads.
ATTENDANCE_TABLES = (
    "create table DeviceLogRegister (ID integer primary key, DeviceID integer, EnrollID integer,"
    " PunchTime text, DoorID integer, VerifyMode integer);"
    "create table DeviceMaster (MachineID integer primary key, DoorID integer, DeviceName text,"
    " IPAddress text);"
    "create table EmployeeMaster (EnrollID integer primary key, EmployeeName text);")


# Ports below the systems' ephemeral ranges: one the system handed out could become another test
# program's connecting port before the relay listened on it. Each process starts somewhere else.
_FIRST, _COUNT = 20000, 12000
_next = itertools.count(random.SystemRandom().randrange(_COUNT))


def free_port():
    for _ in range(1000):
        port = _FIRST + next(_next) % _COUNT
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, cond, timeout):
    """cond()'s first true value before the timeout (seconds); AssertionError after it."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = cond()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)
