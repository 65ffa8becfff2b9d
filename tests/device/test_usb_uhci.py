"""The UHCI controller through the test protocol: registers and ports, a control transfer through the frame list,
companion duty behind an ICH9 EHCI, saved state, and hostile frame lists (loops of queue heads and transfer
descriptors, PIDs that do not exist) that must end, never hang."""

import struct

import pytest

from harness.waiting import step_until, wait_until

ECAM = 0x40_1000_0000
PIO = 0x3EFF_0000
IO_BAR = 0x1000
IO = PIO + IO_BAR
RAM = 0x4000_0000
FRAMES, QH, TD, DATA = RAM + 0x1_0000, RAM + 0x2_0000, RAM + 0x3_0000, RAM + 0x4_0000
USBCMD, USBSTS, USBINTR, FRNUM, FLBASE, SOF, PORTSC = (IO + o for o in (0, 2, 4, 6, 8, 0x0C, 0x10))
RUN, HCRESET = 1, 2
USBINT, USBERR, HCPERR, HALTED = 1, 2, 1 << 4, 1 << 5
CCS, CSC, EN, RESET = 1, 2, 4, 1 << 9
ACTIVE, IOC, STALLED, NAK, TIMEOUT = 1 << 23, 1 << 24, 1 << 22, 1 << 19, 1 << 18
T, Q, VF = 1, 2, 4
OUT, IN, SETUP = 0xE1, 0x69, 0x2D
BASE = "-M virt -cpu cortex-a57 -m 256M -nodefaults"


def find(z, ident):
    for devfn in range(0, 256, 8):
        if z.readl(ECAM + (devfn << 12)) == ident:
            return ECAM + (devfn << 12)
    pytest.fail("no controller on the bus")


def map_uhci(z, ident=0x7020_8086):
    config = find(z, ident)
    z.writel(config + 0x20, IO_BAR | 1)
    z.writew(config + 0x04, 0x5)  # I/O and bus master
    return config


@pytest.fixture
def vm(launch):
    vm = launch(f"{BASE} -device piix3-usb-uhci -device usb-kbd", ztest=True)
    map_uhci(vm.ztest)
    return vm


def td(link, pid, length, buffer, devaddr=0, endp=0, toggle=0, ioc=False):
    maxlen = (length - 1) & 0x7FF
    token = maxlen << 21 | toggle << 19 | endp << 15 | devaddr << 8 | pid
    return struct.pack("<4I", link, ACTIVE | ioc * IOC | 3 << 27, token, buffer)


def ctrl_word(z, address):
    return struct.unpack("<I", z.read(address + 4, 4))[0]


def start(z, entry):
    for i in range(1024):
        z.writel(FRAMES + 4 * i, entry)
    z.writel(FLBASE, FRAMES)
    z.writew(FRNUM, 0)
    z.writew(USBCMD, RUN)
    for _ in range(4):
        z.clock_step(1_000_000)


def enable_port(z):
    z.writew(PORTSC, RESET)
    z.writew(PORTSC, 0)
    z.writew(PORTSC, EN | CSC)
    assert z.readw(PORTSC) & EN


def test_reset_values_and_ports(vm):
    z = vm.ztest
    assert z.readw(USBCMD) == 0
    assert z.readw(USBSTS) == HALTED
    assert z.readb(SOF) == 64
    assert z.readw(PORTSC) == 0x80 | CCS | CSC
    assert z.readw(PORTSC + 2) == 0x80
    assert [z.readw(IO + 0x14 + 2 * i) for i in range(6)] == [0xFF7F] * 6
    # A port without a device cannot be enabled; the change bits clear when written 1.
    z.writew(PORTSC + 2, EN)
    assert z.readw(PORTSC + 2) == 0x80
    z.writew(PORTSC, CSC)
    assert z.readw(PORTSC) == 0x80 | CCS
    # The frame number can be written only while halted.
    z.writew(FRNUM, 0x123)
    assert z.readw(FRNUM) == 0x123
    z.writel(FLBASE, FRAMES)
    z.writew(USBCMD, RUN)
    z.writew(FRNUM, 0x200)
    assert z.readw(FRNUM) == 0x123
    z.writew(USBCMD, 0)
    assert z.readw(USBSTS) & HALTED


def test_control_transfer_reads_the_device_descriptor(vm):
    z = vm.ztest
    enable_port(z)
    z.writew(USBINTR, 0xF)
    z.write(DATA, struct.pack("<BBHHH", 0x80, 6, 0x0100, 0, 18))
    z.write(TD, td((TD + 0x20) | VF, SETUP, 8, DATA))
    z.write(TD + 0x20, td((TD + 0x40) | VF, IN, 18, DATA + 0x100, toggle=1))
    z.write(TD + 0x40, td(T, OUT, 0, 0, toggle=1, ioc=True))
    z.write(QH, struct.pack("<2I", T, TD))
    start(z, QH | Q)
    assert z.read(DATA + 0x100, 2) == b"\x12\x01"
    assert [ctrl_word(z, TD + 0x20 * i) & ACTIVE for i in range(3)] == [0, 0, 0]
    assert ctrl_word(z, TD + 0x20) & 0x7FF == 17  # 18 bytes, n - 1
    assert ctrl_word(z, TD + 0x40) & 0x7FF == 0x7FF  # none
    assert struct.unpack("<2I", z.read(QH, 8))[1] & T  # the queue ran to its end
    assert z.readw(USBSTS) & USBINT


def test_no_device_sets_a_timeout(vm):
    z = vm.ztest
    enable_port(z)
    z.write(TD, td(T, SETUP, 8, DATA, devaddr=9))
    start(z, TD)
    assert ctrl_word(z, TD) & (TIMEOUT | ACTIVE) == TIMEOUT
    assert z.readw(USBSTS) & USBERR


def test_invalid_pid_stops_the_controller(vm):
    z = vm.ztest
    z.write(TD, struct.pack("<4I", T, ACTIVE, 0x55, DATA))
    start(z, TD)
    assert z.readw(USBSTS) & HCPERR
    assert not z.readw(USBCMD) & RUN


@pytest.mark.parametrize("kind", ["qh loop", "td loop", "qh to itself through its element"])
def test_looping_frame_lists_end(vm, kind):
    z = vm.ztest
    enable_port(z)
    z.write(DATA, struct.pack("<BBHHH", 0x00, 5, 1, 0, 0))
    if kind == "qh loop":
        z.write(QH, struct.pack("<2I", (QH + 0x10) | Q, T))
        z.write(QH + 0x10, struct.pack("<2I", QH | Q, T))
        entry = QH | Q
    elif kind == "td loop":
        # A SETUP that is answered at once and leads back to itself.
        z.write(TD, td(TD, SETUP, 8, DATA))
        entry = TD
    else:
        z.write(QH, struct.pack("<2I", QH | Q, QH | Q))
        entry = QH | Q
    start(z, entry)
    frame = z.readw(FRNUM)
    z.clock_step(1_000_000)
    assert z.readw(FRNUM) == (frame + 1) & 0x7FF


def test_companion_of_an_ich9_ehci(launch):
    vm = launch(f"{BASE} -device ich9-usb-ehci1,id=ehci -device ich9-usb-uhci1,masterbus=ehci.0,firstport=0"
                " -device ich9-usb-uhci2,masterbus=ehci.0,firstport=2 -device usb-serial,chardev=c,bus=ehci.0,always-plugged=on"
                " -chardev null,id=c", ztest=True)
    z = vm.ztest
    config = find(z, 0x293A_8086)
    z.writel(config + 0x10, 0x1000_0000)
    z.writew(config + 0x04, 0x6)
    assert z.readl(0x1000_0004) == 0x2206  # six ports, two companions of two ports each
    map_uhci(z, 0x2934_8086)
    # The full-speed device starts on the companion's port.
    assert z.readw(PORTSC) & CCS
    assert z.readl(0x1000_0020 + 0x44) == 0x3000
    # Taking the port for the EHCI moves the device there.
    z.writel(0x1000_0020 + 0x40, 1)
    assert not z.readw(PORTSC) & CCS
    assert z.readl(0x1000_0020 + 0x44) & 1


def test_masterbus_without_companion_support_is_refused(launch):
    vm = launch(f"{BASE} -device usb-ehci,id=ehci -device ich9-usb-uhci1,masterbus=ehci.0", zmp=False)
    assert vm.wait() != 0
    assert "Can't use USB bus 'ehci.0' as masterbus, it doesn't support companion controllers" in vm.output


def test_saved_state_keeps_registers(launch, tmp_path):
    base = f"{BASE} -device piix3-usb-uhci -device usb-kbd"
    source = launch(base, ztest=True)
    z = source.ztest
    map_uhci(z)
    enable_port(z)
    z.writew(USBINTR, 0x5)
    z.writew(FRNUM, 0x42)
    z.writel(FLBASE, FRAMES)
    z.writeb(SOF, 0x33)
    stream = tmp_path / "stream"
    source.zmp("migrate", uri=f"exec:cat > {stream}")
    wait_until(lambda: source.zmp("query-migrate").get("status") == "completed", lambda: source.zmp("query-migrate"),
               timeout=60, interval=0.05)
    destination = launch(base, f"-incoming 'exec:cat {stream}'", ztest=True)
    wait_until(lambda: destination.zmp("query-status")["status"] != "inmigrate", timeout=60, interval=0.05)
    z = destination.ztest
    assert z.readw(USBINTR) == 0x5
    assert z.readw(FRNUM) == 0x42
    assert z.readl(FLBASE) == FRAMES
    assert z.readb(SOF) == 0x33
    assert z.readw(PORTSC) & (CCS | EN) == CCS | EN


def test_frame_list_outside_ram_is_refused(vm):
    z = vm.ztest
    z.writel(FLBASE, 0x0FF0_0000)
    z.writew(USBCMD, RUN)
    for _ in range(3):
        z.clock_step(1_000_000)
    assert z.readw(FRNUM) == 3
    assert z.readw(USBCMD) & RUN


@pytest.mark.parametrize("seed", range(3))
def test_random_frame_lists_leave_the_controller_working(vm, seed):
    """Queue heads and TDs of random words whose links lead back into the same pages."""
    import random
    z = vm.ztest
    enable_port(z)
    rng = random.Random(seed)
    area = RAM + 0x10_0000
    targets = [area + 16 * rng.randrange(512) for _ in range(64)] + [0x0FF0_0000]
    pids = [OUT, IN, SETUP]

    def word(i):
        if i % 4 == 2 and rng.randrange(2):
            return rng.getrandbits(24) << 8 & 0xFFE0_7F00 | rng.choice(pids)  # a token of address 0
        if rng.randrange(2):
            return rng.choice(targets) | rng.randrange(8)
        return rng.getrandbits(32) | ACTIVE

    z.write(area, b"".join(struct.pack("<I", word(i)) for i in range(2048)))
    for i in range(1024):
        z.writel(FRAMES + 4 * i, rng.choice(targets) | rng.randrange(4))
    z.writel(FLBASE, FRAMES)
    z.writew(USBCMD, RUN)
    for _ in range(30):
        z.clock_step(1_000_000)
    # After a reset the controller runs a transfer again.
    z.writew(USBCMD, HCRESET)
    enable_port(z)
    z.writew(USBSTS, 0x3F)
    z.write(DATA, struct.pack("<BBHHH", 0x80, 6, 0x0100, 0, 18))
    z.write(TD, td((TD + 0x20) | VF, SETUP, 8, DATA))
    z.write(TD + 0x20, td((TD + 0x40) | VF, IN, 18, DATA + 0x100, toggle=1))
    z.write(TD + 0x40, td(T, OUT, 0, 0, toggle=1, ioc=True))
    z.write(QH, struct.pack("<2I", T, TD))
    start(z, QH | Q)
    assert z.read(DATA + 0x100, 2) == b"\x12\x01"


def test_data_aimed_at_the_controllers_own_registers_is_refused(launch):
    """The frame timer's DMA cannot reach the controller's registers, which the I/O window shows in guest memory:
    a descriptor that lands on USBCMD (0x0112, a reset without run) is refused and the controller goes on."""
    vm = launch(f"{BASE} -device piix3-usb-uhci -device usb-kbd -d guest_errors", ztest=True)
    z = vm.ztest
    map_uhci(z)
    enable_port(z)
    z.write(DATA, struct.pack("<BBHHH", 0x80, 6, 0x0100, 0, 18))
    z.write(TD, td((TD + 0x20) | VF, SETUP, 8, DATA))
    z.write(TD + 0x20, td((TD + 0x40) | VF, IN, 18, USBCMD, toggle=1))
    z.write(TD + 0x40, td(T, OUT, 0, 0, toggle=1, ioc=True))
    z.write(QH, struct.pack("<2I", T, TD))
    start(z, QH | Q)
    assert z.readw(USBCMD) & (RUN | HCRESET) == RUN
    assert z.readw(FLBASE) == FRAMES & 0xFFFF
    assert "Blocked re-entrant access" in vm.output
    assert [ctrl_word(z, TD + 0x20 * i) & ACTIVE for i in range(3)] == [0, 0, 0]


def test_a_long_td_list_behind_a_transfer_in_flight_is_taken_a_part_at_a_time(launch, tmp_path):
    """A disk read into a queue of 8192 distinct TDs while the disk holds the read: at each frame the controller
    looks for TDs the guest appended behind the one in flight, and hands the device a bounded part of the list, not
    a packet for every TD, however many frames go by. Once the disk answers, the read completes."""
    disk = tmp_path / "disk.img"
    content = bytes(range(256)) * 2
    disk.write_bytes(content + bytes(1 << 20))
    trace = tmp_path / "trace.log"
    vm = launch(f"{BASE} -device piix3-usb-uhci -device usb-storage,drive=d"
                f" -drive if=none,id=d,format=raw,file.driver=blkdebug,file.image.filename={disk}"
                f" -trace usb_uhci_packet_add -D {trace}", ztest=True)
    z = vm.ztest
    map_uhci(z)
    enable_port(z)

    def run(first, last):
        """Runs the frame list at a TD or queue head until the TD `last` is done."""
        start(z, first)
        wait_until(lambda: not ctrl_word(z, last) & ACTIVE, "the TD stayed active", timeout=30, interval=0.001)
        assert not ctrl_word(z, last) & (STALLED | TIMEOUT)
        z.writew(USBCMD, 0)

    def command(tag, cdb, length, toggle):
        z.write(DATA, struct.pack("<IIIBBB16s", 0x43425355, tag, length, 0x80, 0, len(cdb), cdb))
        z.write(TD, td(T, OUT, 31, DATA, endp=2, toggle=toggle))
        run(TD, TD)

    # SET_CONFIGURATION 1; TEST UNIT READY takes the disk's power-on unit attention.
    z.write(DATA, struct.pack("<BBHHH", 0x00, 9, 1, 0, 0))
    z.write(TD, td(TD + 0x20, SETUP, 8, DATA) + bytes(16) + td(T, IN, 0, 0, toggle=1))
    run(TD, TD + 0x20)
    command(1, bytes(6), 0, 0)
    z.write(TD, td(T, IN, 13, DATA + 0x800, endp=1))
    run(TD, TD)
    # A READ(10) of one block, which the disk holds.
    vm.zmp.human('zova-io d "break read_aio held"')
    command(2, bytes([0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0]), 512, 1)
    count, chain = 8192, RAM + 0x10_0000
    z.write(chain, b"".join(td(chain + 0x10 * (i + 1) if i + 1 < count else T, IN, 64, DATA + 0x1000 + 64 * min(i, 8),
                               endp=1, toggle=i & 1) for i in range(count)))
    z.write(QH, struct.pack("<II", T, chain))
    added = trace.read_text().count("usb_uhci_packet_add")
    start(z, QH | Q)
    try:
        for _ in range(30):
            z.clock_step(1_000_000)
        assert vm.zmp.human('zova-io d "wait_break held"') == ""
        assert ctrl_word(z, chain) & ACTIVE
        assert trace.read_text().count("usb_uhci_packet_add") - added <= 2 * 64
    finally:
        vm.zmp.human('zova-io d "resume held"')
    step_until(z, lambda: not ctrl_word(z, chain + 0x10 * 7) & ACTIVE, "the read did not complete")
    assert z.read(DATA + 0x1000, 512) == content
