#!/usr/bin/env python3
"""relayvane.exe under Wine running its SQL Server scanner through Windows ODBC, which Wine bridges
to the host's unixODBC and its SQLite driver: a VEvent database written from Linux, a Linux-side
client, and the event line in the ANSI code page of the Windows user, Chinese (936) and Western
(1252).

Usage: windows_odbc_e2e.py RELAYVANE_EXE EMULATOR...
"""
import os
import sqlite3
import subprocess
import sys
import tempfile

from windows_relay_e2e import connect, free_port, read_exactly, running_relay, wait_for

LINE = ("EventID : {id} EventTime : 2020-03-14 08:01:02.000 ControlID : 2 Name : Ctrl-2 DoorID : 1 "
        "DoorName : {door} EmployeeID : 15 EmployeeCode : E015 EmployeeName : {name} EnglishName : NULL "
        "Sex : 1 DeptID : 3 JobID : 4 CardNo : 815 EventType : 0 Event : Card OK Level : 0")

# (Unix locale that Wine takes its code page from, code page, door, employee name, bytes of the name)
CASES = [
    ("zh_CN.UTF-8", "cp936", "\u6b63\u95e8", "\u5f20\u4e09", "\u5f20\u4e09".encode("cp936")),
    ("en_US.UTF-8", "cp1252", "Tür", "Zoë \u5f20", "Zoë ?".encode("cp1252")),
]


def private_locale(folder, name):
    """Wine reads its code page from the Unix locale, which need not be installed: made here."""
    if not os.path.isdir(os.path.join(folder, name)):
        os.makedirs(folder, exist_ok=True)
        language = name.split(".")[0]
        subprocess.run(["localedef", "-i", language, "-c", "-f", "UTF-8", os.path.join(folder, name)],
                       check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return folder


def insert(conn, event_id, door, name):
    conn.execute("insert into Events values (?, '2020-03-14 08:01:02', 2, 'Ctrl-2', 1, ?, 15, 'E015', ?, NULL,"
                 " 1, 3, 4, '815', 0, 'Card OK', 0)", (event_id, door, name))
    conn.commit()


def run_case(exe, emulator, locales, locale, codec, door, name, name_bytes):
    with tempfile.TemporaryDirectory(prefix="relayvane-odbc-") as work:
        db = os.path.join(work, "events.db")
        conn = sqlite3.connect(db)
        conn.executescript(
            "create table Events (EventID integer, EventTime datetime, ControlID integer, Name varchar(50),"
            " DoorID integer, DoorName varchar(50), EmployeeID integer, EmployeeCode varchar(50),"
            " EmployeeName varchar(50), EnglishName varchar(50), Sex integer, DeptID integer, JobID integer,"
            " CardNo varchar(50), EventType integer, Event varchar(2000), Level integer);"
            "create view VEvent as select * from Events;")
        insert(conn, 1001, door, name)
        port = free_port()
        # The ODBC string goes to the Linux driver as it stands: its path is a Linux path.
        with open(os.path.join(work, "Relayvane.ini"), "wb") as f:
            f.write(("[database]\r\ndbtype=0\r\ndbname=Driver=SQLite3;Database=%s\r\nscan_interval=1\r\n"
                     "[network]\r\ncount=1\r\nCONTROLID0=2\r\nDOORID0=1\r\nLISTEN_PORT0=%d\r\n" % (db, port))
                    .encode("ascii"))
        command = emulator[:-1] + ["LOCPATH=" + locales, "LC_ALL=" + locale, emulator[-1], exe]
        with running_relay(command, work) as relay:
            client = connect(port)
            wait_for("the connection to the database", lambda: "connect to database successed" in relay.log_text()
                     or "Failed" in relay.log_text())
            assert "connect to database successed" in relay.log_text(), relay.log_text()
            # The scanner starts after the rows there are (its first look). A row written before
            # that look is skipped, so a second row follows when the first stays away.
            insert(conn, 1002, door, name)
            want = LINE.format(id=1002, door=door, name="@").encode(codec).replace(b"@", name_bytes)
            got = read_exactly(client, len(want), timeout=10)
            if not got:
                insert(conn, 1003, door, name)
                want = want.replace(b"1002", b"1003")
                got = read_exactly(client, len(want), timeout=30)
            assert got == want, "%s: got %r, wanted %r" % (locale, got, want)
            assert relay.stop() == 0
        print("%s: event line in %s ok" % (locale, codec))


def main():
    exe, emulator = sys.argv[1], sys.argv[2:]
    locales = os.path.abspath("locales")
    for locale, codec, door, name, name_bytes in CASES:
        run_case(exe, emulator, private_locale(locales, locale), locale, codec, door, name, name_bytes)
    print("ok")


if __name__ == "__main__":
    main()
