"""The LSI53C895A through the test protocol on the virt board, with a disk at target 2: its register file after
reset, SCRIPTS programs written here that select the disk and run an INQUIRY through every bus phase, the
arithmetic and branch instructions, and the limits that keep a runaway or hostile script from holding the
machine."""

import json
import os
import shlex
import struct

import pytest
from harness.pci import find_function
from harness.vm import QUARANTINE_PEAK
from harness.waiting import wait_until

ECAM = 0x40_1000_0000
BAR1, BAR2 = 0x1000_0000, 0x1000_2000
RAM = 0x4000_0000
SCRIPT, TABLE, BUF = RAM + 0x10_0000, RAM + 0x11_0000, RAM + 0x12_0000
SCNTL1, SFBR, DSTAT, SSTAT1, SSTAT2, ISTAT0 = 0x01, 0x08, 0x0C, 0x0E, 0x0F, 0x14
CTEST2, DSP, DSPS, SCRATCHA, DMODE, SIST0, SIST1, STIME1 = 0x1A, 0x2C, 0x30, 0x34, 0x38, 0x42, 0x43, 0x49


@pytest.fixture
def lsi(launch, tmp_path):
    return start(launch, tmp_path)


def start(launch, tmp_path):
    return start_vm(launch, tmp_path).ztest


def start_vm(launch, tmp_path):
    disk = tmp_path / "disk.img"
    disk.write_bytes(bytes(1 << 20))
    vm = launch("-M virt -cpu cortex-a57 -m 256M -nodefaults -device lsi53c895a,id=hba "
                f"-blockdev driver=file,filename={disk},node-name=d0 -device scsi-hd,drive=d0,bus=hba.0,scsi-id=2",
                ztest=True)
    z = vm.ztest
    config = find_function(z, 0x0012_1000, "adapter")
    z.writel(config + 0x14, BAR1)
    z.writel(config + 0x18, BAR2)
    z.writew(config + 0x04, 0x6)
    return vm


def reg(z, offset):
    return z.readb(BAR1 + offset)


def run(z, *words, at=SCRIPT):
    """Writes the script and starts it; it runs within the write of DSP's last byte."""
    z.write(at, struct.pack(f"<{len(words)}I", *words))
    z.writel(BAR1 + DSP, at)


def interrupt(dsps):
    return [0x98080000, dsps]  # Interrupt, unconditionally


def test_registers_after_reset(lsi):
    z = lsi
    expected = {0x00: 0xC0, 0x04: 7, 0x07: 0x7F, 0x0C: 0x80, 0x0F: 2, 0x18: 0xFF, 0x1A: 0x11, 0x27: 0x40,
                0x46: 0x0F, 0x47: 0x0F, 0x4A: 0x80, 0x52: 0xE0}
    assert {offset: reg(z, offset) for offset in expected} == expected
    # The register file is mirrored through the whole memory BAR; SFBR reads 0 whatever it holds.
    assert z.readb(BAR1 + 0x300) == 0xC0
    z.writeb(BAR1 + SFBR, 0x5A)
    assert reg(z, SFBR) == 0
    # A signal process shows once in CTEST2.
    z.writeb(BAR1 + ISTAT0, 0x20)
    assert (reg(z, CTEST2), reg(z, CTEST2)) == (0x51, 0x11)
    # Asserting SCSI reset twice interrupts once; clearing the bit re-arms it.
    for value, sist0 in ((0x08, 0x02), (0x08, 0), (0, 0), (0x08, 0x02)):
        z.writeb(BAR1 + SCNTL1, value)
        assert reg(z, SIST0) == sist0
    # The general purpose timer fires at once.
    z.writeb(BAR1 + STIME1, 0x03)
    assert reg(z, SIST1) == 0x02 and reg(z, SIST1) == 0
    # An invalid read is 0xff; the script RAM is plain memory.
    assert reg(z, 0x09 + 0x40) == 0xFF
    z.writel(BAR2 + 0x100, 0x12345678)
    assert z.readw(BAR2 + 0x102) == 0x1234


def test_inquiry_through_every_phase(lsi):
    z = lsi
    z.write(TABLE, b"\x80" + bytes(15) + bytes([0x12, 0, 0, 0, 36, 0]))
    z.write(BUF, b"\xEE" * 64)
    run(z,
        0x4002_0008, SCRIPT + 0x100,    # Select with ATN target 2, else go to the failure
        0x0600_0001, TABLE,             # Message out: identify, LUN 0
        0x0200_0006, TABLE + 16,        # Command: INQUIRY of 36 bytes
        0x0100_0024, BUF,               # Data in
        0x0300_0001, BUF + 40,          # Status
        0x0700_0001, BUF + 41,          # Message in: command complete
        *interrupt(0x600D))
    assert reg(z, DSTAT) & 0x04
    assert z.readl(BAR1 + DSPS) == 0x600D
    data = z.read(BUF, 42)
    assert data[8:12] == b"ZOVA" and data[36:40] == b"\xEE" * 4
    assert data[40:42] == b"\0\0"  # GOOD, then command complete; the target then disconnected.
    assert reg(z, SSTAT2) == 2


def test_selection_of_an_absent_target(lsi):
    z = lsi
    run(z, 0x4005_0000, SCRIPT + 0x100, 0x0600_0001, TABLE, *interrupt(1))
    # Selection timeout; the block move that follows stops the processor before it runs.
    assert reg(z, SIST1) == 0x04
    assert reg(z, DSTAT) & 0x04 == 0
    assert z.readl(BAR1 + DSP) == SCRIPT + 16


@pytest.mark.parametrize("words, scratch, dsps", [
    # ADC with carry set: 0xff + 0x00 + 1 is 0 with carry; Jump if false on carry is then not taken.
    ([0x7834_FF00, 0, 0x5800_0400, 0, 0x7F34_0000, 0, 0x8020_0000, SCRIPT + 0x100], 0x00, 2),
    # Read with MOV stores the data byte in SFBR without reading the register; Write puts SFBR in SCRATCHA.
    ([0x7034_4200, 0, 0x78B4_0000, 0], 0x42, 2),
])
def test_register_and_branch_instructions(lsi, words, scratch, dsps):
    z = lsi
    z.write(SCRIPT + 0x100, struct.pack("<2I", *interrupt(1)))
    run(z, *words, *interrupt(2))
    assert z.readl(BAR1 + DSPS) == dsps
    assert reg(z, SCRATCHA) == scratch


def test_runaway_scripts_are_cut_off(lsi):
    z = lsi
    # Zero words advance DSP by four each, up to the loop guard.
    z.write(SCRIPT, bytes(4 * 10_001))
    z.writeb(BAR1 + 0x40, 0x04)  # unexpected disconnect enabled
    z.writel(BAR1 + DSP, SCRIPT)
    assert reg(z, SIST0) & 0x04
    assert z.readl(BAR1 + DSP) == SCRIPT + 4 * 10_000
    # A jump to itself stops the same way, and the machine goes on answering.
    run(z, 0x8008_0000, SCRIPT)
    assert reg(z, SIST0) & 0x04
    assert reg(z, 0x04) == 7
    # A script that copies into the adapter's own registers does not start itself again.
    z.write(TABLE, struct.pack("<I", SCRIPT))
    run(z, 0xC000_0004, TABLE, BAR1 + DSP, *interrupt(3))
    assert z.readl(BAR1 + DSPS) == 3


def test_memory_moves_of_one_run_are_bounded(lsi):
    z = lsi
    z.writeb(BAR1 + 0x40, 0x04)
    # A loop that copies 64 KiB and counts in SCRATCHA: a run copies 1 MiB, and the move after that is not made.
    run(z, 0xC001_0000, BUF, BUF + 0x1_0000, 0x7E34_0100, 0, 0x8008_0000, SCRIPT)
    assert reg(z, SIST0) & 0x04
    assert (reg(z, SCRATCHA), z.readl(BAR1 + DSP)) == (16, SCRIPT)
    # One move of 16 MiB into the flash, each word a command, stops the run before it starts.
    reg(z, SIST0)
    run(z, 0xC0FF_FFFC, BUF, 0, *interrupt(5))
    assert reg(z, SIST0) & 0x04
    assert z.readl(BAR1 + DSP) == SCRIPT


def test_message_out_bytes_of_one_run_are_bounded(lsi):
    """Message-out bytes count towards the same budget as memory moves: a loop that sends 64 KiB of no-operation
    messages, each of which leads to the command phase, and sets ATN again is stopped once a run has sent 1 MiB."""
    z = lsi
    z.writeb(BAR1 + 0x40, 0x04)
    z.write(BUF, b"\x08" * 0x1_0000)
    run(z, 0x4002_0008, SCRIPT + 0x100,     # Select with ATN target 2
        0x5800_0008, 0,                     # Set ATN: message out
        0x0601_0000, BUF,                   # Message out: 64 KiB of no-operation
        0x7E34_0100, 0,                     # SCRATCHA += 1
        0x8008_0000, SCRIPT + 8)            # Jump back to Set ATN
    assert reg(z, SIST0) & 0x04
    # Sixteen moves went whole; the seventeenth stopped when the budget was spent.
    assert (reg(z, SCRATCHA), z.readl(BAR1 + DSP)) == (16, SCRIPT + 24)


def test_the_810_is_the_same_chip_under_another_id(launch):
    z = launch("-M virt -cpu cortex-a57 -m 256M -nodefaults -device lsi53c810", ztest=True).ztest
    config = next(ECAM + (devfn << 12) for devfn in range(0, 256, 8)
                  if z.readl(ECAM + (devfn << 12)) == 0x0001_1000)
    assert (z.readl(config + 0x08) >> 16, z.readw(config + 0x2E)) == (0x0100, 0x1000)
    z.writel(config + 0x14, BAR1)
    z.writew(config + 0x04, 0x2)
    assert reg(z, 0x00) == 0xC0 and reg(z, 0x27) == 0x40


def reads_ended(vm, name):
    """How many reads of the drive or node `name` have ended, well or not."""
    stats = next(s["stats"] for s in vm.zmp("query-blockstats") if name in (s["device"], s["node-name"]))
    return stats["rd_operations"] + stats["failed_rd_operations"]


def test_data_for_a_disconnected_command_waits_while_another_is_connected(launch, tmp_path):
    """A read disconnects until its disk, which holds it, answers; an INQUIRY to another target holds the bus
    meanwhile, and the guest has cleared SCNTL1.CON, with reselection interrupts on. The read's data waits for the
    bus, and the INQUIRY goes on undisturbed."""
    disk = tmp_path / "disk.img"
    disk.write_bytes(bytes(1 << 20))
    vm = launch("-M virt -cpu cortex-a57 -m 256M -nodefaults -device lsi53c895a,id=hba "
                "-drive if=none,id=slow,format=raw,file.driver=blkdebug,file.image.driver=null-co,"
                "file.image.read-zeroes=on "
                "-device scsi-hd,drive=slow,bus=hba.0,scsi-id=2 "
                f"-blockdev driver=file,filename={disk},node-name=d0 -device scsi-hd,drive=d0,bus=hba.0,scsi-id=3",
                ztest=True)
    z = vm.ztest
    config = next(ECAM + (devfn << 12) for devfn in range(0, 256, 8) if z.readl(ECAM + (devfn << 12)) == 0x0012_1000)
    z.writel(config + 0x14, BAR1)
    z.writel(config + 0x18, BAR2)
    z.writew(config + 0x04, 0x6)
    z.write(TABLE, b"\xC0" + bytes(7) + b"\x80" + bytes(7) + bytes([0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0]) + bytes(6)
            + bytes([0x12, 0, 0, 0, 36, 0]))
    z.write(BUF, b"\xEE" * 64)
    # A TEST UNIT READY takes the slow disk's power-on report.
    run(z, 0x4002_0008, SCRIPT + 0x100, 0x0600_0001, TABLE + 8, 0x0200_0006, TABLE + 26, 0x0300_0001, BUF + 60,
        0x0700_0001, BUF + 61, *interrupt(0))
    assert z.readl(BAR1 + DSPS) == 0 and z.readb(BUF + 60) == 2
    reg(z, DSTAT)
    vm.zmp.human('zova-io slow "break read_aio held"')
    try:
        run(z,
            0x4002_0008, SCRIPT + 0x100,    # Select target 2
            0x0600_0001, TABLE,             # Identify, disconnects allowed
            0x0200_000A, TABLE + 16,        # READ(10) of a block: the target disconnects
            0x0700_0002, BUF + 48,          # Save data pointer, disconnect
            0x4003_0008, SCRIPT + 0x100,    # Select target 3
            0x0600_0001, TABLE + 8,         # Identify
            0x0200_0006, TABLE + 32,        # INQUIRY
            *interrupt(1))
        assert z.readl(BAR1 + DSPS) == 1 and z.read(BUF + 48, 2) == b"\x02\x04"
        assert vm.zmp.human('zova-io slow "wait_break held"') == ""
        reg(z, DSTAT)
        z.writeb(BAR1 + 0x04, 0x47)  # SCID: respond to reselection
        z.writeb(BAR1 + 0x40, 0x10)  # SIEN0: reselected
        z.writeb(BAR1 + SCNTL1, 0)
    finally:
        vm.zmp.human('zova-io slow "resume held"')
    wait_until(lambda: reads_ended(vm, "slow"), "the slow read never ended")
    assert reg(z, 0x04) == 0x47
    run(z,
        0x0100_0024, BUF,               # Data in
        0x0300_0001, BUF + 40,          # Status
        0x0700_0001, BUF + 41,          # Command complete
        *interrupt(2), at=SCRIPT + 0x200)
    assert z.readl(BAR1 + DSPS) == 2
    data = z.read(BUF, 42)
    assert data[8:12] == b"ZOVA" and data[40:42] == b"\0\0"
    assert vm.zmp("query-status")["status"] == "running"


def test_a_command_that_fails_while_disconnected_is_reselected_for_its_status(launch, tmp_path):
    """A read disconnects and then fails, while an INQUIRY to another target holds the bus: the INQUIRY goes on
    undisturbed, and the failed read's target reselects afterwards to deliver its status. A reset then finds
    nothing left of it."""
    disk = tmp_path / "disk.img"
    disk.write_bytes(bytes(1 << 20))
    failing = json.dumps({"driver": "blkdebug", "node-name": "bad", "image": {"driver": "null-co", "read-zeroes": True},
                          "inject-error": [{"event": "none", "iotype": "read", "sector": 8}]})
    vm = launch("-M virt -cpu cortex-a57 -m 256M -nodefaults -device lsi53c895a,id=hba "
                f"-blockdev {shlex.quote(failing)} -device scsi-hd,drive=bad,bus=hba.0,scsi-id=2 "
                f"-blockdev driver=file,filename={disk},node-name=d0 -device scsi-hd,drive=d0,bus=hba.0,scsi-id=3",
                ztest=True)
    z = vm.ztest
    config = next(ECAM + (devfn << 12) for devfn in range(0, 256, 8) if z.readl(ECAM + (devfn << 12)) == 0x0012_1000)
    z.writel(config + 0x14, BAR1)
    z.writel(config + 0x18, BAR2)
    z.writew(config + 0x04, 0x6)
    z.write(TABLE, b"\xC0" + bytes(7) + b"\x80" + bytes(7) + bytes([0x28, 0, 0, 0, 0, 8, 0, 0, 1, 0]) + bytes(6)
            + bytes([0x12, 0, 0, 0, 36, 0]))
    z.write(BUF, b"\xEE" * 64)
    run(z, 0x4002_0008, SCRIPT + 0x100, 0x0600_0001, TABLE + 8, 0x0200_0006, TABLE + 26, 0x0300_0001, BUF + 60,
        0x0700_0001, BUF + 61, *interrupt(0))
    assert z.readl(BAR1 + DSPS) == 0 and z.readb(BUF + 60) == 2  # the power-on report
    reg(z, DSTAT)
    run(z,
        0x4002_0008, SCRIPT + 0x100,    # Select target 2
        0x0600_0001, TABLE,             # Identify, disconnects allowed
        0x0200_000A, TABLE + 16,        # READ(10) of the failing block: the target disconnects
        0x0700_0002, BUF + 48,          # Save data pointer, disconnect
        0x4003_0008, SCRIPT + 0x100,    # Select target 3
        0x0600_0001, TABLE + 8,         # Identify
        0x0200_0006, TABLE + 32,        # INQUIRY
        *interrupt(1))
    assert z.readl(BAR1 + DSPS) == 1 and z.read(BUF + 48, 2) == b"\x02\x04"
    reg(z, DSTAT)
    # Once the read has failed, the INQUIRY goes on.
    wait_until(lambda: reads_ended(vm, "bad"), "the read never failed")
    run(z,
        0x0100_0024, BUF,               # Data in
        0x0300_0001, BUF + 40,          # Status
        0x0700_0001, BUF + 41,          # Command complete
        0x4800_0000, 0,                 # Wait for disconnect
        0x5000_0000, SCRIPT + 0x100,    # Wait for reselection
        0x0700_0001, BUF + 56,          # Identify of the reselecting target
        0x0300_0001, BUF + 57,          # Its status
        0x0700_0001, BUF + 58,          # Command complete
        *interrupt(2), at=SCRIPT + 0x200)
    assert z.readl(BAR1 + DSPS) == 2
    data = z.read(BUF, 64)
    assert data[8:12] == b"ZOVA" and data[40:42] == b"\0\0"
    assert data[56:59] == b"\x80\x02\x00" and reg(z, 0x0A) == 0x82  # SSID: target 2
    # A SCSI bus reset afterwards.
    z.writeb(BAR1 + SCNTL1, 0x08)
    z.writeb(BAR1 + SCNTL1, 0)
    assert vm.zmp("query-status")["status"] == "running"


def starve_all_but_the_main_thread(pid):
    """Puts every thread of process `pid` on one host CPU, where all but the main thread have the lowest priority:
    as on a host busier than it has cores, they get next to no time while the main thread is busy."""
    cpu = min(os.sched_getaffinity(0))
    for thread in map(int, os.listdir(f"/proc/{pid}/task")):
        os.sched_setaffinity(thread, {cpu})
        if thread != pid:
            os.setpriority(os.PRIO_PROCESS, thread, 19)


def test_a_script_that_keeps_switching_the_flash_stays_bounded(launch, tmp_path):
    """Each word that a memory move writes into the flash at 0 takes it out of read-array mode and back, and so
    changes the memory map twice, all within the one write of DSP: what those changes replace is reclaimed as the
    script goes on, even where the thread that reclaims it gets little time on the host, and the run is taken for a
    runaway once it has changed the map 4096 times."""
    vm = start_vm(launch, tmp_path)
    z = vm.ztest
    starve_all_but_the_main_thread(vm.process.pid)
    z.writeb(BAR1 + 0x40, 0x04)
    z.write(BUF, bytes(0x1000))
    started = vm.peak_memory()
    # Moves of 4 KiB of zeros, 2048 changes each: the fourth is not made.
    run(z, *[0xC000_1000, BUF, 0] * 4, *interrupt(7))
    grown = vm.peak_memory() - started
    assert grown < (64 << 20) + QUARANTINE_PEAK, f"grew by {grown >> 20} MiB"
    assert reg(z, SIST0) & 0x04
    assert z.readl(BAR1 + DSP) == SCRIPT + 3 * 12
    # A run that follows has a budget of its own.
    run(z, 0xC000_1000, BUF, 0, *interrupt(8))
    assert z.readl(BAR1 + DSPS) == 8


def test_read_data_aimed_at_the_adapters_registers_is_refused(launch, tmp_path):
    """A read's data arrives when the disk's read completes, outside the adapter's register handlers, and the
    script that waited for the reselection runs on from there: its first four bytes, aimed at SCRATCHA, would
    change the adapter's registers under the script. They are refused, and the rest of the data arrives."""
    log = tmp_path / "log"
    disk = tmp_path / "disk.img"
    disk.write_bytes(b"\x11\x22\x33\x44" + bytes(range(256)) * 2 + bytes((1 << 20) - 516))
    vm = launch("-M virt -cpu cortex-a57 -m 256M -nodefaults -device lsi53c895a,id=hba "
                f"-blockdev driver=file,filename={disk},node-name=d0 -device scsi-hd,drive=d0,bus=hba.0,scsi-id=2 "
                f"-d guest_errors -D {log}", ztest=True)
    z = vm.ztest
    config = next(ECAM + (devfn << 12) for devfn in range(0, 256, 8) if z.readl(ECAM + (devfn << 12)) == 0x0012_1000)
    z.writel(config + 0x14, BAR1)
    z.writel(config + 0x18, BAR2)
    z.writew(config + 0x04, 0x6)
    z.write(TABLE, b"\xC0" + bytes(7) + b"\x80" + bytes(7) + bytes([0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0]) + bytes(6))
    z.write(BUF, b"\xEE" * 1024)
    # A TEST UNIT READY takes the disk's power-on report.
    run(z, 0x4002_0008, SCRIPT + 0x100, 0x0600_0001, TABLE + 8, 0x0200_0006, TABLE + 26, 0x0300_0001, BUF + 600,
        0x0700_0001, BUF + 601, *interrupt(0))
    assert z.readl(BAR1 + DSPS) == 0 and z.readb(BUF + 600) == 2
    reg(z, DSTAT)
    z.writel(BAR1 + SCRATCHA, 0)
    run(z,
        0x4002_0008, SCRIPT + 0x100,    # Select target 2
        0x0600_0001, TABLE,             # Identify, disconnects allowed
        0x0200_000A, TABLE + 16,        # READ(10) of block 0: the target disconnects
        0x0700_0002, BUF + 700,         # Save data pointer, disconnect
        0x5000_0000, SCRIPT + 0x100,    # Wait for reselection
        0x0700_0001, BUF + 702,         # Identify of the reselecting target
        0x0100_0004, BAR1 + SCRATCHA,   # Data in: four bytes at the adapter's own register
        0x0100_01FC, BUF,               # and the rest into memory
        0x0300_0001, BUF + 600,         # Status
        0x0700_0001, BUF + 601,         # Command complete
        *interrupt(3))
    wait_until(lambda: z.readl(BAR1 + DSPS) == 3, "the script did not end", timeout=30, interval=0.001)
    assert z.readl(BAR1 + SCRATCHA) == 0
    assert z.read(BUF, 508) == disk.read_bytes()[4:512]
    assert z.read(BUF + 600, 2) == b"\0\0" and z.read(BUF + 700, 3) == b"\x02\x04\x80"
    assert "Blocked re-entrant access" in log.read_text()


def test_a_target_that_holds_a_full_task_set_answers_task_set_full(launch, tmp_path):
    """Reads that fail while disconnected wait for a reselection that the guest never allows: once a task set's
    worth of them waits, the next command is answered at once with TASK SET FULL instead of joining them."""
    failing = json.dumps({"driver": "blkdebug", "node-name": "bad", "image": {"driver": "null-co", "read-zeroes": True},
                          "inject-error": [{"event": "none", "iotype": "read", "sector": 8}]})
    log = tmp_path / "log"
    vm = launch("-M virt -cpu cortex-a57 -m 256M -nodefaults -device lsi53c895a,id=hba "
                f"-blockdev {shlex.quote(failing)} -device scsi-hd,drive=bad,bus=hba.0,scsi-id=2 "
                f"-d guest_errors -D {log}", ztest=True)
    z = vm.ztest
    config = next(ECAM + (devfn << 12) for devfn in range(0, 256, 8) if z.readl(ECAM + (devfn << 12)) == 0x0012_1000)
    z.writel(config + 0x14, BAR1)
    z.writel(config + 0x18, BAR2)
    z.writew(config + 0x04, 0x6)
    z.write(TABLE, b"\xC0" + bytes(7) + b"\x80" + bytes(7) + bytes([0x28, 0, 0, 0, 0, 8, 0, 0, 1, 0]) + bytes(6))
    z.write(BUF, b"\xEE" * 64)
    run(z, 0x4002_0008, SCRIPT + 0x100, 0x0600_0001, TABLE + 8, 0x0200_0006, TABLE + 26, 0x0300_0001, BUF + 60,
        0x0700_0001, BUF + 61, *interrupt(0))
    assert z.readl(BAR1 + DSPS) == 0 and z.readb(BUF + 60) == 2  # the power-on report
    reg(z, DSTAT)
    select_and_read = [0x4002_0008, SCRIPT + 0x100,    # Select target 2
                       0x0600_0001, TABLE,             # Identify, disconnects allowed
                       0x0200_000A, TABLE + 16]        # READ(10) of the failing block
    failed = reads_ended(vm, "bad")
    for batch in range(4):
        for i in range(64):
            run(z, *select_and_read,
                0x0700_0002, BUF + 48,                 # Save data pointer, disconnect
                *interrupt(1))
            assert z.readl(BAR1 + DSPS) == 1 and z.read(BUF + 48, 2) == b"\x02\x04", (batch, i)
            reg(z, DSTAT)
        failed += 64
        wait_until(lambda: reads_ended(vm, "bad") >= failed, "the reads never failed")
    run(z, *select_and_read,
        0x0300_0001, BUF + 40,                         # Status
        0x0700_0001, BUF + 41,                         # Command complete
        *interrupt(2))
    assert z.readl(BAR1 + DSPS) == 2
    assert z.read(BUF + 40, 2) == b"\x28\x00"
    assert reads_ended(vm, "bad") == failed
    assert "task set of target 2 lun 0 is full" in log.read_text()
    # A SCSI bus reset lets them all go, and the target takes commands again.
    z.writeb(BAR1 + SCNTL1, 0x08)
    z.writeb(BAR1 + SCNTL1, 0)
    reg(z, SIST0)
    run(z, 0x4002_0008, SCRIPT + 0x100, 0x0600_0001, TABLE + 8, 0x0200_0006, TABLE + 26, 0x0300_0001, BUF + 60,
        0x0700_0001, BUF + 61, *interrupt(3))
    assert z.readl(BAR1 + DSPS) == 3 and z.readb(BUF + 60) == 2  # the reset's report
    assert vm.zmp("query-status")["status"] == "running"
