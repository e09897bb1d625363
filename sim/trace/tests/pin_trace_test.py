#!/usr/bin/env python3
"""Pin traces, decoded by a logic analyser's protocol decoders (sigrok-cli), show what the
firmware sent: the charger's identification on the main I2C bus at start-up, the debug log on
its UART byte for byte, a command typed on UART1 and the answer, an LED colour set from the
shell on its WS2812 string.

The buses are drawn at the rates the firmware gives them (the main bus at 400 kHz, the CPU
bus at 1 MHz, where the application processor reads the running firmware's version), and a run
traced gives the same debug log as a run not traced.

The session is a recording written here by hand, in the real-time form (inputs at simulated
times), replayed in virtual time: the USB terminal opens, "led 4 0" (Power red) is typed on it,
"help" on UART1, the application processor reads register 0xF002.

usage: pin_trace_test.py TERN_SIM SIGROK_CLI
"""
import os
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "program", "tests"))


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


def hexed(data):
    return data.hex() if data else "-"


def run(args, **kw):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300, **kw)


def decode(sigrok, vcd, decoder, annotations=None, binary=None, reader="vcd:compress=20000"):
    # Idle stretches longer than 20 us are shortened: nothing the decoders need lasts as long
    # inside a frame.
    args = [sigrok, "-I", reader, "-i", vcd, "-P", decoder]
    if annotations:
        args += ["-A", annotations]
    if binary:
        args += ["-B", binary]
    result = run(args)
    if result.returncode != 0:
        fail("sigrok-cli %s: %s" % (decoder, result.stderr.decode()[-1000:]))
    return result.stdout


def i2c_transactions(text):
    """The decoder's lines as transactions: [(address, 'W'|'R', [bytes])...]."""
    out = []
    for line in text.decode().splitlines():
        _, _, what = line.partition(": ")
        if what.startswith("Address write: ") or what.startswith("Address read: "):
            out.append((int(what.split(": ")[1], 16), "W" if "write" in what else "R", []))
        elif what.startswith("Data write: ") or what.startswith("Data read: "):
            if not out:
                fail("an I2C data byte before any address: " + line)
            out[-1][2].append(int(what.split(": ")[1], 16))
    return out


def levels_of(vcd, name):
    """[(time ns, '0'|'1')] of the VCD signal `name`, one per time: the level at a time is the
    last one written for it, as a logic analyser samples."""
    ident = None
    levels = []  # (time, level), one per time
    now = 0
    with open(vcd) as f:
        for line in f:
            if line.startswith("$var") and line.split()[4] == name:
                ident = line.split()[3]
            elif line.startswith("#"):
                now = int(line[1:])
            elif ident and line[:1] in "01" and line[1:].strip() == ident:
                if levels and levels[-1][0] == now:
                    levels[-1] = (now, line[0])
                else:
                    levels.append((now, line[0]))
    return levels


def rising_edges(vcd, name):
    levels = levels_of(vcd, name)
    return [t for (t, l), (_, before) in zip(levels[1:], levels) if l == "1" and before == "0"]


def longest_low(vcd, name):
    levels = levels_of(vcd, name)
    return max([b[0] - a[0] for a, b in zip(levels, levels[1:]) if a[1] == "0"] or [0])


def bit_period(vcd, scl):
    """The shortest and the most common time between two rises of a clock line."""
    rises = rising_edges(vcd, scl)
    gaps = [b - a for a, b in zip(rises, rises[1:])]
    if not gaps:
        fail("%s never rose" % scl)
    return min(gaps), max(set(gaps), key=gaps.count)


def check_backlight(tern_sim, work):
    from record_replay_test import read_file, request, wait_for
    vcd = os.path.join(work, "backlight.vcd")
    run_dir = os.path.join(work, "run-bl")
    err_path = os.path.join(work, "err-bl.txt")
    with open(err_path, "wb") as err:
        # In real time: the backlight goes off after 10 s without input, which in virtual time
        # can pass between two requests.
        sim = subprocess.Popen([tern_sim, "--no-page",
                                "--state", os.path.join(work, "state-bl"), "--run-dir", run_dir,
                                "--trace-pins", vcd, "--pins", "backlight"],
                               stdout=subprocess.DEVNULL, stderr=err)
    try:
        if not wait_for(lambda: b"tern-sim: running" in read_file(err_path)):
            fail("tern-sim did not start")
        control = os.path.join(run_dir, "control.sock")
        # The desktop is up and the backlight on once the simulated clock has run a while.
        wait_for(lambda: int(request(control, "time").split()[1]) > 3000000)
        leds = request(control, "leds")
    finally:
        sim.send_signal(signal.SIGINT)
        sim.wait(60)
    words = leds.split("backlight ", 1)[1].split()
    level, period = (int(x) for x in words[0].split("/"))
    if words[2] != "on" or not 0 < level < period:
        fail("the backlight is not dimmed by its PWM: %r" % leds)
    levels = levels_of(vcd, "gpio6_backlight_pwm")
    pulses = [(a[0], b[0]) for a, b in zip(levels, levels[1:]) if a[1] == "1" and b[1] == "0"]
    if len(pulses) < 1000:
        fail("%d backlight pulses traced" % len(pulses))
    last = pulses[-200:]  # the settings the control endpoint reported
    cycle = (last[-1][0] - last[0][0]) / (len(last) - 1)
    high = sum(b - a for a, b in last) / len(last)
    if abs(high / cycle - level / period) > 0.002:
        fail("the backlight pulses are high %.4f of %.0f ns, the PWM's level is %d/%d" %
             (high / cycle, cycle, level, period))


def main():
    tern_sim, sigrok = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="tern-trace-") as work:
        recording = os.path.join(work, "script.rec")
        with open(recording, "w") as f:
            f.write("tern-sim recording 1\n")
            f.write("boot real 0 power-on\n")
            f.write("in 0 2500000 usb %s\n" % hexed(b"o115200"))
            f.write("in 0 3000000 usb %s\n" % hexed(b"dled 4 0\r"))
            f.write("in 0 3000000 uart1 %s\n" % hexed(b"help\r"))
            f.write("in 0 3500000 ap.sock %s\n" % hexed(b"l1 1 xfer 69 wF002 r2"))
            f.write("stop 4000000\n")
        # Every named pin but the backlight: its PWM changes every few microseconds, which
        # leaves sigrok's VCD reader no idle stretch to shorten (it is checked on its own below).
        vcd = os.path.join(work, "all.vcd")
        result = run([tern_sim, "--virtual", "--state", os.path.join(work, "state"),
                      "--run-dir", os.path.join(work, "run"), "--replay", recording,
                      "--trace-pins", vcd, "--pins",
                      "control-i2c,main-i2c,cpu-i2c,uart1,debug-uart,ws2812,touch-rdy,cpu-int,frame"])
        if result.returncode != 0:
            fail("tern-sim exited %d: %s" % (result.returncode, result.stderr.decode()[-2000:]))
        log = result.stdout

        # The debug log on GPIO 41, decoded, is what tern-sim printed.
        debug = decode(sigrok, vcd, "uart:rx=gpio41_debug_tx:baudrate=1500000", binary="uart=rx")
        if debug != log:
            fail("the debug UART decodes to %d bytes, the log has %d; first difference at %d" %
                 (len(debug), len(log),
                  next((i for i, (a, b) in enumerate(zip(debug, log)) if a != b),
                       min(len(debug), len(log)))))

        # The charger's identification at start-up: its part information register (0x48) read
        # on the main bus, and what it held is what the firmware reported.
        main_bus = i2c_transactions(decode(
            sigrok, vcd, "i2c:scl=gpio23_main_scl:sda=gpio22_main_sda",
            annotations="i2c=address-read:address-write:data-read:data-write"))
        ident = None
        for i in range(len(main_bus) - 1):
            if main_bus[i] == (0x6B, "W", [0x48]) and main_bus[i + 1][:2] == (0x6B, "R"):
                ident = main_bus[i + 1][2]
                break
        if not ident:
            fail("no read of the charger's register 0x48 on the main bus: %r" % main_bus[:20])
        part, revision = (ident[0] >> 3) & 7, ident[0] & 7
        reported = b"Detected BQ2579%d, revision %d" % (part + 5, revision)
        if reported not in log:
            fail("the bus shows part %d revision %d (%s), the log does not say %r" %
                 (part, revision, hex(ident[0]), reported))

        # Each bus at its own rate: one SCL rise a bit time.
        for scl, hz in (("gpio23_main_scl", 400000), ("gpio3_cpu_scl", 1000000)):
            shortest, usual = bit_period(vcd, scl)
            if shortest != 10**9 // hz or usual != 10**9 // hz:
                fail("%s: bit times of %d ns (mostly %d), not %d" %
                     (scl, shortest, usual, 10**9 // hz))

        # Nothing holds the main bus's data line down: each side lets it go after its
        # acknowledge, and the lines are released between transactions and while the bus is
        # shut down. (SCL may stay low between a write and the read that follows it with a
        # repeated start: the master holds the bus meanwhile.)
        low = longest_low(vcd, "gpio22_main_sda")
        if low > 100000:
            fail("the main bus's SDA is held low for %d ns" % low)

        # The CPU bus: the application processor's read of the running version (0x0100, the
        # factory image of a fresh flash; registers go least significant byte first), the
        # firmware's slave answering at 0x69.
        cpu_bus = i2c_transactions(decode(
            sigrok, vcd, "i2c:scl=gpio3_cpu_scl:sda=gpio2_cpu_sda",
            annotations="i2c=address-read:address-write:data-read:data-write",
            reader="vcd:compress=5000"))
        if cpu_bus != [(0x69, "W", [0xF0, 0x02]), (0x69, "R", [0x00, 0x01])]:
            fail("the CPU bus decodes to %r" % cpu_bus)

        # A run not traced logs the same.
        plain = run([tern_sim, "--virtual", "--state", os.path.join(work, "state-plain"),
                     "--run-dir", os.path.join(work, "run-plain"), "--replay", recording])
        if plain.returncode != 0 or plain.stdout != log:
            fail("the run without a trace logs differently (exit %d)" % plain.returncode)

        # UART1: the bytes typed, and the command line's answer.
        typed = decode(sigrok, vcd, "uart:rx=gpio37_uart1_rx:baudrate=1500000", binary="uart=rx")
        if typed != b"help\r":
            fail("UART1 RX decodes to %r" % typed)
        answer = decode(sigrok, vcd, "uart:tx=gpio36_uart1_tx:baudrate=1500000", binary="uart=tx")
        echoed = answer.find(b">: help")
        if echoed < 0 or answer.find(b"Available commands:", echoed) < 0:
            fail("no answer to help on UART1 TX: %r" % answer[-300:])

        # The Power LED (string 2) turned red, on that string only.
        colours = {}
        for pin in ("gpio29_led_string1", "gpio30_led_string2", "gpio31_led_string3"):
            # 25 ns samples are fine enough for the WS2812's 400/800 ns pulses; 50 us of idle
            # line (the latch) stays long enough to be seen.
            colours[pin] = decode(sigrok, vcd, "rgb_led_ws281x:din=" + pin,
                                  annotations="rgb_led_ws281x=rgb",
                                  reader="vcd:compress=2000:downsample=25").decode()
        if "#7f0000" not in colours["gpio30_led_string2"]:
            fail("string 2 never shows 7f0000: %r" % colours["gpio30_led_string2"][-500:])
        for pin in ("gpio29_led_string1", "gpio31_led_string3"):
            if "#7f0000" in colours[pin]:
                fail("%s shows the Power LED's colour too" % pin)

        # The backlight's PWM: the pulses on GPIO 6 have the compare level and period that
        # the control endpoint reports for the slice the firmware set up.
        check_backlight(tern_sim, work)

        # --pins: only the chosen signals are in the file, and they decode the same.
        some = os.path.join(work, "some.vcd")
        result = run([tern_sim, "--virtual", "--state", os.path.join(work, "state2"),
                      "--run-dir", os.path.join(work, "run2"), "--replay", recording,
                      "--trace-pins", some, "--pins", "main-i2c,41"])
        if result.returncode != 0:
            fail("tern-sim --pins exited %d" % result.returncode)
        header = open(some).read().split("$enddefinitions", 1)[0]
        names = [l.split()[4] for l in header.splitlines() if l.startswith("$var")]
        if names != ["gpio22_main_sda", "gpio23_main_scl", "gpio41_debug_tx"]:
            fail("--pins main-i2c,41 traced %r" % names)
        if decode(sigrok, some, "uart:rx=gpio41_debug_tx:baudrate=1500000",
                  binary="uart=rx") != result.stdout:
            fail("the debug UART of the smaller trace does not decode to the log")
        bad = run([tern_sim, "--virtual", "--trace-pins", some, "--pins", "main-i2c,nosuch",
                   "--state", os.path.join(work, "state3"), "--run-dir", os.path.join(work, "run3")])
        if bad.returncode != 2 or b"nosuch" not in bad.stderr:
            fail("an unknown pin name was not refused: %d %r" % (bad.returncode, bad.stderr[-300:]))
    print("ok: the pin traces decode to what the firmware sent")


if __name__ == "__main__":
    main()
