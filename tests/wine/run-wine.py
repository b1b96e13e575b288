#!/usr/bin/env python3
"""The Windows leg: sorbel-cli.exe, sorbel.exe and the engine's tests under Wine.

Usage: tests/wine/run-wine.py WINDOWS_BUILD LINUX_BUILD [WORD...]
       (WINDOWS_BUILD from scripts/build-windows.sh; LINUX_BUILD holds sorbel-target; with
       WORDs only the cases whose name holds one of them run, letter case ignored)

One Wine prefix for the whole run, made fresh inside WINDOWS_BUILD (wine-test/), started
once (wineboot, about ten seconds). COM7 and COM8 are declared in the prefix's
HKLM\\Software\\Wine\\Ports key, each pointing at a symbolic link that every case turns to
the pseudo-terminal of its own Linux sorbel-target. Then:
  1. the engine's unit tests (ctest in WINDOWS_BUILD: settings, HEX reader, packet framing);
  2. sorbel-cli.exe end to end: a download with verify and run (the flash image compared byte
     for byte), a gang of two COM ports, erases of 200 ms over a filled flash (three
     downloads without verify, each flash compared), --join (fewer writes, the same flash; a
     loader of 16-byte commands named in the message), a missing port (exit 3, the ports
     present listed), a port held by another program, --json parsed line by line, Ctrl-C
     (exit 130), a file name beyond ASCII, the job's check of the HEX file (exit 4, the line
     named; CR LF accepted), --list-ports, a device name refused as a log, a fragment a
     crash left at the end of the log closed with a newline;
  3. sorbel.exe, the window, on a virtual X display (Xvfb) driven with xdotool: it opens,
     Alt+S downloads into the target through COM7 (erases of 200 ms, over a filled flash),
     the flash image is right, the status list read back through Copy all (Ctrl+C; Wine
     hands its clipboard to X, xclip reads it) holds the lines sorbel-cli shows on Linux,
     Escape during a download asks, Exit with Yes ends the program; a picture of the window
     after the download goes to WINDOWS_BUILD (window.png); the configuration dialog (Alt+C)
     set through its mnemonics and closed with Enter stores its settings;
  4. the installer (sorbel-setup-<version>.exe): a silent install puts the programs, the
     sample, the help page, the Start menu entry and the uninstall entry in place; the
     installed sorbel-cli.exe downloads the installed sample; a silent uninstall removes
     them and leaves the user's settings in %APPDATA%.
Every program run has a time limit and every target is stopped by its case. One line is
printed per case; the exit status is 0 when every case passed.
"""

import hashlib
import json
import struct
import zipfile
import zlib
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

CASE_LIMIT = 90.0  # seconds for one sorbel-cli.exe run
FLASH_SIZE = 0x10000

ROOT = Path(__file__).resolve().parents[2]


class Failure(Exception):
    pass


def log(text):
    print(f"wine: {text}", flush=True)


def hex_image(path):
    """The flash a download of the Intel HEX file leaves: 0xFF where no record writes."""
    image = bytearray(b"\xff" * FLASH_SIZE)
    for line in Path(path).read_text().split():
        if not line.startswith(":"):
            continue
        raw = bytes.fromhex(line[1:])
        count, address, kind = raw[0], (raw[1] << 8) | raw[2], raw[3]
        if kind == 0:
            image[address:address + count] = raw[4:4 + count]
    return bytes(image)


class Bed:
    def __init__(self, windows_build, linux_build):
        self.win = Path(windows_build).resolve()
        self.linux = Path(linux_build).resolve()
        self.exe = self.win / "bin" / "sorbel-cli.exe"
        self.target_program = self.linux / "bin" / "sorbel-target"
        self.sample = self.win / "bin" / "sample.hex"
        self.prefix = self.win / "wine-test"
        self.links = self.prefix / "links"
        # Wine reads the command line in the locale's encoding: UTF-8, as the tests write it.
        self.env = dict(os.environ, WINEPREFIX=str(self.prefix), WINEDEBUG="-all", LC_ALL="C.UTF-8",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        self.targets = []
        self.xvfb = None
        self.display_name = None
        self.frames = self.prefix.parent / "wine-frames"

    def prepare(self):
        shutil.rmtree(self.prefix, ignore_errors=True)
        self.links.mkdir(parents=True)
        started = time.monotonic()
        subprocess.run(["wineboot", "-i"], env=self.env, check=True, timeout=180,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for port in ("COM7", "COM8"):
            link = self.links / port.lower()
            link.symlink_to("/nonexistent")
            subprocess.run(["wine", "reg", "add", r"HKLM\Software\Wine\Ports", "/v", port,
                            "/d", str(link), "/f"], env=self.env, check=True, timeout=60,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The declared ports take effect when the prefix's services start again.
        subprocess.run(["wineserver", "-k"], env=self.env, timeout=60)
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=60)
        subprocess.run(["wineboot", "-r"], env=self.env, check=True, timeout=180,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        log(f"prefix ready in {time.monotonic() - started:.1f} s")

    def finish(self):
        for target in self.targets:
            self.stop_target(target)
        subprocess.run(["wineserver", "-k"], env=self.env, timeout=60)
        if self.xvfb is not None:
            self.xvfb.terminate()
            try:
                self.xvfb.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.xvfb.kill()
                self.xvfb.wait()

    def display(self):
        """A virtual X display of its own (started once), its frame buffer in a file."""
        if self.xvfb is None:
            self.frames.mkdir(parents=True, exist_ok=True)
            read, write = os.pipe()
            self.xvfb = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24", "-nolisten",
                 "tcp", "-fbdir", str(self.frames)], pass_fds=(write,),
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.close(write)
            with os.fdopen(read) as number:
                self.display_name = ":" + number.readline().strip()
            if self.display_name == ":":
                raise Failure("Xvfb did not start")
        return self.display_name

    def target(self, port, *options):
        """A fresh sorbel-target; the port's link is turned to its pseudo-terminal."""
        dump = self.prefix / f"flash-{port}-{len(self.targets)}.bin"
        process = subprocess.Popen([str(self.target_program), f"--dump-flash={dump}", *options],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        pty = process.stdout.readline().strip()
        if not pty.startswith("/dev/"):
            process.kill()
            raise Failure(f"sorbel-target gave no device: {pty!r}")
        link = self.links / port.lower()
        temporary = link.with_suffix(".new")
        temporary.unlink(missing_ok=True)
        temporary.symlink_to(pty)
        temporary.replace(link)
        target = {"process": process, "dump": dump, "port": port, "pty": pty}
        self.targets.append(target)
        return target

    def stop_target(self, target):
        if "report" in target:
            return
        process = target["process"]
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        target["report"] = process.stdout.read() if process.stdout else ""
        process.stdout.close()

    def flash(self, target):
        self.stop_target(target)
        return target["dump"].read_bytes()

    def cli(self, *arguments, limit=CASE_LIMIT):
        started = time.monotonic()
        try:
            done = subprocess.run(["wine", str(self.exe), *arguments], env=self.env,
                                  capture_output=True, timeout=limit)
        except subprocess.TimeoutExpired as timeout:
            raise Failure(f"sorbel-cli.exe {' '.join(arguments)} did not end in {limit} s") \
                from timeout
        out = done.stdout.decode("utf-8", "replace")
        err = done.stderr.decode("utf-8", "replace")
        return done.returncode, out, err, time.monotonic() - started

    def cli_background(self, *arguments):
        return subprocess.Popen(["wine", str(self.exe), *arguments], env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                encoding="utf-8", errors="replace")


def expect(condition, what):
    if not condition:
        raise Failure(what)


def case_unit_tests(bed):
    done = subprocess.run(["ctest", "--test-dir", str(bed.win), "--output-on-failure"],
                          env=bed.env, capture_output=True, text=True, timeout=600)
    expect(done.returncode == 0, "unit tests failed:\n" + done.stdout[-4000:])


def case_download(bed):
    target = bed.target("COM7", "--exit-after-run")
    status, out, err, seconds = bed.cli("-p", "COM7", "-b", "115200", "--verify", "--run",
                                        str(bed.sample))
    expect(status == 0, f"exit {status}, wanted 0\n{out}{err}")
    for line in ("QZKV5160  V3Y received.", "Verifying ... 4656 bytes", "Download Complete.",
                 "Running."):
        expect(line in out.splitlines(), f"no line {line!r} in\n{out}")
    expect(bed.flash(target) == hex_image(bed.sample), "the flash differs from the file")
    return f"{seconds:.1f} s"


def case_gang(bed):
    first = bed.target("COM7", "--exit-after-run")
    second = bed.target("COM8", "--exit-after-run")
    status, out, err, _ = bed.cli("-p", "COM7", "-p", "com8", "--verify", "--run",
                                  str(bed.sample))
    expect(status == 0, f"exit {status}, wanted 0\n{out}{err}")
    for port in ("COM7", "com8"):
        expect(f"{port}: Download Complete." in out.splitlines(), f"{port} not complete:\n{out}")
    image = hex_image(bed.sample)
    expect(bed.flash(first) == image and bed.flash(second) == image, "a flash differs")
    # One port given twice, in another letter case, is one device.
    status, _, err, _ = bed.cli("-p", "COM7", "-p", "\\\\.\\com7", str(bed.sample))
    expect(status == 2 and "same device" in err, f"same port twice: exit {status}\n{err}")


def fill_flash(bed):
    """An earlier program: 0x00 over every page the sample touches, through COM7."""
    image = hex_image(bed.sample)
    last_page = max(a for a in range(len(image)) if image[a] != 0xFF) // 512
    fill = bed.prefix / "drive_c" / "fill.hex"
    records = [data_record(a, bytes(16)) for a in range(0, (last_page + 1) * 512, 16)]
    fill.write_text("\n".join(records + [":00000001FF", ""]))
    status, out, err, _ = bed.cli("-p", "COM7", "-b", "115200", "--no-verify", "C:\\fill.hex")
    expect(status == 0, f"the fill: exit {status}\n{out}{err}")


def case_slow_erases(bed):
    """Erases of 200 ms, over a flash an earlier program filled, three times without verify:
    an erase resent while the chip was still erasing must never leave a page unerased."""
    image = hex_image(bed.sample)
    for run in range(1, 4):
        target = bed.target("COM7", "--page-erase-us=200000")
        fill_flash(bed)
        status, out, err, seconds = bed.cli("-p", "COM7", "-b", "115200", "--no-verify",
                                            str(bed.sample))
        flash = bed.flash(target)
        expect(status == 0, f"run {run}: exit {status}, wanted 0\n{out}{err}")
        expect(flash == image, f"run {run}: exit 0 and the flash differs from the file")
    return f"{seconds:.1f} s a download"


def case_joined(bed):
    """--join: fewer, longer commands, the same flash; a loader that refuses them is named."""
    packets = bed.prefix / "joined-packets.txt"
    target = bed.target("COM7", f"--log={packets}")
    status, out, err, _ = bed.cli("-p", "COM7", "-b", "115200", "--join", "--verify",
                                  str(bed.sample))
    expect(status == 0, f"exit {status}, wanted 0\n{out}{err}")
    expect(bed.flash(target) == hex_image(bed.sample), "the flash differs from the file")
    records = sum(1 for line in bed.sample.read_text().split() if line[7:9] == "00")
    commands = sum(1 for line in packets.read_text().splitlines() if " W 0x" in line)
    expect(0 < commands < records / 2, f"{commands} writes for {records} records")
    bed.target("COM7", "--max-command-data=16")
    status, out, err, _ = bed.cli("-p", "COM7", "-b", "115200", "--join", str(bed.sample))
    expect(status == 1 and "Joined commands may be too long for this loader" in err,
           f"a loader of 16-byte commands: exit {status}\n{err}")
    return f"{commands} writes for {records} records"


def case_line_lost(bed):
    # The line goes away in the middle of the write pass, as a USB adapter pulled out.
    target = bed.target("COM7", "--hang-up-after", "20")
    status, out, err, _ = bed.cli("-p", "COM7", "--verify", str(bed.sample), limit=30)
    expect(status == 3, f"exit {status}, wanted 3\n{out}{err}")
    expect("Reading of serial communication has problem." in err, err)
    expect("Download Complete." not in out, out)
    bed.stop_target(target)


def case_reset_sequence(bed):
    # A sequence the parser refuses is named with where and why; no port is touched.
    status, _, err, _ = bed.cli("-p", "COM7", "--reset-sequence", "dtr=0,wait=x",
                                str(bed.sample))
    expect(status == 2 and "at character 7 (step 2, 'wait=x')" in err,
           f"refused sequence: exit {status}\n{err}")
    # A good one is taken, its prompt names the steps and its 3 s of waits are kept, whether
    # or not the port can set its lines (a pseudo-terminal has no modem lines: one note).
    steps = "dtr=0,rts=1,wait=1500,rts=0,wait=1500,dtr=1"
    target = bed.target("COM7")
    status, out, err, seconds = bed.cli("-p", "COM7", "--reset-sequence", steps,
                                        str(bed.sample))
    expect(status == 0, f"exit {status}, wanted 0\n{out}{err}")
    expect(f"    Resetting the board with {steps}." in out.splitlines(), out)
    expect(err.count("Reset error") <= 1, f"the refusal said more than once:\n{err}")
    expect(seconds >= 3.0, f"the waits were not kept: {seconds:.1f} s")
    expect(bed.flash(target) == hex_image(bed.sample), "the flash differs from the file")
    return f"{seconds:.1f} s"


def case_missing_port(bed):
    status, out, err, _ = bed.cli("-p", "COM9", str(bed.sample))
    expect(status == 3, f"exit {status}, wanted 3\n{out}{err}")
    expect("there is no COM9 on this computer; ports present:" in err, err)
    present = err.split("ports present:", 1)[1].splitlines()[0]
    expect("COM7" in present and "COM8" in present, f"declared ports not listed: {present}")


def case_port_held(bed):
    target = bed.target("COM7", "--away-ms", "60000")
    holder = bed.cli_background("-p", "COM7", "--repeat", "--run", str(bed.sample))
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(holder.stdout), daemon=True)
    reader.start()
    try:
        # The holder downloads its first board, then keeps the port for the next one.
        deadline = time.monotonic() + CASE_LIMIT
        while not any("Download Complete." in line for line in lines):
            if holder.poll() is not None or time.monotonic() > deadline:
                raise Failure("the holder did not download its first board:\n" +
                              "".join(lines) + holder.stderr.read())
            time.sleep(0.2)
        status, out, err, _ = bed.cli("-p", "COM7", str(bed.sample))
        expect(status == 3, f"exit {status}, wanted 3\n{out}{err}")
        expect("COM7 is in use by another program" in err, err)
        expect(holder.poll() is None, "the holder lost its port")
    finally:
        holder.kill()
        holder.wait(timeout=30)
        reader.join(timeout=30)
        bed.stop_target(target)


def case_json(bed):
    target = bed.target("COM7", "--exit-after-run")
    status, out, err, _ = bed.cli("-p", "COM7", "--json", "--run", str(bed.sample))
    expect(status == 0, f"exit {status}\n{err}")
    events = [json.loads(line) for line in out.splitlines()]
    results = [e for e in events if e.get("event") == "result"]
    expect(len(results) == 1 and results[0]["result"] == "ok" and results[0]["exit"] == 0 and
           results[0]["bytes"] == 4656 and len(results[0]["file_sha256"]) == 64, str(results))
    expect(results[0]["file_sha256"] == hashlib.sha256(bed.sample.read_bytes()).hexdigest(),
           "the digest differs from the file's")
    bed.stop_target(target)


def case_interrupt(bed):
    target = bed.target("COM7", "--baud", "9600")
    program = bed.cli_background("-p", "COM7", str(bed.sample))
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(program.stdout), daemon=True)
    reader.start()
    try:
        deadline = time.monotonic() + CASE_LIMIT
        while time.monotonic() < deadline and not any("Downloading" in l for l in lines):
            time.sleep(0.2)
        # Wine hands the signal to the program as the console's Ctrl-C.
        program.send_signal(signal.SIGINT)
        program.wait(timeout=30)
        reader.join(timeout=30)
        err = program.stderr.read()
        out = "".join(lines)
    finally:
        if program.poll() is None:
            program.kill()
            program.communicate(timeout=30)
    expect(program.returncode == 130, f"exit {program.returncode}, wanted 130\n{out}{err}")
    expect("interrupted; every port was stopped" in err, err)
    expect("Download Complete." not in out, out)
    bed.stop_target(target)


def case_end_of_input(bed):
    """The Enter prompt names Ctrl-Z then Enter, and Ctrl-Z then Enter ends the line."""
    target = bed.target("COM7")
    program = subprocess.Popen(["wine", str(bed.exe), "-p", "COM7", "-b", "115200", "--repeat",
                                "--next=enter", "--count", "3", str(bed.sample)], env=bed.env,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    lines = []
    reader = threading.Thread(
        target=lambda: lines.extend(l.decode("utf-8", "replace") for l in program.stderr),
        daemon=True)
    reader.start()
    prompt = "COM7: board 2: connect it and press Enter (Ctrl-Z then Enter: no more boards)"
    try:
        expect(wait_until(lambda: any("press Enter" in line for line in lines) or
                          program.poll() is not None, CASE_LIMIT),
               "no prompt within the time limit:\n" + "".join(lines))
        expect(any(prompt in line for line in lines), "no prompt naming Ctrl-Z:\n" +
               "".join(lines))
        # What a console's line reads when Ctrl-Z then Enter is typed at its start.
        program.stdin.write(b"\x1a\r\n")
        program.stdin.flush()
        status = program.wait(timeout=30)
        reader.join(timeout=30)
        out = program.stdout.read().decode("utf-8", "replace")
    finally:
        if program.poll() is None:
            program.kill()
            program.wait(timeout=30)
    # The line ended before its count: status 6, one board done.
    expect(status == 6, f"exit {status}, wanted 6\n{out}" + "".join(lines))
    expect(out.count("Download Complete.") == 1, out)
    bed.stop_target(target)


def case_windows_terms(bed):
    """Port names as Windows' tools take them, and messages and help in Windows' terms."""
    for port in ("COM7:", " COM7", "com7: "):
        target = bed.target("COM7", "--exit-after-run")
        status, out, err, _ = bed.cli("-p", port, "--run", str(bed.sample))
        expect(status == 0, f"-p {port!r}: exit {status}, wanted 0\n{out}{err}")
        expect("Download Complete." in out, f"-p {port!r}:\n{out}")
        bed.stop_target(target)
    status, out, err, _ = bed.cli("-p", "C:\\windows", str(bed.sample))
    expect(status == 3 and "C:\\windows is not a serial port" in err,
           f"-p C:\\windows: exit {status}\n{err}")

    status, out, err, _ = bed.cli("--help")
    expect(status == 0, f"--help: exit {status}\n{err}")
    for part in ("COM3, com12, \\\\.\\COM12", "-p COM3 --run", "Ctrl-Break", "--list-ports"):
        expect(part in out, f"--help does not show {part!r}:\n{out}")
    for part in ("/dev/", "SIGTERM", "SIGHUP", "--serial", "--station", "serial store"):
        expect(part not in out, f"--help shows {part!r}:\n{out}")

    # --json into a pipe whose reader goes away after the first line.
    target = bed.target("COM7")
    program = subprocess.Popen(["wine", str(bed.exe), "-p", "COM7", "--run", "--count", "3",
                                "--json", str(bed.sample)], env=bed.env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        program.stdout.readline()
        program.stdout.close()
        _, err = program.communicate(timeout=CASE_LIMIT)
    finally:
        if program.poll() is None:
            program.kill()
            program.wait(timeout=30)
    err = err.decode("utf-8", "replace")
    expect(program.returncode == 5 and
           "cannot write standard output: its reader closed it" in err,
           f"--json into a closed pipe: exit {program.returncode}\n{err}")
    bed.stop_target(target)


def case_unicode_file_name(bed):
    target = bed.target("COM7", "--exit-after-run")
    name = "Prüfung-Übung-ß.hex"
    copy = bed.prefix / "drive_c" / name
    shutil.copyfile(bed.sample, copy)
    status, out, err, _ = bed.cli("-p", "COM7", "--json", "--run", "C:\\" + name)
    expect(status == 0, f"exit {status}\n{err}")
    result = [json.loads(line) for line in out.splitlines() if '"result"' in line][0]
    expect(result["file"] == "C:\\" + name, f"file named {result['file']!r}")
    expect(bed.flash(target) == hex_image(bed.sample), "the flash differs from the file")


def case_network_paths(bed):
    """Every path form Windows takes, a share through Wine's unc device folder among them, on
    the command line and in File=: downloaded, and named with backslashes."""
    share = bed.prefix / "dosdevices" / "unc" / "fileserver" / "firmware" / "line3"
    share.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(bed.sample, share / "fw.hex")
    spaced = bed.prefix / "drive_c" / "My Firmware"
    spaced.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(bed.sample, spaced / "fw v2.hex")
    unc = "\\\\fileserver\\firmware\\line3\\fw.hex"
    forms = [
        (unc, unc),
        ("//fileserver/firmware/line3/fw.hex", unc),
        ("\\\\?\\UNC\\fileserver\\firmware\\line3\\fw.hex",
         "\\\\?\\UNC\\fileserver\\firmware\\line3\\fw.hex"),
        ("\\\\?\\C:\\My Firmware\\fw v2.hex", "\\\\?\\C:\\My Firmware\\fw v2.hex"),
        ("C:/My Firmware/fw v2.hex", "C:\\My Firmware\\fw v2.hex"),
    ]
    settings = bed.prefix / "drive_c" / "line3.ini"
    settings.write_text(f"[Sorbel]\r\nFile={unc}\r\nPort=COM7\r\n")
    runs = [(form, shown, [form]) for form, shown in forms]
    runs.append(("File= of --settings", unc, ["--settings", "C:\\line3"]))
    for what, shown, arguments in runs:
        target = bed.target("COM7", "--exit-after-run")
        status, out, err, _ = bed.cli("-p", "COM7", "-b", "115200", "--json", "--run",
                                      *arguments)
        expect(status == 0, f"{what}: exit {status}, wanted 0\n{out}{err}")
        result = [json.loads(line) for line in out.splitlines() if '"result"' in line][0]
        expect(result["file"] == shown, f"{what}: file named {result['file']!r}, wanted {shown!r}")
        expect(f"file: {shown} (4656 data bytes)" in err, f"{what}: named on standard error as\n"
               + err)
        expect(bed.flash(target) == hex_image(bed.sample), f"{what}: the flash differs")


def case_ansi_settings(bed):
    """A settings file saved in the ANSI code page (1252 in the prefix): File= read in it; a
    file it names that is not there is exit 4 with a message, never an exception."""
    folder = bed.prefix / "drive_c" / "Prüfung"
    folder.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(bed.sample, folder / "fw.hex")
    for name, hex_name, wanted in (("ansi", "fw.hex", 0), ("ansi-missing", "gone.hex", 4)):
        settings = bed.prefix / "drive_c" / f"{name}.ini"
        settings.write_bytes(f"[Sorbel]\r\nFile=C:\\Prüfung\\{hex_name}\r\nPort=COM7\r\n"
                             .encode("cp1252"))
        target = bed.target("COM7", "--exit-after-run") if wanted == 0 else None
        status, out, err, _ = bed.cli("--settings", f"C:\\{name}", "-b", "115200", "--run")
        expect(status == wanted, f"{name}: exit {status}, wanted {wanted}\n{out}{err}")
        if wanted == 0:
            expect("file: C:\\Prüfung\\fw.hex (4656 data bytes)" in err, f"{name}:\n{err}")
            expect(bed.flash(target) == hex_image(bed.sample), f"{name}: the flash differs")
        else:
            expect("C:\\Prüfung\\gone.hex: cannot open" in err and "terminate" not in err,
                   f"{name}:\n{err}")


def data_record(address, data):
    raw = bytes([len(data), address >> 8, address & 0xFF, 0]) + data
    return ":" + (raw + bytes([-sum(raw) & 0xFF])).hex().upper()


def case_file_check(bed):
    """The job's check of the file, before any port opens: faults named with their line."""
    good = bed.sample.read_text().split()
    cases = [
        ("crlf.hex", "\r\n".join(good) + "\r\n", 0, None),
        ("checksum.hex", "\n".join(good[:2] + [good[2][:-2] + "00"] + good[3:]) + "\n", 4,
         "line 3: checksum error"),
        ("no-end.hex", "\n".join(good[:-1]) + "\n", 4, "without an end record"),
        ("loader-area.hex", data_record(0xF7F0, bytes(16)) + "\n:00000001FF\n", 4,
         "wrong memory address 0xf7f0 - 0xf800"),
    ]
    for name, text, wanted, message in cases:
        path = bed.prefix / "drive_c" / name
        path.write_bytes(text.encode())
        target = bed.target("COM7", "--exit-after-run") if wanted == 0 else None
        status, out, err, _ = bed.cli("-p", "COM7", "--run", "C:\\" + name)
        expect(status == wanted, f"{name}: exit {status}, wanted {wanted}\n{out}{err}")
        if message is not None:
            expect(message in err, f"{name}: no {message!r} in\n{err}")
        if target is not None:
            expect(bed.flash(target) == hex_image(bed.sample), f"{name}: the flash differs")


def case_serial_numbers_unavailable(bed):
    """Serial numbers need a store this build has not: the option and the key say so."""
    message = "serial numbers are not available in this build"
    status, out, err, _ = bed.cli("-p", "COM7", "--serial", "0x7f00", "--serial-store", "line.db",
                                  str(bed.sample))
    expect(status == 2 and message in err, f"--serial: exit {status}\n{out}{err}")
    settings = bed.prefix / "drive_c" / "serials.ini"
    settings.write_text("[Sorbel]\r\nSerial=0x7f00:le16\r\nSerialStore=line.db\r\n")
    status, out, err, _ = bed.cli("--settings", "C:\\serials", "-p", "COM7", str(bed.sample))
    expect(status == 2 and message in err, f"Serial=: exit {status}\n{out}{err}")


def case_list_ports(bed):
    status, out, err, _ = bed.cli("--list-ports")
    expect(status == 0, f"exit {status}\n{err}")
    names = [line.split()[0] for line in out.splitlines() if line.strip()]
    expect("COM7" in names and "COM8" in names, f"declared ports missing:\n{out}")


def case_log_refuses_device(bed):
    for name in ("NUL", "COM1", "con.txt"):
        status, _, err, _ = bed.cli("-p", "COM7", "--log", name, str(bed.sample))
        expect(status == 2 and "device name" in err, f"--log {name}: exit {status}\n{err}")


def case_log_fragment(bed):
    """A fragment a crash left at the end of the log is closed, never removed."""
    log_file = bed.prefix / "bench.log"
    log_file.write_bytes(b"{")
    target = bed.target("COM7", "--exit-after-run")
    status, out, err, _ = bed.cli("-p", "COM7", "-b", "115200", "--run", "--log",
                                  "Z:" + str(log_file).replace("/", "\\"), str(bed.sample))
    bed.stop_target(target)
    expect(status == 0, f"exit {status}, wanted 0\n{out}{err}")
    text = log_file.read_text(encoding="utf-8")
    lines = text.split("\n")
    expect(text.endswith("\n") and len(lines) == 3 and lines[0] == "{",
           f"the log is not the fragment and one line:\n{text!r}")
    record = json.loads(lines[1])
    expect(record["result"] == "ok" and record["board"] == 1, f"the record is {record}")


def xwd_to_png(source, target, box):
    """The part `box` (x, y, width, height) of an X window dump of 32 bits a pixel, as PNG."""
    data = Path(source).read_bytes()
    fields = struct.unpack(">25I", data[:100])
    header_size, byte_order, stride, colours = fields[0], fields[7], fields[12], fields[19]
    start = header_size + colours * 12
    x0, y0, width, height = box
    rows = []
    for y in range(y0, y0 + height):
        line = data[start + y * stride + x0 * 4: start + y * stride + (x0 + width) * 4]
        row = bytearray(b"\0")
        for x in range(0, len(line), 4):
            pixel = line[x:x + 4]
            row += bytes((pixel[2], pixel[1], pixel[0])) if byte_order == 0 else pixel[1:4]
        rows.append(bytes(row))

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body
                + struct.pack(">I", zlib.crc32(kind + body)))

    Path(target).write_bytes(
        b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
        + chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))


class Window:
    """sorbel.exe on the bed's display, driven through xdotool and read through xclip."""

    def __init__(self, bed, folder, *arguments):
        self.env = dict(bed.env, DISPLAY=bed.display())
        # The prefix's desktop started without a display: it starts again with this one.
        subprocess.run(["wineserver", "-k"], env=self.env, timeout=60)
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=60)
        self.process = subprocess.Popen(["wine", str(folder / "sorbel.exe"), *arguments],
                                        env=self.env, cwd=folder, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        self.id = self.wait_for_window("SORBEL", 60)
        self.x(["windowfocus", "--sync", self.id])

    def x(self, arguments, limit=20):
        done = subprocess.run(["xdotool", *arguments], env=self.env, capture_output=True,
                              text=True, timeout=limit)
        return done.stdout.strip()

    def shown(self, name):
        return self.x(["search", "--onlyvisible", "--name", f"^{name}$"]).split()

    def wait_for_window(self, name, limit, other_than=()):
        """A shown window of this title (letter case ignored, as xdotool matches), other than
        those given; a box once closed stays behind as a hidden window."""
        end = time.monotonic() + limit
        while time.monotonic() < end:
            found = [w for w in self.shown(name) if w not in other_than]
            if found:
                return found[0]
            if self.process.poll() is not None:
                raise Failure(f"sorbel.exe ended (status {self.process.returncode}) before "
                              f"its window {name!r} showed")
            time.sleep(0.2)
        raise Failure(f"no window {name!r} within {limit} s")

    def key(self, *keys):
        self.x(["key", "--clearmodifiers", *keys])

    def status_lines(self):
        """The status list through Copy all."""
        self.x(["windowfocus", "--sync", self.id])
        self.key("ctrl+c")
        time.sleep(0.3)
        done = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=self.env,
                              capture_output=True, timeout=20)
        return done.stdout.decode("utf-8", "replace").splitlines()

    def wait_for_line(self, wanted, limit=60):
        end = time.monotonic() + limit
        lines = []
        while time.monotonic() < end:
            lines = self.status_lines()
            if any(line in wanted for line in lines):
                return lines
            time.sleep(0.5)
        raise Failure(f"none of {wanted} in the status list within {limit} s:\n"
                      + "\n".join(lines))

    def end(self, limit=30):
        try:
            self.process.wait(timeout=limit)
            return True
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return False

    def exit(self):
        """Alt+E (Exit) with nothing left to ask: the program ends within 30 s."""
        self.x(["windowfocus", "--sync", self.id])
        self.key("alt+e")
        expect(self.end(30), "Exit did not end the program within 30 s")

    def kill(self):
        """Ends the program if it still runs (after a failed case)."""
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def window_folder(bed, name):
    """A fresh folder for sorbel.exe and its help page, and the HEX file where a Windows user
    keeps one (C:\\Firmware), so that a picture shows no path of the machine that took it.
    Returns the folder and the file's Windows name."""
    folder = bed.prefix / name
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir()
    for program in ("sorbel.exe", "sorbel.html"):
        shutil.copy(bed.win / "bin" / program, folder / program)
    firmware = bed.prefix / "drive_c" / "Firmware"
    firmware.mkdir(parents=True, exist_ok=True)
    shutil.copy(bed.win / "bin" / "sample.hex", firmware / "sample.hex")
    return folder, "C:\\Firmware\\sample.hex"


def case_window(bed):
    for tool in ("Xvfb", "xdotool", "xclip"):
        expect(shutil.which(tool) is not None, f"{tool} is not installed")
    folder, sample = window_folder(bed, "window")
    (folder / "sorbel.ini").write_text(
        f"[Sorbel]\r\nFile={sample}\r\nPort=COM7\r\nBaud=115200\r\nMassErase=No\r\n"
        "Program=Yes\r\nVerify=Yes\r\nAutorun=No\r\n")

    # What sorbel-cli shows on Linux for the same download.
    reference = subprocess.Popen([str(bed.target_program)], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True)
    try:
        pty = reference.stdout.readline().strip()
        done = subprocess.run([str(bed.linux / "bin" / "sorbel-cli"), "-p", pty, "-b", "115200",
                               "--verify", str(bed.sample)], capture_output=True, text=True,
                              timeout=CASE_LIMIT)
    finally:
        reference.terminate()
        reference.wait(timeout=10)
        reference.stdout.close()
    expect(done.returncode == 0, f"sorbel-cli on Linux: exit {done.returncode}\n{done.stderr}")
    linux_lines = done.stdout.splitlines()

    # A chip that erases a page in 200 ms, over a flash an earlier program filled.
    target = bed.target("COM7", "--page-erase-us=200000")
    fill_flash(bed)
    window = Window(bed, folder)
    try:
        opening = ["    Connect test board to PC COM7 at 115200 Baud.", "    Click Start."]
        # The first Copy all may come before Wine hands its clipboard to X: asked again.
        lines = []

        def opened():
            lines[:] = window.status_lines()
            return lines == opening

        expect(wait_until(opened, 20), f"the window opened with\n{lines}")
        window.key("alt+s")
        lines = window.wait_for_line({"Download Complete.", "Flash error."})
        expect(lines[2:] == linux_lines,
               "the window's lines differ from the Linux lines:\n" + "\n".join(lines)
               + "\n--- Linux:\n" + "\n".join(linux_lines))
        expect(bed.flash(target) == hex_image(bed.sample), "the flash differs from the file")

        # A picture of the window after the download.
        geometry = window.x(["getwindowgeometry", "--shell", window.id])
        place = dict(line.split("=") for line in geometry.splitlines() if "=" in line)
        time.sleep(0.5)
        xwd_to_png(bed.frames / "Xvfb_screen0", bed.win / "window.png",
                   (int(place["X"]), int(place["Y"]), int(place["WIDTH"]), int(place["HEIGHT"])))

        # A slow download: Escape asks, No goes on; Exit asks, Yes ends the program.
        slow = bed.target("COM7", "--page-erase-us=3000000")
        window.x(["windowfocus", "--sync", window.id])
        window.key("alt+s")
        window.wait_for_line({"Erasing 11 pages of 512 bytes each."})
        window.x(["windowfocus", "--sync", window.id])
        window.key("Escape")
        first = window.wait_for_window("sorbel", 20, other_than=(window.id,))
        window.x(["windowfocus", "--sync", first])
        window.key("n")
        expect(wait_until(lambda: first not in window.shown("sorbel"), 20),
               "No did not close the question")
        expect(window.process.poll() is None, "No to the question ended the program")
        window.x(["windowfocus", "--sync", window.id])
        window.key("alt+e")
        question = window.wait_for_window("sorbel", 20, other_than=(window.id, first))
        window.x(["windowfocus", "--sync", question])
        window.key("y")
        expect(window.end(30), "Exit with Yes did not end the program within 30 s")
        bed.stop_target(slow)
    finally:
        window.kill()


def case_help_without_browser(bed):
    """F1 where no program shows the help page: one box, modal to the window; the Return
    that closes it presses nothing in the window."""
    folder, sample = window_folder(bed, "help")
    (folder / "sorbel.ini").write_text(f"[Sorbel]\r\nFile={sample}\r\nPort=COM7\r\n")
    target = bed.target("COM7", "--exit-after-run")
    window = Window(bed, folder)
    try:
        opening = ["    Connect test board to PC COM7 at 9600 Baud.", "    Click Start."]
        expect(wait_until(lambda: window.status_lines() == opening, 20),
               f"the window opened with\n{window.status_lines()}")
        window.x(["windowfocus", "--sync", window.id])
        window.key("F1")
        first = window.wait_for_window("sorbel", 20, other_than=(window.id,))
        time.sleep(2)
        boxes = [w for w in window.shown("sorbel") if w != window.id]
        expect(boxes == [first], f"F1 opened {len(boxes)} boxes")
        window.x(["windowfocus", "--sync", first])
        window.key("Return")
        expect(wait_until(lambda: not [w for w in window.shown("sorbel") if w != window.id], 20),
               "a box is still open after Return")
        time.sleep(1)
        lines = window.status_lines()
        expect(lines == opening, "the Return meant for the box reached the window:\n"
               + "\n".join(lines))
        window.exit()
    finally:
        window.kill()
        bed.stop_target(target)


def case_configuration(bed):
    """The configuration dialog: Alt+C opens it; Baud&rate's mnemonic reaches the baud list,
    &Mass Erase's ticks its box, Enter is OK; the window shows the new rate and sorbel.ini
    holds both."""
    folder, sample = window_folder(bed, "configuration")
    (folder / "sorbel.ini").write_text(
        f"[Sorbel]\r\nFile={sample}\r\nPort=COM7\r\nBaud=115200\r\nMassErase=No\r\n"
        "Program=Yes\r\nVerify=Yes\r\nAutorun=No\r\n")
    window = Window(bed, folder)
    try:
        opening = ["    Connect test board to PC COM7 at 115200 Baud.", "    Click Start."]
        expect(wait_until(lambda: window.status_lines() == opening, 20),
               f"the window opened with\n{window.status_lines()}")
        window.x(["windowfocus", "--sync", window.id])
        window.key("alt+c")
        dialog = window.wait_for_window("SORBEL Configuration", 20)
        window.x(["windowfocus", "--sync", dialog])
        window.key("alt+r")
        window.key("Down")
        window.key("alt+m")
        window.key("Return")
        expect(wait_until(lambda: dialog not in window.shown("SORBEL Configuration"), 20),
               "Enter did not close the configuration dialog")
        lines = []

        def shown():
            lines[:] = window.status_lines()
            return any("COM7 at 230400 Baud." in line for line in lines)

        expect(wait_until(shown, 20), "no line of the new rate in\n" + "\n".join(lines))
        text = (folder / "sorbel.ini").read_text()
        expect("Baud=230400" in text and "MassErase=Yes" in text,
               f"sorbel.ini after OK:\n{text}")
        window.exit()
    finally:
        window.kill()


def case_window_settings_named_with_ending(bed):
    """sorbel.exe board1.ini: the settings file it looks for, board1.ini.ini, named with
    backslashes and with the hint to name it without .ini."""
    folder = bed.prefix / "named"
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir()
    for name in ("sorbel.exe", "sorbel.html", "sample.hex"):
        shutil.copy(bed.win / "bin" / name, folder / name)
    window = Window(bed, folder, "board1.ini")
    try:
        wanted = ("    Settings file Z:" + str(folder).replace("/", "\\") +
                  "\\board1.ini.ini not found: defaults in use (name the file without .ini).")
        lines = []

        def shown():
            lines[:] = window.status_lines()
            return wanted in lines

        expect(wait_until(shown, 20), f"no line {wanted!r} in\n" + "\n".join(lines))
        window.exit()
    finally:
        window.kill()


def wait_until(done, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if done():
            return True
        time.sleep(0.3)
    return done()


def case_zip_settings(bed):
    """The zip's sorbel.ini: Windows' line endings, and it says where the window keeps the
    HEX file."""
    zips = sorted(bed.win.glob("sorbel-*-windows-x64.zip"))
    expect(len(zips) == 1, f"wanted one zip in {bed.win}, found {zips}")
    with zipfile.ZipFile(zips[0]) as archive:
        names = [n for n in archive.namelist() if n.endswith("/sorbel.ini")]
        expect(len(names) == 1, f"no sorbel.ini in the zip: {archive.namelist()}")
        text = archive.read(names[0])
    lines = text.split(b"\n")
    expect(lines[-1] == b"" and all(line.endswith(b"\r") for line in lines[:-1]),
           f"sorbel.ini's lines do not all end in CR LF: {text!r}")
    expect(b"in File=" in text and b"comes from the command line" not in text,
           f"sorbel.ini says nothing of File=: {text!r}")


def case_installer(bed):
    setups = sorted(bed.win.glob("sorbel-setup-*.exe"))
    expect(len(setups) == 1, f"wanted one installer in {bed.win}, found {setups}")
    key = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\SORBEL"
    folder = bed.prefix / "drive_c" / "Program Files" / "SORBEL"
    link = bed.prefix / "drive_c" / "ProgramData" / "Microsoft" / "Windows" / "Start Menu" \
        / "Programs" / "SORBEL.lnk"
    files = ("sorbel.exe", "sorbel-cli.exe", "sample.hex", "sorbel.html", "uninstall.exe")

    def registered():
        return subprocess.run(["wine", "reg", "query", key, "/v", "DisplayName"], env=bed.env,
                              capture_output=True, timeout=60).returncode == 0

    done = subprocess.run(["wine", str(setups[0]), "/S"], env=bed.env, capture_output=True,
                          timeout=120)
    expect(done.returncode == 0, f"silent install: exit {done.returncode}")
    missing = [name for name in files if not (folder / name).is_file()]
    expect(not missing, f"not installed: {missing}")
    expect(not (folder / "sorbel.ini").exists(), "an installed copy must keep its settings in "
           "%APPDATA%, not beside the program")
    expect(link.is_file(), f"no Start menu entry {link}")
    expect(registered(), "no uninstall entry")

    target = bed.target("COM7", "--exit-after-run")
    cli = r"C:\Program Files\SORBEL\sorbel-cli.exe"
    done = subprocess.run(["wine", cli, "-p", "COM7", "-b", "115200", "--verify", "--run",
                           r"C:\Program Files\SORBEL\sample.hex"], env=bed.env,
                          capture_output=True, timeout=CASE_LIMIT)
    expect(done.returncode == 0, f"the installed sorbel-cli.exe: exit {done.returncode}\n"
           + done.stderr.decode("utf-8", "replace"))
    expect(bed.flash(target) == hex_image(bed.sample), "the flash differs from the sample")

    # The user's settings, as the installed window keeps them.
    appdata = sorted((bed.prefix / "drive_c" / "users").glob("*/AppData/Roaming"))
    expect(appdata, "no AppData\\Roaming folder in the prefix")
    settings = appdata[0] / "SORBEL" / "sorbel.ini"
    settings.parent.mkdir(parents=True, exist_ok=True)
    settings.write_text("[Sorbel]\r\nPort=COM7\r\n")

    done = subprocess.run(["wine", str(folder / "uninstall.exe"), "/S"], env=bed.env,
                          capture_output=True, timeout=120)
    expect(done.returncode == 0, f"silent uninstall: exit {done.returncode}")
    # The uninstaller runs on from a copy of itself: its work ends a moment later.
    expect(wait_until(lambda: not folder.exists() and not link.exists(), 60),
           f"left after the uninstall: {sorted(p.name for p in folder.glob('*'))}")
    expect(not registered(), "the uninstall entry is still there")
    expect(settings.is_file(), "the uninstall removed the user's settings")


def case_installer_upgrade(bed):
    """An upgrade goes where the installed copy is; a downgrade is refused silently unless
    /ALLOWDOWNGRADE is given."""
    setup = sorted(bed.win.glob("sorbel-setup-*.exe"))[0]
    key = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\SORBEL"
    chosen = bed.prefix / "drive_c" / "My Tools" / "SORBEL"
    default = bed.prefix / "drive_c" / "Program Files" / "SORBEL"

    def run(*arguments):
        # Through cmd, whose command line reaches the installer as typed: /D= takes the rest
        # of the line, blanks and all, without quotes.
        program = "Z:" + str(setup).replace("/", "\\")
        return subprocess.run(["wine", "cmd", "/c", " ".join([program, *arguments])],
                              env=bed.env, capture_output=True, timeout=120).returncode

    def value(name):
        done = subprocess.run(["wine", "reg", "query", key, "/v", name], env=bed.env,
                              capture_output=True, text=True, timeout=60)
        return done.stdout.split("REG_SZ", 1)[1].strip() if "REG_SZ" in done.stdout else None

    try:
        expect(run("/S", r"/D=C:\My Tools\SORBEL") == 0, "the install into C:\\My Tools failed")
        expect((chosen / "sorbel.exe").is_file(), "not installed into C:\\My Tools\\SORBEL")
        expect(run("/S") == 0, "the silent upgrade failed")
        expect(not default.exists(), "the upgrade put a second copy in Program Files")
        expect(value("InstallLocation") == r"C:\My Tools\SORBEL",
               f"the uninstall entry moved to {value('InstallLocation')!r}")

        # A newer copy installed: a silent downgrade changes nothing, unless allowed.
        subprocess.run(["wine", "reg", "add", key, "/v", "DisplayVersion", "/d", "99.0.0.0",
                        "/f"], env=bed.env, capture_output=True, timeout=60, check=True)
        (chosen / "sorbel.exe").write_bytes(b"newer")
        status = run("/S")
        expect(status != 0, "a silent downgrade exited 0")
        expect((chosen / "sorbel.exe").read_bytes() == b"newer" and
               value("DisplayVersion") == "99.0.0.0", "a refused downgrade changed the copy")
        expect(run("/S", "/ALLOWDOWNGRADE") == 0, "/ALLOWDOWNGRADE was refused")
        expect((chosen / "sorbel.exe").read_bytes() != b"newer" and
               value("DisplayVersion") != "99.0.0.0", "/ALLOWDOWNGRADE installed nothing")
    finally:
        if (chosen / "uninstall.exe").is_file():
            subprocess.run(["wine", str(chosen / "uninstall.exe"), "/S"], env=bed.env,
                           capture_output=True, timeout=120)
            wait_until(lambda: not chosen.exists(), 60)
        if (default / "uninstall.exe").is_file():
            subprocess.run(["wine", str(default / "uninstall.exe"), "/S"], env=bed.env,
                           capture_output=True, timeout=120)
            wait_until(lambda: not default.exists(), 60)


def case_installer_running_copy(bed):
    """An upgrade and an uninstall while the installed sorbel-cli.exe runs: refused silently
    (a non-zero exit), nothing changed; once it has ended both go through."""
    setup = sorted(bed.win.glob("sorbel-setup-*.exe"))[0]
    folder = bed.prefix / "drive_c" / "Program Files" / "SORBEL"
    key = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\SORBEL"

    def run(*command):
        return subprocess.run(["wine", *command], env=bed.env, capture_output=True,
                              timeout=120).returncode

    def registered():
        return run("reg", "query", key, "/v", "DisplayName") == 0

    # With _?= (the rest of the line as typed, through cmd) the uninstaller works where it is
    # started instead of handing over to a copy of itself, so that its exit status is the
    # uninstall's own; it is started from a copy outside the folder, a path without blanks.
    uninstall = ["cmd", "/c", "C:\\sorbel-uninstall.exe /S _?=C:\\Program Files\\SORBEL"]
    expect(run(str(setup), "/S") == 0, "the first install failed")
    shutil.copyfile(folder / "uninstall.exe", bed.prefix / "drive_c" / "sorbel-uninstall.exe")
    target = bed.target("COM7", "--away-ms", "600000")
    # After its first board it keeps the port for the next one, running on.
    program = subprocess.Popen(["wine", r"C:\Program Files\SORBEL\sorbel-cli.exe", "-p", "COM7",
                                "--repeat", r"C:\Program Files\SORBEL\sample.hex"],
                               env=bed.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        time.sleep(3)
        expect(program.poll() is None, "the installed sorbel-cli.exe did not keep running:\n"
               + (program.stderr.read().decode("utf-8", "replace")
                  if program.poll() is not None else ""))
        (folder / "sample.hex").write_text("mine")
        status = run(str(setup), "/S")
        expect(status == 3, f"an upgrade with sorbel-cli.exe running: exit {status}, wanted 3")
        expect((folder / "sample.hex").read_text() == "mine", "the refused upgrade wrote files")
        status = run(*uninstall)
        expect(status == 3, f"an uninstall with sorbel-cli.exe running: exit {status}, wanted 3")
        expect((folder / "sorbel-cli.exe").is_file() and registered(),
               "the refused uninstall removed something")
    finally:
        program.kill()
        program.wait(timeout=30)
        program.stderr.close()
        bed.stop_target(target)
    time.sleep(2)
    expect(run(str(setup), "/S") == 0, "the upgrade after the program ended failed")
    expect((folder / "sample.hex").read_text() != "mine", "the upgrade did not replace the files")
    expect(run(*uninstall) == 0, "the uninstall after the program ended failed")
    expect(not registered(), "the uninstall entry is still there")


CASES = [
    ("unit tests", case_unit_tests),
    ("download, verify and run", case_download),
    ("gang of two ports", case_gang),
    ("erases of 200 ms over a filled flash", case_slow_erases),
    ("--join: joined commands, and a loader that refuses them", case_joined),
    ("line lost during the download", case_line_lost),
    ("--reset-sequence: taken, refused with its position, its waits kept", case_reset_sequence),
    ("missing port", case_missing_port),
    ("port held by another program", case_port_held),
    ("--json", case_json),
    ("Ctrl-C stops every port, exit 130", case_interrupt),
    ("Ctrl-Z then Enter ends the line at the Enter prompt", case_end_of_input),
    ("Windows' terms: port names, a folder as a port, --help, a closed pipe",
     case_windows_terms),
    ("a file name beyond ASCII", case_unicode_file_name),
    ("network shares and every path form, named with backslashes", case_network_paths),
    ("a settings file in the ANSI code page", case_ansi_settings),
    ("the HEX file checked before any port opens", case_file_check),
    ("--list-ports", case_list_ports),
    ("serial numbers are not in this build", case_serial_numbers_unavailable),
    ("device names refused as a log", case_log_refuses_device),
    ("a fragment at the log's end is closed", case_log_fragment),
    ("the window: Alt+S, Copy all, Escape, Exit", case_window),
    ("F1 without a browser: one box, modal to the window", case_help_without_browser),
    ("the window's configuration: mnemonics, Enter for OK, the new settings stored",
     case_configuration),
    ("the window named board1.ini: board1.ini.ini with backslashes and the hint",
     case_window_settings_named_with_ending),
    ("the zip's sorbel.ini: CR LF, File= where the window keeps the file", case_zip_settings),
    ("the installer: silent install, the installed program, silent uninstall", case_installer),
    ("the installer: an upgrade where the copy is, a downgrade refused", case_installer_upgrade),
    ("the installer: upgrade and uninstall refused while SORBEL runs",
     case_installer_running_copy),
]


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    bed = Bed(sys.argv[1], sys.argv[2])
    words = [word.lower() for word in sys.argv[3:]]
    cases = [(name, case) for name, case in CASES
             if not words or any(word in name.lower() for word in words)]
    if not cases:
        print(f"no case holds any of {sys.argv[3:]}", file=sys.stderr)
        return 2
    failed = 0
    started = time.monotonic()
    try:
        bed.prepare()
        for name, case in cases:
            case_started = time.monotonic()
            try:
                note = case(bed)
                log(f"ok    {name} ({time.monotonic() - case_started:.1f} s)"
                    + (f" {note}" if note else ""))
            except Failure as failure:
                failed += 1
                log(f"FAIL  {name}: {failure}")
            finally:
                for target in bed.targets:
                    bed.stop_target(target)
                bed.targets.clear()
    finally:
        bed.finish()
    log(f"{len(cases) - failed} of {len(cases)} cases passed in "
        f"{time.monotonic() - started:.0f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
