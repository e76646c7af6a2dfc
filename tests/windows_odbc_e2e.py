#!/usr/bin/env python3
"""relayvane.exe under Wine running its SQL Server scanner through Windows ODBC, which Wine bridges
to the host's unixODBC and its drivers: a VEvent database written from Linux (a SQLite file, and
a PostgreSQL server when run inside pg_virtualenv, which sets PGHOST, PGPORT, PGUSER and
PGPASSWORD), a Linux-side client, and the event line in the ANSI code page of the Windows user,
Chinese (936) and Western (1252).

Usage: [pg_virtualenv] windows_odbc_e2e.py RELAYVANE_EXE EMULATOR...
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


def create_events(time_type):
    return ("create table Events (EventID integer, EventTime %s, ControlID integer, Name varchar(50),"
            " DoorID integer, DoorName varchar(50), EmployeeID integer, EmployeeCode varchar(50),"
            " EmployeeName varchar(50), EnglishName varchar(50), Sex integer, DeptID integer, JobID integer,"
            " CardNo varchar(50), EventType integer, Event varchar(2000), Level integer);"
            "create view VEvent as select * from Events;" % time_type)


def insert_sql(event_id, door, name):
    def quoted(text):
        return "'" + text.replace("'", "''") + "'"
    return ("insert into Events values (%d, '2020-03-14 08:01:02', 2, 'Ctrl-2', 1, %s, 15, 'E015', %s, NULL,"
            " 1, 3, 4, '815', 0, 'Card OK', 0)" % (event_id, quoted(door), quoted(name)))


class SqliteEvents:
    """A SQLite file; the ODBC string goes to the Linux driver as it stands: its path is a Linux path."""
    name = "SQLite"

    def __init__(self, work):
        db = os.path.join(work, "events.db")
        self.conn = sqlite3.connect(db)
        self.conn.executescript(create_events("datetime"))
        self.connection_string = "Driver=SQLite3;Database=%s" % db

    def insert(self, event_id, door, name):
        self.conn.execute(insert_sql(event_id, door, name))
        self.conn.commit()


class PostgresEvents:
    """A database of its own on the pg_virtualenv server, written with psql, read by a login that may
    only select from the view."""
    name = "PostgreSQL"
    password = "Relay-Pw-5531"

    def __init__(self, work):
        self.database = "access_" + os.path.basename(work).replace("-", "_").lower()
        self.psql("postgres", "create database %s" % self.database)
        self.psql("postgres", "do $$ begin if not exists (select from pg_roles where rolname = 'relay') then "
                  "create role relay login password '%s'; end if; end $$" % self.password)
        self.psql(self.database, create_events("timestamp(3)") + "grant select on VEvent to relay;")
        self.connection_string = ("Driver={PostgreSQL Unicode};Server=%s;Port=%s;Database=%s;Uid=relay;Pwd=%s"
                                  % (os.environ["PGHOST"], os.environ["PGPORT"], self.database, self.password))

    def psql(self, database, sql):
        subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", database, "-c", sql], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, env=dict(os.environ, PGCLIENTENCODING="UTF8"))

    def insert(self, event_id, door, name):
        self.psql(self.database, insert_sql(event_id, door, name))

    def close(self):
        self.psql("postgres", "drop database %s with (force)" % self.database)


def run_case(exe, emulator, locales, kind, locale, codec, door, name, name_bytes):
    with tempfile.TemporaryDirectory(prefix="relayvane-odbc-") as work:
        events = kind(work)
        try:
            run_relay(exe, emulator, locales, work, events, locale, codec, door, name, name_bytes)
        finally:
            if hasattr(events, "close"):
                events.close()
        print("%s, %s: event line in %s ok" % (events.name, locale, codec))


def run_relay(exe, emulator, locales, work, events, locale, codec, door, name, name_bytes):
    events.insert(1001, door, name)
    port = free_port()
    with open(os.path.join(work, "Relayvane.ini"), "wb") as f:
        f.write(("[database]\r\ndbtype=0\r\ndbname=%s\r\nscan_interval=1\r\n"
                 "[network]\r\ncount=1\r\nCONTROLID0=2\r\nDOORID0=1\r\nLISTEN_PORT0=%d\r\n"
                 % (events.connection_string, port)).encode("ascii"))
    command = emulator[:-1] + ["LOCPATH=" + locales, "LC_ALL=" + locale, emulator[-1], exe]
    with running_relay(command, work) as relay:
        client = connect(port)
        wait_for("the connection to the database", lambda: "connect to database successed" in relay.log_text()
                 or "Failed" in relay.log_text())
        assert "connect to database successed" in relay.log_text(), relay.log_text()
        # The scanner starts after the rows there are (its first look). A row written before
        # that look is skipped, so a second row follows when the first stays away.
        events.insert(1002, door, name)
        want = LINE.format(id=1002, door=door, name="@").encode(codec).replace(b"@", name_bytes)
        got = read_exactly(client, len(want), timeout=10)
        if not got:
            events.insert(1003, door, name)
            want = want.replace(b"1002", b"1003")
            got = read_exactly(client, len(want), timeout=30)
        assert got == want, "%s: got %r, wanted %r" % (locale, got, want)
        assert relay.stop() == 0


def main():
    exe, emulator = sys.argv[1], sys.argv[2:]
    locales = os.path.abspath("locales")
    kinds = [SqliteEvents] + ([PostgresEvents] if os.environ.get("PGPORT") else [])
    for kind in kinds:
        for locale, codec, door, name, name_bytes in CASES:
            run_case(exe, emulator, private_locale(locales, locale), kind, locale, codec, door, name, name_bytes)
    print("ok")


if __name__ == "__main__":
    main()
