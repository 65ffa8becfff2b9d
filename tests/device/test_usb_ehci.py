"""The PCI EHCI controller through the test protocol: its registers and ports, a control transfer on the
asynchronous schedule, saved state, and hostile schedules (lists without a head, loops of descriptors, nodes the
controller does not know, descriptors outside RAM) that must end in a halted or reset controller, never a hang or
a crash."""

import struct

import pytest

from harness.waiting import step_until, wait_until

ECAM = 0x40_1000_0000
BAR = 0x1000_0000
RAM = 0x4000_0000
OP = BAR + 0x20
USBCMD, USBSTS, USBINTR, FRINDEX = OP, OP + 0x04, OP + 0x08, OP + 0x0C
PLISTBASE, ALISTADDR, CONFIGFLAG = OP + 0x14, OP + 0x18, OP + 0x40
PORTSC = OP + 0x44
QH, QTD, DATA, FRAMES, ITD = RAM + 0x1_0000, RAM + 0x2_0000, RAM + 0x3_0000, RAM + 0x4_0000, RAM + 0x5_0000

RUN, HCRESET, PSE, ASE, IAAD = 1, 2, 1 << 4, 1 << 5, 1 << 6
INT, ERRINT, PCD, HSE, IAA, HALT, ASS = 1, 2, 4, 16, 32, 1 << 12, 1 << 15
CONNECT, CSC, PED, PRESET, POWER, OWNER = 1, 2, 4, 1 << 8, 1 << 12, 1 << 13
ACTIVE, HALTED, IOC = 1 << 7, 1 << 6, 1 << 15
OUT, IN, SETUP = 0, 1, 2
TERMINATE = 1
TYPE_QH = 1 << 1
BASE = "-M virt -cpu cortex-a57 -m 256M -nodefaults -d guest_errors,unimp -device usb-ehci,id=ehci -device usb-kbd"


def find(z):
    for devfn in range(0, 256, 8):
        if z.readl(ECAM + (devfn << 12)) == 0x24CD_8086:
            return ECAM + (devfn << 12)
    pytest.fail("no controller on the bus")


def map_bar(z):
    config = find(z)
    z.writel(config + 0x10, BAR)
    z.writew(config + 0x04, 0x6)  # memory and bus master
    return config


@pytest.fixture
def vm(launch):
    vm = launch(BASE, ztest=True)
    map_bar(vm.ztest)
    return vm


def qh(link, devaddr=0, endp=0, head=False, mplen=64, current=0, token=0):
    epchar = devaddr | endp << 8 | 2 << 12 | 1 << 14 | head << 15 | mplen << 16
    return struct.pack("<12I", link, epchar, 1 << 30, current, TERMINATE, TERMINATE, token, 0, 0, 0, 0, 0)


def qtd(next_qtd, pid, length, buffer, ioc=False, toggle=0):
    token = toggle << 31 | length << 16 | ioc << 15 | 3 << 10 | pid << 8 | ACTIVE
    pages = [(buffer & ~0xFFF) + 0x1000 * i for i in range(5)]
    pages[0] = buffer
    return struct.pack("<8I", next_qtd, TERMINATE, token, *pages)


def enable_port(z, n=0):
    z.writel(CONFIGFLAG, 1)
    z.writel(PORTSC + 4 * n, POWER | PRESET)
    z.writel(PORTSC + 4 * n, POWER)
    assert z.readl(PORTSC + 4 * n) & PED


def run_schedules(z, frames=4):
    for _ in range(frames):
        z.clock_step(1_000_000)


def control_in(z, request_type, request, value, index, length, devaddr=0, data_pid=IN):
    """A control read on the asynchronous schedule; returns the tokens of its three stages and the data."""
    setup = struct.pack("<BBHHH", request_type, request, value, index, length)
    z.write(DATA, setup)
    z.write(DATA + 0x100, bytes(length))
    z.write(QTD, qtd(QTD + 0x20, SETUP, 8, DATA))
    z.write(QTD + 0x20, qtd(QTD + 0x40, data_pid, length, DATA + 0x100, toggle=1))
    z.write(QTD + 0x40, qtd(TERMINATE, OUT, 0, 0, ioc=True, toggle=1))
    z.write(QH, qh(QH | TYPE_QH, devaddr=devaddr, head=True))
    z.writel(QH + 0x10, QTD)  # next qTD of the overlay
    z.writel(ALISTADDR, QH)
    z.writel(USBCMD, RUN | ASE | 1 << 16)
    # An idle controller polls its schedule less often; wait for the qTDs as a driver would.
    def ended():
        tokens = [struct.unpack("<I", z.read(QTD + 0x20 * i + 8, 4))[0] for i in range(3)]
        return tokens if not tokens[2] & ACTIVE or any(t & HALTED for t in tokens) else None

    tokens = step_until(z, ended, "the control transfer did not end", steps=200)
    return tokens, z.read(DATA + 0x100, length)


def test_reset_values_and_capabilities(vm):
    z = vm.ztest
    assert z.readb(BAR) == 0x20  # CAPLENGTH
    assert z.readw(BAR + 2) == 0x0100
    assert z.readl(BAR + 4) == 6  # six ports, no companions
    assert z.readl(BAR + 8) == 0x6880  # EECP at 0x68, isochronous threshold
    assert z.readl(USBCMD) == 0x0008_0000
    assert z.readl(USBSTS) == HALT | PCD  # the keyboard is connected
    # HCRESET wins over everything written with it.
    z.writel(USBCMD, HCRESET | RUN | ASE)
    assert z.readl(USBCMD) == 0x0008_0000
    # The reset reconnects the keyboard.
    assert z.readl(USBSTS) == HALT | PCD
    z.writel(USBSTS, PCD)
    # Only bits 0-5 of USBSTS can be cleared.
    z.writel(USBSTS, 0xF000)
    assert z.readl(USBSTS) == HALT
    # FRINDEX reads to a frame boundary; the frame list has one size.
    z.writel(FRINDEX, 0x1235)
    assert z.readl(FRINDEX) == 0x1230
    z.writel(USBCMD, 0x0008_000C)
    assert z.readl(USBCMD) == 0x0008_0000
    assert "attempt to set frame list size -- value 12" in vm.output


def test_ports_connect_reset_and_enable(vm):
    z = vm.ztest
    assert z.readl(PORTSC) == POWER | CONNECT | CSC
    assert z.readl(PORTSC + 4) == POWER
    # The guest cannot enable a port by writing the bit.
    z.writel(PORTSC, POWER | PED)
    assert not z.readl(PORTSC) & PED
    z.writel(PORTSC, POWER | PRESET)
    assert z.readl(PORTSC) & PRESET
    z.writel(PORTSC, POWER)
    # A high-speed device is enabled by the end of the reset, and the connect change is gone.
    assert z.readl(PORTSC) == POWER | PED | CONNECT
    # The owner bit does nothing on a port without a companion.
    z.writel(PORTSC, POWER | OWNER | PED)
    assert not z.readl(PORTSC) & OWNER
    z.writel(PORTSC, POWER)
    assert not z.readl(PORTSC) & PED


def test_control_transfer_reads_the_device_descriptor(vm):
    z = vm.ztest
    enable_port(z)
    z.writel(USBINTR, 0x3F)
    tokens, data = control_in(z, 0x80, 6, 0x0100, 0, 18)
    assert [t & (ACTIVE | HALTED) for t in tokens] == [0, 0, 0]
    assert tokens[1] >> 16 & 0x7FFF == 0  # everything arrived
    assert data[:2] == b"\x12\x01" and data[8:10] != b"\0\0"
    assert z.readl(USBSTS) & INT


def test_short_in_packet_leaves_the_remainder_and_interrupts(vm):
    z = vm.ztest
    enable_port(z)
    tokens, data = control_in(z, 0x80, 6, 0x0100, 0, 64)
    assert tokens[1] >> 16 & 0x7FFF == 64 - 18
    assert data[:2] == b"\x12\x01"
    assert z.readl(USBSTS) & INT


def test_stall_halts_the_queue_with_an_error_interrupt(vm):
    z = vm.ztest
    enable_port(z)
    tokens, _ = control_in(z, 0x80, 6, 0x7700, 0, 8)  # no such descriptor
    assert tokens[0] & HALTED
    assert z.readl(USBSTS) & ERRINT


def test_a_data_stage_against_the_transfers_direction_stalls(vm):
    z = vm.ztest
    enable_port(z)
    tokens, _ = control_in(z, 0x80, 6, 0x0100, 0, 18, data_pid=OUT)
    assert not tokens[0] & (ACTIVE | HALTED)
    assert tokens[1] & HALTED
    assert z.readl(USBSTS) & ERRINT
    # The device takes the next transfer as it should.
    tokens, data = control_in(z, 0x80, 6, 0x0100, 0, 18)
    assert [t & (ACTIVE | HALTED) for t in tokens] == [0, 0, 0]
    assert data[:2] == b"\x12\x01"


def test_doorbell_is_answered(vm):
    z = vm.ztest
    enable_port(z)
    control_in(z, 0x80, 6, 0x0100, 0, 18)
    z.writel(USBCMD, RUN | ASE | IAAD | 1 << 16)
    run_schedules(z, 2)
    assert z.readl(USBSTS) & IAA
    assert not z.readl(USBCMD) & IAAD


def test_async_list_without_a_head_executes_nothing(vm):
    z = vm.ztest
    enable_port(z)
    # 200 queue heads in a ring, none marked as the head of the list, each with an active qTD.
    z.write(QTD, qtd(TERMINATE, SETUP, 8, DATA))
    for i in range(200):
        z.write(QH + 0x40 * i, qh((QH + 0x40 * ((i + 1) % 200)) | TYPE_QH, current=QTD, token=ACTIVE))
    z.writel(ALISTADDR, QH)
    z.writel(USBCMD, RUN | ASE)
    run_schedules(z)
    assert z.readl(USBSTS) & ASS
    assert struct.unpack("<I", z.read(QTD + 8, 4))[0] & ACTIVE


def test_looping_queue_heads_end_the_pass(vm):
    z = vm.ztest
    enable_port(z)
    # The head links to a second queue head that links back to itself: each is visited once per pass.
    z.write(QH, qh((QH + 0x40) | TYPE_QH, head=True))
    z.write(QH + 0x40, qh((QH + 0x40) | TYPE_QH))
    z.writel(ALISTADDR, QH)
    z.writel(USBCMD, RUN | ASE)
    run_schedules(z, 20)
    assert z.readl(USBCMD) & RUN
    # Still answering registers, and the transfer after it works.
    tokens, data = control_in(z, 0x80, 6, 0x0100, 0, 18)
    assert data[:2] == b"\x12\x01"


@pytest.mark.parametrize("command", [0x6, 0x2], ids=["bus master", "memory only"])
def test_the_iommu_stands_between_the_controller_and_memory(launch, command):
    """A guest that leaves bus mastering off still has its schedules walked, as the guests the controller was made
    for expect, but its reads still go through the IOMMU: with the SMMU on and no stream set up for the controller,
    the first descriptor read fails and the controller halts with a host system error."""
    vm = launch(BASE.replace("-M virt", "-M virt,iommu=smmuv3"), ztest=True)
    z = vm.ztest
    z.writel(find(z) + 0x10, BAR)
    z.writew(find(z) + 0x04, command)
    z.writel(0x0905_0000 + 0x20, 1)  # SMMUEN, with no stream table
    z.write(QH, qh(QH | TYPE_QH, head=True))
    z.writel(ALISTADDR, QH)
    z.writel(USBCMD, RUN | ASE)
    run_schedules(z, 2)
    assert z.readl(USBSTS) & HSE
    assert not z.readl(USBCMD) & RUN


@pytest.mark.parametrize("address", [0x0FF0_0000, 0xFFFF_F000])
def test_descriptors_outside_ram_halt_the_controller(vm, address):
    z = vm.ztest
    z.writel(USBINTR, 0x3F)
    z.writel(ALISTADDR, address)
    z.writel(USBCMD, RUN | ASE)
    run_schedules(z, 2)
    assert z.readl(USBSTS) & HSE
    assert not z.readl(USBCMD) & RUN
    # Started again, the controller begins a new pass rather than finding a pass cut short.
    z.writel(ALISTADDR, QH)
    z.write(QH, qh(QH | TYPE_QH, head=True))
    z.writel(USBCMD, RUN | ASE)
    run_schedules(z, 2)
    assert z.readl(USBCMD) & RUN
    assert "Bad asynchronous state" not in vm.output


def start_periodic(z, entry):
    for i in range(1024):
        z.writel(FRAMES + 4 * i, entry)
    z.writel(PLISTBASE, FRAMES)
    z.writel(USBCMD, RUN | PSE | 1 << 16)
    run_schedules(z, 3)


def itd(link):
    # No active transaction: the controller only follows the link.
    return struct.pack("<16I", link, *([0] * 15))


@pytest.mark.parametrize("kind", ["loop", "chain"])
def test_too_many_itds_in_a_frame_reset_the_controller(vm, kind):
    z = vm.ztest
    if kind == "loop":
        z.write(ITD, itd(ITD))  # an iTD that links to itself
    else:
        for i in range(17):
            z.write(ITD + 0x40 * i, itd(ITD + 0x40 * (i + 1) if i < 16 else TERMINATE))
    start_periodic(z, ITD)
    assert z.readl(USBCMD) == 0x0008_0000
    assert z.readl(USBSTS) & ~PCD == HALT
    assert "processing error - resetting ehci HC" in vm.output


def test_frame_span_traversal_node_resets_the_controller(vm):
    z = vm.ztest
    start_periodic(z, ITD | 3 << 1)
    assert z.readl(USBCMD) == 0x0008_0000
    assert "is of type 3 which is not supported yet" in vm.output


def test_active_sitd_is_skipped(vm):
    z = vm.ztest
    z.write(ITD, struct.pack("<7I", TERMINATE, 0, 0, ACTIVE, 0, 0, 0))
    start_periodic(z, ITD | 2 << 1)
    assert z.readl(USBCMD) & RUN
    assert struct.unpack("<I", z.read(ITD + 12, 4))[0] & ACTIVE
    assert "Skipping active siTD" in vm.output


def test_periodic_catch_up_is_bounded(vm):
    z = vm.ztest
    z.writel(FRAMES, TERMINATE)
    start_periodic(z, TERMINATE)
    before = z.readl(FRINDEX)
    z.clock_step(60_000_000_000)
    run_schedules(z, 1)
    # The index moved over the skipped time, as a real controller's would, without walking it.
    assert z.readl(FRINDEX) != before
    assert z.readl(USBCMD) & RUN


def test_saved_state_keeps_registers_and_ports(launch, tmp_path):
    source = launch(BASE, ztest=True)
    z = source.ztest
    map_bar(z)
    enable_port(z)
    z.writel(USBINTR, 0x25)
    z.writel(PLISTBASE, FRAMES)
    z.writel(ALISTADDR, QH)
    z.writel(FRINDEX, 0x123D)
    stream = tmp_path / "stream"
    source.zmp("migrate", uri=f"exec:cat > {stream}")
    wait_until(lambda: source.zmp("query-migrate").get("status") == "completed", lambda: source.zmp("query-migrate"),
               timeout=60, interval=0.05)
    destination = launch(BASE, f"-incoming 'exec:cat {stream}'", ztest=True)
    wait_until(lambda: destination.zmp("query-status")["status"] != "inmigrate", timeout=60, interval=0.05)
    z = destination.ztest
    assert z.readl(USBINTR) == 0x25
    assert z.readl(PLISTBASE) == FRAMES
    assert z.readl(ALISTADDR) == QH
    assert z.readl(FRINDEX) == 0x1238
    assert z.readl(CONFIGFLAG) == 1
    assert z.readl(PORTSC) == POWER | PED | CONNECT
    # The device behind the port still answers.
    tokens, data = control_in(z, 0x80, 6, 0x0100, 0, 18)
    assert data[:2] == b"\x12\x01"


@pytest.mark.parametrize("seed", range(3))
def test_random_schedules_leave_the_controller_working(launch, seed):
    """Queue heads, qTDs, iTDs and frame lists of random words whose pointers lead back into the same pages."""
    import random
    vm = launch(BASE + " -device usb-storage,drive=d -drive if=none,id=d,format=raw,file=null-co://,size=1M",
                ztest=True)
    z = vm.ztest
    map_bar(z)
    enable_port(z)
    rng = random.Random(seed)
    area = RAM + 0x10_0000
    targets = [area + 32 * rng.randrange(256) for _ in range(64)] + [0x0FF0_0000, 1]

    def word():
        kind = rng.randrange(4)
        if kind == 0:
            return rng.choice(targets) | rng.randrange(8)
        if kind == 1:
            return rng.getrandbits(32) | ACTIVE
        return rng.getrandbits(32)

    z.write(area, b"".join(struct.pack("<I", word()) for _ in range(2048)))
    for i in range(1024):
        z.writel(FRAMES + 4 * i, rng.choice(targets) | rng.randrange(8))
    z.writel(PLISTBASE, FRAMES)
    z.writel(ALISTADDR, rng.choice(targets))
    z.writel(USBCMD, RUN | ASE | PSE | IAAD)
    for _ in range(30):
        z.clock_step(1_000_000)
    # The controller answers, and a driver that starts again gets a working device.
    z.writel(USBCMD, HCRESET)
    enable_port(z)
    tokens, data = control_in(z, 0x80, 6, 0x0100, 0, 18)
    assert data[:2] == b"\x12\x01"


def test_a_pass_visits_a_bounded_number_of_queue_heads(vm):
    z = vm.ztest
    enable_port(z)
    # 5000 queue heads in a ring, the last with a transfer: a pass ends before it, the next one starts over.
    count, ring = 5000, RAM + 0x10_0000
    blob = b"".join(qh((ring + 0x40 * ((i + 1) % count)) | TYPE_QH, head=i == 0) + bytes(16) for i in range(count))
    z.write(ring, blob)
    last = ring + 0x40 * (count - 1)
    z.write(DATA, struct.pack("<BBHHH", 0x80, 6, 0x0100, 0, 18))
    z.write(QTD, qtd(TERMINATE, SETUP, 8, DATA))
    z.writel(last + 0x10, QTD)  # next qTD of its overlay
    z.writel(ALISTADDR, ring)
    z.writel(USBCMD, RUN | ASE)
    run_schedules(z, 5)
    assert struct.unpack("<I", z.read(QTD + 8, 4))[0] & ACTIVE
    assert z.readl(USBCMD) & RUN


def test_a_pass_takes_a_bounded_number_of_qtds(vm):
    """2000 control transfers in one queue head, which the keyboard answers at once: a pass ends after a bounded
    number of qTDs, as another CPU could activate each again as soon as it is written back, and the next passes
    take up the list where the queue head's overlay left it."""
    z = vm.ztest
    enable_port(z)
    count, chain = 2000, RAM + 0x10_0000
    z.write(DATA, struct.pack("<BBHHH", 0x80, 6, 0x0100, 0, 18))
    tds = []
    for i in range(count):
        at = chain + 0x60 * i
        after = chain + 0x60 * (i + 1) if i + 1 < count else TERMINATE
        tds += [qtd(at + 0x20, SETUP, 8, DATA), qtd(at + 0x40, IN, 18, DATA + 0x100, toggle=1),
                qtd(after, OUT, 0, 0, toggle=1)]
    z.write(chain, b"".join(tds))
    z.write(QH, qh(QH | TYPE_QH, head=True))
    z.writel(QH + 0x10, chain)
    z.writel(ALISTADDR, QH)

    def token(i):
        return struct.unpack("<I", z.read(chain + 0x20 * i + 8, 4))[0]

    # Without steps of the clock the controller makes the one pass that the write of USBCMD starts.
    z.writel(USBCMD, RUN | ASE)
    wait_until(lambda: not token(0) & ACTIVE, "the first pass did not start")
    assert token(3 * count - 1) & ACTIVE
    step_until(z, lambda: not token(3 * count - 1) & ACTIVE, "the later passes did not take the rest")
    assert not any(token(i) & (ACTIVE | HALTED) for i in range(3 * count))
    assert z.readl(USBCMD) & RUN


class Storage:
    """A disk behind usb-storage on the asynchronous schedule, configured, with a queue head for each bulk
    endpoint, and its power-on unit attention taken."""

    def __init__(self, launch, tmp_path, content, options=""):
        disk = tmp_path / "disk.img"
        disk.write_bytes(content + bytes(1 << 20))
        vm = launch(f"-M virt -cpu cortex-a57 -m 256M -nodefaults -device usb-ehci -device usb-storage,drive=d"
                    f" -drive if=none,id=d,format=raw,file={disk} {options}", ztest=True)
        self.z = z = vm.ztest
        map_bar(z)
        enable_port(z)
        # SET_CONFIGURATION 1: a SETUP and a status stage.
        z.write(DATA, struct.pack("<BBHHH", 0x00, 9, 1, 0, 0))
        z.write(QTD, qtd(QTD + 0x20, SETUP, 8, DATA))
        z.write(QTD + 0x20, qtd(TERMINATE, IN, 0, 0, ioc=True, toggle=1))
        self.bulk_out, self.bulk_in = QH + 0x40, QH + 0x80
        z.write(QH, qh(self.bulk_out | TYPE_QH, head=True))
        z.writel(QH + 0x10, QTD)
        z.write(self.bulk_out, qh(self.bulk_in | TYPE_QH, endp=2, mplen=512))
        z.write(self.bulk_in, qh(QH | TYPE_QH, endp=1, mplen=512))
        z.writel(ALISTADDR, QH)
        z.writel(USBCMD, RUN | ASE | 1 << 16)
        # TEST UNIT READY takes the disk's power-on unit attention.
        self.command(6, bytes(6), 0, QTD + 0x40)
        self.status(QTD + 0x60)

    def wait(self, addresses):
        z = self.z

        def tokens():
            return [struct.unpack("<I", z.read(a + 8, 4))[0] for a in addresses]

        def ended():
            words = tokens()
            return None if any(t & ACTIVE for t in words) else words

        return step_until(z, ended, lambda: f"the qTDs stayed active: {[hex(t) for t in tokens()]}")

    def command(self, tag, cdb, length, out_td):
        cbw = struct.pack("<IIIBBB16s", 0x43425355, tag, length, 0x80, 0, len(cdb), cdb)
        self.z.write(DATA + 0x100 + 0x40 * tag, cbw)
        self.z.write(out_td, qtd(TERMINATE, OUT, 31, DATA + 0x100 + 0x40 * tag))
        self.z.writel(self.bulk_out + 0x10, out_td)

    def status(self, address):
        self.z.write(address, qtd(TERMINATE, IN, 13, DATA + 0x2000))
        self.z.writel(self.bulk_in + 0x10, address)
        self.wait([address])
        return self.z.read(DATA + 0x2000, 13)


def test_a_circular_qtd_list_behind_an_asynchronous_transfer_ends(launch, tmp_path):
    """A disk read whose two data qTDs form a ring: the queue is filled up to the qTD already in flight, both carry
    their block once the disk answers, and the status follows."""
    content = bytes(range(256)) * 4
    storage = Storage(launch, tmp_path, content)
    z = storage.z
    # READ(10) of two blocks into data qTDs that lead to each other.
    in_a, in_b = QTD + 0xA0, QTD + 0xC0
    z.write(in_a, qtd(in_b, IN, 512, DATA + 0x1000))
    z.write(in_b, qtd(in_a, IN, 512, DATA + 0x1200, toggle=1))
    z.writel(storage.bulk_in + 0x10, in_a)
    storage.command(7, bytes([0x28, 0, 0, 0, 0, 0, 0, 0, 2, 0]), 1024, QTD + 0x80)
    tokens = storage.wait([in_a, in_b])
    assert [t & HALTED for t in tokens] == [0, 0]
    assert z.read(DATA + 0x1000, 1024) == content
    assert storage.status(QTD + 0xE0) == struct.pack("<IIIB", 0x53425355, 7, 0, 0)
    assert z.readl(USBCMD) & RUN


def test_a_long_qtd_list_behind_an_asynchronous_transfer_is_taken_a_part_at_a_time(launch, tmp_path):
    """A disk read into a list of 8192 distinct qTDs: the controller hands the device a bounded part of the list
    ahead of the qTD in flight, not a packet for every qTD the guest wrote, and the read still completes."""
    content = bytes(range(256)) * 64
    trace = tmp_path / "trace.log"
    storage = Storage(launch, tmp_path, content, f"-trace usb_ehci_packet_action -D {trace}")
    z = storage.z
    count, chain = 8192, RAM + 0x10_0000
    blocks = len(content) // 512
    z.write(chain, b"".join(qtd(chain + 0x20 * (i + 1) if i + 1 < count else TERMINATE, IN, 512,
                                DATA + 0x1_0000 + 512 * min(i, blocks), toggle=i & 1) for i in range(count)))
    z.writel(storage.bulk_in + 0x10, chain)
    allocated_before = trace.read_text().count(": alloc")
    storage.command(8, bytes([0x28, 0, 0, 0, 0, 0, 0, 0, blocks, 0]), len(content), QTD + 0x80)
    tokens = storage.wait([chain + 0x20 * i for i in range(blocks)])
    assert not any(t & HALTED for t in tokens)
    assert z.read(DATA + 0x1_0000, len(content)) == content
    assert trace.read_text().count(": alloc") - allocated_before <= 2 * 64
    assert z.readl(USBCMD) & RUN
