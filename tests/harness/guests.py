"""Guests: small bare-metal programs from tests/guest, and Debian's Linux."""

import subprocess
import tempfile
from pathlib import Path

from .channels import TIMEOUT
from .vm import ROOT, Vm, run_zova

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


class LinuxVm(Vm):
    """Debian's Linux with a shell on the serial port. With boot=False the caller waits for the shell."""

    def __init__(self, *arguments, image=None, append="console=ttyAMA0", boot=True, **options):
        image = image or guest_image()
        super().__init__("-kernel", image / "kernel", "-initrd", image / "initramfs", f"-append '{append}'",
                         *arguments, serial=True, **options)
        if boot:
            try:
                self.wait_for_shell()
            except BaseException:
                self._release()
                raise

    def wait_for_shell(self):
        if self.serial.expect("zova# |Kernel panic", timeout=3 * TIMEOUT)[0] != "zova# ":
            self.fail("the kernel panicked")
        self.run("dmesg -n 1")

    def run(self, command, check=True, timeout=TIMEOUT):
        """Runs one line in the guest's shell and returns what it printed, without the last newline."""
        self.serial.send(f"echo '<<''<'; {command}; echo '>>''>'$?\n")
        match = self.serial.expect(r"<<<\r\n(.*?)>>>(\d+)\r\n.*?zova# ", timeout)
        if check and match[2] != "0":
            self.fail(f"'{command}' ended with status {match[2]}")
        return match[1].replace("\r\n", "\n").rstrip("\n")
