#!/usr/bin/env python3
"""A recorded interactive session replays to the same debug log and the same state, twice.

tern-sim runs in virtual time with --record; the session types shell commands on the USB serial
port and on UART1, presses keys and reads the charger's status on the control endpoint, reads
and writes the I/O expander from the application processor's side, and resets the chip (the
simulator restarts itself and appends to the recording). Then the recording is played back
twice, each time from a fresh state directory as the recording started from one, and the logs
and state directories must be identical byte for byte.

usage: record_replay_test.py TERN_SIM
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


def wait_for(what, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = what()
        if value:
            return value
        time.sleep(0.05)
    return None


def request(path, line, timeout=10.0):
    """One line on a line socket; the first reply line (without the line end)."""
    def connect():
        try:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(path)
            return s
        except OSError:
            return None
    s = wait_for(connect, timeout)
    if not s:
        fail("cannot connect to " + path)
    s.settimeout(timeout)
    s.sendall((line + "\n").encode())
    reply = b""
    try:
        while not reply.endswith(b"\n"):
            chunk = s.recv(4096)
            if not chunk:
                break
            reply += chunk
    except socket.timeout:
        pass
    s.close()
    return reply.decode(errors="replace").strip()


def read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def state_of(directory):
    files = {}
    for root, _, names in os.walk(directory):
        for name in sorted(names):
            full = os.path.join(root, name)
            files[os.path.relpath(full, directory)] = read_file(full)
    return files


def session(tern_sim, work):
    run_dir = os.path.join(work, "run-rec")
    state = os.path.join(work, "state-rec")
    log_path = os.path.join(work, "log-rec.txt")
    recording = os.path.join(work, "session.rec")
    with open(log_path, "wb") as out, open(os.path.join(work, "err-rec.txt"), "wb") as err:
        sim = subprocess.Popen([tern_sim, "--virtual", "--state", state, "--run-dir", run_dir,
                                "--record", recording], stdout=out, stderr=err)
    try:
        control = os.path.join(run_dir, "control.sock")
        ap = os.path.join(run_dir, "ap.sock")
        if not wait_for(lambda: b"tern-sim: running" in read_file(os.path.join(work, "err-rec.txt"))):
            fail("tern-sim did not start")

        # The USB serial port: opening it raises DTR; a shell command and its answer.
        usb = os.open(os.path.join(run_dir, "usb"), os.O_RDWR | os.O_NOCTTY)
        os.set_blocking(usb, False)
        seen = bytearray()

        def usb_shows(text):
            def check():
                try:
                    seen.extend(os.read(usb, 65536))
                except BlockingIOError:
                    pass
                return text in seen
            return check
        time.sleep(0.5)
        os.write(usb, b"help\r")
        if not wait_for(usb_shows(b"help")):
            fail("the USB shell did not answer: %r" % bytes(seen[-400:]))

        # UART1: a command line too.
        uart = os.open(os.path.join(run_dir, "uart"), os.O_RDWR | os.O_NOCTTY)
        os.write(uart, b"help\r")
        time.sleep(0.3)

        # Keys and the world on the control endpoint.
        for line in ("key Ok tap", "key Down press", "key Down release", "battery charge 40%"):
            reply = request(control, line)
            if reply != "ok":
                fail("control %r answered %r" % (line, reply))

        # The application processor reads and writes the CPU bus.
        for line in ("1 xfer 69 w0000 r2", "2 xfer 69 w02ff", "3 xfer 69 w0200 r1"):
            reply = request(ap, line)
            if not reply.startswith(line.split()[0] + " "):
                fail("ap %r answered %r" % (line, reply))

        os.write(usb, b"helo\r")  # a mistyped command and its error
        wait_for(usb_shows(b"helo"), 5)
        os.close(usb)

        # A watchdog reset: the simulator restarts itself, the recording goes on.
        if request(control, "reset watchdog") != "ok":
            fail("reset refused")
        if not wait_for(lambda: read_file(log_path).count(b"\n") > 0 and
                        read_file(os.path.join(work, "err-rec.txt")).count(b"tern-sim: running") >= 2):
            fail("the simulator did not come back after the reset")
        if request(control, "key Up tap") != "ok":
            fail("no control endpoint after the reset")
        os.write(uart, b"help\r")
        time.sleep(1.0)
        os.close(uart)
    finally:
        sim.send_signal(signal.SIGINT)
        try:
            sim.wait(30)
        except subprocess.TimeoutExpired:
            sim.kill()
            fail("tern-sim did not stop")
    return recording, read_file(log_path), state_of(state)


def replay(tern_sim, work, recording, n):
    state = os.path.join(work, "state-%d" % n)
    run_dir = os.path.join(work, "run-%d" % n)
    result = subprocess.run([tern_sim, "--virtual", "--state", state, "--run-dir", run_dir,
                             "--replay", recording], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, timeout=300)
    if result.returncode != 0:
        fail("replay %d exited %d: %s" % (n, result.returncode, result.stderr.decode()[-2000:]))
    if b"the replay reached the end of its recording" not in result.stderr:
        fail("replay %d did not reach the end: %s" % (n, result.stderr.decode()[-2000:]))
    return result.stdout, state_of(state)


def main():
    tern_sim = sys.argv[1]
    keep = os.environ.get("TERN_REPLAY_KEEP")  # a directory to leave the run's files in
    with tempfile.TemporaryDirectory(prefix="tern-replay-") as scratch:
        work = keep or scratch
        os.makedirs(work, exist_ok=True)
        recording, log, state = session(tern_sim, work)
        text = read_file(recording).decode()
        lines = text.splitlines()
        if not lines or lines[0] != "tern-sim recording 1":
            fail("no recording header: %r" % text[:200])
        boots = [l for l in lines if l.startswith("boot ")]
        if len(boots) != 2 or not any(l.startswith("reset ") for l in lines):
            fail("the recording does not hold both runs: %s" % text[:3000])
        for channel in (" usb ", " uart1 ", " control.sock ", " ap.sock "):
            if not any(l.startswith("in ") and channel in l for l in lines):
                fail("nothing recorded from%s" % channel)
        if log.count(b"\n") < 10:
            fail("the recorded run logged nothing")
        for n in (1, 2):
            replay_log, replay_state = replay(tern_sim, work, recording, n)
            if replay_log != log:
                a, b = log.splitlines(), replay_log.splitlines()
                for i in range(min(len(a), len(b))):
                    if a[i] != b[i]:
                        fail("replay %d: log line %d differs:\n  %r\n  %r" % (n, i + 1, a[i], b[i]))
                fail("replay %d: log has %d lines, the recording's %d" % (n, len(b), len(a)))
            if replay_state != state:
                differing = [k for k in set(state) | set(replay_state)
                             if state.get(k) != replay_state.get(k)]
                fail("replay %d: state differs in %s" % (n, sorted(differing)))
    print("ok: the session replays to the same log and state, twice")


if __name__ == "__main__":
    main()
