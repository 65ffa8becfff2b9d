"""Record and replay of the devices whose work waits for a bottom half: the built-in entropy source behind a
virtio-rng card, TRIM on an IDE disk of an AHCI controller, a disk of the null-aio driver, and input to a virtio
serial port. Each records a
short Linux run that uses its device and replays it: the replay prints what the recording printed, runs the same
asynchronous events in the same order, leaves the disk as the recording left it, and ends where the log ends, at
the count the recording ended at."""

import hashlib
import re
import shutil
import socket

import pytest
from harness.channels import TIMEOUT, Stream
from harness.guests import LinuxVm, guest_image
from harness.waiting import accept

pytestmark = pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-gcc"), reason="needs the guest image tools")

BOARD = "-M virt -cpu cortex-a57,pmu=off -m 256M -nodefaults"
MODULES = ["virtio_pci", "virtio_rng", "virtio_console", "virtio_blk", "ahci", "sd_mod"]


@pytest.fixture(scope="module")
def image():
    return guest_image(modules=MODULES)


class Recording:
    """One device's run under record and replay, with the devices' arguments. Both runs trace the asynchronous
    events that the log orders, each to a file of its own."""

    def __init__(self, tmp_path, image, devices):
        self.folder = tmp_path
        self.log = tmp_path / "run.rr"
        self.image = image
        self.devices = devices

    def vm(self, mode, **options):
        return LinuxVm(BOARD, f"-icount shift=auto,rr={mode},rrfile={self.log}", "-trace replay_async_event",
                       f"-D {self.folder / mode}.trace", *self.devices, image=self.image, **options)

    def events(self, mode):
        """The kinds and ids of the asynchronous events that a run traced, in their order."""
        return re.findall(r"^replay_async_event kind (\d+) id (\d+)$", (self.folder / f"{mode}.trace").read_text(),
                          re.MULTILINE)

    def replay(self, recorded, connected=lambda vm: None):
        """Replays the log, which ends where the recording was stopped: the replay prints what the recording
        printed, runs the same asynchronous events in the same order, and ends at the log's end. `connected` runs
        once zova is up. Returns the events."""
        with self.vm("replay", boot=False) as vm:
            connected(vm)
            vm.serial.expect(re.escape(recorded[-300:]), timeout=3 * TIMEOUT)
            assert vm.serial.text[:len(recorded)] == recorded
            # The log's last event, the stop, is only taken at the count the recording had then.
            assert vm.wait(timeout=3 * TIMEOUT) == 0
        events = self.events("replay")
        assert events == self.events("record")
        return events


def pause(vm):
    """Stops the machine and lets it go on."""
    vm.zmp("stop")
    assert vm.zmp("query-status")["status"] == "paused"
    vm.zmp("cont")


def test_entropy_reads_replay(tmp_path, image):
    run = Recording(tmp_path, image, ["-device virtio-rng-pci"])
    with run.vm("record") as vm:
        assert vm.run("cat /sys/class/misc/hw_random/rng_current") == "virtio_rng.0"
        digests = [vm.run("head -c 4096 /dev/hwrng | sha256sum") for _ in range(4)]
        recorded = vm.serial.text
    # The device gave bytes of its own each time.
    assert len(set(digests)) == 4
    run.replay(recorded)


def test_ide_trim_replays(tmp_path, image):
    disk = tmp_path / "disk.raw"
    pattern = bytes(range(1, 256)) * 1028
    disk.write_bytes(pattern[:1 << 18] * 16)
    original = disk.read_bytes()
    run = Recording(tmp_path, image, [
        "-device ich9-ahci,id=ahci",
        f"-blockdev driver=file,filename={disk},node-name=image,discard=unmap",
        "-blockdev driver=blkreplay,image=image,node-name=replayed,discard=unmap",
        "-device ide-hd,drive=replayed,bus=ahci.0"])
    with run.vm("record") as vm:
        assert int(vm.run("cat /sys/block/sda/queue/discard_max_bytes")) > 0
        before = vm.run("sha256sum /dev/sda")
        # Ranges of one TRIM each, and one that takes several of the command's entries.
        for offset, length in ((65536, 4096), (1 << 20, 65536), (2 << 20, 1 << 20)):
            vm.run(f"blkdiscard -o {offset} -l {length} /dev/sda")
        # A stop flushes the disks, whose completions the log orders: it does not wait for them.
        pause(vm)
        after = vm.run("sha256sum /dev/sda")
        recorded = vm.serial.text
    assert before != after
    trimmed = disk.read_bytes()
    assert trimmed[65536:65536 + 4096] == bytes(4096) and trimmed[2 << 20:3 << 20] == bytes(1 << 20)

    disk.write_bytes(original)
    # The replay stops too, elsewhere: idle time that either run's stop catches reaches guest time in both.
    events = run.replay(recorded, pause)
    # Each TRIM command completes in a bottom half of its own, which the log places.
    assert sum(kind == "0" for kind, _ in events) >= 3
    assert disk.read_bytes() == trimmed


def test_reads_of_a_null_aio_disk_replay(tmp_path, image):
    # No blkreplay filter: the driver's own completions go through the log.
    run = Recording(tmp_path, image, ["-blockdev driver=null-aio,node-name=null,size=67108864,read-zeroes=on",
                                      "-device virtio-blk-pci,drive=null"])
    with run.vm("record") as vm:
        digests = [vm.run(f"dd if=/dev/vda bs=64k skip={skip} count=64 2>/dev/null | sha256sum")
                   for skip in (0, 100, 700)]
        recorded = vm.serial.text
    assert len(set(digests)) == 1
    run.replay(recorded)


def test_virtio_serial_port_input_replays(tmp_path, image):
    # The port's back end is a serial chardev, one that takes part in record and replay; zova connects to it.
    path = tmp_path / "port.sock"
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(str(path))
    listener.listen(2)
    run = Recording(tmp_path, image, [
        f"-serial unix:{path}", "-device virtio-serial-pci",
        "-device virtserialport,chardev=serial1,name=org.zova.replay"])
    try:
        with run.vm("record") as vm:
            host = Stream(accept(listener, process=vm.process), vm.fail, vm.stalled, vm.process.pid)
            assert vm.run("cat /sys/class/virtio-ports/vport0p1/name") == "org.zova.replay"
            vm.run("head -n 3 /dev/vport0p1 | sha256sum > /tmp/got & true")
            lines = (b"first line from the host\n", b"second\n", b"third, and the last\n")
            for line in lines:
                host.send(line)
            vm.run_until("[ -s /tmp/got ]")
            assert vm.run("cat /tmp/got") == hashlib.sha256(b"".join(lines)).hexdigest() + "  -"
            vm.run("echo back to the host > /dev/vport0p1")
            assert host.read_line() == "back to the host"
            recorded = vm.serial.text
        host.socket.close()

        # The replay connects too, and is given nothing: the log has the input.
        replayed = []
        run.replay(recorded, lambda vm: replayed.append(accept(listener, process=vm.process)))
        for connection in replayed:
            connection.close()
    finally:
        listener.close()
