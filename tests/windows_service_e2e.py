#!/usr/bin/env python3
"""relayvane.exe as a Windows service under Wine's service manager: installed with
--install-service, started with sc, running only once its port is open, serving a punch written
from Linux to a Linux-side client, reloaded by the parameter-change control with a changed route,
stopped with sc, its log file and its event-log reports checked, a service whose settings folder is
gone failing with the reason, and removed with --uninstall-service.

Usage: windows_service_e2e.py RELAYVANE_EXE SERVICE_CONTROL_EXE WINE64 WINEPREFIX
"""
import os
import socket
import sys
import tempfile
import time

from windows_relay_e2e import connect, free_port
from wine_service_kit import (DEADLINE, Wine, attendance_db, closed, deliver_punches, read_text, settings,
                              wait_for, windows_path)


def main():
    exe, control, wine64, prefix = sys.argv[1:5]
    with tempfile.TemporaryDirectory(prefix="relayvane-service-") as work:
        folder = os.path.join(work, "settings")
        os.mkdir(folder)
        db_path = os.path.join(work, "attendance.db")
        db = attendance_db(db_path)
        port = free_port()
        with open(os.path.join(folder, "Relayvane.ini"), "wb") as f:
            f.write(settings(port, db_path))
        log_path = os.path.join(folder, "Relayvane.log")

        with Wine(wine64, prefix, work) as wine:
            out = wine.run(exe, "--install-service", windows_path(folder))
            assert "Service Relayvane installed" in out and "NT AUTHORITY\\LocalService" in out, out
            try:
                wine.run("sc", "start", "Relayvane")
                wine.run(control, "Relayvane", "wait", "running", str(int(DEADLINE)))
                # Running means serving: the port takes a client at the first attempt.
                client = socket.create_connection(("127.0.0.1", port), timeout=5)
                wait_for("the scanner's first look", lambda: "connect to database successed" in read_text(log_path))
                wait_for("the client in the log", lambda: "new client" in read_text(log_path))
                next_id = deliver_punches(db, client, 2)

                # A changed route: the parameter-change control reloads, and the new port serves.
                moved = free_port()
                with open(os.path.join(folder, "Relayvane.ini"), "wb") as f:
                    f.write(settings(moved, db_path))
                wine.run(control, "Relayvane", "paramchange")
                moved_client = connect(moved)
                wait_for("the old port's client to be closed", lambda: closed(client))
                wait_for("the moved client in the log", lambda: read_text(log_path).count("new client") == 2)
                deliver_punches(db, moved_client, next_id)
                assert wine.run(control, "Relayvane", "wait", "running", "0").startswith("running")

                started = time.monotonic()
                wine.run("sc", "stop", "Relayvane")
                wine.run(control, "Relayvane", "wait", "stopped", "20")
                print("stopped %.2f s after sc stop" % (time.monotonic() - started))
                assert closed(moved_client), "a client is still connected after the stop"

                log = read_text(log_path)
                print(log)
                for text in ("Start up complete", "Running as the Windows service Relayvane in " + windows_path(folder),
                             "Port %d listen successed" % port, "Port %d listen successed" % moved):
                    assert text in log, "log lacks %r" % text
                # The reload applies the route in place: no stop, and the line that says what changed.
                assert log.count("TCP server stop succeed") == 1, "one stop, the service's"
                reload_line = "Reload applied: routes; port %d opened, port %d closed" % (moved, port)
                assert reload_line in log, "log lacks %r" % reload_line
                assert log.rstrip().endswith("TCP server stop succeed"), log
                assert "\r\n" in log, "the log file has Windows line ends"
                events = wine.events()
                expected = [("information", 'L"Relayvane service started: running, ports %d open' % port),
                            ("information", 'L"Relayvane service reloaded its settings: running, ports %d open' % moved),
                            ("information", 'L"Relayvane service stopped"')]
                assert len(events) == 3 and all(e[0] == x[0] and e[1].startswith(x[1])
                                                for e, x in zip(events, expected)), events

                # A port that another program holds: the service runs (it can be stopped and told
                # to reload) and warns that it does not serve, pointing to its log.
                with socket.socket() as busy:
                    busy.bind(("0.0.0.0", 0))
                    busy.listen()
                    with open(os.path.join(folder, "Relayvane.ini"), "wb") as f:
                        f.write(settings(busy.getsockname()[1], db_path))
                    wine.run("sc", "start", "Relayvane")
                    wine.run(control, "Relayvane", "wait", "running", str(int(DEADLINE)))
                    wait_for("the warning", lambda: len(wine.events()) == 4)  # then "stopped"
                    kind, text = wine.events()[3]
                    assert kind == "warning" and text.startswith('L"Relayvane service started but does not serve: ') \
                        and text.endswith('(see Relayvane.log in the settings folder)"'), wine.events()[3]
                    wine.run("sc", "stop", "Relayvane")
                    wine.run(control, "Relayvane", "wait", "stopped", "20")

                # A settings folder that is gone: the service stops at once and says why.
                gone = os.path.join(work, "gone")
                wine.run(exe, "--install-service", windows_path(gone))
                os.rmdir(gone)
                wine.run("sc", "start", "Relayvane", check=False)
                state = wine.run(control, "Relayvane", "wait", "stopped", str(int(DEADLINE)))
                assert state.split() == ["stopped", "2"], "exit code ERROR_FILE_NOT_FOUND, got " + state
                wait_for("the failure in the event log", lambda: len(wine.events()) == 6)
                kind, text = wine.events()[5]
                assert kind == "error" and text.startswith(
                    'L"Relayvane service cannot run: the settings folder \'%s\' cannot be entered: '
                    % windows_path(gone).replace("\\", "\\\\")), wine.events()
            except BaseException:
                print("Relayvane.log:\n" + read_text(log_path) + "\nevent log:\n" + "\n".join(map(str, wine.events())))
                raise
            finally:
                out = wine.run(exe, "--uninstall-service", check=False)
            assert "Service Relayvane removed" in out, out
            assert "not installed" in wine.run(exe, "--uninstall-service")
            assert os.path.exists(os.path.join(folder, "Relayvane.ini")), "the settings stay"
    print("ok")


if __name__ == "__main__":
    main()
