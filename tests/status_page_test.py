#!/usr/bin/env python3
"""The status endpoint of the built relay, end to end: /status.json against its schema
(tests/status_schema.json) and against what the clients received, the publisher's state against a
real mosquitto; the page in headless Chromium driven by Selenium while punches flow and the
database goes away and comes back; the allow list.

Usage: status_page_test.py RELAYVANE_BINARY
       status_page_test.py RELAYVANE_BINARY --screenshots FOLDER   (pictures of the page instead)
"""
import base64
import contextlib
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

import jsonschema
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

import relay_e2e_kit
from relay_e2e_kit import ATTENDANCE_TABLES, free_port

DEADLINE = 20.0
HERE = os.path.dirname(os.path.abspath(__file__))

# The attendance database's tables, with the one gate and the one employee every punch names.
ATTENDANCE = (ATTENDANCE_TABLES + "insert into DeviceMaster values (1, 1, 'Gate 1', '10.0.0.5');"
              "insert into EmployeeMaster values (7, 'Zoë Müller');")


def wait_for(what, cond, timeout=DEADLINE):
    return relay_e2e_kit.wait_for(what, cond, timeout)


def get(url):
    """(status, headers, body) of a GET."""
    try:
        with urllib.request.urlopen(url, timeout=5) as answer:
            return answer.status, answer.headers, answer.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def attempt_get(url):
    try:
        return get(url)
    except urllib.error.URLError:
        return None


class Relay:
    """The relay headless in `work` on its settings; its output in work/relay.log."""

    def __init__(self, binary, work, settings):
        self.work = work
        with open(os.path.join(work, "Relayvane.ini"), "wb") as f:
            f.write(settings)
        self.log_path = os.path.join(work, "relay.log")
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen([binary, "--headless"], cwd=work, stdout=log, stderr=subprocess.STDOUT,
                                            stdin=subprocess.DEVNULL)

    def log_text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        """SIGTERM; the exit status (a sanitizer's report at exit makes it non-zero)."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode


@contextlib.contextmanager
def running_relay(binary, work, settings):
    relay = Relay(binary, work, settings)
    try:
        yield relay
    except BaseException:
        relay.stop()
        print(relay.log_text())
        raise
    code = relay.stop()
    assert code == 0, "exit status %d\n%s" % (code, relay.log_text())


def settings(ports, dbname, status, dbtype=1, allow=None, extra=b""):
    """The settings file: every port routed for controller 1, door 1; extra: further sections."""
    text = "[network]\ncount=%d\n" % len(ports)
    for i, port in enumerate(ports):
        text += "CONTROLID%d=1\nDOORID%d=1\nLISTEN_PORT%d=%d\n" % (i, i, i, port)
    data = text.encode() + b"[database]\ndbtype=%d\ndbname=" % dbtype + dbname + b"\nscan_interval=1\n"
    data += b"[status]\nlisten=127.0.0.1:%d\n" % status
    if allow is not None:
        data += b"allow=" + allow.encode() + b"\n"
    return data + extra


def make_db(path):
    conn = sqlite3.connect(path)
    conn.executescript(ATTENDANCE)
    conn.commit()
    return conn


def punch(conn, ids):
    conn.executescript("begin;" + "".join(
        "insert into DeviceLogRegister values (%d, 1, 7, '2026-12-30 08:00:%02d', 1, 1);" % (i, i % 60)
        for i in ids) + "commit;")


def connect(port):
    def attempt():
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=1)
        except OSError:
            return None
    return wait_for("port %d to accept" % port, attempt)


class Reader:
    """A client socket and everything it has received."""

    def __init__(self, port):
        self.sock = connect(port)
        self.sock.setblocking(False)
        self.data = b""

    def drain(self):
        with contextlib.suppress(BlockingIOError):
            while chunk := self.sock.recv(65536):
                self.data += chunk
        return self.data

    def lines(self):
        return self.drain().count(b"PunchTime : ")


def status(base):
    # The endpoint opens a moment after the process starts.
    code, headers, body = wait_for("the status endpoint", lambda: attempt_get(base + "/status.json"))
    assert code == 200, code
    assert headers["Content-Type"] == "application/json", headers["Content-Type"]
    return json.loads(body.decode("utf-8"))  # strict: invalid UTF-8 would raise


def check_schema(document):
    with open(os.path.join(HERE, "status_schema.json")) as f:
        jsonschema.validate(document, json.load(f), format_checker=jsonschema.FormatChecker())


def inline_hash(html, tag):
    text = re.search(r"<%s>(.*?)</%s>" % (tag, tag), html, re.S).group(1)
    return "'sha256-" + base64.b64encode(hashlib.sha256(text.encode()).digest()).decode() + "'"


def test_json_matches_clients(binary, work):
    """What /status.json says of ports, clients, rows and the log agrees with what the clients got;
    a database name that is no valid UTF-8 still gives valid JSON."""
    name = b"att\xffend\"ance.db"  # a byte no UTF-8 has, and a quote
    conn = make_db(os.path.join(work.encode(), name).decode("utf-8", "surrogateescape"))
    first, second, status_port = free_port(), free_port(), free_port()
    base = "http://127.0.0.1:%d" % status_port
    with running_relay(binary, work, settings([first, second], name, status_port, allow="127.0.0.1, ::1")) as relay:
        wait_for("the scanner's first look", lambda: "connect to database successed" in relay.log_text())
        readers = [Reader(first), Reader(first), Reader(second)]
        wait_for("three clients", lambda: sum(p["clients"] for p in status(base)["ports"]) == 3)
        punch(conn, range(1, 26))
        wait_for("every line at every client", lambda: all(r.lines() == 25 for r in readers))
        document = wait_for("the counters of the last round and a census taken for the ask",
                            lambda: (d := status(base)) and sum(p["lines"] for p in d["ports"]) == 75
                            and d["clientsComplete"] and d)
        check_schema(document)
        assert document["run"]["state"] == "running" and document["run"]["serving"], document["run"]
        db = document["database"]
        assert db["kind"] == "SQLite" and db["name"] == "att\ufffdend\"ance.db", db
        assert db["rowsRead"] == 25 and db["lastRow"]["id"] == 25 and db["lastError"] is None, db
        assert sum(document["rowsPerMinute"]) == 25, document["rowsPerMinute"]
        ports = {p["port"]: p for p in document["ports"]}
        for port, readers_of_port in ((first, readers[:2]), (second, readers[2:])):
            p = ports[port]
            assert p["open"] and p["routed"] and not p["tls"] and p["bind"] == ["0.0.0.0"], p
            assert p["clients"] == len(readers_of_port) and p["lines"] == 25 * len(readers_of_port), p
            assert p["bytes"] == sum(len(r.data) for r in readers_of_port), (p, [len(r.data) for r in readers_of_port])
            assert p["dropped"] == 0 and p["refused"] == 0, p
        clients = {c["peerPort"]: c for c in document["clients"]}
        assert document["clientsAgeMs"] < 1000 and len(clients) == 3, document["clients"]
        for r, port in zip(readers, (first, first, second)):
            c = clients[r.sock.getsockname()[1]]
            assert c["port"] == port and c["address"] == "127.0.0.1", c
            assert c["bytesSent"] == len(r.data) and c["bytesWaiting"] == 0, (c, len(r.data))
            assert abs(c["connectedSince"] - time.time()) < 60, c
        assert document["log"] and all(line.startswith("[") for line in document["log"]), document["log"]
        assert any("Port %d listen successed" % first in line for line in document["log"]), document["log"]
        assert not document["mqtt"]["publishing"], document["mqtt"]

        # A client that leaves is gone from the census.
        readers[0].sock.close()
        wait_for("the census without the client that left", lambda: len(status(base)["clients"]) == 2)

        # The page: its policy admits its own inline style and script and nothing else.
        code, headers, body = get(base + "/")
        html = body.decode("utf-8")
        policy = headers["Content-Security-Policy"]
        assert code == 200 and headers["Content-Type"] == "text/html; charset=utf-8", (code, headers)
        assert policy.startswith("default-src 'none';"), policy
        assert "script-src %s;" % inline_hash(html, "script") in policy, policy
        assert "style-src %s;" % inline_hash(html, "style") in policy, policy
        assert "connect-src 'self'" in policy and "unsafe" not in policy, policy
        assert "http" not in re.sub(r"http://www\.w3\.org/2000/svg", "", html), "the page names an outside resource"
        # Nothing but GET of the pages it has.
        assert get(base + "/nothing")[0] == 404
        request = urllib.request.Request(base + "/status.json", method="POST", data=b"x")
        with contextlib.suppress(urllib.error.HTTPError):
            urllib.request.urlopen(request, timeout=5)
            raise AssertionError("POST answered")
    print("json: ok")


def test_masked_name_and_allow_list(binary, work):
    """A connection string's password shows nowhere in the JSON, masked as the log masks it; a
    client outside [status] allow gets 403 from every page."""
    status_port = free_port()
    base = "http://127.0.0.1:%d" % status_port
    dbname = b"Driver={No Such Driver};Server=db.example;UID=sa;PWD=s3cr\"t;Database=att"
    with running_relay(binary, work, settings([free_port()], dbname, status_port, dbtype=0)) as relay:
        wait_for("the scanner's failure", lambda: status(base)["database"]["errors"] > 0)
        code, _, body = get(base + "/status.json")
        document = json.loads(body)
        check_schema(document)
        assert b"s3cr" not in body, body
        assert document["database"]["kind"] == "SQL Server", document["database"]
        assert document["database"]["name"] == "Driver={No Such Driver};Server=db.example;UID=sa;PWD=***;Database=att", \
            document["database"]["name"]
        assert document["database"]["lastError"]["ongoing"], document["database"]
        assert "s3cr" not in relay.log_text()
    with running_relay(binary, work, settings([free_port()], b"attendance.db", status_port,
                                              allow="10.9.8.0/24, lan")) as relay:
        wait_for("the endpoint", lambda: "Status endpoint listening" in relay.log_text())
        assert ("Status endpoint allow entry lan is neither an address nor a CIDR block; it admits no client"
                in relay.log_text()), relay.log_text()
        for path in ("/", "/status.json", "/metrics"):
            code, _, body = get(base + path)
            assert code == 403 and body == b"", (path, code, body)
    print("masking and allow list: ok")


@contextlib.contextmanager
def running_broker(work, port):
    """mosquitto on the loopback port, anonymous clients welcome."""
    conf = os.path.join(work, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n" % port)
    broker = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        yield broker
    finally:
        broker.terminate()
        broker.wait(timeout=10)


def test_mqtt_state(binary, work):
    """The publisher's state: connected to its broker (named without the user and password), then,
    with the broker gone, not connected while the lines it could not publish wait."""
    conn = make_db(os.path.join(work, "attendance.db"))
    broker_port, status_port = free_port(), free_port()
    base = "http://127.0.0.1:%d" % status_port
    mqtt = b"[mqtt]\nurl=mqtt://127.0.0.1:%d\nusername=relay-user\npassword=pa55-w0rd\nqos=1\n" % broker_port
    with running_broker(work, broker_port) as broker, \
            running_relay(binary, work, settings([free_port()], b"attendance.db", status_port, extra=mqtt)) as relay:
        wait_for("the scanner's first look", lambda: "connect to database successed" in relay.log_text())
        document = wait_for("the broker connected", lambda: (d := status(base)) and d["mqtt"]["connected"] and d)
        check_schema(document)
        assert document["mqtt"] == {"publishing": True, "connected": True, "broker": "mqtt://127.0.0.1:%d" % broker_port,
                                    "queued": 0, "dropped": 0}, document["mqtt"]
        broker.terminate()
        broker.wait(timeout=10)
        wait_for("the broker lost", lambda: not status(base)["mqtt"]["connected"])
        punch(conn, range(1, 6))
        document = wait_for("the punches waiting for the broker", lambda: (d := status(base)) and
                            d["mqtt"]["queued"] == 5 and d)
        assert document["mqtt"]["publishing"] and not document["mqtt"]["connected"], document["mqtt"]
        _, _, body = get(base + "/status.json")
        assert b"pa55" not in body and b"relay-user" not in body, body
    print("mqtt: ok")


def browser(width, height):
    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=%d,%d" % (width, height), "--lang=en-GB"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"),
                            options=options)


def console_errors(driver):
    return [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]


def text_of(driver, element_id):
    return driver.find_element(By.ID, element_id).text


def test_page_in_browser(binary, work, screenshots=None):
    """The page as a browser draws it: running, the clients, a chart that grows with the punches,
    a database error while the database is gone and running again once it is back."""
    db = os.path.join(work, "attendance.db")
    conn = make_db(db)
    port, status_port = free_port(), free_port()
    base = "http://127.0.0.1:%d" % status_port
    with running_relay(binary, work, settings([port], db.encode(), status_port)) as relay, \
            contextlib.closing(browser(1000, 1100)) as driver:
        wait_for("the scanner's first look", lambda: "connect to database successed" in relay.log_text())
        readers = [Reader(port), Reader(port)]
        driver.get(base + "/")
        wait_for("the running state", lambda: text_of(driver, "state") == "running")
        wait_for("two clients", lambda: text_of(driver, "clientCount") == "2")
        chart = driver.find_element(By.ID, "chart")
        assert chart.get_attribute("data-total") == "0", chart.get_attribute("data-total")
        punch(conn, range(1, 4))
        wait_for("the chart to take 3 rows", lambda: chart.get_attribute("data-total") == "3")
        punch(conn, range(4, 12))
        wait_for("the chart to take 11 rows", lambda: chart.get_attribute("data-total") == "11")
        tall = [float(r.get_attribute("height")) for r in chart.find_elements(By.TAG_NAME, "rect")]
        assert len(tall) == 60 and tall[-1] > 0, tall
        wait_for("the clients' table", lambda: len(driver.find_elements(By.CSS_SELECTOR, "#clients tbody tr")) == 2)
        assert all(r.lines() == 11 for r in readers)
        if screenshots:
            wait_for("the log", lambda: "query result" in text_of(driver, "log"))
            driver.save_screenshot(os.path.join(screenshots, "status-page.png"))

        # The database goes away (its file replaced by one that is none) and comes back.
        conn.close()
        os.rename(db, db + ".away")
        with open(db, "wb") as f:
            f.write(b"this is no database" * 100)
        wait_for("the database error on the page", lambda: text_of(driver, "state").startswith("database error"))
        assert driver.find_element(By.ID, "head").get_attribute("class") == "warn"
        if screenshots:
            driver.set_window_size(400, 900)
            time.sleep(0.3)  # the new layout drawn
            driver.save_screenshot(os.path.join(screenshots, "status-page-phone.png"))
            driver.set_window_size(1000, 1100)
        os.replace(db + ".away", db)
        wait_for("the page to show running again", lambda: text_of(driver, "state") == "running")
        assert "(ongoing)" not in text_of(driver, "db"), text_of(driver, "db")
        errors = console_errors(driver)
        assert not errors, errors
        # A phone's width: nothing wider than the screen but the tables, which scroll.
        driver.set_window_size(390, 844)
        width = driver.execute_script("return document.documentElement.scrollWidth")
        assert width <= driver.execute_script("return window.innerWidth"), width
    print("page: ok")


def main():
    binary = os.path.abspath(sys.argv[1])
    if len(sys.argv) == 4 and sys.argv[2] == "--screenshots":
        with tempfile.TemporaryDirectory(prefix="relayvane-status-") as work:
            test_page_in_browser(binary, work, os.path.abspath(sys.argv[3]))
        return
    for test in (test_json_matches_clients, test_masked_name_and_allow_list, test_mqtt_state, test_page_in_browser):
        with tempfile.TemporaryDirectory(prefix="relayvane-status-") as work:
            test(binary, work)
    print("ok")


if __name__ == "__main__":
    main()
