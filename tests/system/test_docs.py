"""What the README and docs/running-guests.md tell a new user to type, typed as they print it: each command line is
taken from the page itself, run by bash on a terminal of its own, in a folder where `scripts` are the tree's and
`zova` is the program under test. Paths of the host that the pages name are swapped for ones of the test, and
examples that bind ports run in a network namespace of their own."""

import os
import pty
import re
import select
import shlex
import signal
import socket
import subprocess
import uuid
from pathlib import Path

import pytest

from harness import patience
from harness.channels import TIMEOUT, Stream
from harness.guests import guest_image
from harness.vm import ROOT, ZOVA
from harness.waiting import exit_status, run, wait_until

GUIDE = ROOT / "docs/running-guests.md"
PROMPT = b"zova# "
ROOT_AND_TUN = os.geteuid() == 0 and os.path.exists("/dev/net/tun")
needs_namespaces = pytest.mark.skipif(not ROOT_AND_TUN, reason="needs root and /dev/net/tun")


def blocks(page=GUIDE):
    """The page's code blocks, with their continued lines joined."""
    return [re.sub(r" *\\\n *", " ", block) for block in re.findall(r"^```\n(.*?)^```$", page.read_text(), re.M | re.S)]


def block_with(fragment, page=GUIDE):
    found = [block for block in blocks(page) if fragment in block]
    assert len(found) == 1, f"{len(found)} blocks of {page.name} hold {fragment!r}"
    return found[0]


def prose(page=GUIDE):
    return re.sub(r"\s+", " ", re.sub(r"^```\n.*?^```$", "", page.read_text(), flags=re.M | re.S))


def free_port(namespace):
    """The port that the page's own lines pick, asked in the namespace where the example runs."""
    script = block_with("s.getsockname()")
    return int(namespace.run(script).split()[-1])


@pytest.fixture
def folder(tmp_path):
    (tmp_path / "scripts").symlink_to(ROOT / "scripts")
    (tmp_path / "bin").mkdir()
    (tmp_path / "bin/zova").symlink_to(ZOVA)
    return tmp_path


class Namespace:
    """A network namespace with its loopback up, removed again on close."""

    def __init__(self):
        self.name = f"zova-docs-{uuid.uuid4().hex[:12]}"
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        self.run("ip link set lo up")

    def run(self, command):
        return subprocess.run(["ip", "netns", "exec", self.name, "sh", "-c", command], check=True,
                              capture_output=True, text=True).stdout

    def close(self):
        subprocess.run(["ip", "netns", "delete", self.name], check=True)


@pytest.fixture
def namespace():
    space = Namespace()
    yield space
    space.close()


class Terminal:
    """bash running a script on a pseudo-terminal of its own, as a reader's terminal would."""

    def __init__(self, folder, script, namespace=None):
        # The script's guests are made first, out here: a build waits for any other of the same architecture, of
        # this run or another, for as long as those take, which the waits on the terminal, on zova's progress,
        # must not count. The script's own command then finds its guest made.
        for command in re.findall(r"\$\((scripts/guest-image [^)]*)\)", script):
            subprocess.run(["bash", "-c", command], cwd=folder, check=True, stdout=subprocess.DEVNULL)
        path = folder / f"script-{uuid.uuid4().hex[:8]}.sh"
        path.write_text("set -e\n" + script + "\n")
        command = ["bash", str(path)]
        if namespace:
            command = ["ip", "netns", "exec", namespace.name, *command]
        environment = dict(os.environ, PATH=f"{folder / 'bin'}:{os.environ['PATH']}", TERM="dumb")
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(folder)
            os.execvpe(command[0], command, environment)
        self.seen = b""
        self.status = None
        # The zova processes that the script started, whose waits for a host CPU extend the waits on its output.
        self.zovas = set()

    def _find_zovas(self):
        """Marks the zova processes of the terminal's session as running ones (see Patience)."""
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) in self.zovas:
                continue
            try:
                name, fields = Path(f"/proc/{entry}/stat").read_text().rsplit(")", 1)
            except OSError:
                continue
            if name.endswith("(zova") and int(fields.split()[3]) == self.pid:
                self.zovas.add(int(entry))
                patience.running(int(entry))

    def _late(self, wait):
        """Whether the wait `wait` is over; the zova processes that the script started meanwhile count."""
        if wait.remaining() > 0:
            return False
        self._find_zovas()
        return wait.expired()

    def _read(self, wait, limit=TIMEOUT):
        """Reads what comes within the wait `wait`, or within `limit` seconds; false once the other side has
        gone."""
        if select.select([self.fd], [], [], min(max(wait.remaining(), 0), limit))[0]:
            try:
                self.seen += os.read(self.fd, 65536)
            except OSError:
                return False
            wait.progressed()
        return True

    def expect(self, pattern, timeout=TIMEOUT):
        """Waits for a regular expression of bytes and returns its match; what precedes it is dropped. The wait
        goes on while zova waits for a host CPU and while the output comes (see Patience)."""
        self._find_zovas()
        wait = patience.Patience(timeout)
        while not (match := re.search(pattern, self.seen, re.S)):
            late = self._late(wait)
            assert not late and self._read(wait), f"no {pattern!r} in {self.seen[-3000:]!r}" + (
                f"\n({wait.why()})" if late else "")
        self.seen = self.seen[match.end():]
        return match

    def type(self, keys):
        os.write(self.fd, keys)

    def wait_for_shell(self):
        self.expect(PROMPT, timeout=3 * TIMEOUT)
        self.run("dmesg -n 1")

    def run(self, command, timeout=TIMEOUT):
        """Runs one line in the guest's shell and returns what it printed; fails unless it succeeded."""
        self.type(f"echo '<<''<'; {command}; echo '>>''>'$?\r".encode())
        # The terminal adds a carriage return of its own to each line.
        match = self.expect(rb"<<<\r*\n(.*?)>>>(\d+)\r*\n.*?zova# ", timeout)
        assert match[2] == b"0", f"{command!r} ended with {match[2]!r}: {match[1]!r}"
        return match[1].decode(errors="replace").replace("\r", "").rstrip("\n")

    def wait(self, timeout=TIMEOUT):
        """Waits for the script to end, and returns its exit status."""
        self._find_zovas()
        wait = patience.Patience(timeout)
        while self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(status)
                break
            assert not self._late(wait), f"still running: {self.seen[-3000:]!r}\n({wait.why()})"
            self._read(wait, 0.2)
        return self.status

    def close(self):
        if self.status is None:
            os.killpg(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        os.close(self.fd)
        for pid in self.zovas:
            patience.running(pid, False)


@pytest.fixture
def terminals():
    opened = []

    def open_terminal(*arguments, **options):
        opened.append(Terminal(*arguments, **options))
        return opened[-1]

    yield open_terminal
    for terminal in opened:
        terminal.close()


def test_the_first_guest_boots_and_the_keys_work(folder, terminals):
    script = block_with("-smp 2 -m 1G -nographic")
    terminal = terminals(folder, script)
    terminal.wait_for_shell()
    assert terminal.run("cat /proc/cpuinfo | grep -c ^processor") == "2"
    terminal.type(b"\x01h")
    terminal.expect(rb"C-a x\s+exit emulator")
    terminal.type(b"\x01c")
    terminal.expect(rb"\(zova\) ")
    terminal.type(b"info status\r")
    terminal.expect(rb"VM status: running")
    terminal.type(b"\x01c\r")
    terminal.expect(PROMPT)
    assert "`poweroff` in the guest ends the run" in prose()
    terminal.type(b"poweroff\r")
    assert terminal.wait() == 0


def test_reboot_in_the_guest_starts_it_again(folder, terminals):
    terminal = terminals(folder, block_with("-smp 2 -m 1G -nographic"))
    terminal.wait_for_shell()
    terminal.type(b"reboot\r")
    terminal.expect(rb"Booting Linux")
    terminal.wait_for_shell()
    terminal.type(b"\x01x")
    assert terminal.wait() == 0


def test_the_protocol_monitor_keeps_the_keys_and_the_human_monitor(folder, terminals):
    # The page's folder from mktemp, made in the test's folder.
    terminal = terminals(folder, f"export TMPDIR={folder}\n" + block_with("-zmp unix:"))
    terminal.wait_for_shell()
    socket_path = next(folder.glob("tmp.*")) / "zmp"
    answer = run(["socat", "-", f"UNIX-CONNECT:{socket_path}"], "the protocol monitor did not answer",
                 input='{"execute": "zmp_capabilities"}\n{"execute": "query-status"}\n')
    assert '"status": "running"' in answer.stdout, answer
    # Ctrl-C goes to the guest's program, not to Zova.
    terminal.type(b"sh -c 'echo st\"\"arted; exec sleep 1000'\r")  # it prints once it is the terminal's job
    terminal.expect(b"started")
    terminal.type(b"\x03")
    terminal.expect(PROMPT)
    terminal.type(b"\x01c")
    terminal.expect(rb"\(zova\) ")
    # The memory save of the page, with the file of the test.
    saved = folder / "ram.bin"
    command = re.search(r'`(pmemsave [^`]*)`', prose())[1]
    terminal.type(command.encode() + b"\r")
    terminal.expect(rb"\(zova\) ")
    assert saved.stat().st_size == 4096
    terminal.type(b"\x01x")
    assert terminal.wait() == 0


@needs_namespaces
def test_two_guests_on_a_socket_link_have_their_own_addresses(folder, terminals, namespace):
    first = block_with("-nic socket")
    listen, connect = re.search(r"the same with `([^`]+)` in place of `([^`]+)`", prose()).groups()[::-1]
    assert listen in first
    guest_image(modules=["virtio_pci", "virtio_net"])  # made here, since the namespace reaches no archive
    first = f"port={free_port(namespace)}\n{first}"
    listener = terminals(folder, first, namespace=namespace)
    listener.wait_for_shell()
    connector = terminals(folder, first.replace(listen, connect), namespace=namespace)
    connector.wait_for_shell()
    addresses = [guest.run("cat /sys/class/net/eth0/address") for guest in (listener, connector)]
    assert addresses == ["52:54:00:00:00:01", "52:54:00:00:00:02"]
    for guest, address in ((listener, "10.0.0.1"), (connector, "10.0.0.2")):
        guest.run(f"ip addr add {address}/24 dev eth0 && ip link set eth0 up")
    connector.run("ping -c 1 -W 10 10.0.0.1", timeout=60)


@needs_namespaces
def test_a_guest_reaches_the_host_through_a_tap_made_beforehand(folder, terminals, namespace):
    guest_image(modules=["virtio_pci", "virtio_net"])  # made here, since the namespace reaches no archive
    namespace.run(block_with("ip tuntap add"))
    guest = terminals(folder, block_with("-netdev tap"), namespace=namespace)
    guest.wait_for_shell()
    commands = re.search(r"In the guest, `(ip addr add 10\.0\.2\.15[^`]+)` and `(ping [^`]+)`", prose()).groups()
    guest.run(commands[0])
    guest.run(commands[1].replace("ping", "ping -c 1 -W 10"), timeout=60)
    assert "Zova ships none of these programs" in prose()


def test_a_host_folder_is_shared_by_its_mount_tag(folder, terminals):
    share = folder / "share"
    share.mkdir()
    (share / "hello").write_text("from the host\n")
    block = block_with("-fsdev local").replace("/srv/share", str(share))
    shorthand = re.search(r"\(`(-zedivo [^`]+)` in place of the last two lines below\)", prose())[1]
    last_two = re.search(r"-fsdev .*", block)[0]
    mount = re.search(r"in the guest `(mount -t 9p[^`]+)`", prose())[1]
    for script in (block, block.replace(last_two, shorthand.replace("/srv/share", str(share)))):
        guest = terminals(folder, script)
        guest.wait_for_shell()
        guest.run(mount)
        assert guest.run("cat /mnt/hello") == "from the host"
        guest.type(b"\x01x")
        assert guest.wait() == 0


def test_an_ext4_module_brings_what_it_needs_softly(folder, terminals):
    """ext4 asks for crc32c only through a soft dependency, which the guest's modprobe does not follow."""
    files = folder / "files"
    files.mkdir()
    (files / "hello").write_text("from ext4\n")
    disk = folder / "disk.img"
    subprocess.run(["mkfs.ext4", "-q", "-d", files, disk, "16M"], check=True)
    image = guest_image(modules=["virtio_pci", "virtio_blk", "ext4"])
    guest = terminals(folder, f"zova -M virt -cpu cortex-a57 -m 512M -nographic -nic none "
                              f"-kernel {image}/kernel -initrd {image}/initramfs -append console=ttyAMA0 "
                              f"-drive file={disk},format=raw,if=none,id=disk0 -device virtio-blk-pci,drive=disk0")
    guest.wait_for_shell()
    guest.run("mount -t ext4 /dev/vda /mnt")
    assert guest.run("cat /mnt/hello") == "from ext4"


def test_the_demo_says_how_to_leave_and_that_works(folder, terminals):
    guest_image()  # made here, as the terminal makes the pages' guests (see Terminal)
    # The zova under test, which the demo then does not build: a build here could relink it under the other tests.
    demo = terminals(folder, f"ZOVA={shlex.quote(str(ZOVA))} exec {shlex.quote(str(ROOT / 'scripts/demo'))}")
    before, greeting = demo.expect(rb"(.*?)==> Booting\. ([^\r\n]*)").groups()
    assert b"==> Building" not in before
    greeting = greeting.decode()
    assert "'poweroff'" in greeting and "'reboot'" in greeting and "Ctrl-A and then X" in greeting
    demo.wait_for_shell()
    demo.type(b"poweroff\r")
    assert demo.wait() == 0



def test_a_raw_disk_and_an_sd_card_appear_in_the_guest(folder, terminals):
    for fragment, device, size in (("truncate -s 1G disk.img", "vda", 1 << 30),
                                   ("-device sd-card,drive=card0", "mmcblk0", 1 << 30)):
        guest = terminals(folder, block_with(fragment))
        guest.wait_for_shell()
        guest.run(f"while [ ! -e /dev/{device} ]; do sleep 0.1; done", timeout=60)
        assert int(guest.run(f"cat /sys/block/{device}/size")) * 512 == size
        guest.type(b"\x01x")
        assert guest.wait() == 0


def zmp_session(folder, block):
    """Runs a protocol session of the page: its first line starts Zova, the others are typed one at a time, and
    after each blockdev-create the concluded job is awaited, as the page says."""
    start, *commands = block.splitlines()
    ours, theirs = socket.socketpair()
    process = subprocess.Popen(["bash", "-c", start], cwd=folder, stdin=subprocess.PIPE, stdout=theirs, text=True,
                               env=dict(os.environ, PATH=f"{folder / 'bin'}:{os.environ['PATH']}"))
    theirs.close()
    try:
        # bash runs the one command in its own process: the waits are on zova's progress.
        output = Stream(ours, pytest.fail, pid=process.pid)
        assert '"ZMP"' in output.read_line()
        for command in commands:
            process.stdin.write(command + "\n")
            process.stdin.flush()
            if '"quit"' in command:
                break
            while '"return"' not in (line := output.read_line()):
                assert '"error"' not in line, line
            if "blockdev-create" in command:
                while '"status": "concluded"' not in line:
                    line = output.read_line()
        assert exit_status(process, "zova did not quit", pids=[process.pid]) == 0
    finally:
        process.kill()
        process.wait()
        ours.close()


def test_a_zcow2_image_is_made_and_takes_snapshots(folder, terminals):
    zmp_session(folder, block_with('"driver": "zcow2"'))
    drive = re.search(r"such as `(-drive file=disk\.zcow2[^`]+)`", prose())[1]
    image = guest_image(modules=["virtio_pci", "virtio_blk"])
    guest = terminals(folder, f"zova -M virt -cpu cortex-a57 -m 1G -nographic -nic none -kernel {image}/kernel "
                              f"-initrd {image}/initramfs -append console=ttyAMA0 {drive}")
    guest.wait_for_shell()
    assert int(guest.run("cat /sys/block/vda/size")) * 512 == 1 << 30
    guest.run("echo before > /tmp/mark")
    guest.type(b"\x01csavevm first\r")
    guest.expect(rb"\(zova\) ")
    guest.type(b"info snapshots\r")
    guest.expect(rb"first.*\(zova\) ")
    guest.type(b"\x01c\r")
    guest.expect(PROMPT)
    guest.run("echo after > /tmp/mark")
    guest.type(b"\x01cloadvm first\r")
    guest.expect(rb"\(zova\) ")
    guest.type(b"\x01c\r")
    guest.expect(PROMPT)
    assert guest.run("cat /tmp/mark") == "before"


@needs_namespaces
def test_two_guests_on_a_stream_link_reach_each_other(folder, terminals, namespace):
    listening = block_with("-netdev stream")
    guest_image(modules=["virtio_pci", "virtio_net"])  # made here, since the namespace reaches no archive
    listening = f"port={free_port(namespace)}\n{listening}"
    listener = terminals(folder, listening, namespace=namespace)
    listener.wait_for_shell()
    other = listening.replace("server=on", "server=off").replace("52:54:00:00:00:01", "52:54:00:00:00:02")
    assert "the same with `server=off` and `mac=52:54:00:00:00:02`" in prose()
    connector = terminals(folder, other, namespace=namespace)
    connector.wait_for_shell()
    commands = re.search(r"In each guest, `([^`]+)` \(10\.0\.0\.2 in the other\) and `(ping [^`]+)`", prose()).groups()
    listener.run(commands[0])
    connector.run(commands[0].replace("10.0.0.1", "10.0.0.2"))
    connector.run(commands[1].replace("ping", "ping -c 1 -W 10"), timeout=60)


@needs_namespaces
def test_a_bare_metal_program_runs_under_the_debugger(folder, terminals, namespace):
    subprocess.run(["bash", "-e", "-c", block_with("program.S")], cwd=folder, check=True)
    start, debugger = block_with("gdb-multiarch").splitlines()
    port = free_port(namespace)
    terminals(folder, f"port={port}\n{start}", namespace=namespace)
    wait_until(lambda: f":{port} " in namespace.run("ss -ltn"), "the debugger's stub never listened", interval=0.1)
    result = run(["ip", "netns", "exec", namespace.name, "bash", "-c",
                  f"port={port}\n{debugger} -batch -ex stepi -ex 'print $x0'"], "the debugger did not finish", cwd=folder)
    assert "$1 = 42" in result.stdout, result.stdout + result.stderr


def test_a_semihosted_program_prints_and_gives_its_status(folder):
    result = run(["bash", "-e", "-c", block_with("rdimon.specs")], "the program did not finish", cwd=folder,
                 env=dict(os.environ, PATH=f"{folder / 'bin'}:{os.environ['PATH']}"))
    assert result.returncode == 3, result.stderr
    assert result.stdout.replace("\r", "").endswith("2 world\n"), result.stdout


@needs_namespaces
def test_a_running_guest_moves_to_a_second_process(folder, terminals, namespace):
    target_block = block_with("-incoming tcp:127.0.0.1:$port")
    source_block = blocks()[blocks().index(target_block) - 1]
    guest_image()  # made here, since the namespace reaches no archive
    source = terminals(folder, source_block, namespace=namespace)
    source.wait_for_shell()
    source.run("echo moved > /tmp/mark")
    port = free_port(namespace)
    target = terminals(folder, f"port={port}\n{target_block}", namespace=namespace)
    wait_until(lambda: f":{port} " in namespace.run("ss -ltn"), "the migration's target never listened", interval=0.1)
    migrate = re.search(r"`(migrate tcp:127\.0\.0\.1:)PORT`, with that number for PORT", prose())[1]
    source.type(f"\x01c{migrate}{port}\r".encode())
    source.expect(rb"\(zova\) ", timeout=3 * TIMEOUT)
    source.type(b"info status\r")
    source.expect(rb"paused \(postmigrate\)")
    target.type(b"\r")
    assert target.run("cat /tmp/mark") == "moved"


def test_the_pages_name_only_what_exists(tmp_path):
    checker = ROOT / "scripts/check-docs"
    assert subprocess.run([checker], capture_output=True, text=True).stdout == ""
    page = tmp_path / "page.md"
    page.write_text("The loop is in `jit/exec/cpu_loop.cpp`, the optimizer in `jit/tcg/` and the tests in\n"
                    "`tests/unit/hw/KIND`; `memory_region_io_write` dispatches, `memory_region_io_writes` does not,\n"
                    "nor is there `jit/exec/no_such_loop.cpp`.\n\n"
                    "```cpp\nvoid example_init(Machine* machine) {\n"
                    "    sysbus_connect_irq(timer, 0, gic_input(34));\n}\n```\n\n"
                    # A function that one sample defines may be called in another.
                    "```cpp\nexample_init(current_machine);\n```\n")
    result = subprocess.run([checker, page], capture_output=True, text=True)
    assert result.returncode == 1
    assert result.stdout.splitlines() == [
        f"{page}:7: no function 'gic_input' in the code",
        f"{page}:2: no symbol 'memory_region_io_writes' in the code",
        f"{page}:3: no path 'jit/exec/no_such_loop.cpp' in the tree",
    ]
