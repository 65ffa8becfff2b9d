"""The test protocol itself, on the empty board: memory, the clock and the protocol's own errors."""

import base64
import struct

import pytest

from harness.virtio import Virtio, device_options
from harness.waiting import wait_until


@pytest.fixture
def vm(launch):
    return launch("-M none -m 16M -nodefaults", zmp=False, ztest=True)


def test_memory_in_every_width(vm):
    z = vm.ztest
    z.writeq(0x1000, 0x1122334455667788)
    assert z.readb(0x1000) == 0x88
    assert z.readw(0x1000) == 0x7788
    assert z.readl(0x1004) == 0x11223344
    assert z.readq(0x1000) == 0x1122334455667788
    # Little-endian, whatever the width of the write.
    z.writel(0x2000, 0x12345678)
    assert z.read(0x2000, 4) == bytes([0x78, 0x56, 0x34, 0x12])
    assert z("endianness") == "little"


def test_byte_strings(vm):
    z = vm.ztest
    z.write(0x3000, b"\x01\x02\x03\x04\x05")
    assert z("read", "0x3000", 5) == "0x0102030405"
    # Digits missing at the end give zeros.
    z("write", "0x3100", 3, "0x0a0b")
    assert z.read(0x3100, 3) == b"\x0a\x0b\x00"
    z("memset", "0x3200", 4, "0x1ff")
    assert z.read(0x3200, 5) == b"\xff\xff\xff\xff\x00"
    # Decoded data shorter than the length given is written as it is.
    z("b64write", "0x3300", 4, base64.b64encode(b"xyz").decode())
    assert z.read(0x3300, 4) == b"xyz\x00"


def test_clock_moves_only_when_told(vm):
    z = vm.ztest
    start = int(z("clock_set", 0))
    assert z.clock_step(1000) == start + 1000
    # Without timers there is no deadline to step to.
    assert z.clock_step() == start + 1000
    assert int(z("clock_set", 5_000_000)) == 5_000_000


def test_a_step_runs_the_timers_of_the_main_loop_context(launch):
    """A disk's throttle keeps a WRITE of virtio-scsi on a timer of the main loop's context: one step across its
    deadline must run it, and end, with the WRITE answered."""
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults -blockdev driver=null-co,node-name=n0",
                device_options("pci", "scsi", ",id=hba"), ztest=True)
    scsi = Virtio(vm.ztest, "pci", 8, 3)
    vm.zmp("object-add", {"zom-type": "throttle-group", "id": "tg0", "x-iops-total": 1})
    vm.zmp("blockdev-add", driver="throttle", throttle_group="tg0", file="n0", node_name="t0")
    vm.zmp("device_add", driver="scsi-hd", drive="t0", bus="hba.0", scsi_id=1, lun=0)
    lun = bytes([1, 1, 0, 0, 0, 0, 0, 0])
    write = struct.pack(">BBIBHB", 0x2a, 0, 4, 0, 1, 0).ljust(32, b"\0")
    for tag in (1, 2):
        header = scsi.alloc(lun + struct.pack("<QBBB", tag, 0, 0, 0) + write)
        scsi.submit(2, [(header, 51, False), (scsi.alloc(512), 512, False), (scsi.alloc(108), 108, True)])
    # The first goes by at once, the second a second later.
    scsi.wait_used(2)
    start = vm.ztest.clock_step(0)
    assert scsi.poll_used(2) is None
    assert vm.ztest.clock_step(3_000_000_000) == start + 3_000_000_000
    assert scsi.wait_used(2, steps=1) is not None


def test_a_step_past_a_timer_of_an_iothread_runs_it_at_once(launch):
    """A disk behind an iothread keeps its throttled WRITE on that thread's timer: at a byte a second the second
    WRITE of 512 bytes waits 512 seconds of the guest's clock, and a step across them must not wait as long on the
    host's."""
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults -object iothread,id=io0",
                "-blockdev driver=null-co,node-name=n0", device_options("pci", "scsi", ",id=hba,iothread=io0"),
                ztest=True)
    scsi = Virtio(vm.ztest, "pci", 8, 3)
    vm.zmp("object-add", {"zom-type": "throttle-group", "id": "tg0", "x-bps-total": 1})
    vm.zmp("blockdev-add", driver="throttle", throttle_group="tg0", file="n0", node_name="t0")
    vm.zmp("device_add", driver="scsi-hd", drive="t0", bus="hba.0", scsi_id=1, lun=0)
    lun = bytes([1, 1, 0, 0, 0, 0, 0, 0])
    write = struct.pack(">BBIBHB", 0x2a, 0, 4, 0, 1, 0).ljust(32, b"\0")
    for tag in (1, 2):
        header = scsi.alloc(lun + struct.pack("<QBBB", tag, 0, 0, 0) + write)
        scsi.submit(2, [(header, 51, False), (scsi.alloc(512), 512, False), (scsi.alloc(108), 108, True)])
    scsi.wait_used(2)
    start = vm.ztest.clock_step(0)
    assert scsi.poll_used(2) is None
    assert vm.ztest.clock_step(1000_000_000_000) == start + 1000_000_000_000
    assert scsi.wait_used(2, steps=1) is not None


def test_a_throttle_group_of_the_command_line_runs_on_the_clock_that_the_test_moves(launch):
    """A group made by -object, before the protocol is on, keeps its reads waiting on the virtual clock, as one
    made by object-add does: at a byte a second, a read of 512 bytes after another waits for the clock's step."""
    vm = launch("-M none -m 16M -nodefaults -object throttle-group,id=tg0,x-bps-total=1",
                "-drive if=none,id=d0,driver=throttle,throttle-group=tg0,file.driver=null-co", ztest=True)
    z = vm.ztest

    def reads():
        return next(s["stats"]["rd_operations"] for s in vm.zmp("query-blockstats") if s["device"] == "d0")

    for _ in range(2):
        vm.zmp.human('zova-io d0 "aio_read -q 0 512"')
    wait_until(lambda: reads() == 1, "the first read did not go by at once")
    z.clock_step(100_000_000_000)
    assert reads() == 1
    z.clock_step(1000_000_000_000)
    wait_until(lambda: reads() == 2, "the second read waited past the step")


@pytest.mark.parametrize("line, reply", [
    ("frobnicate 1", "FAIL Unknown command 'frobnicate'"),
    ("irq_intercept_in /machine/nothing", "FAIL Unknown device"),
    ("set_irq_in /machine/nothing unnamed-gpio-in 0 1", "FAIL Unknown device"),
    ("write 0x0 1 0", "ERR invalid argument size"),
    ("readl  0x0", "FAIL invalid number"),
])
def test_malformed_commands_are_answered(vm, line, reply):
    vm.ztest.send(line + "\n")
    assert vm.ztest.read_line() == reply
    assert vm.ztest("endianness") == "little"


def test_log_records_both_directions(launch, tmp_path):
    log = tmp_path / "ztest.log"
    vm = launch("-M none -m 16M -nodefaults", "-ztest-log", log, zmp=False, ztest=True)
    vm.ztest.writel(0x100, 0x2a)
    assert vm.ztest.readl(0x100) == 0x2a
    lines = log.read_text().splitlines()
    assert any(line.startswith("[R +") and line.endswith(" writel 0x100 0x2a") for line in lines), lines
    assert any(line.startswith("[S +") and line.endswith("] OK 0x000000000000002a") for line in lines), lines
