"""The program as a whole: starting, idling, ending on a signal, help and the handling of wrong options."""

import fcntl
import os
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import termios

import pytest

from harness import run_zova
from harness.waiting import wait_until


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
def test_empty_board_idles_and_ends_on_a_signal(launch, sig):
    vm = launch("-M none -nodefaults", zmp=False, ztest=True)
    vm.ztest("endianness")  # The main loop is running.
    before = cpu_seconds(vm.process.pid)
    # An idle machine sends nothing; the wait only gives it the time to burn CPU if it would.
    assert not select.select([vm.ztest.socket], [], [], 1.0)[0]
    assert cpu_seconds(vm.process.pid) - before < 0.2
    vm.process.send_signal(sig)
    assert vm.wait() == 0
    # With a test driver connected, the report of the signal is left out.
    assert "terminating on signal" not in vm.output


def test_a_test_server_removed_leaves_standard_error_open(launch, tmp_path):
    # Without a log of its own, the test server writes to standard error, which is not its to close.
    vm = launch("-M none -nodefaults",
                f"-chardev socket,id=zt0,path={tmp_path / 'zt.sock'},server=on,wait=off -object ztest,id=zt,chardev=zt0")
    vm.zmp("object-del", id="zt")
    vm.process.send_signal(signal.SIGTERM)
    assert vm.wait() == 0
    assert "zova: terminating on signal 15" in vm.output


def test_a_signal_ends_a_monitor_command_that_waits(launch, tmp_path):
    """A screen dump into a pipe that nobody reads waits for ever inside the human monitor's command."""
    pipe, hmp = tmp_path / "shot", tmp_path / "hmp"
    os.mkfifo(pipe)
    vm = launch("-M virt -nodefaults -S -chardev vc,id=term,cols=80,rows=30 -mon chardev=term",
                f"-chardev socket,id=hmp,path={hmp},server=on,wait=off -mon chardev=hmp")
    reader = os.open(pipe, os.O_RDONLY | os.O_NONBLOCK)
    try:
        monitor = socket.socket(socket.AF_UNIX)
        monitor.connect(str(hmp))  # zova made it before it took the monitor's connection.
        monitor.sendall(f"screendump {pipe}\n".encode())
        # The picture is many times larger than the pipe holds: once the command has written half a pipe, it is
        # writing or waiting to write, and will not finish.
        capacity = fcntl.fcntl(reader, fcntl.F_GETPIPE_SZ)
        wait_until(lambda: struct.unpack("i", fcntl.ioctl(reader, termios.FIONREAD, b"\0" * 4))[0] >= capacity // 2,
                   "the screen dump wrote nothing", timeout=60)
        vm.process.send_signal(signal.SIGTERM)
        assert vm.wait(timeout=30) == 0
        assert f"terminating on signal {signal.SIGTERM.value} from pid {os.getpid()}" in vm.output
        monitor.close()
    finally:
        os.close(reader)


def test_help_and_version():
    version = run_zova("-version")
    assert version.returncode == 0 and "version" in version.stdout
    usage = run_zova("-help")
    assert usage.returncode == 0
    for option in ("-machine", "-smp", "-numa", "-boot", "-m "):
        assert option in usage.stdout


@pytest.mark.parametrize("arguments, listing", [
    ("-machine help", "none"),
    ("-M none,help", "memory-backend"),
    ("-accel help", "tcg"),
    ("-device help", "loader"),
    ("-object help", "thread-context"),
    ("-boot help", "order"),
    ("-smp help", "maxcpus"),
    # A device that defers work to the main loop lists its options before there is one.
    ("-M none -device xlnx.ps7-dev-cfg,help", "xlnx.ps7-dev-cfg options:"),
    # A SoC whose parts follow the machine's options lists its own before there is a machine.
    ("-M none -device allwinner-a10,help", "allwinner-a10 options:"),
    # Lists that do not depend on the machine need none.
    ("-netdev help", "Available netdev backend types:\nsocket\nstream\ndgram\nhubport\ntap\nl2tpv3\nbridge\n"
                     "vhost-user\nvhost-vdpa\n"),
    ("-chardev help", "Available chardev backend types: \n  "),
    ("-audiodev help", "Available audio drivers:\n"),
    ("-cpu help", "Available CPUs:\n"),
    ("-display help", "Available display backend types:\n"),
])
def test_help_listings(arguments, listing):
    result = run_zova(arguments)
    assert result.returncode == 0, result.stderr
    assert listing in result.stdout


@pytest.mark.parametrize("arguments, message", [
    ("-frobnicate", "invalid option"),
    ("-M none -display none -m", "requires an argument"),
    ("-M nonesuch -display none", "unsupported machine type"),
    ("-M none -display none -m 1Z", "-m 1Z"),
    ("-M none -display none -smp 2", "The max CPUs supported by machine 'none' is 1"),
    ("-M none -display none -smp cpus=4294967297", "each count must lie between 0 and 4294967295"),
    ("-M none -display none -smp cpus=4,maxcpus=2", "maxcpus must be equal to or greater than smp"),
    ("-M none -display none -boot order=cdc", "Boot device 'c' was given twice"),
    ("-M none -display none -boot order=cz", "Invalid boot device 'z'"),
    ("-M none -display none -numa node", "NUMA is not supported by this machine-type"),
    ("-M none -display none -m 1G,maxmem=512M", "must be at least the initial memory size"),
    ("-M none -display none -m 1G,slots=2", "slots specified but no max-size"),
    ("-M none -display none -append x", "-append only allowed with -kernel option"),
    ("-M none -display none -kernel /dev/null", "The -kernel parameter is not supported"),
    ("-M none -display none -device loader,data=1", "Both data and data-len must be specified"),
    ("-M none -display none -device loader,data=1,data-len=9", "data-len cannot be greater then 8 bytes"),
    ("-M none -display none -device loader,addr=0x100", "cpu_num must be specified"),
    ("-M none -display none -device loader,file=/nonexistent", "Cannot load specified image"),
    ("-M none -display none -device guest-loader,addr=0x1000", "Need to specify a kernel or initrd image"),
    ("-M none -display none -object thread-context,id=t,cpu-affinity=1,node-affinity=0",
     "Mixing CPU and node affinity not supported"),
    ("-M virt -cpu cortex-a57 -display none -device pcie-root-port,id=port,chassis=1",
     "Bus name 'port' clashes with a property of the bridge"),
])
def test_wrong_options_give_one_line_and_status_1(arguments, message):
    result = run_zova(arguments)
    assert result.returncode == 1, result.stderr
    # Hints follow on lines of their own.
    lines = [line for line in result.stderr.splitlines()
             if line.startswith("zova: ") and not line.startswith("zova: warning")]
    assert len(lines) == 1, result.stderr
    assert message in lines[0]


@pytest.mark.parametrize("option, message", [
    ("-rtc foo=bar", "zova: -rtc foo=bar: Invalid parameter 'foo'"),
    ("-rtc base=", "zova: -rtc base=: invalid datetime format"),
    ("-name a,debug-threads=maybe", "zova: -name a,debug-threads=maybe: Parameter 'debug-threads' expects 'on' or 'off'"),
    ("-m 1Q", "zova: -m 1Q: Parameter 'size' expects a non-negative number below 2^64"),
])
def test_bad_option_strings_name_the_option(option, message):
    result = run_zova(f"-M none -nodefaults -display none {option}")
    assert result.returncode == 1
    assert result.stderr.splitlines()[0] == message


@pytest.mark.parametrize("text, message", [
    ('[rtc]\n  base = "utc"\nbogus\n', "{path}:3: parse error"),
    ('base = "utc"\n', "{path}:1: no group defined"),
    ('# comment\n[rtc]\nbase = utc\n', "{path}:3: parse error"),
    ('[rtc]\nnope = "1"\n', "{path}:2: Invalid parameter 'nope'"),
    # Headers do not move the location, so an unknown group at the start has none.
    ('[nosuch]\n', "There is no option group 'nosuch'"),
])
def test_bad_configuration_files_name_the_file_and_line(tmp_path, text, message):
    path = tmp_path / "zova.cfg"
    path.write_text(text)
    result = run_zova(f"-M none -nodefaults -display none -readconfig {path}")
    assert result.returncode == 1
    assert result.stderr.splitlines()[0] == "zova:" + (" " if message[0] != "{" else "") + message.format(path=path)


def test_a_configuration_file_sets_options(tmp_path, launch):
    path = tmp_path / "zova.cfg"
    path.write_text('[name]\n  guest = "from-file"\n')
    vm = launch(f"-M none -nodefaults -readconfig {path}")
    assert vm.zmp("query-name") == {"name": "from-file"}


@pytest.mark.parametrize("option", ["-monitor none", "-monitor none,foo"])
def test_monitor_none_leaves_the_machine_without_a_human_monitor(launch, option):
    # -nographic would put a monitor on the terminal beside the serial port.
    vm = launch(f"-M virt -S -nographic {option}")
    chardevs = {device["label"]: device["filename"] for device in vm.zmp("query-chardev")}
    # The test's own ZMP connection is the only monitor, and the terminal has the serial port alone.
    assert [label for label in chardevs if "monitor" in label] == ["compat_monitor0"]
    assert chardevs["serial0"] == "stdio"


def test_test_protocol_needs_a_character_device():
    result = run_zova("-M none -display none -accel ztest -ztest /nonexistent/dir/x")
    assert result.returncode == 1
    assert 'Failed to initialize device for ztest: "/nonexistent/dir/x"' in result.stderr


BARE_METAL = """
.globl _start
_start:
  mov x1, #0x8000
  mov x0, #0
1: add x0, x0, #1
  str x0, [x1]
  cmp x0, #1000
  b.ne 1b
2: wfi
  b 2b
"""


@pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-as"), reason="needs the cross binutils")
def test_empty_board_runs_a_program_on_the_cpu_it_is_given(launch, tmp_path):
    (tmp_path / "count.s").write_text(BARE_METAL)
    subprocess.run("aarch64-linux-gnu-as count.s -o count.o && "
                   "aarch64-linux-gnu-ld -N -Ttext=0x1000 --no-warn-rwx-segments count.o -o count.elf",
                   shell=True, check=True, cwd=tmp_path)
    vm = launch(f"-M none -cpu max -m 16M -nodefaults -device loader,file={tmp_path / 'count.elf'},cpu-num=0")
    wait_until(lambda: "0x00000000000003e8" in vm.zmp.human("xp /1gx 0x8000"),
               lambda: vm.zmp.human("xp /1gx 0x8000"), timeout=60)


def test_daemon_preallocates_through_a_thread_context(tmp_path):
    """The context's thread starts after the fork, so the daemon's preallocation does not wait for ever. Two threads
    touch the pages, so that they are made through the context even where the kernel could populate the range."""
    pidfile = tmp_path / "zova.pid"
    result = run_zova(f"-M none -display none -nodefaults -daemonize -pidfile {pidfile}",
                      "-object thread-context,id=tc -m 64M -machine memory-backend=mem",
                      "-object memory-backend-ram,id=mem,size=64M,prealloc=on,prealloc-threads=2,prealloc-context=tc",
                      timeout=60)
    assert result.returncode == 0, result.stderr
    pid = int(pidfile.read_text())
    os.kill(pid, signal.SIGTERM)
    exited = os.pidfd_open(pid)
    try:
        assert select.select([exited], [], [], 60)[0], "the daemon did not end"
    finally:
        os.close(exited)


def test_files_that_zova_writes_are_written_through_not_replaced(tmp_path):
    """A pid file named on a pipe, which cannot hold one, and a tree dumped through a link leave the pipe and the link
    what they were: zova neither removes nor replaces a file that it did not make."""
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    reader = os.open(pipe, os.O_RDONLY | os.O_NONBLOCK)  # so that zova's open of it does not wait
    try:
        result = run_zova(f"-M none -display none -nodefaults -pidfile {pipe}")
    finally:
        os.close(reader)
    assert result.returncode != 0
    assert "cannot create PID file" in result.stderr
    assert stat.S_ISFIFO(os.lstat(pipe).st_mode)

    tree = tmp_path / "tree.dtb"
    link = tmp_path / "link.dtb"
    link.symlink_to(tree)
    result = run_zova(f"-M virt,dumpdtb={link} -display none -nodefaults")
    assert result.returncode == 0, result.stderr
    assert link.is_symlink()
    assert tree.read_bytes()[:4] == b"\xd0\x0d\xfe\xed"

    tree.unlink()
    monitor_link = tmp_path / "monitor.dtb"
    monitor_link.symlink_to(tree)
    result = run_zova("-M virt -display none -nodefaults -S -zmp stdio",
                      input='{"execute": "zmp_capabilities"}\n'
                            f'{{"execute": "dumpdtb", "arguments": {{"filename": "{monitor_link}"}}}}\n'
                            '{"execute": "quit"}\n')
    assert result.returncode == 0, result.stderr
    assert monitor_link.is_symlink()
    assert tree.read_bytes()[:4] == b"\xd0\x0d\xfe\xed"
