#!/usr/bin/env python3
"""Checks that everything the CPU bus's interrupt (I2C1, the application processor's link) can
run lies in SRAM: that interrupt is served while the flash is busy with a page program, when
code in the flash (XIP) cannot be fetched.

ram_path_check.py OBJDUMP NM FIRMWARE.elf

The image must be linked with its relocations kept (-Wl,-q). Starting from the interrupt's
handler, the check follows every direct call and branch into another function (through the
linker's long-branch veneers), and the calls through pointers that the table below names, and
fails naming every reached function outside SRAM, every reached call to a symbol the image does
not define, every reached call through a pointer the table does not name, every handler
installed for such a call that the table leaves out, and every named constant in flash that
the reached code addresses.
"""
import re
import subprocess
import sys
import tempfile

# The handler installed on the I2C1 line.
ROOTS = ["(anonymous namespace)::i2c_slave_irq_handler"]

# Calls through pointers on the path: the calling function and what it may call.
POINTER_CALLS = {
    # The slave driver's event handler: the HAL's CPU bus.
    "(anonymous namespace)::report": ["(anonymous namespace)::cpu_slave_event"],
    # The CPU bus's slave callback: the intercom.
    "(anonymous namespace)::dispatch_slave_event": ["i2c_intercom_isr"],
    # The intercom's state machine.
    "i2c_intercom_isr": ["(anonymous namespace)::on_idle", "(anonymous namespace)::on_start",
                         "(anonymous namespace)::on_address_set",
                         "(anonymous namespace)::on_address_no_set",
                         "(anonymous namespace)::on_data_transmitted"],
    # The CPU bus's slave transfers.
    "molt_hal_i2c_slave_write_blocking": ["(anonymous namespace)::slave_write"],
    "molt_hal_i2c_slave_read_blocking": ["(anonymous namespace)::slave_read"],
    # The register store's region read callbacks: no region of the firmware has one.
    "i2c_register_read_start": [],
    # Its write callbacks: the updater's registers and frame, the negotiator's registers.
    "i2c_register_write": ["updater_on_i2c_command_reg_write", "updater_on_i2c_crc_reg_write",
                           "updater_on_i2c_blocks_reg_write", "updater_on_i2c_data_write",
                           "(anonymous namespace)::on_register_write"],
}

# Where those pointers are installed: a call to the function on the left hands the register on
# the right a handler that the function named after it calls. Every handler the image installs
# this way (a constant loaded into that register before the call) must be in that function's
# list above, so that a new one cannot be left out of the walk.
REGISTRATIONS = {
    "i2c_slave_init": [("r2", "(anonymous namespace)::report")],
    "molt_hal_i2c_slave_set_callback": [("r1", "(anonymous namespace)::dispatch_slave_event")],
    "i2c_register_add_writable": [("r2", "i2c_register_write")],
    "i2c_register_add_region": [("r2", "i2c_register_read_start"), ("r3", "i2c_register_write")],
}
# Functions that hand back a handler they took from the driver's own state (a reset).
REINSTALLS = {"i2c_slave_reset"}
# Installs whose handler the register tracking cannot follow, each checked by hand: the
# negotiator's frame region has no read handler (a null the compiler takes from a loop
# counter that has run down to zero).
UNSEEN = {("i2c_negotiator_srv", "i2c_register_add_region", "r2")}

# Ends of the path that stop the device: a failed check's crash report halts it (the report
# itself then runs from flash; the fault it may take there halts it all the same).
STOPS = {"__molt_crash_implementation", "krn::assert_failed"}

# Calls a function on the path makes only in thread mode, on the branch it takes after asking
# whether an interrupt runs (the message queues, event flags and the event loop's wake-up do):
# the kernel's waiting calls. The kernel halts on one made from an interrupt.
THREAD_ONLY = {"krn_queue_send", "krn_queue_receive", "krn_task_notify", "krn_semaphore_take",
               "krn_semaphore_give", "krn_event_group_set_bits"}

SRAM = (0x20000000, 0x20082000)
FLASH = (0x10000000, 0x11000000)
BRANCH = re.compile(r"^\s*([0-9a-f]+):\s+(bl|blx|b|b\.n|b\.w|b(?:eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|"
                    r"hi|ls|ge|lt|gt|le)(?:\.n|\.w)?)\s+([0-9a-f]+)\s+<")
LDR_PC = re.compile(r"^\s*([0-9a-f]+):\s+ldr(?:\.w)?\s+(r\d+), \[pc, #-?\d+\]\s+@ \(([0-9a-f]+)")
MOV_IMM = re.compile(r"^\s*[0-9a-f]+:\s+movs?(?:\.w)?\s+(r\d+), #(\d+)")
MOV_REG = re.compile(r"^\s*[0-9a-f]+:\s+movs?\s+(r\d+), (r\d+)$")
WRITES = re.compile(r"^\s*[0-9a-f]+:\s+\S+\s+(r\d+)\b")
INDIRECT = re.compile(r"^\s*[0-9a-f]+:\s+(blx|bx)\s+(r\d+|ip|r1[0-2])\s*$")
RELOC = re.compile(r"^\s*([0-9a-f]+):\s+R_ARM_(?:THM_)?(?:CALL|JUMP\d+|PC\d+)\s+(\S+)")
FUNC = re.compile(r"^([0-9a-f]+) <(.+)>:$")
WORD = re.compile(r"^\s*[0-9a-f]+:\s+\.word\s+0x([0-9a-f]+)")


ANON = "(anonymous namespace)::"


def short(pretty):
    """The name without its parameter list (and clone suffix), as the tables give it."""
    head = ANON if pretty.startswith(ANON) else ""
    rest = pretty[len(head):]
    cut = rest.find("(")
    return head + (rest[:cut] if cut > 0 else rest)


def objcopy_of(objdump):
    return objdump[: -len("objdump")] + "objcopy" if objdump.endswith("objdump") else "objcopy"


def flash_image(objcopy, elf):
    """The bytes the image puts in the flash from its start (code and read-only data)."""
    with tempfile.NamedTemporaryFile() as out:
        subprocess.run([objcopy, "-O", "binary", "-j", ".vectors", "-j", ".text", elf,
                        out.name], check=True)
        return out.read()


def flash_objects(objdump, elf):
    """The named data objects in the flash: (start, end, name)."""
    out = subprocess.run([objdump, "-t", elf], capture_output=True, text=True,
                         check=True).stdout
    objects = []
    for line in out.splitlines():
        m = re.match(r"^([0-9a-f]{8}) (.{7}) \S+\s+([0-9a-f]+)\s+(\S+)$", line)
        if m and "O" in m.group(2):
            start, size = int(m.group(1), 16), int(m.group(3), 16)
            if FLASH[0] <= start < FLASH[1]:
                objects.append((start, start + max(size, 1), m.group(4)))
    return objects


def is_text(image, offset):
    """A NUL-terminated run of printable characters starts at `offset`."""
    end = image.find(b"\0", offset)
    if end <= offset:
        return False
    return all(32 <= c < 127 or c in (9, 10) for c in image[offset:end])


def demangle(names):
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True,
                         check=True).stdout.splitlines()
    return dict(zip(names, out))


def main():
    objdump, nm, elf = sys.argv[1:4]
    undefined = set(subprocess.run([nm, "-u", elf], capture_output=True, text=True,
                                   check=True).stdout.split()) - {"U", "w"}
    dis = subprocess.run([objdump, "-dr", "--no-show-raw-insn", elf], capture_output=True,
                         text=True, check=True).stdout.splitlines()
    funcs = {}  # address -> {"name", "calls": [address], "unresolved": set, "indirect": bool}
    order = []
    current = None
    pending = {}  # address of a branch -> its target address
    relocs = {}  # address of a call -> the symbol its relocation names
    literals = {}  # address -> word, of the literal pools
    for line in dis:
        m = FUNC.match(line)
        if m:
            current = {"addr": int(m.group(1), 16), "name": m.group(2), "calls": [],
                       "unresolved": set(), "indirect": False, "words": [], "lines": []}
            funcs[current["addr"]] = current
            order.append(current["addr"])
            pending = {}
            continue
        if current is None:
            continue
        current["lines"].append(line)
        m = RELOC.match(line)
        if m:
            relocs[int(m.group(1), 16)] = m.group(2)
        m = BRANCH.match(line)
        if m:
            at, target = int(m.group(1), 16), int(m.group(3), 16)
            pending[at] = target
            current["calls"].append((at, target))
            continue
        m = RELOC.match(line)
        if m and int(m.group(1), 16) in pending and m.group(2) in undefined:
            at = int(m.group(1), 16)
            current["calls"] = [c for c in current["calls"] if c[0] != at]
            current["unresolved"].add(m.group(2))
            continue
        if INDIRECT.match(line):
            current["indirect"] = True
            continue
        m = WORD.match(line)
        if m:
            current["words"].append(int(m.group(1), 16))
            literals[int(line.split(":")[0], 16)] = int(m.group(1), 16)
    starts = sorted(funcs)
    ends = {a: (starts[i + 1] if i + 1 < len(starts) else a + 4) for i, a in enumerate(starts)}
    names = demangle([f["name"] for f in funcs.values()])
    by_name = {}
    for f in funcs.values():
        f["pretty"] = names[f["name"]]
        f["short"] = short(f["pretty"])
        by_name.setdefault(f["short"], []).append(f)
        if f["name"].endswith("_veneer") and f["words"]:
            f["calls"].append((f["addr"], f["words"][0] & ~1))

    def owner(address):
        lo, hi = 0, len(starts) - 1
        while lo <= hi:
            mid = (lo + hi) // 2
            if starts[mid] <= address:
                lo = mid + 1
            else:
                hi = mid - 1
        a = starts[hi] if hi >= 0 else None
        return funcs[a] if a is not None and address < ends[a] else None

    problems = []
    seen = set()
    work = []
    for root in ROOTS:
        if root not in by_name:
            problems.append(f"the interrupt handler {root} is not in the image")
        work += [(f, "the I2C1 interrupt") for f in by_name.get(root, [])]
    for caller, callees in POINTER_CALLS.items():
        if caller not in by_name:
            problems.append(f"the table names {caller}, which is not in the image")
        for callee in callees:
            if callee not in by_name:
                problems.append(f"the table names {callee}, which is not in the image")
    for f in funcs.values():
        regs = {}
        for line in f["lines"]:
            m = LDR_PC.match(line)
            if m:
                regs[m.group(2)] = literals.get(int(m.group(3), 16))
                continue
            m = MOV_IMM.match(line)
            if m:
                regs[m.group(1)] = int(m.group(2))
                continue
            m = MOV_REG.match(line)
            if m:
                regs[m.group(1)] = regs.get(m.group(2))
                continue
            m = BRANCH.match(line)
            if m:
                callee = relocs.get(int(m.group(1), 16))
                for reg, dispatcher in REGISTRATIONS.get(callee, []):
                    value = regs.get(reg)
                    if value == 0:
                        continue  # no handler
                    if f["short"] in REINSTALLS or (f["short"], callee, reg) in UNSEEN:
                        continue
                    g = owner(value & ~1) if value is not None else None
                    if g is None or g["addr"] != value & ~1:
                        problems.append(f"{f['pretty']} installs a handler with {callee} that "
                                        "the check cannot see: name it in the tables")
                    elif g["short"] not in POINTER_CALLS.get(dispatcher, []):
                        problems.append(f"{f['pretty']} installs {g['pretty']} with {callee}, "
                                        f"which the table does not list for {dispatcher}")
                for reg in ("r0", "r1", "r2", "r3", "r12"):  # a call keeps r4-r11
                    regs.pop(reg, None)
                continue
            m = WRITES.match(line)
            if m:
                regs.pop(m.group(1), None)
    while work:
        f, via = work.pop()
        if f["addr"] in seen:
            continue
        seen.add(f["addr"])
        if f["short"] in STOPS or f["short"] in THREAD_ONLY:
            continue
        in_sram = SRAM[0] <= f["addr"] < SRAM[1]
        if not in_sram and not f["name"].endswith("_veneer"):
            problems.append(f"{f['pretty']} at {f['addr']:#010x} is outside SRAM (reached from "
                            f"{via})")
        for sym in sorted(f["unresolved"]):
            problems.append(f"{f['pretty']} calls {sym}, which the image does not define")
        if f["indirect"]:
            if f["short"] not in POINTER_CALLS:
                problems.append(f"{f['pretty']} calls through a pointer the table does not name")
            for callee in POINTER_CALLS.get(f["short"], []):
                work += [(g, f["pretty"]) for g in by_name.get(callee, [])]
        for _, target in f["calls"]:
            g = owner(target)
            if g is None:
                problems.append(f"{f['pretty']} branches to {target:#010x}, in no function")
            elif g is not f:
                work.append((g, f["pretty"]))
    # Data the reached code addresses in the flash (a constant table, a pin, a handle): read
    # while the flash is busy it would fault as code there does. Text (a failed check's file
    # name) is passed on to the crash report only, which stops the device anyway.
    image = flash_image(objcopy_of(objdump), elf)
    objects = flash_objects(objdump, elf)
    for a in sorted(seen):
        f = funcs[a]
        if f["name"].endswith("_veneer") or f["short"] in STOPS:
            continue
        for w in sorted(set(f["words"])):
            if not FLASH[0] <= w < FLASH[1]:
                continue
            named = next((n for lo, hi, n in objects if lo <= w < hi), None)
            if named is None and is_text(image, w - FLASH[0]):
                continue
            what = names.get(named, named) if named else "data"
            problems.append(f"{f['pretty']} addresses {what} at {w:#010x}, in flash")
    print(f"{len(seen)} functions reached from the I2C1 interrupt")
    for p in problems:
        print("FAIL: " + p)
    if problems:
        return 1
    print("every one of them is in SRAM")
    return 0


if __name__ == "__main__":
    sys.exit(main())
