"""Guests: small bare-metal programs from tests/guest, and Debian's Linux."""

import os
import re
import subprocess
import tempfile
from pathlib import Path

from .channels import TIMEOUT
from .vm import ROOT, Vm, run_zova
from .waiting import wait_until

GUEST_DIR = ROOT / "tests/guest"
RUNTIME = GUEST_DIR / "runtime"
COMPILERS = {"aarch64": "aarch64-linux-gnu-gcc", "arm": "arm-none-eabi-gcc"}
COMMON_FLAGS = ["-O2", "-g", "-Wall", "-Werror", "-ffp-contract=off", "-fno-math-errno", f"-I{RUNTIME}"]
VIRT_LOAD_ADDRESS = 0x4020_0000


def _run(*command):
    result = subprocess.run([str(word) for word in command], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return result.stdout


def build_guest(folder, *sources, arch="aarch64", flags=(), base=VIRT_LOAD_ADDRESS):
    """Links sources, named from tests/guest, with the runtime into an ELF file in `folder`; see guest.h."""
    program = Path(folder) / f"{Path(sources[0]).stem}.elf"
    _run(COMPILERS[arch], *COMMON_FLAGS, "-ffreestanding", "-nostdlib", "-static", "-fno-pie", "-fno-stack-protector",
         *(["-mno-outline-atomics"] if arch == "aarch64" else []), *flags,
         f"-Wl,--defsym=load_address={base},--build-id=none,--no-warn-rwx-segments,-z,noexecstack",
         "-T", RUNTIME / "link.ld", RUNTIME / f"start_{arch}.S", RUNTIME / "runtime.c",
         *(GUEST_DIR / source for source in sources), "-lgcc", "-o", program)
    return program


def run_bare_metal(folder, machine, program, uart=0):
    """Runs the bare-metal `program` on `machine` until it ends through semihosting, where it must have said "done",
    with the board's UART `uart` into a file in `folder` and those before it nowhere: zova's result, and the text that
    the UART sent."""
    serial = Path(folder) / "serial"
    serials = " ".join(["-serial null"] * uart + [f"-serial file:{serial}"])
    result = run_zova(f"{machine} -display none -nodefaults {serials}",
                      "-chardev stdio,id=out -semihosting-config enable=on,chardev=out", "-kernel", program)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    assert result.stdout.endswith("done\n")
    return result, serial.read_bytes().decode()


def symbols(program, arch="aarch64"):
    """The addresses of the symbols of an ELF file that build_guest or build_assembly made, by name."""
    lines = [line.split() for line in _run(COMPILERS[arch].removesuffix("gcc") + "nm", program).splitlines()]
    return {fields[2]: int(fields[0], 16) for fields in lines if len(fields) == 3}


def build_assembly(folder, source, march=None, flags=(), base=0x100000, arch="aarch64"):
    """Assembles one source that needs no runtime, and links it at `base`, into an ELF file in `folder`."""
    source = Path(source)
    obj, program = Path(folder) / f"{source.stem}.o", Path(folder) / f"{source.stem}.elf"
    compiler = COMPILERS[arch]
    _run(compiler, *([f"-march={march}"] if march else []), *flags, "-c", source, "-o", obj)
    _run(compiler.removesuffix("gcc") + "ld", "-N", f"-Ttext={base:#x}", "--no-warn-rwx-segments", obj, "-o", program)
    return program


def regions_formed(trace):
    """The addresses at which the `region_form` events of a trace formed regions."""
    return {int(line.split(" pc:")[1].split()[0], 16) for line in trace.splitlines() if line.startswith("region_form")}


def span(program, first, last=None):
    """The addresses of `program` from its symbol `first` up to its symbol `last`, or else up to the next symbol."""
    addresses = symbols(program)
    start = addresses[first]
    return start, addresses[last] if last else min(address for address in addresses.values() if address > start)


def page(address):
    """The addresses of the page of 4 KiB at `address`."""
    return address, address + 0x1000


def check_regions(trace, spans):
    """Checks that regions formed in each of `spans`: where a run with the second tier on claims to test code in
    regions, the tier must have taken that code in."""
    formed = regions_formed(trace)
    missing = [f"{start:#x}-{end:#x}" for start, end in spans if not any(start <= pc < end for pc in formed)]
    assert not missing, f"no region formed in {missing}; regions formed at {sorted(map(hex, formed))}"


def translated_runs(entry):
    """The guest addresses of the runs of words that one translation's entry in a log of `-d in_asm` shows, as pairs
    of addresses, in the order of the entry."""
    runs = []
    for line in entry.splitlines():
        if line.startswith("0x") and line.rstrip().endswith(":"):
            start = int(line.split(":")[0], 16)
            runs.append([start, start])
        elif line.startswith("OBJD-T:") and runs:
            runs[-1][1] += len(line.split(":", 1)[1].strip()) // 2
    return [tuple(run) for run in runs]


def region_code(log):
    """The code of each region that a log of `-d in_asm` and `-trace region_form` shows: for each region_form line,
    the runs of the last translation before it that starts at its pc, which is the region's own."""
    regions, entries = [], {}
    for piece in re.split(r"^IN:", log, flags=re.M):
        runs = translated_runs(piece.split("\nregion_form", 1)[0])
        if runs:
            entries[runs[0][0]] = runs
        for line in piece.splitlines():
            if line.startswith("region_form"):
                pc = int(line.split(" pc:")[1].split()[0], 16)
                regions.append((pc, entries.get(pc, [])))
    return regions


def check_covered(log, spans):
    """Checks that for each of `spans` one region's code covers every instruction of it, in a log of `-d in_asm` and
    `-trace region_form`: a loop that a test means to run in a region must be within one, not only start one."""
    regions = region_code(log)

    def covers(runs, start, end):
        return all(any(first <= address < last for first, last in runs) for address in range(start, end, 4))

    missing = [f"{start:#x}-{end:#x}" for start, end in spans
               if not any(covers(runs, start, end) for _, runs in regions)]
    assert not missing, (f"no region covered {missing}; regions formed with the code "
                         f"{[(hex(pc), [(hex(a), hex(b)) for a, b in runs]) for pc, runs in regions]}")


def check_reached(log, spans):
    """Checks that each of `spans` ran in a region, in a log of `-d in_asm` and `-trace region_form`: one formed in it,
    or one that formed before it covers it whole."""
    regions = region_code(log)

    def reached(start, end):
        return any(start <= pc < end or all(any(first <= address < last for first, last in runs)
                                            for address in range(start, end, 4)) for pc, runs in regions)

    missing = [f"{start:#x}-{end:#x}" for start, end in spans if not reached(start, end)]
    assert not missing, f"no region formed in or covered {missing}"


def in_regions(options, spans, covers=(), logged=()):
    """The options that trace where regions form, where `options` turn the second tier on and the test runs the code
    of `spans`, pairs of addresses, in regions, and that log what they translate where one region must cover each of
    `covers`, besides the items `logged` that the run logs anyway; and none otherwise."""
    if not (spans or covers) or not re.search(r"region-threshold=[1-9]", " ".join(options)):
        return []
    return ["-trace", "region_form"] + (["-d", ",".join([*logged, "in_asm"])] if covers else [])


def check_in_regions(log, spans, covers):
    """Checks a run's log that in_regions asked for: see check_regions and check_covered."""
    check_regions(log, spans)
    check_covered(log, covers)


# A longer run, or one with another seed, of the programs that run random instruction words:
# ZOVA_RANDOM_WORDS=words-per-phase[,seed].
RANDOM_WORDS = [int(n, 0) for n in os.environ.get("ZOVA_RANDOM_WORDS", "20000").split(",")]


def random_words_flags(words=None, seed=None):
    """Assembler options that give such a program the words per phase and the seed, those of ZOVA_RANDOM_WORDS
    unless given."""
    seeds = RANDOM_WORDS[1:] if seed is None else [seed]
    return [f"-Wa,--defsym,WORDS_PER_PHASE={words or RANDOM_WORDS[0]}" + "".join(f",--defsym,SEED={s:#x}" for s in seeds)]


def wait_for_random_words(vm, state, phases, width="w", words=None):
    """Waits for such a program to reach the end of its last phase. Its state block, at `state` in words of
    `width` ("w" or "g"), holds the seed, the words left in the phase, the phase and the words run. `words` is
    the words per phase, if not those of ZOVA_RANDOM_WORDS."""
    words = words or RANDOM_WORDS[0]
    last = {}

    def finished():
        dump = vm.zmp.human(f"xp /4{width}x {state:#x}")
        last["seed"], last["left"], last["phase"], last["run"] = (
            int(word, 16) for word in re.findall(r"0x([0-9a-f]+)\b", dump)[-4:])
        return last["phase"] == phases

    wait_until(finished, lambda: vm.stalled(f"stuck in phase {last['phase']} with {last['left']} words left, "
                                            f"{last['run']} run; the last seed {last['seed']:#x}"),
               timeout=90 + words * phases / 200, interval=0.2)
    assert last["run"] >= phases * words


def run_until_power_off(program, model, *arguments, timeout=30, machine="-M none -m 16M"):
    """Runs a program that switches the machine off through PSCI when all its checks pass, and only its CPU when
    one fails, on the empty board unless `machine` names another. Fails with the exceptions that it took, unless the
    machine went off."""
    try:
        result = run_zova(machine, "-nodefaults -display none -d int", f"-cpu {model},psci-conduit=1",
                          f"-device loader,file={program},cpu-num=0", *arguments, timeout=timeout)
    except subprocess.TimeoutExpired as stopped:
        log = stopped.stderr or ""
        raise AssertionError("a check failed, and the program switched its CPU off; the exceptions it took:\n"
                             + (log if isinstance(log, str) else log.decode(errors="replace"))[-4000:]) from None
    assert result.returncode == 0, result.stderr[-4000:]
    assert result.stderr.rstrip().endswith("...handled as PSCI call"), result.stderr[-2000:]
    return result


# How long, in seconds of zova's progress (see Patience), a program that run_while_working runs may leave its work
# where it stands: many times the longest step of the programs that count their work, and short enough that one which
# is stuck is soon reported.
WORK_PATIENCE = 15


def run_while_working(work, *arguments, timeout=WORK_PATIENCE):
    """Runs zova with `arguments`, a bare-metal program that writes to semihosting's console and ends the machine, to
    its end for as long as the program gets on with its work: `work` is the RAM address of a 64-bit word that it adds
    to as it goes, and the run fails, with what zova was doing (see Vm.stalled), only where that word stands still for
    `timeout` seconds of zova's progress (see Patience). A program whose CPUs wait for each other's threads, which a
    loaded host runs seldom, spends its time waiting, and a timeout for the whole of its work would run out however
    well it went. Returns zova's exit status and its output, the console's and the errors' in one.

    The machine starts stopped and runs once the monitor has greeted: a short program could otherwise end, and zova
    close the monitor, before the test had its answer to the greeting."""
    with Vm("-S", *arguments) as vm:
        vm.zmp("cont")
        seen = {"work": None}

        def ended_or_worked():
            if vm.process.poll() is not None:
                return True
            try:
                word = int(vm.zmp.human(f"xp /1gx {work:#x}").split()[-1], 16)
            except (AssertionError, OSError) as lost:
                # The monitor went with zova, which closes it as it ends, between the look and the question; the
                # process may take a while longer to end (a build that checks for leaks at its exit).
                try:
                    vm.process.wait(timeout=max(timeout, TIMEOUT))
                except subprocess.TimeoutExpired:
                    raise lost from None
                return True
            moved, seen["work"] = word != seen["work"], word
            return moved

        while vm.process.poll() is None:
            wait_until(ended_or_worked, lambda: vm.stalled(f"the program's work stood still at {seen['work']}"),
                       timeout=timeout, interval=0.2)
        return vm.process.wait(), vm.output


def run_guest(program, *arguments, timeout=TIMEOUT):
    """Runs such a program on the machine that the arguments describe, requires success and returns its output."""
    result = run_zova("-display none -serial null -chardev stdio,id=out -semihosting-config enable=on,chardev=out",
                      "-kernel", program, *arguments, timeout=timeout)
    assert result.returncode == 0, result.stdout[-6000:] + result.stderr[-6000:]
    return result.stdout


def run_on_host(*sources, flags=()):
    """What the same sources print when they are built for the host."""
    with tempfile.TemporaryDirectory() as folder:
        program = Path(folder) / "program"
        _run("gcc", *COMMON_FLAGS, "-funsigned-char", *flags, *(GUEST_DIR / source for source in sources), "-lm",
             "-o", program)
        return _run(program)


def guest_image(arch="arm64", packages=(), modules=(), spare_modules=(), files=None):
    """The folder that scripts/guest-image makes. `files` maps paths in the guest to files of the host."""
    options = [f"--package={name}" for name in packages] + [f"--module={name}" for name in modules]
    options += [f"--spare-module={name}" for name in spare_modules]
    options += [f"--file={source}:{path}" for path, source in (files or {}).items()]
    return Path(_run(ROOT / "scripts/guest-image", arch, *options).strip())


# What a guest is told so that it does not report as its own fault the stalls that a slow host causes: a vCPU
# thread that waits for a host CPU sees the guest's clock jump, so that its lockup, RCU-stall and hung-task
# watchdogs fire without anything being wrong. The guest's own timeouts of its devices are not touched.
# Tests look for words such as "timeout" in the kernel's log, which shows its command line: these have none.
QUIET_WATCHDOGS = ("nowatchdog nosoftlockup rcupdate.rcu_cpu_stall_suppress=1 rcupdate.rcu_cpu_stall_suppress_at_boot=1"
                   " sysctl.kernel.hung_task_check_count=0")


class LinuxVm(Vm):
    """Debian's Linux with a shell on the serial port. With boot=False the caller waits for the shell. A wait that
    times out also reports the guest's own backtraces, which its console gives for a break and a key. QUIET_WATCHDOGS
    follow `append` on the kernel's command line."""

    SYSRQ = True

    def __init__(self, *arguments, image=None, append="console=ttyAMA0", boot=True, **options):
        image = image or guest_image()
        super().__init__("-kernel", image / "kernel", "-initrd", image / "initramfs",
                         f"-append '{append} {QUIET_WATCHDOGS}'", *arguments, serial=True, **options)
        if boot:
            try:
                self.wait_for_shell()
            except BaseException:
                self._release()
                raise

    def wait_for_shell(self):
        if self.serial.expect("zova# |Kernel panic", timeout=3 * TIMEOUT)[0] != "zova# ":
            self.fail("the kernel panicked")
        # Until this command has run, kernel messages can land anywhere in its output, even between a marker and
        # its newline, so only its end is awaited. All the console's keys are let through, for `stalled`.
        self.serial.send("dmesg -n 1; s=$?; echo 1 2>/dev/null >/proc/sys/kernel/sysrq; echo '>>''>'$s\n")
        if self.serial.expect(r">>>(\d+)\r\n.*?zova# ", TIMEOUT)[1] != "0":
            self.fail("'dmesg -n 1' failed")

    def run(self, command, check=True, timeout=TIMEOUT):
        """Runs one line in the guest's shell and returns what it printed, without the last newline."""
        self.serial.send(f"echo '<<''<'; {command}; echo '>>''>'$?\n")
        match = self.serial.expect(r"<<<\r\n(.*?)>>>(\d+)\r\n.*?zova# ", timeout)
        if check and match[2] != "0":
            self.fail(f"'{command}' ended with status {match[2]}")
        return match[1].replace("\r\n", "\n").rstrip("\n")

    def run_until(self, condition, what=None, timeout=TIMEOUT):
        """Runs the shell condition `condition` in the guest until it holds, a tenth of a second of the guest's
        time apart. What the guest does in its own time takes longer on a busy host, whose guest clock goes on all
        the same: the wait is the harness's (see wait_until), not a count of tries in the guest."""
        wait_until(lambda: self.run(f"if {condition}; then echo held; else sleep 0.1; fi") == "held",
                   what or f"'{condition}' never held in the guest", timeout, interval=0, pids=[self.process.pid])
