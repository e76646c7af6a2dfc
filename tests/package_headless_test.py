#!/usr/bin/env python3
"""The relayvane package installs and runs on a server without a desktop.

CPack makes the packages of this build. Then:
- relayvane's declared dependencies, followed through every package they depend on in turn (as
  this machine's dpkg knows them), hold no Qt, X, OpenGL, Wayland or font library, and the
  program's own ELF needs none; relayvane-desktop holds the desktop program, its menu entry and
  icons, depends on relayvane of the same version, and the two share no file.
- A clean root is made of relayvane's files (dpkg-deb -x) and the shared libraries of its
  dependency closure alone (the files that dpkg lists for those packages, copied from this
  machine). Under bubblewrap with that root as /, the installed /usr/bin/relayvane tells its
  version, and started as the service starts it, in /var/lib/relayvane, without options and
  with a display named in its environment, it runs headless: it serves a punch committed to a
  SQLite database to a client on loopback, byte for byte, and SIGTERM ends it with status 0.
  A library missing from the dependencies would keep it from starting at all.

Usage: package_headless_test.py <build dir>
"""
import glob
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

# Packages that a headless server should not need to install.
GRAPHICAL = re.compile(r'^(libqt|qt[56]|libx11|libxcb|libxext|libxrender|libxkb|libxi\b|libxrandr|libgl|libegl|'
                       r'libopengl|libglx|libgbm|libdrm|libwayland|libfontconfig|libfreetype|libharfbuzz|libice|libsm\b)')
# What the ELF may need (its NEEDED entries).
GRAPHICAL_SONAME = re.compile(r'^(libQt|libX|libxcb|libGL|libEGL|libOpenGL|libwayland|libfontconfig|libfreetype)')
LIBRARY_PATH = re.compile(r'^/(usr/)?lib(32|64|x32)?/.*(\.so(\.[0-9.]+)?|ld-linux[^/]*)$')


def fail(message):
    print('FAIL: ' + message)
    sys.exit(1)


def run(*args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kwargs).stdout


def field(deb, name):
    return run('dpkg-deb', '-f', deb, name).strip()


def package_name(text):
    """The name of one entry of a relation field, without version or architecture."""
    return re.split(r'[\s(:]', text.strip())[0]


def names(relation):
    """Package names of a Depends-style field; of alternatives the first one installed here."""
    chosen = []
    for clause in filter(None, (c.strip() for c in relation.split(','))):
        options = [package_name(o) for o in clause.split('|')]
        installed = [o for o in options if installed_version(o)]
        chosen.append(installed[0] if installed else options[0])
    return chosen


def installed_version(package):
    result = subprocess.run(['dpkg-query', '-W', '-f=${Status}', package], capture_output=True, text=True)
    return result.returncode == 0 and 'install ok installed' in result.stdout


def providers():
    """Virtual package name -> the installed package that provides it."""
    provided = {}
    for line in run('dpkg-query', '-W', '-f=${db:Status-Abbrev}|${Package}|${Provides}\n').splitlines():
        status, package, provides = line.split('|', 2)
        if status.startswith('ii'):
            for name in filter(None, (package_name(c) for c in provides.split(','))):
                provided.setdefault(name, package)
    return provided


def closure(roots):
    seen, todo, provided = set(), list(roots), providers()
    while todo:
        package = todo.pop()
        if not installed_version(package) and package in provided:
            package = provided[package]
        if package in seen:
            continue
        if not installed_version(package):
            fail(f'dependency {package} is not installed on this machine, so it cannot be checked')
        seen.add(package)
        relation = run('dpkg-query', '-W', '-f=${Pre-Depends}, ${Depends}', package)
        todo.extend(names(relation))
    return seen


def files(deb):
    return {line.split(None, 5)[5].lstrip('.') for line in run('dpkg-deb', '-c', deb).splitlines()
            if not line.startswith('d')}


def check_relations(deb, desktop, program):
    depends = names(field(deb, 'Depends') + ', ' + field(deb, 'Pre-Depends'))
    if any(GRAPHICAL.match(p) for p in depends):
        fail(f'relayvane depends on {depends}')
    every = closure(depends)
    graphical = sorted(p for p in every if GRAPHICAL.match(p))
    if graphical:
        fail(f'relayvane pulls in {graphical} (declared: {depends})')
    print(f'ok: relayvane depends on {", ".join(depends)}; {len(every)} packages in all, none graphical')
    needed = re.findall(r'\(NEEDED\)\s+Shared library: \[([^\]]+)\]', run('readelf', '-d', program))
    if not needed or any(GRAPHICAL_SONAME.match(n) for n in needed):
        fail(f'the program needs {needed}')
    print(f'ok: /usr/bin/relayvane needs {", ".join(needed)}')
    if desktop:
        own = field(deb, 'Version')
        desktop_depends = field(desktop, 'Depends')
        if not desktop_depends.startswith(f'relayvane (= {own})') or 'libqt6widgets6' not in desktop_depends:
            fail(f'relayvane-desktop depends on: {desktop_depends}')
        desktop_files = files(desktop)
        for path in ('/usr/bin/relayvane-desktop', '/usr/share/applications/relayvane.desktop',
                     '/usr/share/icons/hicolor/scalable/apps/relayvane.svg'):
            if path not in desktop_files:
                fail(f'relayvane-desktop has no {path}')
        shared = sorted(files(deb) & desktop_files)
        if shared:
            fail(f'both packages hold {shared}')
        print('ok: relayvane-desktop depends on relayvane of its version and holds the desktop program')
    return every


def add_libraries(root, packages):
    copied = 0
    for package in sorted(packages):
        for path in run('dpkg-query', '-L', package).splitlines():
            if not LIBRARY_PATH.match(path) or not os.path.lexists(path) or os.path.isdir(path):
                continue
            target = root + path
            if os.path.lexists(target):
                continue
            os.makedirs(os.path.dirname(target), exist_ok=True)
            if os.path.islink(path):
                os.symlink(os.readlink(path), target)
            else:
                shutil.copy2(path, target)
            copied += 1
    # What the package's postinst makes: the service's working directory.
    os.makedirs(os.path.join(root, 'var/lib/relayvane'))
    print(f'ok: clean root with relayvane and {copied} library files of its {len(packages)} dependencies')


def sandboxed(root, *args, info_fd=None):
    # No PID namespace: bubblewrap's init there would drop the SIGTERM meant for the relay.
    info = ['--info-fd', str(info_fd)] if info_fd is not None else []
    return ['bwrap', *info, '--bind', root, '/', '--proc', '/proc', '--dev', '/dev', '--tmpfs', '/tmp',
            '--unshare-ipc', '--unshare-uts', '--die-with-parent',
            '--chdir', '/var/lib/relayvane', '--clearenv', '--setenv', 'PATH', '/usr/bin:/bin',
            '--setenv', 'DISPLAY', ':0', *args]


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def wait_for(what, condition, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    fail(f'timed out waiting for {what}')


def serve_a_punch(root):
    state = os.path.join(root, 'var/lib/relayvane')
    port = free_port()
    with open(os.path.join(state, 'Relayvane.ini'), 'w') as f:
        f.write(f'[network]\ncount=1\nCONTROLID0=3\nDOORID0=1\nLISTEN_PORT0={port}\n'
                '[database]\ndbtype=1\ndbname=attendance.db\nscan_interval=1\n')
    db = sqlite3.connect(os.path.join(state, 'attendance.db'))
    db.executescript("""
        create table DeviceLogRegister (ID integer primary key, DeviceID integer, EnrollID integer,
                                        PunchTime text, VerifyMode integer, InOut integer);
        create table DeviceMaster (MachineID integer primary key, DoorID integer, DeviceName text, IPAddress text);
        create table EmployeeMaster (EnrollID integer primary key, EmployeeName text);
        insert into DeviceMaster values (3, 1, 'Gate', '10.1.2.3');
        insert into EmployeeMaster values (77, 'Zoë Müller');
    """)
    db.commit()
    log = open(os.path.join(WORK, 'relay.log'), 'w+')
    # bubblewrap names the relay's own process, which the signal goes to (bubblewrap passes none on).
    info_read, info_write = os.pipe()
    relay = subprocess.Popen(sandboxed(root, '/usr/bin/relayvane', info_fd=info_write), stdout=log,
                             stderr=subprocess.STDOUT, pass_fds=(info_write,))
    os.close(info_write)
    with os.fdopen(info_read) as info:
        child = json.load(info)['child-pid']
    try:
        def logged(text):
            log.seek(0)
            return text in log.read()
        wait_for('the port to open', lambda: logged(f'Port {port} listen successed') or relay.poll() is not None)
        if relay.poll() is not None:
            fail(f'relayvane ended with status {relay.returncode}')
        client = socket.create_connection(('127.0.0.1', port), timeout=30)
        wait_for('the client to be accepted', lambda: logged('new client, ip = 127.0.0.1'))
        # The relay hands on the rows written after it has looked at the database once: commit
        # punches until one arrives, then the next must follow it exactly.
        client.settimeout(1)
        received = b''
        for punch in range(1, 31):
            db.execute("insert into DeviceLogRegister values (?, 3, 77, '2026-12-30 08:01:02', 1, 0)", (punch,))
            db.commit()
            try:
                received = client.recv(4096)
            except socket.timeout:
                continue
            if received:
                break
        expected = f'ID : {punch} PunchTime : 2026-12-30 08:01:02 MachineID : 3 DeviceName : Gate ' \
                   f'IPAddress : 10.1.2.3 DoorID : 1 EnrollID : 77 EmployeeName : Zoë Müller'.encode()
        client.settimeout(30)
        while len(received) < len(expected):
            received += client.recv(4096)
        if received != expected:
            fail(f'the client received {received!r}, not {expected!r}')
        print(f'ok: the installed relayvane served punch {punch} byte for byte ({len(expected)} bytes)')
        client.close()
        os.kill(child, signal.SIGTERM)
        status = relay.wait(timeout=30)
        if status != 0:
            fail(f'SIGTERM ended relayvane with status {status}')
        log.seek(0)
        text = log.read()
        if 'Start up complete' not in text or 'no display' in text:
            fail('relayvane did not run headless:\n' + text)
        print('ok: headless with a display named, and SIGTERM ends it with status 0')
    finally:
        if relay.poll() is None:
            relay.kill()
            relay.wait()
        log.seek(0)
        if sys.exc_info()[0] is not None:
            print(log.read())


def main(build):
    packages = os.path.join(WORK, 'packages')
    result = subprocess.run(['cpack', '-G', 'DEB', '--config', os.path.join(build, 'CPackConfig.cmake'),
                             '-B', packages], capture_output=True, text=True)
    if result.returncode != 0:
        fail('cpack failed:\n' + result.stdout + result.stderr)
    deb = glob.glob(os.path.join(packages, 'relayvane_*.deb'))[0]
    desktop = next(iter(glob.glob(os.path.join(packages, 'relayvane-desktop_*.deb'))), None)
    root = os.path.join(WORK, 'root')
    run('dpkg-deb', '-x', deb, root)
    add_libraries(root, check_relations(deb, desktop, os.path.join(root, 'usr/bin/relayvane')))
    version = subprocess.run(sandboxed(root, '/usr/bin/relayvane', '--version'), capture_output=True, text=True)
    if version.returncode != 0 or version.stdout != f'relayvane {field(deb, "Version")}\n':
        fail(f'relayvane --version in the clean root: status {version.returncode}, {version.stdout!r} '
             f'{version.stderr!r}')
    print('ok: ' + version.stdout.strip() + ' in the clean root')
    serve_a_punch(root)


if __name__ == '__main__':
    with tempfile.TemporaryDirectory(prefix='relayvane-headless-') as WORK:
        main(sys.argv[1])
