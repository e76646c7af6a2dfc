#!/usr/bin/env python3
"""relayvane.exe under Wine publishing into a Linux mosquitto: punches of a SQLite database written
from Linux reach a Linux-side TCP client and a Linux-side subscriber (mosquitto_sub), over clear
MQTT and over TLS with a test CA made here by the openssl tool (set with [mqtt] ca=, which Windows,
having no CA folder, needs). The status endpoint ([status] listen=) is read from Linux meanwhile.

Usage: windows_mqtt_e2e.py RELAYVANE_EXE EMULATOR...
"""
import contextlib
import os
import signal
import subprocess
import sys
import tempfile
import urllib.request

from windows_relay_e2e import connect, free_port, read_exactly, running_relay, wait_for
from wine_service_kit import attendance_db, deliver_punches, punch, read_text, settings


def make_ca(folder):
    """A CA and a broker certificate for 127.0.0.1 signed by it; returns (ca, cert, key)."""
    ca, ca_key = os.path.join(folder, "ca.crt"), os.path.join(folder, "ca.key")
    cert, key, csr = (os.path.join(folder, name) for name in ("broker.crt", "broker.key", "broker.csr"))
    ext = os.path.join(folder, "broker.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    quiet = dict(check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=Relayvane test CA", "-keyout", ca_key, "-out", ca], **quiet)
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                    "-keyout", key, "-out", csr], **quiet)
    subprocess.run(["openssl", "x509", "-req", "-days", "2", "-in", csr, "-CA", ca, "-CAkey", ca_key,
                    "-CAcreateserial", "-extfile", ext, "-out", cert], **quiet)
    return ca, cert, key


@contextlib.contextmanager
def broker(folder, port, tls_port, ca, cert, key):
    """mosquitto on 127.0.0.1: port in clear, tls_port with the certificate; up once it says so."""
    log = os.path.join(folder, "mosquitto.log")
    conf = os.path.join(folder, "mosquitto.conf")
    with open(conf, "w") as f:
        # Started as root it would switch to its own user, which cannot read this folder.
        f.write("user %s\nper_listener_settings false\nallow_anonymous true\npersistence false\n"
                "log_dest file %s\nlog_type all\nlistener %d 127.0.0.1\nlistener %d 127.0.0.1\n"
                "cafile %s\ncertfile %s\nkeyfile %s\n"
                % (os.environ.get("USER") or subprocess.check_output(["id", "-un"], text=True).strip(),
                   log, port, tls_port, ca, cert, key))
    process = subprocess.Popen(["mosquitto", "-c", conf], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        wait_for("mosquitto to come up", lambda: " running" in read_text(log))
        yield
    finally:
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=30)


@contextlib.contextmanager
def subscriber(port, folder, name):
    """mosquitto_sub on site/#, subscribed once the broker has granted it; its messages (topic, a
    blank, payload) in a file."""
    path = os.path.join(folder, name + ".txt")
    with open(path, "wb") as out:
        process = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-t", "site/#",
                                    "-v", "-i", name], stdin=subprocess.DEVNULL, stdout=out,
                                   stderr=subprocess.STDOUT)
    try:
        wait_for("the subscription", lambda: "Sending SUBACK to " + name in read_text(os.path.join(folder, "mosquitto.log")))
        yield lambda: open(path, "rb").read()
    finally:
        process.terminate()
        process.wait(timeout=30)


def run_case(exe, emulator, work, mqtt, sub_port, label, db, conn, first_id):
    """The relay with the [mqtt] section given; returns the next free punch id."""
    port, status_port = free_port(), free_port()
    with open(os.path.join(work, "Relayvane.ini"), "wb") as f:
        f.write(settings(port, db) + ("[mqtt]\r\n%stopic=site/%%d/%%d\r\nqos=1\r\n[status]\r\nlisten=127.0.0.1:%d\r\n"
                                      % (mqtt, status_port)).encode("ascii"))
    with subscriber(sub_port, work, label) as received, running_relay(emulator + [exe], work) as relay:
        client = connect(port)
        wait_for("the relay to reach the broker", lambda: "MQTT connected to " in relay.log_text())
        # Punches are committed until one reaches the TCP client (the scanner's first look); the
        # next one must then reach both, byte for byte.
        next_id = deliver_punches(conn, client, first_id)
        line = punch(conn, next_id)
        assert read_exactly(client, len(line), timeout=30) == line
        wanted = b"site/1/2 " + line + b"\n"
        wait_for("the punch at the subscriber", lambda: wanted in received(), timeout=30)
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % status_port, timeout=10) as answer:
            metrics = answer.read().decode("utf-8")
        sent = 'relayvane_bytes_sent_total{port="%d"} ' % port
        assert "\nrelayvane_serving 1\n" in metrics, metrics
        assert any(m.startswith(sent) and int(m[len(sent):]) >= len(line) for m in metrics.splitlines()), metrics
        assert relay.stop() == 0
    print("%s: punch %d published ok" % (label, next_id))
    return next_id + 1


def main():
    exe, emulator = sys.argv[1], sys.argv[2:]
    with tempfile.TemporaryDirectory(prefix="relayvane-mqtt-") as work:
        ca, cert, key = make_ca(work)
        port, tls_port = free_port(), free_port()
        db = os.path.join(work, "attendance.db")
        conn = attendance_db(db)
        with broker(work, port, tls_port, ca, cert, key):
            next_id = run_case(exe, emulator, work, "url=mqtt://127.0.0.1:%d\r\n" % port, port, "clear", db, conn, 2)
            run_case(exe, emulator, work, "url=mqtts://127.0.0.1:%d\r\nca=%s\r\n" % (tls_port, ca), port, "tls", db,
                     conn, next_id)
    print("ok")


if __name__ == "__main__":
    main()
