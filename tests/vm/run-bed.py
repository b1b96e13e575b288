#!/usr/bin/env python3
"""The virtual-machine test bed: sorbel-cli on the real Linux serial drivers.

Usage: tests/vm/run-bed.py [BUILD_DIR]      (default build/test; needs its sorbel-cli,
                                             sorbel-target and tests/vm/sorbel-vm-lines)
       tests/vm/run-bed.py [BUILD_DIR] --figure
                                            instead of the cases, the wire figure through
                                            ftdi_sio: a full 62 KiB image at 115200 with
                                            verify, one command per record and joined, each
                                            against the data floor

A small QEMU guest (Debian's kernel, busybox, sorbel-cli, no disk, no network) gets a 16550
UART (its ttyS1) and up to two emulated FTDI USB adapters (usb-serial on an xHCI controller,
driven by ftdi_sio). Each is wired through a QEMU "serial" chardev to a sorbel-target on the
host's side, on the pseudo-terminal that the target opened. The guest's init
(tests/vm/init.sh) takes one command a line on its console, runs sorbel-cli and answers on
the console; this script starts a fresh target for every case, plugs and unplugs the adapters
through QMP, and checks the exit status, what the guest saw and the target's flash.

The kernel package is fetched with `apt-get download` and unpacked with `dpkg-deb -x` into
BUILD_DIR/vm; nothing is installed. The guest runs under TCG (software emulation); with
SORBEL_VM_ACCEL=kvm it tries KVM first and falls back to TCG when the boot times out.
One line is printed per case; the exit status is 0 when every case passed.
"""

import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

BED_LIMIT = 170.0  # seconds for the whole bed, boot included; a hang fails the bed
BOOT_LIMIT = {"tcg": 60.0, "kvm": 20.0}
CASE_LIMIT = 75.0
# The figure's downloads are the full image: one command a record takes a minute and more
# through the emulated adapter on a loaded machine.
FIGURE_LIMITS = (400.0, 240.0)  # the bed, a case
UNPLUG_DELAY = 0.4  # after the guest says the write pass began, so the unplug is inside it
HANG_UP_LIMIT = 2.0  # the adapter gone -> sorbel-cli ended
KERNEL_META = "linux-image-amd64"
MODULES = ["usb-common", "usbcore", "xhci-hcd", "xhci-pci", "usbserial", "ftdi_sio"]
FLASH_SIZE = 0x10000
LOADER_START = 0xF800  # the simulated loader's own area; erase and write are refused there

ROOT = Path(__file__).resolve().parents[2]
HERE = Path(__file__).resolve().parent


class Failure(Exception):
    pass


def log(text):
    print(f"vm: {text}", flush=True)


# --- preparation: the kernel and the initramfs ---------------------------------------------


def run(cmd, **kwargs):
    return subprocess.run(cmd, check=False, capture_output=True, text=True, timeout=300, **kwargs)


def fetch_kernel(work):
    """The versioned image package behind linux-image-amd64: its kernel and the modules the
    guest loads, kept under work/kernel/PACKAGE (the rest of the package is dropped)."""
    depends = run(["apt-cache", "depends", KERNEL_META]).stdout
    match = re.search(r"Depends: (linux-image-\S+)", depends)
    if not match:
        raise Failure(f"apt-cache cannot resolve {KERNEL_META} to an image package")
    package = match.group(1)
    kept = work / "kernel" / package
    if not (kept / ".complete").exists():
        debs = work / "deb"
        shutil.rmtree(debs, ignore_errors=True)
        debs.mkdir(parents=True)
        get = ["apt-get", "download", "-o", "APT::Sandbox::User=root", package]
        result = run(get, cwd=debs)
        if result.returncode != 0:  # package lists too old for the archive: refresh once
            run(([] if os.geteuid() == 0 else ["sudo"]) + ["apt-get", "update", "-qq"])
            result = run(get, cwd=debs)
        files = sorted(debs.glob(f"{package}_*.deb"))
        if result.returncode != 0 or not files:
            raise Failure(f"apt-get download {package} failed: {result.stderr.strip()}")
        unpacked = debs / "unpacked"
        result = run(["dpkg-deb", "-x", str(files[0]), str(unpacked)])
        if result.returncode != 0:
            raise Failure(f"dpkg-deb -x {files[0]} failed: {result.stderr.strip()}")
        shutil.rmtree(kept, ignore_errors=True)
        kept.mkdir(parents=True)
        for image in (unpacked / "boot").glob("vmlinuz-*"):
            shutil.copy(image, kept / "vmlinuz")
        for module in MODULES:
            for found in unpacked.glob(f"lib/modules/*/kernel/**/{module}.ko"):
                shutil.copy(found, kept / found.name)
        shutil.rmtree(debs)
        (kept / ".complete").touch()
    missing = [m for m in ["vmlinuz"] + [f"{m}.ko" for m in MODULES] if not (kept / m).exists()]
    if missing:
        raise Failure(f"the package {package} lacks {', '.join(missing)}")
    return package, kept / "vmlinuz", kept


def shared_libraries(program):
    """Every library ldd names for program, the dynamic loader included."""
    out = run(["ldd", str(program)]).stdout
    return sorted(set(re.findall(r"(/\S+) \(0x", out)))


def write_cpio(path, entries):
    """A newc initramfs; entries are (name, mode, data, rdev)."""

    def field(*values):
        return "".join(f"{v:08X}" for v in values)

    def pad(n):
        return b"\0" * (-n % 4)

    with open(path, "wb") as out:
        for ino, (name, mode, data, rdev) in enumerate(entries + [("TRAILER!!!", 0, b"", (0, 0))]):
            encoded = name.encode() + b"\0"
            header = ("070701" + field(ino + 1, mode, 0, 0, 1, 0, len(data), 0, 0, *rdev,
                                       len(encoded), 0)).encode()
            out.write(header + encoded + pad(len(header) + len(encoded)))
            out.write(data + pad(len(data)))


def write_full_image(path):
    """A full image as a linker writes it: 16-byte records over 0x0000-0xF7EF, then the end
    record. Returns its data bytes."""
    lines, total = [], 0
    for address in range(0, LOADER_START - 16, 16):
        data = bytes((address * 7 + i * 13 + (address >> 8)) & 0xFF for i in range(16))
        record = bytes([16, address >> 8, address & 0xFF, 0]) + data
        lines.append(":" + (record + bytes([-sum(record) & 0xFF])).hex().upper())
        total += 16
    lines.append(":00000001FF")
    path.write_text("\n".join(lines) + "\n")
    return total


def build_initramfs(build, modules_dir, path, extra_files=None):
    programs = {
        "bin/sorbel-cli": build / "bin" / "sorbel-cli",
        "bin/sorbel-vm-lines": build / "tests" / "vm" / "sorbel-vm-lines",
        "bin/busybox": Path("/bin/busybox"),
    }
    files = {"init": HERE / "init.sh", "sample.hex": build / "bin" / "sample.hex"}
    files.update(extra_files or {})
    files.update(programs)
    for program in programs.values():
        for library in shared_libraries(program):
            files[library.lstrip("/")] = Path(library)
    for module in MODULES:
        files[f"lib/modules/{module}.ko"] = modules_dir / f"{module}.ko"
    directories = {"dev", "proc", "sys", "tmp"}
    for name in files:
        parts = name.split("/")[:-1]
        directories.update("/".join(parts[: i + 1]) for i in range(len(parts)))
    entries = [(d, 0o40755, b"", (0, 0)) for d in sorted(directories)]
    entries.append(("dev/console", 0o20600, b"", (5, 1)))
    for name, source in sorted(files.items()):
        if not source.exists():
            raise Failure(f"{source} is missing (build {build} first)")
        entries.append((name, 0o100755, source.read_bytes(), (0, 0)))
    write_cpio(path, entries)


def expected_flash(hex_path):
    """The 64 KiB image the sample file should leave in an erased flash."""
    image = bytearray(b"\xff" * FLASH_SIZE)
    base = 0
    for line in hex_path.read_text().split():
        record = bytes.fromhex(line[1:])
        count, kind, data = record[0], record[3], record[4:-1]
        address = (record[1] << 8) | record[2]
        if kind == 0:
            start = base + address
            image[start : start + count] = data[:count]
        elif kind == 1:
            break
        elif kind in (2, 4):
            base = int.from_bytes(data[:2], "big") << (4 if kind == 2 else 16)
    return bytes(image)


# --- the host's side of a line: sorbel-target ---------------------------------------------


class Target:
    """A sorbel-target on a fresh pseudo-terminal, paced at the case's rate."""

    def __init__(self, build, work, name, baud):
        self.dump = work / f"flash-{name}.bin"
        self.dump.unlink(missing_ok=True)
        command = [str(build / "bin" / "sorbel-target"), "--baud", str(baud),
                   "--dump-flash", str(self.dump)]
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        ready, _, _ = select.select([self.process.stdout], [], [], 10)
        self.path = self.process.stdout.readline().strip() if ready else ""
        if not self.path.startswith("/dev/"):
            self.stop()
            raise Failure(f"sorbel-target gave no pseudo-terminal ({self.path!r})")
        self.report = ""

    def stop(self):
        """Ends the target; its flash. QEMU's usb-serial unplugs itself when it ends."""
        self.process.terminate()
        try:
            out, _ = self.process.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            out, _ = self.process.communicate()
        self.report = out or ""
        return self.dump.read_bytes() if self.dump.exists() else b""

    def ran(self):
        return "run started: yes" in self.report


# --- the machine --------------------------------------------------------------------------


class Machine:
    def __init__(self, work, kernel, initramfs, uart_path, accel):
        self.work = work
        self.qmp_path = work / "qmp.sock"
        self.qmp_path.unlink(missing_ok=True)
        self.events = []
        self.buffer = b""
        self.plugged, self.chardevs = set(), set()
        self.transcript = open(work / "console.log", "a")  # main() empties it at the start
        command = [
            "qemu-system-x86_64", "-accel", accel, "-nodefaults", "-no-user-config",
            "-display", "none", "-m", "256", "-no-reboot",
            "-kernel", str(kernel), "-initrd", str(initramfs),
            "-append", "console=ttyS0 loglevel=3 panic=-1",
            "-chardev", "stdio,id=console,signal=off", "-serial", "chardev:console",
            "-chardev", f"serial,id=uart,path={uart_path}", "-serial", "chardev:uart",
            "-device", "qemu-xhci,id=xhci",
            "-qmp", f"unix:{self.qmp_path},server=on,wait=off",
        ]  # fmt: skip
        self.qemu = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(work / "qemu.log", "a"))
        try:
            self.connect_qmp()
        except (Failure, OSError, ValueError):
            self.close()
            raise

    def connect_qmp(self):
        deadline = time.monotonic() + 10
        while True:
            try:
                self.qmp = socket.socket(socket.AF_UNIX)
                self.qmp.connect(str(self.qmp_path))
                break
            except OSError:
                self.qmp.close()
                if time.monotonic() > deadline or self.qemu.poll() is not None:
                    raise Failure("QEMU did not open its QMP socket (see qemu.log)")
                time.sleep(0.05)
        self.qmp_file = self.qmp.makefile("rw")
        self.qmp.settimeout(10)
        self.qmp_file.readline()  # greeting
        self.command("qmp_capabilities")

    def ended(self):
        """True when QEMU has ended (it may take a moment after its console closed)."""
        try:
            self.qemu.wait(timeout=2)
            return True
        except subprocess.TimeoutExpired:
            return False

    def close(self):
        if self.qemu.poll() is None:
            self.qemu.kill()
        self.qemu.wait()
        self.transcript.close()

    def command(self, name, **arguments):
        self.qmp_file.write(json.dumps({"execute": name, "arguments": arguments}) + "\n")
        self.qmp_file.flush()
        while True:
            answer = json.loads(self.qmp_file.readline())
            if "event" in answer:
                self.events.append(answer)
            elif "error" in answer:
                raise Failure(f"QMP {name}: {answer['error']['desc']}")
            else:
                return answer.get("return")

    def await_event(self, name, device, limit=10.0):
        deadline = time.monotonic() + limit
        while not any(e["event"] == name and e.get("data", {}).get("device") == device
                      for e in self.events):
            if time.monotonic() > deadline:
                raise Failure(f"no {name} event for {device}")
            self.qmp.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                self.events.append(json.loads(self.qmp_file.readline()))
            except (socket.timeout, ValueError):
                pass
            self.qmp.settimeout(10)
        self.events = [e for e in self.events if e.get("data", {}).get("device") != device]

    def send(self, line):
        self.transcript.write(f">>> {line}\n")
        self.qemu.stdin.write(line.encode() + b"\n")
        self.qemu.stdin.flush()

    def lines(self, deadline):
        """The guest's "@@" lines, as they come, until the deadline."""
        fd = self.qemu.stdout.fileno()
        while True:
            while b"\n" in self.buffer:
                raw, self.buffer = self.buffer.split(b"\n", 1)
                text = raw.decode(errors="replace").rstrip("\r")
                self.transcript.write(text + "\n")
                self.transcript.flush()
                if text.startswith("@@ "):
                    yield text[3:]
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure("the guest did not answer in time")
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 4096)
                if not chunk:
                    raise Failure("QEMU ended (see console.log and qemu.log)")
                self.buffer += chunk

    # The UART's chardev is swapped; an adapter is unplugged and plugged again, since the
    # usb-serial device cannot change its chardev.
    def wire_uart(self, target):
        self.command("chardev-change", id="uart",
                     backend={"type": "serial", "data": {"device": target.path}})

    def plug(self, port, target):
        name = f"usb{port}"
        self.unplug(port)
        if name in self.chardevs:
            self.command("chardev-remove", id=name)
        self.command("chardev-add", id=name,
                     backend={"type": "serial", "data": {"device": target.path}})
        self.chardevs.add(name)
        self.command("device_add", driver="usb-serial", id=name, chardev=name, bus="xhci.0",
                     port=str(port))
        self.plugged.add(name)

    def unplug(self, port):
        name = f"usb{port}"
        if name in self.plugged:
            self.command("device_del", id=name)
            self.await_event("DEVICE_DELETED", name)
            self.plugged.discard(name)


# --- the cases ----------------------------------------------------------------------------


class Bed:
    def __init__(self, build, work, machine, image, deadline):
        self.build, self.work, self.machine = build, work, machine
        self.image, self.deadline = image, deadline
        self.targets = []
        self.figures = {}

    def target(self, name, baud):
        target = Target(self.build, self.work, name, baud)
        self.targets.append(target)
        return target

    def ask(self, line, on_unplug=None):
        """Sends a command; returns its result fields and every other "@@" line."""
        self.machine.send(line)
        seen = []
        deadline = min(self.deadline, time.monotonic() + CASE_LIMIT)
        for text in self.machine.lines(deadline):
            if text.startswith("result"):
                fields = dict(f.split("=", 1) for f in text.split()[1:] if "=" in f)
                return fields, seen
            if text.startswith("unplug ") and on_unplug:
                on_unplug(text.split()[1])
            seen.append(text)

    def flash_holds_file(self, flash):
        if len(flash) != FLASH_SIZE:
            return False
        return flash[:LOADER_START] == self.image[:LOADER_START]

    def download(self, where, baud, check=False, join=False, file=None, floor=None):
        """file: an image in the guest's root instead of the sample (self.figures[file] its
        expected flash); floor: the data floor in seconds, to give the time against."""
        target = self.target(f"{where}-{baud}" + ("-join" if join else ""), baud)
        if where == "ttyS1":
            self.machine.wire_uart(target)
        else:
            self.machine.plug(int(where[3:]), target)
        fields, seen = self.ask(f"download {where} {baud}" + (" check" if check else "")
                                + (" join" if join else "") + (f" file={file}" if file else ""))
        flash = target.stop()
        problems = []
        if fields.get("exit") != "0":
            problems.append(f"exit {fields.get('exit')}, want 0")
        expected = self.figures[file] if file else self.image
        if len(flash) != FLASH_SIZE or flash[:LOADER_START] != expected[:LOADER_START]:
            problems.append("the target's flash does not hold the file")
        if not target.ran():
            problems.append("the target was not told to run")
        details = f"{fields.get('device')} exit {fields.get('exit')}, {fields.get('seconds')} s"
        if floor and fields.get("seconds"):
            details += (f", {float(fields['seconds']) / floor:.3f} times the data floor "
                        f"({floor:.2f} s)")
        if check:
            if fields.get("lines") != "dtr=1,rts=0" or fields.get("held_while_checked") != "yes":
                problems.append(f"modem lines while held: {fields.get('lines')}, want dtr=1,rts=0")
            details += f", {fields.get('lines')} while held"
            if where.startswith("usb"):
                keys = ("latency_before", "latency_held", "latency_after")
                latency = [fields.get(k) for k in keys]
                if latency != ["16", "1", "16"]:
                    problems.append(f"latency_timer before/held/after {latency}, want 16/1/16")
                details += ", latency_timer {}/{}/{} ms before/held/after".format(*latency)
        return problems, details, seen

    def reset(self, where, baud, line):
        """A download with --reset=LINE: the line away from its level after open (DTR raised,
        RTS low) during the pulse, back once the loader answered."""
        target = self.target(f"reset-{where}-{line}", baud)
        if where == "ttyS1":
            self.machine.wire_uart(target)
        else:
            self.machine.plug(int(where[3:]), target)
        fields, seen = self.ask(f"reset {where} {baud} {line}")
        flash = target.stop()
        problems = []
        want_during = "dtr=0,rts=0" if line == "dtr" else "dtr=1,rts=1"
        if fields.get("exit") != "0":
            problems.append(f"exit {fields.get('exit')}, want 0")
        if not self.flash_holds_file(flash):
            problems.append("the target's flash does not hold the file")
        if fields.get("during") != want_during:
            problems.append(f"lines during the pulse {fields.get('during')}, want {want_during}")
        if fields.get("after") != "dtr=1,rts=0":
            problems.append(f"lines after the pulse {fields.get('after')}, want dtr=1,rts=0")
        details = (f"{fields.get('device')} exit {fields.get('exit')}, {fields.get('during')} "
                   f"during the pulse, {fields.get('after')} after")
        return problems, details, seen

    def reset_sequence(self, where, baud):
        """A download with a written reset sequence: the lines as its first wait holds them
        (DTR released, RTS asserted), and as it left them once the loader answered (both
        released: not the levels of open, which the sequence does not bring back)."""
        steps = "dtr=0,rts=1,wait=1500,rts=0,wait=200"
        target = self.target(f"reset-sequence-{where}", baud)
        if where == "ttyS1":
            self.machine.wire_uart(target)
        else:
            self.machine.plug(int(where[3:]), target)
        fields, seen = self.ask(f"reset-sequence {where} {baud} {steps}")
        flash = target.stop()
        problems = []
        if fields.get("exit") != "0":
            problems.append(f"exit {fields.get('exit')}, want 0")
        if not self.flash_holds_file(flash):
            problems.append("the target's flash does not hold the file")
        if fields.get("during") != "dtr=0,rts=1":
            problems.append(f"lines in the first wait {fields.get('during')}, want dtr=0,rts=1")
        if fields.get("after") != "dtr=0,rts=0":
            problems.append(f"lines after the sequence {fields.get('after')}, want dtr=0,rts=0")
        details = (f"{fields.get('device')} exit {fields.get('exit')}, {fields.get('during')} "
                   f"in the first wait, {fields.get('after')} after")
        return problems, details, seen

    def list_ports(self):
        for port in (1, 2):  # idle targets: an adapter stays plugged while its target lives
            self.machine.plug(port, self.target(f"list-usb{port}", 115200))
        fields, seen = self.ask("list usb1 usb2")
        listed = [line[5:] for line in seen if line.startswith("list ")]
        paths = {line.split()[0] for line in listed if line.strip()}
        problems = []
        if fields.get("exit") != "0":
            problems.append(f"exit {fields.get('exit')}")
        for want in ("/dev/ttyS0", "/dev/ttyS1", "/dev/ttyUSB0", "/dev/ttyUSB1"):
            if want not in paths:
                problems.append(f"{want} not listed")
        for absent in ("/dev/ttyS2", "/dev/ttyS3"):
            if absent in paths:
                problems.append(f"{absent} listed though no UART is behind it")
        usb = [line for line in listed if line.startswith("/dev/ttyUSB")]
        if not usb or not all("0403:6001" in line and "ftdi_sio" in line for line in usb):
            problems.append(f"adapter without its USB ids or driver: {usb}")
        return problems, f"{len(listed)} ports: " + ", ".join(sorted(paths)), seen

    def pull(self, times):
        """What to do when the guest says the write pass began: pull the adapter."""

        def unplug(name):
            time.sleep(UNPLUG_DELAY)
            times["sent"] = time.monotonic()
            self.machine.unplug(int(name[3:]))

        return unplug

    def unplug(self, where, baud):
        target = self.target(f"{where}-unplug", baud)
        self.machine.plug(int(where[3:]), target)
        times = {}
        fields, seen = self.ask(f"unplug {where} {baud}", self.pull(times))
        answered = time.monotonic()
        flash = target.stop()
        problems = []
        if "sent" not in times:
            problems.append("the write pass never began")
        if fields.get("exit") != "3":
            problems.append(f"exit {fields.get('exit')}, want 3")
        if fields.get("read_failure_messages", "0") == "0":
            problems.append("no read-failure message")
        if any("Download Complete." in line for line in seen):
            problems.append("reported success")
        if fields.get("locks_left") != "0":
            problems.append(f"{fields.get('locks_left')} locks left behind")
        written = sum(1 for a in range(LOADER_START) if flash[a:a + 1] == self.image[a:a + 1]
                      and self.image[a] != 0xFF) if flash else 0
        wanted = sum(1 for a in range(LOADER_START) if self.image[a] != 0xFF)
        if not 0 < written < wanted:
            problems.append(f"unplug not inside the write pass ({written} of {wanted} bytes)")
        told, ended = after_gone(fields, "reported_at"), after_gone(fields, "exit_at")
        if told is None or ended is None or max(told, ended) > HANG_UP_LIMIT:
            problems.append(f"message {told} s and exit {ended} s after the adapter went, "
                            f"limit {HANG_UP_LIMIT} s")
        host = answered - times["sent"] if "sent" in times else float("nan")
        return problems, (f"{fields.get('device')} exit {fields.get('exit')}; read-failure message "
                          f"{told} s and exit {ended} s after the tty went ({host:.2f} s after "
                          f"device_del); {written}/{wanted} bytes written; "
                          f"locks left {fields.get('locks_left')}"), seen

    def gang(self, baud, gone):
        ports = ["ttyS1", "usb1", "usb2"]
        targets = {}
        for where in ports:
            targets[where] = self.target(f"gang-{where}", baud)
            if where == "ttyS1":
                self.machine.wire_uart(targets[where])
            else:
                self.machine.plug(int(where[3:]), targets[where])
        times = {}
        fields, seen = self.ask(f"gang {baud} {gone} " + " ".join(ports), self.pull(times))
        problems = []
        if "sent" not in times:
            problems.append("the write pass never began")
        if fields.get("exit") != "3":
            problems.append(f"exit {fields.get('exit')}, want 3 (the worst of ok, ok, line lost)")
        for where, target in targets.items():
            flash = target.stop()
            if where != gone and not (self.flash_holds_file(flash) and target.ran()):
                problems.append(f"{where}: the flash does not hold the file, or no run")
        rows = {k: v for k, v in fields.items() if k.startswith("tty")}
        lost = fields.get("gone_device", "").replace("/dev/", "")
        want = {k: "line_lost" if k == lost else "ok" for k in rows}
        if len(rows) != 3 or any(not rows[k].startswith(want[k] + "_") for k in rows):
            problems.append(f"table rows {rows}, want ok but line lost for {lost}")
        if fields.get("still_running") == "yes" and fields.get("locks_after_report") != "2":
            problems.append(f"{fields.get('locks_after_report')} ports locked after {lost} was "
                            "reported lost, want the other 2")
        told = after_gone(fields, "reported_at")
        if told is None or told > HANG_UP_LIMIT:
            problems.append(f"message {told} s after the adapter went, limit {HANG_UP_LIMIT} s")
        summary = ", ".join(f"{k} {v.replace('_', ' ')}" for k, v in sorted(rows.items()))
        return problems, (f"exit {fields.get('exit')}; {summary}; {lost}'s read-failure "
                          f"message {told} s after its tty went, then "
                          f"{fields.get('locks_after_report')} ports locked"), seen


def after_gone(fields, key):
    """Seconds from the adapter's tty going to the guest's time stamp key."""
    try:
        return round(float(fields[key]) - float(fields["gone_at"]), 2)
    except (KeyError, ValueError):
        return None


def boot(work, kernel, initramfs, bed_deadline, build):
    """Starts the machine and waits for the guest's "ready"; KVM only when asked for."""
    accels = ["kvm", "tcg"] if os.environ.get("SORBEL_VM_ACCEL") == "kvm" else ["tcg"]
    for accel in accels:
        uart = Target(build, work, "boot", 115200)
        started = time.monotonic()
        machine = None
        try:
            machine = Machine(work, kernel, initramfs, uart.path, accel)
            deadline = min(bed_deadline, started + BOOT_LIMIT[accel])
            for line in machine.lines(deadline):
                if line == "ready":
                    return machine, accel, time.monotonic() - started, uart
                if line.startswith("error"):
                    raise Failure(f"guest: {line}")
        except (Failure, OSError, ValueError) as failure:
            if machine:
                machine.close()
            uart.stop()
            if accel == accels[-1]:
                raise
            log(f"{accel} did not boot ({failure}); trying {accels[-1]}")
    raise Failure("no accelerator booted")


def attempt(case):
    """A case's problems, details and guest lines; an exception counts as a problem."""
    try:
        return case()
    except (Failure, OSError, ValueError) as failure:  # OSError: QMP, a target, the pipes
        return [str(failure) or repr(failure)], "", []


def reboot(bed, work, kernel, initramfs, deadline, build):
    """A fresh machine for the bed after QEMU ended; the old one's targets are stopped."""
    bed.machine.close()
    for target in bed.targets:
        if target.process.poll() is None:
            target.stop()
    machine, _, seconds, spare = boot(work, kernel, initramfs, deadline, build)
    spare.stop()
    bed.machine = machine
    log(f"booted again in {seconds:.1f} s")
    return machine


def exit_text(code):
    return f"signal {signal.Signals(-code).name}" if code < 0 else f"exit status {code}"


def time_limit(*_):
    raise Failure(f"the bed's time limit ({BED_LIMIT:.0f} s) ran out")


def main():
    global BED_LIMIT, CASE_LIMIT
    words = [w for w in sys.argv[1:] if not w.startswith("--")]
    figure = "--figure" in sys.argv[1:]
    if figure:
        BED_LIMIT, CASE_LIMIT = FIGURE_LIMITS
    build = Path(words[0] if words else ROOT / "build" / "test").resolve()
    work = build / "vm"
    work.mkdir(parents=True, exist_ok=True)
    for kept in ("console.log", "qemu.log"):  # every machine of this run appends to them
        (work / kept).write_text("")
    started = time.monotonic()
    deadline = started + BED_LIMIT
    # The last resort: whatever hangs, the bed ends here (cleanup follows in finally).
    signal.signal(signal.SIGALRM, time_limit)
    signal.alarm(int(BED_LIMIT) + 5)

    machine, bed, boot_target = None, None, None
    failed = 0
    try:
        package, kernel, modules = fetch_kernel(work)
        initramfs = work / "initramfs.cpio"
        full = work / "full.hex"
        data_bytes = write_full_image(full)
        build_initramfs(build, modules, initramfs, {"full.hex": full})
        log(f"kernel {package}, initramfs {initramfs.stat().st_size // 1024} KiB, "
            f"prepared in {time.monotonic() - started:.1f} s")
        machine, accel, boot_seconds, boot_target = boot(work, kernel, initramfs, deadline, build)
        boot_target.stop()
        log(f"booted under {accel.upper()} in {boot_seconds:.1f} s")
        bed = Bed(build, work, machine, expected_flash(build / "bin" / "sample.hex"), deadline)
        bed.figures["full.hex"] = expected_flash(full)
        # Both passes' data bytes at ten bits a byte: the least time the wire can take.
        floor = 2 * data_bytes * 10 / 115200
        figure_cases = [
            ("ftdi-115200-full", lambda: bed.download("usb1", 115200, file="full.hex",
                                                      floor=floor)),
            ("ftdi-115200-full-join", lambda: bed.download("usb1", 115200, join=True,
                                                           file="full.hex", floor=floor)),
        ]
        cases = figure_cases if figure else [
            ("uart-9600", lambda: bed.download("ttyS1", 9600, check=True)),
            ("uart-115200", lambda: bed.download("ttyS1", 115200)),
            ("ftdi-9600", lambda: bed.download("usb1", 9600, check=True)),
            ("list-ports", bed.list_ports),
            ("ftdi-115200", lambda: bed.download("usb1", 115200)),
            ("ftdi-115200-join", lambda: bed.download("usb1", 115200, join=True)),
            ("ftdi-230400", lambda: bed.download("usb1", 230400)),
            ("ftdi-unplug", lambda: bed.unplug("usb2", 38400)),
            ("gang-unplug", lambda: bed.gang(38400, "usb2")),
            ("uart-reset-dtr", lambda: bed.reset("ttyS1", 115200, "dtr")),
            ("ftdi-reset-rts", lambda: bed.reset("usb1", 115200, "rts")),
            ("ftdi-reset-sequence", lambda: bed.reset_sequence("usb1", 115200)),
        ]
        for index, (name, case) in enumerate(cases):
            if time.monotonic() >= deadline:
                failed += len(cases) - index
                log(f"FAIL: time limit reached; not run: {', '.join(n for n, _ in cases[index:])}")
                break
            case_started = time.monotonic()
            problems, details, seen = attempt(case)
            if problems and machine.ended():
                # QEMU 7.2 itself crashes now and then (a segfault, about once in twenty gangs)
                # when an adapter is pulled while the other one is busy. That is no verdict on
                # SORBEL: the case runs once more on a fresh machine.
                log(f"note: QEMU ended ({exit_text(machine.qemu.returncode)}) during {name}; "
                    "running it again on a fresh machine")
                machine = reboot(bed, work, kernel, initramfs, deadline, build)
                case_started = time.monotonic()
                problems, details, seen = attempt(case)
            seconds = time.monotonic() - case_started
            if problems:
                failed += 1
                log(f"FAIL {name} ({seconds:.1f} s): {'; '.join(problems)}")
                for line in seen[-12:]:
                    log(f"     guest: {line}")
            else:
                log(f"PASS {name} ({seconds:.1f} s): {details}")
        machine.send("off")
    except (Failure, OSError, ValueError) as failure:
        failed += 1
        log(f"FAIL: {failure or repr(failure)} (console: {work / 'console.log'})")
    finally:
        signal.alarm(0)
        if machine:
            machine.close()
        for target in (bed.targets if bed else []) + ([boot_target] if boot_target else []):
            if target.process.poll() is None:
                target.stop()
    total = time.monotonic() - started
    log(f"{'all cases passed' if not failed else f'{failed} failed'} in {total:.1f} s "
        f"(limit {BED_LIMIT:.0f} s)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
