"""Recording a run and replaying it from the log: the same output from the same input, the log's own bytes, the
options, and logs that are damaged or cut short."""

import re
import shutil
import socket
import struct

import pytest
from harness import replay_log, stalls
from harness.channels import TIMEOUT
from harness.guests import LinuxVm, build_guest, guest_image
from harness.ports import udp_ports
from harness.vm import Vm, run_zova

pytestmark = pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-gcc"), reason="needs the cross compiler")

VIRT = "-M virt -cpu max -m 128M -nodefaults -display none -serial stdio -semihosting-config enable=on"


@pytest.fixture(scope="module")
def echo(tmp_path_factory):
    return build_guest(tmp_path_factory.mktemp("echo"), "replay/echo.c")


def run(program, mode, log, **options):
    return run_zova(VIRT, "-kernel", program, f"-icount shift=auto,rr={mode},rrfile={log}", **options)


@pytest.fixture(scope="module")
def recording(echo, tmp_path_factory):
    log = tmp_path_factory.mktemp("log") / "echo.rr"
    result = run(echo, "record", log, input="xyq")
    assert result.returncode == 0, result.stderr
    return log, result.stdout


def test_replay_repeats_the_recorded_output_without_input(echo, recording):
    log, recorded = recording
    assert "got x" in recorded and recorded.endswith("bye\n")
    replayed = run(echo, "replay", log)
    assert replayed.returncode == 0, replayed.stderr
    assert replayed.stdout == recorded


def test_log_layout(recording):
    data = recording[0].read_bytes()
    assert struct.unpack(">I", data[:4])[0] == 0xE0200C and data[4:12] == bytes(8)
    # A finished recording ends with a host-signal shutdown and the end mark.
    assert data[-2:] == b"\x0e\x27"


def test_a_recording_that_cannot_be_written_says_so(echo):
    # The whole log of this short run is still buffered when recording ends, and the device takes none of it: the
    # failure of that last write is reported like any other, once, and the run ends as it would.
    result = run(echo, "record", "/dev/full", input="xyq")
    assert result.returncode == 0, result.stderr
    assert result.stdout.endswith("bye\n")
    assert result.stderr.count("replay write error") == 1, result.stderr


def test_log_reader_counts_instructions_up_to_each_event(recording):
    found = list(replay_log.events(recording[0].read_bytes()))
    assert found[-1].text == "end" and found[-2].text == "shutdown, cause 4"
    assert sum(int(e.text.split()[1]) for e in found if e.kind == 0) == found[-1].icount
    assert any(e.text == "async char-read chardev 0 b'x'" for e in found)


@pytest.mark.skipif(not shutil.which("gdb"), reason="needs a debugger")
def test_stall_report_names_the_event_that_the_replay_holds(echo, recording):
    # Stopped before its first instruction, the replay holds the log's first event after the machine's start.
    with Vm("-M virt -cpu max -m 128M -nodefaults -semihosting-config enable=on -S", "-kernel", echo,
            f"-icount shift=auto,rr=replay,rrfile={recording[0]}") as vm:
        standing = stalls.replay_standing(vm.process.pid, vm.command, timeout=TIMEOUT)
    if "ptrace:" in standing[0]:
        pytest.skip("the host lets no debugger attach")
    assert standing[0].startswith("replay: count 0, held event "), standing
    held = [line for line in standing if line.startswith(">")]
    assert len(held) == 1, standing
    kind = standing[0].split("held event ", 1)[1].split(",")[0]
    assert f": {kind}" in held[0], standing


def damaged(recording, tmp_path, name, change):
    data = bytearray(recording[0].read_bytes())
    change(data)
    path = tmp_path / name
    path.write_bytes(data)
    return path


def first_event_after_header(data, kind):
    """Puts an event of `kind` where the log's first event begins, keeping the rest."""
    data[12:] = bytes([kind]) + data[12:]


@pytest.mark.parametrize("name, change, message", [
    ("unfinished", lambda d: d.__setitem__(slice(0, 4), bytes(4)), "Replay: invalid input log file version"),
    ("short", lambda d: d.__delitem__(slice(200, None)), "error reading the replay data"),
    ("unknown-kind", lambda d: first_event_after_header(d, 40), "Replay: unknown event kind 40"),
    ("no-such-cause", lambda d: first_event_after_header(d, 21), "unknown cause 11"),
    ("zero-count", lambda d: d.__setitem__(slice(12, 12), b"\x00\x00\x00\x00\x00"), "invalid instruction count 0"),
    ("huge-count", lambda d: d.__setitem__(slice(12, 12), b"\x00\x80\x00\x00\x00"),
     "invalid instruction count 2147483648"),
])
def test_damaged_log_ends_with_a_message(echo, recording, tmp_path, name, change, message):
    result = run(echo, "replay", damaged(recording, tmp_path, name, change), timeout=60)
    assert result.returncode == 1, result.stderr
    assert message in result.stderr


def test_damaged_character_event_names_no_chardev(echo, recording, tmp_path):
    # The recorded input "x" is made to name a device index that was never registered.
    def renumber(data):
        at = data.index(b"\x07\x00\x00\x00\x00\x01x")
        data[at + 1] = 9

    log = damaged(recording, tmp_path, "bad-index", renumber)
    result = run(echo, "replay", log, timeout=60)
    assert result.returncode == 1 and "unknown chardev 9" in result.stderr


@pytest.mark.parametrize("options, message", [
    ("shift=auto,rr=play,rrfile=x", "Invalid icount rr option: play"),
    ("shift=auto,rr=replay", "File name not specified for replay"),
    ("shift=auto,rr=replay,rrfile=/nonexistent/log", "Replay: open /nonexistent/log: No such file or directory"),
])
def test_option_errors(echo, options, message):
    result = run_zova(VIRT, "-kernel", echo, "-icount", options)
    assert result.returncode == 1 and message in result.stderr


def test_recording_warns_of_a_host_serial_port_and_goes_on(echo, tmp_path):
    # A host terminal is a serial port whose line settings the record cannot carry; the run itself is unchanged.
    result = run_zova(VIRT, "-serial /dev/ptmx", "-kernel", echo,
                      f"-icount shift=auto,rr=record,rrfile={tmp_path / 'log'}", input="xyq")
    assert result.returncode == 0, result.stderr
    assert "Replay: ioctl is not supported for serial devices yet" in result.stderr
    assert "got x" in result.stdout


def test_recording_needs_icount_and_refuses_blockers(echo, tmp_path):
    result = run_zova(VIRT, "-kernel", echo, "-smp 2", f"-icount shift=auto,rr=record,rrfile={tmp_path / 'log'}")
    assert result.returncode == 1
    assert "Record/replay: Record/replay feature is not supported for 'smp'" in result.stderr


LINUX_MODULES = ["virtio_mmio", "virtio_pci", "virtio_net", "virtio_blk"]


def linux_arguments(log, mode, disk, ours):
    """zova's command line with the network's back end sending to port `ours` and taking datagrams on a port that
    the kernel picks, zova's only UDP socket."""
    return ["-M virt -cpu cortex-a57,pmu=off -m 256M -nodefaults", f"-icount shift=auto,rr={mode},rrfile={log}",
            f"-blockdev driver=file,filename={disk},node-name=image",
            "-blockdev driver=blkreplay,image=image,node-name=replayed -device virtio-blk-pci,drive=replayed",
            f"-netdev dgram,id=n0,local.type=inet,local.host=127.0.0.1,local.port=0,"
            f"remote.type=inet,remote.host=127.0.0.1,remote.port={ours}",
            "-device virtio-net-pci,netdev=n0,mac=52:54:00:12:34:56", "-object filter-replay,id=replay,netdev=n0"]


# Reads the disk, writes to it, and counts the frames that arrived, all through the console.
LINUX_SCRIPT = ["sha256sum /dev/vda", "ip link set eth0 up", "echo written | dd of=/dev/vda bs=512 seek=1 conv=sync",
                "sync", "cat /sys/class/net/eth0/statistics/rx_packets"]


@pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-gcc"), reason="needs the guest image tools")
def test_linux_boot_replays_console_disk_and_network(tmp_path):
    image = guest_image(modules=LINUX_MODULES)
    disk = tmp_path / "disk.raw"
    disk.write_bytes(bytes(range(256)) * 4096)
    log = tmp_path / "boot.rr"

    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as peer:
        peer.bind(("127.0.0.1", 0))
        ours = peer.getsockname()[1]
        with LinuxVm(*linux_arguments(log, "record", disk, ours), image=image) as vm:
            (theirs,) = udp_ports(vm.process.pid)
            outputs = [vm.run(LINUX_SCRIPT[0]), vm.run(LINUX_SCRIPT[1])]
            # Broadcast frames from the network arrive at the guest while it records.
            frame = b"\xff" * 6 + b"\x52\x54\x00\xab\xcd\xef" + b"\x88\xb5" + bytes(46)
            for _ in range(3):
                peer.sendto(frame, ("127.0.0.1", theirs))
            outputs += [vm.run(command) for command in LINUX_SCRIPT[2:]]
            recorded = vm.serial.text
    assert int(outputs[-1]) >= 3
    written = disk.read_bytes()
    assert written[512:519] == b"written"

    # The replay sees the disk as it was, and no live input at all.
    disk.write_bytes(bytes(range(256)) * 4096)
    with LinuxVm(*linux_arguments(log, "replay", disk, ours), image=image, boot=False) as vm:
        vm.serial.expect(re.escape(recorded[-300:]), timeout=3 * TIMEOUT)
        assert vm.serial.text[:len(recorded)] == recorded
        # The log ends where the recording was stopped, and so does the replay.
        assert vm.wait(timeout=3 * TIMEOUT) == 0
    assert disk.read_bytes() == written
