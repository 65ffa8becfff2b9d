"""The PCI OHCI controller through the test protocol: its registers and root-hub ports, the frame clock, a control
transfer on the control list with the done queue, saved state, and hostile lists (loops of endpoint and transfer
descriptors, OUT data that never shrinks, a communications area outside RAM) that must end, never hang."""

import struct

import pytest

from harness.waiting import wait_until

ECAM = 0x40_1000_0000
BAR = 0x1000_0000
RAM = 0x4000_0000
HCCA, ED, TD, DATA = RAM + 0x1_0000, RAM + 0x2_0000, RAM + 0x3_0000, RAM + 0x4_0000
CONTROL, COMMAND, INTR_STATUS, INTR_ENABLE = BAR + 0x04, BAR + 0x08, BAR + 0x0C, BAR + 0x10
HCCA_REG, CTRL_HEAD, DONE_HEAD, FM_INTERVAL, FM_REMAINING, FM_NUMBER = (BAR + o for o in (0x18, 0x20, 0x30, 0x34,
                                                                                          0x38, 0x3C))
RH_A, RH_STATUS, PORT = BAR + 0x48, BAR + 0x50, BAR + 0x54
OPERATIONAL, SUSPEND, CLE = 0x80, 0xC0, 1 << 4
CLF = 1 << 1
WDH, SF, RD, UE, RHSC, MIE = 1 << 1, 1 << 2, 1 << 3, 1 << 4, 1 << 6, 1 << 31
CCS, PES, PRS, PPS, CSC, PRSC = 1, 2, 1 << 4, 1 << 8, 1 << 16, 1 << 20
SETUP, OUT, IN = 0, 1, 2
BASE = "-M virt -cpu cortex-a57 -m 256M -nodefaults"


def find(z):
    for devfn in range(0, 256, 8):
        if z.readl(ECAM + (devfn << 12)) == 0x003F_106B:
            return ECAM + (devfn << 12)
    pytest.fail("no controller on the bus")


def start(launch, options="", devices=" -device usb-kbd"):
    vm = launch(f"{BASE} -device pci-ohci,id=ohci{options}{devices}", ztest=True)
    z = vm.ztest
    config = find(z)
    z.writel(config + 0x10, BAR)
    z.writew(config + 0x04, 0x6)
    return vm, config


@pytest.fixture
def vm(launch):
    return start(launch)[0]


def ed(tail, head, next_ed=0, fa=0, en=0, mps=8, direction=0):
    return struct.pack("<4I", fa | en << 7 | direction << 11 | mps << 16, tail, head, next_ed)


def td(direction, cbp, length, next_td, rounding=False, di=0):
    flags = 0xF << 28 | di << 21 | direction << 19 | rounding << 18
    be = cbp + length - 1 if length else 0
    return struct.pack("<4I", flags, cbp if length else 0, next_td, be)


def frames(z, count):
    for _ in range(count):
        z.clock_step(1_000_000)


def run_control(z, tds, tail):
    z.write(HCCA, bytes(256))
    z.write(ED, ed(tail, TD))
    z.writel(HCCA_REG, HCCA)
    z.writel(CTRL_HEAD, ED)
    z.writel(PORT, PRS)  # SetPortReset: completes at once and enables
    z.writel(COMMAND, CLF)
    z.writel(CONTROL, CLE | OPERATIONAL)
    frames(z, 3)


def test_reset_values_and_root_hub(vm):
    z = vm.ztest
    assert z.readl(BAR) == 0x10
    assert z.readl(CONTROL) == 0
    assert z.readl(INTR_ENABLE) == MIE
    assert z.readl(FM_INTERVAL) == 0x2778_2EDF
    assert z.readl(BAR + 0x44) == 0x628
    assert z.readl(RH_A) == 0x200 | 3
    assert z.readl(PORT) == CCS | CSC | PPS
    assert z.readl(PORT + 4) == PPS  # power switching is not modelled
    assert z.readl(INTR_STATUS) & RHSC
    # Port registers first; with three ports the extra status register is at 0x60.
    z.writel(BAR + 0x68, 0xFF)
    assert z.readl(BAR + 0x60) == 0
    assert z.readl(BAR + 0x70) == 0xFFFF_FFFF
    assert z.readl(BAR + 0x02) == 0xFFFF_FFFF  # unaligned
    z.writel(FM_INTERVAL, 0xA000_1234)
    assert z.readl(FM_INTERVAL) == 0xA000_1234


@pytest.mark.parametrize("ports, offset, value", [(1, 0x58, 0xFFFF_FFFF), (15, 0x8C, PPS), (15, 0x90, 0xFFFF_FFFF)])
def test_port_count_decides_the_window(launch, ports, offset, value):
    vm, _ = start(launch, f",num-ports={ports}", devices="")
    assert vm.ztest.readl(BAR + offset) == value


def test_too_many_ports_are_refused(launch):
    vm = launch(f"{BASE} -device pci-ohci,num-ports=16", ztest=True, zmp=False)
    assert vm.wait() != 0
    assert "OHCI num-ports=16 is too big (limit is 15 ports)" in vm.output


def test_port_enable_and_reset(vm):
    z = vm.ztest
    z.writel(PORT + 4, 2)  # SetPortEnable on a port without a device
    assert z.readl(PORT + 4) == CSC | PPS
    z.writel(PORT, CSC)
    z.writel(PORT, PRS)
    assert z.readl(PORT) == CCS | PES | PRSC | PPS


def test_frame_clock_and_remaining(vm):
    z = vm.ztest
    z.writel(HCCA_REG, HCCA)
    z.writel(CONTROL, OPERATIONAL)
    assert z.readl(FM_REMAINING) == 0x2EDF
    z.clock_step(830)
    assert z.readl(FM_REMAINING) == 0x2EDF - 10
    frames(z, 5)
    assert z.readl(FM_NUMBER) == 5
    assert struct.unpack("<H", z.read(HCCA + 0x80, 2))[0] == 5
    assert z.readl(INTR_STATUS) & SF
    # An unchanged state starts nothing; Suspend stops the frames.
    z.writel(CONTROL, OPERATIONAL | CLE)
    z.writel(CONTROL, SUSPEND)
    frames(z, 3)
    assert z.readl(FM_NUMBER) == 5
    assert z.readl(FM_REMAINING) == 0


def test_control_transfer_reads_the_device_descriptor(vm):
    z = vm.ztest
    z.write(DATA, struct.pack("<BBHHH", 0x80, 6, 0x0100, 0, 18))
    z.write(TD, td(SETUP, DATA, 8, TD + 0x10))
    z.write(TD + 0x10, td(IN, DATA + 0x100, 18, TD + 0x20))
    z.write(TD + 0x20, td(OUT, 0, 0, TD + 0x30))
    run_control(z, 3, TD + 0x30)
    assert z.read(DATA + 0x100, 2) == b"\x12\x01"
    flags = [struct.unpack("<I", z.read(TD + 0x10 * i, 4))[0] for i in range(3)]
    assert [f >> 28 for f in flags] == [0, 0, 0]
    # The done queue, newest first, reached the HCCA with WDH.
    assert z.readl(INTR_STATUS) & WDH
    assert struct.unpack("<I", z.read(HCCA + 0x84, 4))[0] & ~1 == TD + 0x20
    assert struct.unpack("<I", z.read(ED + 8, 4))[0] & ~0xF == TD + 0x30


def test_short_in_without_rounding_halts_the_endpoint(vm):
    z = vm.ztest
    z.write(DATA, struct.pack("<BBHHH", 0x80, 6, 0x0100, 0, 64))
    z.write(TD, td(SETUP, DATA, 8, TD + 0x10))
    z.write(TD + 0x10, td(IN, DATA + 0x100, 64, TD + 0x20))
    run_control(z, 2, TD + 0x20)
    assert struct.unpack("<I", z.read(TD + 0x10, 4))[0] >> 28 == 9  # data underrun
    assert struct.unpack("<I", z.read(ED + 8, 4))[0] & 1  # halted


def test_looping_endpoint_list_ends(vm):
    z = vm.ztest
    z.write(ED, ed(0, 0, next_ed=ED))  # an ED whose next is itself, with no TDs
    z.write(HCCA, bytes(256))
    z.writel(HCCA_REG, HCCA)
    z.writel(CTRL_HEAD, ED)
    z.writel(COMMAND, CLF)
    z.writel(CONTROL, CLE | OPERATIONAL)
    frames(z, 3)
    assert z.readl(FM_NUMBER) == 3


@pytest.mark.parametrize("kind", ["setup loop", "out with no packet size"])
def test_transfers_that_never_end_are_bounded(vm, kind):
    z = vm.ztest
    z.write(DATA, struct.pack("<BBHHH", 0x00, 5, 1, 0, 0))
    if kind == "setup loop":
        # A SETUP TD that leads back to itself: each pass is answered at once.
        z.write(TD, td(SETUP, DATA, 8, TD))
        run_control(z, 1, TD + 0x40)
    else:
        z.write(TD, td(OUT, DATA, 100, TD + 0x40))
        z.write(ED, ed(TD + 0x40, TD, mps=0))
        z.write(HCCA, bytes(256))
        z.writel(HCCA_REG, HCCA)
        z.writel(CTRL_HEAD, ED)
        z.writel(PORT, PRS)
        z.writel(COMMAND, CLF)
        z.writel(CONTROL, CLE | OPERATIONAL)
        frames(z, 3)
    assert z.readl(FM_NUMBER) == 3


def test_hcca_outside_ram_stops_the_controller(launch):
    vm, config = start(launch)
    z = vm.ztest
    z.writel(HCCA_REG, 0x0FF0_0000)
    z.writel(CONTROL, OPERATIONAL)
    frames(z, 3)
    assert z.readl(INTR_STATUS) & UE
    assert z.readl(FM_NUMBER) == 0
    assert z.readw(config + 0x06) == 0x8000


def test_saved_state_keeps_registers_and_frames(launch, tmp_path):
    source, _ = start(launch)
    z = source.ztest
    z.write(HCCA, bytes(256))
    z.writel(HCCA_REG, HCCA)
    z.writel(PORT, PRS)
    z.writel(INTR_ENABLE, SF | WDH)
    z.writel(CONTROL, OPERATIONAL)
    frames(z, 4)
    stream = tmp_path / "stream"
    source.zmp("migrate", uri=f"exec:cat > {stream}")
    wait_until(lambda: source.zmp("query-migrate").get("status") == "completed", lambda: source.zmp("query-migrate"),
               timeout=60, interval=0.05)
    destination, _ = launch(f"{BASE} -device pci-ohci,id=ohci -device usb-kbd", f"-incoming 'exec:cat {stream}'",
                            ztest=True), None
    wait_until(lambda: destination.zmp("query-status")["status"] != "inmigrate", timeout=60, interval=0.05)
    z = destination.ztest
    assert z.readl(INTR_ENABLE) == MIE | SF | WDH
    assert z.readl(PORT) & (CCS | PES) == CCS | PES
    assert z.readl(FM_NUMBER) == 4
    # The frame timer came along; the test clock starts again at 0.
    z.clock_step()
    z.clock_step()
    assert z.readl(FM_NUMBER) == 6


@pytest.mark.parametrize("seed", range(3))
def test_random_lists_leave_the_controller_working(launch, seed):
    """EDs, TDs and ITDs of random words whose pointers lead back into the same pages."""
    import random
    vm, _ = start(launch)
    z = vm.ztest
    rng = random.Random(seed)
    area = RAM + 0x10_0000
    targets = [area + 16 * rng.randrange(512) for _ in range(64)] + [0x0FF0_0000, 0]

    def word():
        return rng.choice(targets) | rng.randrange(4) if rng.randrange(2) else rng.getrandbits(32)

    z.write(area, b"".join(struct.pack("<I", word()) for _ in range(2048)))
    z.write(HCCA, b"".join(struct.pack("<I", rng.choice(targets)) for _ in range(32)) + bytes(128))
    z.writel(HCCA_REG, HCCA)
    z.writel(CTRL_HEAD, rng.choice(targets))
    z.writel(BAR + 0x28, rng.choice(targets))  # bulk head
    z.writel(PORT, PRS)
    z.writel(COMMAND, CLF | 1 << 2)
    z.writel(CONTROL, OPERATIONAL | CLE | 1 << 5 | 1 << 2 | 1 << 3)
    frames(z, 30)
    # After a reset the controller runs a transfer again.
    z.writel(COMMAND, 1)  # HCR
    z.writel(INTR_STATUS, 0xFFFFFFFF)
    z.write(DATA, struct.pack("<BBHHH", 0x80, 6, 0x0100, 0, 18))
    z.write(TD, td(SETUP, DATA, 8, TD + 0x10))
    z.write(TD + 0x10, td(IN, DATA + 0x100, 18, TD + 0x20))
    z.write(TD + 0x20, td(OUT, 0, 0, TD + 0x30))
    run_control(z, 3, TD + 0x30)
    assert z.read(DATA + 0x100, 2) == b"\x12\x01"


def test_data_aimed_at_the_controllers_own_registers_is_refused(launch):
    """The frame timer's DMA cannot reach the controller's registers: an IN buffer over them, whose descriptor
    bytes would put HcControl in reset, is refused: the controller reports an unrecoverable error and stays
    operational."""
    vm, _ = start(launch, devices=" -device usb-kbd -d guest_errors")
    z = vm.ztest
    z.write(DATA, struct.pack("<BBHHH", 0x80, 6, 0x0100, 0, 18))
    z.write(TD, td(SETUP, DATA, 8, TD + 0x10))
    z.write(TD + 0x10, td(IN, BAR, 18, TD + 0x20))
    z.write(TD + 0x20, td(OUT, 0, 0, TD + 0x30))
    run_control(z, 3, TD + 0x30)
    assert z.readl(CONTROL) == CLE | OPERATIONAL
    assert "Blocked re-entrant access" in vm.output
    assert z.readl(INTR_STATUS) & UE  # the refused write is the controller's failed transfer


def test_the_packet_trace_shows_the_bytes_that_moved(launch, tmp_path):
    trace = tmp_path / "trace.log"
    vm, _ = start(launch, f" -trace usb_ohci_td_pkt_short -trace usb_ohci_td_pkt_full -D {trace}")
    z = vm.ztest
    setup = struct.pack("<BBHHH", 0x80, 6, 0x0100, 0, 18)
    z.write(DATA, setup)
    z.write(TD, td(SETUP, DATA, 8, TD + 0x10))
    z.write(TD + 0x10, td(IN, DATA + 0x100, 18, TD + 0x20))
    z.write(TD + 0x20, td(OUT, 0, 0, TD + 0x30))
    run_control(z, 3, TD + 0x30)
    descriptor = z.read(DATA + 0x100, 18)
    lines = trace.read_text().splitlines()
    shown = lambda data: "".join(f" {b:02x}" for b in data)
    assert f"usb_ohci_td_pkt_short OUT data: {shown(setup)}" in lines
    # The short form shows the first 16 bytes, the full form every 16 bytes a line.
    assert f"usb_ohci_td_pkt_short IN data: {shown(descriptor[:16])}" in lines
    assert f"usb_ohci_td_pkt_full IN data: {shown(descriptor[16:])}" in lines
