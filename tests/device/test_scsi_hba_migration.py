"""The SCSI host adapters' saved state: each adapter is set up through the test protocol, its machine is migrated
to a file and loaded by a second one, and the guest's set-up still serves a command there. A stream whose indexes
or counts lie outside the adapter's buffers is refused."""

import json
import resource
import shlex
import struct

import pytest

from device import test_scsi_esp as esp
from device import test_scsi_lsi as lsi
from device import test_scsi_megasas as mfi
from device import test_scsi_mptsas as mpt
from device import test_scsi_pvscsi as pv
from harness.vm import SANITIZED, run_zova
from harness.waiting import wait_for_migration, wait_until

ECAM = 0x40_1000_0000
# The target each adapter's own tests put their disk at.
SCSI_ID = {"pvscsi": 3, "megasas": 0}


def arguments(tmp_path, adapter, disk_options=""):
    disk = tmp_path / "disk.img"
    if not disk.exists():
        disk.write_bytes(bytes(range(256)) * 4096)
    return (f"-M virt -cpu cortex-a57 -m 256M -nodefaults -device {adapter},id=hba "
            f"-blockdev driver=file,filename={disk},node-name=d0 "
            f"-device scsi-hd,drive=d0,bus=hba.0,scsi-id={SCSI_ID.get(adapter, 2)}{disk_options}"), disk


def machine(launch, tmp_path, adapter, disk_options="", incoming=None):
    args, disk = arguments(tmp_path, adapter, disk_options)
    return launch(args, *([f"-incoming 'exec:cat {incoming}'"] if incoming else []), ztest=True), disk


def saved_stream(vm, path):
    vm.zmp("migrate", uri=f"exec:cat > {path}")
    wait_for_migration(vm, timeout=60)
    return path.read_bytes()


def assert_refused(tmp_path, adapter, stream, at, value, disk_options=""):
    """A machine with the adapter refuses the stream with the bytes at `at` replaced by `value`."""
    damaged = tmp_path / "damaged"
    damaged.write_bytes(stream[:at] + value + stream[at + len(value):])
    args, _ = arguments(tmp_path, adapter, disk_options)
    result = run_zova("-display none", args, f"-incoming 'exec:cat {damaged}'", timeout=60)
    assert result.returncode == 1 and "load of migration failed" in result.stderr, result.stderr[-2000:]


def configure(z, device_id, bars):
    for devfn in range(0, 256, 8):
        config = ECAM + (devfn << 12)
        if z.readl(config) == device_id:
            for offset, value in bars:
                z.writel(config + offset, value)
            z.writew(config + 0x04, 0x7)
            return config
    raise AssertionError("no adapter on the bus")


def migrate(vm, launch, tmp_path, adapter, disk_options=""):
    stream = tmp_path / "stream"
    vm.zmp("migrate", uri=f"exec:cat > {stream}")
    wait_for_migration(vm, timeout=60)
    target, _ = machine(launch, tmp_path, adapter, disk_options, incoming=stream)
    wait_until(lambda: target.zmp("query-status")["status"] != "inmigrate", "the load never ended", timeout=60)
    return target.ztest


def test_pvscsi_rings(launch, tmp_path):
    vm, disk = machine(launch, tmp_path, "pvscsi")
    z = vm.ztest
    configure(z, 0x07C0_15AD, [(0x10, pv.BAR0)])
    assert pv.setup_rings(z) == 0
    pv.clear_unit_attention(z)
    z.writel(pv.BAR0 + pv.INTR_MASK, 1)
    t = migrate(vm, launch, tmp_path, "pvscsi")
    assert t.readl(pv.BAR0 + pv.INTR_MASK) == 1
    read10 = bytes([0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0])
    [done] = pv.submit(t, pv.descriptor(5, read10, flags=pv.TO_HOST, addr=pv.DATA, length=512))
    assert done[0] == 5 and done[2:] == (0, 0, 0)
    assert t.read(pv.DATA, 512) == disk.read_bytes()[512:1024]


def test_lsi_registers_and_script_ram(launch, tmp_path):
    vm, _ = machine(launch, tmp_path, "lsi53c895a")
    z = vm.ztest
    configure(z, 0x0012_1000, [(0x14, lsi.BAR1), (0x18, lsi.BAR2)])
    z.writel(lsi.BAR2 + 0x40, 0xCAFEF00D)
    z.writeb(lsi.BAR1 + 0x34, 0x5A)  # SCRATCHA
    t = migrate(vm, launch, tmp_path, "lsi53c895a")
    assert t.readl(lsi.BAR2 + 0x40) == 0xCAFEF00D and lsi.reg(t, 0x34) == 0x5A
    t.write(lsi.TABLE, b"\x80" + bytes(15) + bytes([0x12, 0, 0, 0, 36, 0]))
    lsi.run(t, 0x4002_0008, lsi.SCRIPT + 0x100, 0x0600_0001, lsi.TABLE, 0x0200_0006, lsi.TABLE + 16,
            0x0100_0024, lsi.BUF, 0x0300_0001, lsi.BUF + 40, 0x0700_0001, lsi.BUF + 41, *lsi.interrupt(0x600D))
    assert t.readl(lsi.BAR1 + lsi.DSPS) == 0x600D and t.read(lsi.BUF + 8, 4) == b"ZOVA"


def test_megasas_queue(launch, tmp_path):
    vm, disk = machine(launch, tmp_path, "megasas")
    z = vm.ztest
    configure(z, 0x0060_1000, [(0x10, mfi.BAR0 | 4), (0x14, 0)])
    z.writel(mfi.BAR0 + mfi.OMSK, 0)
    assert mfi.init(z) == 0
    read10 = bytes([0x28, 0, 0, 0, 0, 2, 0, 0, 1, 0])
    # Completions before the migration move the reply queue's head, which the guest's producer index keeps.
    for context in (3, 4, 5):
        assert mfi.post(z, mfi.scsi(mfi.PD_SCSI, read10, [(mfi.BUF, 512)], context=context, data_len=512)) == 0
    head = z.readl(mfi.PRODUCER)
    t = migrate(vm, launch, tmp_path, "megasas")
    assert t.readl(mfi.BAR0 + mfi.OMSG0) >> 28 == 0xC
    t.write(mfi.BUF, bytes(512))
    assert mfi.post(t, mfi.scsi(mfi.PD_SCSI, read10, [(mfi.BUF, 512)], data_len=512)) == 0
    assert t.read(mfi.BUF, 512) == disk.read_bytes()[1024:1536]
    assert t.readl(mfi.PRODUCER) == head + 1 and t.readl(mfi.REPLY + 4 * head) == 9



def test_megasas_reply_queue_shape(launch, tmp_path):
    """A reply queue shorter than the slots, of 64-bit contexts, keeps its length and the width of its entries on the
    target; a stream that gives it no entries, or more than the slots, is refused."""
    adapter = "megasas,max_cmds=8"
    vm, _ = machine(launch, tmp_path, adapter)
    z = vm.ztest
    configure(z, 0x0060_1000, [(0x10, mfi.BAR0 | 4), (0x14, 0)])
    z.writel(mfi.BAR0 + mfi.OMSK, 0)
    assert mfi.init(z, entries=3, flags=2) == 0
    t = migrate(vm, launch, tmp_path, adapter)
    stream = (tmp_path / "stream").read_bytes()
    for context in (0x1122_3344_5566_7701, 0x1122_3344_5566_7702, 0x1122_3344_5566_7703):
        head = t.readl(mfi.PRODUCER)
        mfi.post(t, mfi.dcmd(0x01070000, 16, context=context), at=mfi.FRAMES + 0x100, wait=False)
        wait_until(lambda: t.readl(mfi.PRODUCER) != head, "the frame did not complete", interval=0.001)
        assert t.readb(mfi.FRAMES + 0x100 + 2) == 0
    assert t.readl(mfi.PRODUCER) == 1
    assert struct.unpack("<3Q", t.read(mfi.REPLY, 24)) == (0x1122_3344_5566_7703, 0x1122_3344_5566_7701,
                                                          0x1122_3344_5566_7702)
    at = stream.index(b"megasas/reply_queue") + len("megasas/reply_queue") + 4
    assert struct.unpack_from(">i", stream, at)[0] == 3
    for value in (0, 9):
        assert_refused(tmp_path, adapter, stream, at, struct.pack(">i", value))


def test_mptsas_operational_state_and_reply_frames(launch, tmp_path):
    wwn = ",wwn=0x5000c50015ea71ac"
    vm, disk = machine(launch, tmp_path, "mptsas1068", wwn)
    z = vm.ztest
    configure(z, 0x0054_1000, [(0x14, mpt.BAR1)])
    mpt.ioc_init(z)
    t = migrate(vm, launch, tmp_path, "mptsas1068", wwn)
    assert mpt.state(t) == mpt.OPERATIONAL
    # The first command reports the reset in a full reply, in one of the frames given before the migration.
    reply = mpt.full_reply(t, mpt.post(t, mpt.scsi_io(1, bytes(6), mpt.simple(0, 0, 0xC1), direction=0)))
    assert reply[12] == 2
    read10 = bytes([0x28, 0, 0, 0, 0, 3, 0, 0, 1, 0])
    assert mpt.post(t, mpt.scsi_io(2, read10, mpt.simple(mpt.BUF, 512, 0xC1), length=512)) == 2
    assert t.read(mpt.BUF, 512) == disk.read_bytes()[1536:2048]


def test_am53c974_registers(launch, tmp_path):
    vm, _ = machine(launch, tmp_path, "am53c974")
    z = vm.ztest
    configure(z, 0x2020_1022, [(0x10, esp.IOBAR)])
    z.writel(esp.IO + esp.DMA_SMDLA, 0x1234_5678)
    z.writeb(esp.IO + esp.TCHI, 0)
    esp.esp_command(z, 0x80, 0x0123)
    t = migrate(vm, launch, tmp_path, "am53c974")
    assert t.readl(esp.IO + esp.DMA_SMDLA) == 0x1234_5678
    # The record has the counter but not whether TCHI was written, so TCHI shows the chip id again.
    assert (t.readb(esp.IO + esp.TCLO), t.readb(esp.IO + esp.TCMID), t.readb(esp.IO + esp.TCHI)) == (0x23, 1, 0x12)
    t.write(esp.CDB, bytes([0x80, 0x12, 0, 0, 0, 36, 0]))
    t.writeb(esp.IO + esp.BUSID, 2)
    esp.dma(t, esp.CDB, 7, 0)
    esp.esp_command(t, 0xC2, 7)
    assert t.readb(esp.IO + esp.STAT) & 0x87 == 0x81
    esp.dma(t, esp.BUF, 36, esp.FROM_TARGET)
    esp.esp_command(t, 0x90, 36)
    assert t.read(esp.BUF + 8, 4) == b"ZOVA"


MPTSAS_HELD = "-M virt -cpu cortex-a57 -m 256M -nodefaults -device mptsas1068,id=hba"
MPTSAS_HELD_DISK = "-device scsi-hd,drive=d0,bus=hba.0,scsi-id=2,rerror=stop"


def held_read_stream(launch, tmp_path):
    """The stream of an mptsas whose READ of one block, with a list of one element, failed once under rerror=stop
    and waits in the disk's saved state; and where in it the adapter's copy of the request lies."""
    image = tmp_path / "disk.img"
    image.write_bytes(bytes(range(256)) * 4096)
    failing = json.dumps({"driver": "blkdebug", "node-name": "d0", "image": {"driver": "file", "filename": str(image)},
                          "inject-error": [{"event": "none", "iotype": "read", "sector": 2, "immediately": True}]})
    vm = launch(MPTSAS_HELD, f"-blockdev {shlex.quote(failing)}", MPTSAS_HELD_DISK, ztest=True)
    z = vm.ztest
    configure(z, 0x0054_1000, [(0x14, mpt.BAR1)])
    mpt.ioc_init(z)
    none = mpt.simple(0, 0, mpt.LAST | mpt.END_OF_BUFFER | mpt.END_OF_LIST)
    assert mpt.full_reply(z, mpt.post(z, mpt.scsi_io(1, bytes(6), none, direction=0)))[12] == 2  # the reset's report
    read10 = bytes([0x28, 0, 0, 0, 0, 2, 0, 0, 1, 0])
    request = mpt.scsi_io(0xA5C3_0002, read10, mpt.simple(mpt.BUF, 512, mpt.LAST | mpt.END_OF_BUFFER |
                                                          mpt.END_OF_LIST), length=512)
    z.write(mpt.REQUESTS, request)
    z.writel(mpt.BAR1 + mpt.REQUEST_FIFO, mpt.REQUESTS)
    wait_until(lambda: vm.zmp("query-status")["status"] == "io-error", "the read did not stop the machine")
    stream = saved_stream(vm, tmp_path / "stream")
    saved = stream.rindex(request[:48])  # the copy in the adapter's record, after the RAM
    assert struct.unpack_from(">IQQ", stream, saved + 48) == (1, mpt.BUF, 512)
    plain = f"-blockdev driver=file,filename={image},node-name=d0"
    # As it was saved, the stream loads.
    target = launch(MPTSAS_HELD, plain, MPTSAS_HELD_DISK, f"-incoming 'exec:cat {tmp_path / 'stream'}'", ztest=True)
    wait_until(lambda: target.zmp("query-status")["status"] != "inmigrate", "the load never ended", timeout=60)
    return stream, saved, plain


def assert_held_read_refused(tmp_path, stream, plain, changes):
    """The stream with each (offset, struct format, value) of `changes` written into it is refused. A limit on the
    address space shows an allocation that the stream asked for; a sanitizer build cannot run under one, since it
    reserves its shadow memory at start."""
    data = bytearray(stream)
    for offset, form, value in changes:
        struct.pack_into(form, data, offset, value)
    damaged = tmp_path / "damaged"
    damaged.write_bytes(bytes(data))
    limit = lambda: resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
    result = run_zova("-display none", MPTSAS_HELD, plain, MPTSAS_HELD_DISK, f"-incoming 'exec:cat {damaged}'",
                      timeout=60, preexec_fn=None if SANITIZED else limit)
    assert result.returncode == 1 and "load of migration failed" in result.stderr, result.stderr[-2000:]


def test_mptsas_refuses_a_saved_request_with_more_list_elements_than_it_walks(launch, tmp_path):
    """A stream that gives the held request more list elements than bytes of data, or more than the adapter ever
    builds, is refused before anything is allocated for them."""
    stream, saved, plain = held_read_stream(launch, tmp_path)
    for length, elements in ((512, 513), (0xFFFF_FFFF, 16385), (0xFFFF_FFFF, 0xFFFF_FFFF)):
        assert_held_read_refused(tmp_path, stream, plain, [(saved + 40, "<I", length), (saved + 48, ">I", elements)])


def test_a_saved_disk_request_with_a_buffer_larger_than_the_disk_uses_is_refused(launch, tmp_path):
    """The disk's part of the held read follows the adapter's: its sector, its count and the size of its bounce
    buffer, none over a list. A size beyond the buffers the disk allocates is refused before it is allocated."""
    stream, saved, plain = held_read_stream(launch, tmp_path)
    disk = saved + 48 + 4 + 16
    assert struct.unpack_from(">QII", stream, disk) == (2, 1, 0)
    for size in (0xFFFF_FFF0, 131072 + 1):
        assert_held_read_refused(tmp_path, stream, plain, [(disk + 12, ">I", size)])


# The doorbell's message words, then its index and count, the reply words, and the reply's index and size.
MPTSAS_DAMAGE = [(1024, -0x1000_0000), (1024 + 8 + 512, -0x1000_0000)]


@pytest.mark.parametrize("offset, value", MPTSAS_DAMAGE, ids=["message index", "reply index"])
def test_mptsas_refuses_negative_doorbell_indexes(launch, tmp_path, offset, value):
    wwn = ",wwn=0x5000c50015ea71ac"
    vm, _ = machine(launch, tmp_path, "mptsas1068", wwn)
    z = vm.ztest
    configure(z, 0x0054_1000, [(0x14, mpt.BAR1)])
    # A handshake of three words, two of them written.
    z.writel(mpt.BAR1 + mpt.DOORBELL, 0x4203_0000)
    z.writel(mpt.BAR1 + mpt.INTR_STATUS, 0)
    for word in (0xA5C3_0001, 0xA5C3_0002):
        z.writel(mpt.BAR1 + mpt.DOORBELL, word)
    stream = saved_stream(vm, tmp_path / "stream")
    message = stream.index(struct.pack(">II", 0xA5C3_0001, 0xA5C3_0002))
    assert struct.unpack_from(">ii", stream, message + 1024) == (2, 3)
    assert_refused(tmp_path, "mptsas1068", stream, message + offset, struct.pack(">i", value), wwn)


# The command number, the count of data words, the data words, then further on the ring masks.
PVSCSI_DAMAGE = {
    "unknown command": (-8, struct.pack(">Q", 99)),
    "data count past the words": (0, struct.pack(">I", 500)),
    "data count past the command": (-8, struct.pack(">QI", pv.ABORT, 10)),
    "request ring mask": (4 + 4 * 132 + 3 + 8, struct.pack(">I", 0xFFFF_FFFF)),
    "completion ring mask": (4 + 4 * 132 + 3 + 12, struct.pack(">I", 0x1_0000)),
}


@pytest.mark.parametrize("offset, value", PVSCSI_DAMAGE.values(), ids=PVSCSI_DAMAGE.keys())
def test_pvscsi_refuses_commands_and_rings_outside_its_tables(launch, tmp_path, offset, value):
    vm, _ = machine(launch, tmp_path, "pvscsi")
    z = vm.ztest
    configure(z, 0x07C0_15AD, [(0x10, pv.BAR0)])
    assert pv.setup_rings(z) == 0
    # A second ring set-up, stopped after two of its words.
    z.writel(pv.BAR0 + pv.COMMAND, pv.SETUP_RINGS)
    for word in (0xA5C3_0001, 0xA5C3_0002):
        z.writel(pv.BAR0 + pv.COMMAND_DATA, word)
    stream = saved_stream(vm, tmp_path / "stream")
    counter = stream.index(struct.pack(">II", 0xA5C3_0001, 0xA5C3_0002)) - 4
    assert struct.unpack_from(">QI", stream, counter - 8) == (pv.SETUP_RINGS, 2)
    masks = counter + 4 + 4 * 132 + 3 + 8
    assert struct.unpack_from(">II", stream, masks) == (31, 127)
    assert_refused(tmp_path, "pvscsi", stream, counter + offset, value)


def test_pvscsi_message_ring_is_set_up_again_after_a_load(launch, tmp_path):
    spare = tmp_path / "spare.img"
    spare.write_bytes(bytes(1 << 20))
    with_spare = f" -blockdev driver=file,filename={spare},node-name=spare"
    vm, _ = machine(launch, tmp_path, "pvscsi", with_spare)
    z = vm.ztest
    configure(z, 0x07C0_15AD, [(0x10, pv.BAR0)])
    assert pv.setup_rings(z) == 0
    assert pv.command(z, pv.SETUP_MSG_RING, struct.pack("<II16Q", 1, 0, pv.MSG_RING >> 12, *[0] * 15)) == 34
    z.writel(pv.BAR0 + pv.INTR_MASK, 0x4)
    stream = tmp_path / "stream"
    saved_stream(vm, stream)
    target, _ = machine(launch, tmp_path, "pvscsi", with_spare, incoming=stream)
    wait_until(lambda: target.zmp("query-status")["status"] != "inmigrate", timeout=60, interval=0.05)
    # The ring's pages do not travel, so nothing is written until the guest sets it up again.
    t = target.ztest
    target.zmp("device_add", driver="scsi-hd", id="hd5", drive="spare", bus="hba.0", scsi_id=5)
    assert t.readl(pv.RINGS_STATE + 128) == 0 and t.readl(pv.BAR0 + pv.INTR_STATUS) & 0x4 == 0
    assert pv.command(t, pv.SETUP_MSG_RING, struct.pack("<II16Q", 1, 0, pv.MSG_RING >> 12, *[0] * 15)) == 34
    target.zmp("device_del", id="hd5")
    target.zmp.wait_event("DEVICE_DELETED", device="hd5", timeout=60)
    assert struct.unpack("<III", t.read(pv.MSG_RING, 12)) == (1, 0, 5) and t.readl(pv.RINGS_STATE + 128) == 1


def test_lsi_a_second_command_phase_gives_up_the_connected_command(launch, tmp_path):
    vm, _ = machine(launch, tmp_path, "lsi53c895a")
    z = vm.ztest
    configure(z, 0x0012_1000, [(0x14, lsi.BAR1), (0x18, lsi.BAR2)])
    # INQUIRY, then ATN and a no-operation message, which leads back to the command phase while the INQUIRY
    # still holds the bus; a TEST UNIT READY follows there.
    z.write(lsi.TABLE, b"\x80" + bytes(7) + b"\x08" + bytes(7) + bytes([0x12, 0, 0, 0, 36, 0]) + bytes(10))
    lsi.run(z, 0x4002_0008, lsi.SCRIPT + 0x100, 0x0600_0001, lsi.TABLE, 0x0200_0006, lsi.TABLE + 16,
            0x5800_0008, 0, 0x0600_0001, lsi.TABLE + 8, 0x0200_0006, lsi.TABLE + 26,
            0x0300_0001, lsi.BUF + 40, 0x0700_0001, lsi.BUF + 41, *lsi.interrupt(0x600D))
    # The TEST UNIT READY reports the disk's power-on, which the INQUIRY left pending.
    assert z.readl(lsi.BAR1 + lsi.DSPS) == 0x600D and z.read(lsi.BUF + 40, 2) == b"\x02\0"
    # The INQUIRY went: nothing is left in flight, and the machine migrates.
    t = migrate(vm, launch, tmp_path, "lsi53c895a")
    assert lsi.reg(t, 0x00) == 0xC0
