#!/usr/bin/env python3
"""A recording of a session that ends in a crash replays to the same crash report.

tern-sim runs in virtual time with --record and --allow-crash; the session types a shell command
on the USB serial port, reads a register from the application processor's side, then asks the
control endpoint for a crash (the processor takes a hard fault). The simulator prints the
firmware's crash report and exits non-zero, and the recording ends with the halt. Played back
from a fresh state directory, the recording reaches the same crash by itself: the same debug
log up to and including the report, the same exit status, the same halt message.

Without --allow-crash the request is refused and the firmware runs on.

usage: crash_replay_test.py TERN_SIM
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from record_replay_test import fail, read_file, request, wait_for  # noqa: E402


# The report's free-stack figures are painted high-water marks, and the simulator's own input
# handling still reaches a task's stack in a live run differently from a replay by a few dozen
# bytes: they must agree within STACK_SLACK bytes, one by one. Everything else must be identical.
STACK_FIGURE = re.compile(rb"(\s)\d+( bytes free)")
STACK_SLACK = 256


def stack_figures(log):
    return [int(m.group(0).split()[0]) for m in STACK_FIGURE.finditer(log)]


def same_report(log):
    return STACK_FIGURE.sub(rb"\1N\2", log)


def main():
    tern_sim = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="tern-crash-") as work:
        run_dir = os.path.join(work, "run-rec")
        log_path = os.path.join(work, "log-rec.txt")
        err_path = os.path.join(work, "err-rec.txt")
        recording = os.path.join(work, "crash.rec")
        with open(log_path, "wb") as out, open(err_path, "wb") as err:
            sim = subprocess.Popen([tern_sim, "--virtual", "--allow-crash", "--no-page",
                                    "--state", os.path.join(work, "state-rec"),
                                    "--run-dir", run_dir, "--record", recording],
                                   stdout=out, stderr=err)
        try:
            if not wait_for(lambda: b"tern-sim: running" in read_file(err_path)):
                fail("tern-sim did not start")
            control = os.path.join(run_dir, "control.sock")
            usb = os.open(os.path.join(run_dir, "usb"), os.O_RDWR | os.O_NOCTTY)
            time.sleep(0.5)
            os.write(usb, b"help\r")
            time.sleep(0.3)
            reply = request(os.path.join(run_dir, "ap.sock"), "1 xfer 69 wF002 r2")
            if reply != "1 ok 0001":
                fail("the version read answered %r" % reply)
            if request(control, "crash") != "ok":
                fail("the crash request was refused")
            try:
                code = sim.wait(30)
            except subprocess.TimeoutExpired:
                fail("tern-sim did not stop after the crash")
            os.close(usb)
        finally:
            if sim.poll() is None:
                sim.send_signal(signal.SIGINT)
                sim.wait(30)
        log, err = read_file(log_path), read_file(err_path).decode(errors="replace")
        if code == 0:
            fail("tern-sim exited 0 after the crash")
        halted = [l for l in err.splitlines() if "the firmware halted" in l]
        if not halted:
            fail("no halt on standard error: %s" % err[-1500:])
        if b"HardFault" not in log and b"Hard fault" not in log and b"hard fault" not in log:
            fail("no crash report in the log: %r" % log[-1500:])
        lines = read_file(recording).decode().splitlines()
        if not lines or not lines[-1].startswith("halt "):
            fail("the recording does not end with the halt: %r" % lines[-3:])
        if not any(l.startswith("in ") and " control.sock " in l for l in lines):
            fail("the crash request was not recorded")

        for n in (1, 2):
            result = subprocess.run([tern_sim, "--virtual", "--allow-crash", "--no-page",
                                     "--state", os.path.join(work, "state-%d" % n),
                                     "--run-dir", os.path.join(work, "run-%d" % n),
                                     "--replay", recording],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
            if result.returncode != code:
                fail("replay %d exited %d, the recorded run %d: %s" %
                     (n, result.returncode, code, result.stderr.decode()[-1500:]))
            if same_report(result.stdout) != same_report(log):
                a, b = same_report(log).splitlines(), same_report(result.stdout).splitlines()
                for i in range(min(len(a), len(b))):
                    if a[i] != b[i]:
                        fail("replay %d: log line %d differs:\n  %r\n  %r" % (n, i + 1, a[i], b[i]))
                fail("replay %d: log has %d lines, the recorded run's %d" % (n, len(b), len(a)))
            a, b = stack_figures(log), stack_figures(result.stdout)
            if not a or len(a) != len(b) or any(abs(x - y) > STACK_SLACK for x, y in zip(a, b)):
                fail("replay %d: the stack figures %r, the recorded run's %r" % (n, b, a))
            replay_halted = [l for l in result.stderr.decode().splitlines()
                             if "the firmware halted" in l]
            if replay_halted != halted:
                fail("replay %d halted with %r, the recorded run with %r" %
                     (n, replay_halted, halted))

        # Without --allow-crash the request is refused and nothing happens.
        run_dir = os.path.join(work, "run-off")
        err_path = os.path.join(work, "err-off.txt")
        with open(err_path, "wb") as err:
            sim = subprocess.Popen([tern_sim, "--virtual", "--no-page",
                                    "--state", os.path.join(work, "state-off"),
                                    "--run-dir", run_dir], stdout=subprocess.DEVNULL, stderr=err)
        try:
            if not wait_for(lambda: b"tern-sim: running" in read_file(err_path)):
                fail("tern-sim did not start")
            reply = request(os.path.join(run_dir, "control.sock"), "crash")
            if not reply.startswith("error "):
                fail("crash without --allow-crash answered %r" % reply)
            if request(os.path.join(run_dir, "control.sock"), "time").split()[0] != "ok":
                fail("the simulator did not run on after a refused crash")
            if sim.poll() is not None:
                fail("tern-sim stopped after a refused crash")
        finally:
            sim.send_signal(signal.SIGINT)
            sim.wait(30)
    print("ok: the recorded crash replays to the same report, twice")


if __name__ == "__main__":
    main()
