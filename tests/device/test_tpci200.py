"""The IndustryPack carrier on the virt board and the eight-channel serial module in its slots: PCI identity,
the local configuration and carrier registers, the module windows, interrupt merging and the serial channels."""

import socket


from harness.vm import run_zova
from harness.waiting import receive, wait_until

ECAM = 0x40_1000_0000
PIO = 0x3EFF_0000
SLOT = 2
INTA = 3 + SLOT
BAR0, IOBASE, LAS0, LAS1 = 0x1000_0000, 0x1000, 0x1000_1000, 0x1000_2000
LAS3, LAS2 = 0x1100_0000, 0x1200_0000


def start(launch, modules=("-device ipoctal232,chardev0=c0",), backends="-chardev ringbuf,id=c0"):
    vm = launch(f"-M virt -cpu cortex-a57 -m 128M -nodefaults {backends} "
                f"-device tpci200,addr={SLOT} {' '.join(modules)}", ztest=True)
    z = vm.ztest
    vm.config = ECAM + (SLOT << 15)
    map_windows(vm)
    gic = next(p["name"] for p in vm.zmp("zom-list", path="/machine/unattached") if p["type"].startswith("child<arm_gic"))
    z("irq_intercept_in", f"/machine/unattached/{gic}")
    return vm


def map_windows(vm):
    for bar, base in enumerate((BAR0, IOBASE, LAS0, LAS1, LAS2, LAS3)):
        vm.ztest.writel(vm.config + 0x10 + 4 * bar, base)
    vm.ztest.writew(vm.config + 0x04, 0x3)


def io(slot, addr):
    return LAS1 + (slot << 8) + addr


def test_identity_and_local_configuration(launch):
    vm = start(launch)
    z = vm.ztest
    assert z.readl(vm.config) == 0x30C8_1498
    assert z.readl(vm.config + 0x08) == 0x0680_0000
    assert z.readl(vm.config + 0x2C) == 0x300A_1498
    assert (z.readb(vm.config + 0x34), z.readb(vm.config + 0x3D)) == (0x40, 1)
    assert [z.readl(vm.config + o) for o in (0x40, 0x48, 0x4C)] == [0x48014801, 0x00024C06, 0x00000003]
    # The table, in both BARs; past it everything reads 0 and only the byte-order bits are writable.
    assert z.readl(BAR0 + 0x28) == 0xD44160A0
    assert z.readl(PIO + IOBASE + 0x54) == 0x02249252
    assert z.readb(BAR0 + 0x58) == 0
    z.writeb(BAR0 + 0x28, 0xFF)
    z.writeb(BAR0 + 0x2F, 0x01)
    assert (z.readb(BAR0 + 0x28), z.readb(PIO + IOBASE + 0x2F)) == (0xA0, 0x15)


def test_id_space_slots_and_byte_order(launch):
    vm = start(launch, ("-device ipoctal232", "-device ipoctal232,slot=3"))
    z = vm.ztest
    # The first module took slot 0, the second the slot it asked for; an empty slot reads 0.
    assert [z.readw(io(s, 0x80)) for s in range(4)] == [0x49, 0, 0, 0x49]
    assert bytes(z.readw(io(0, 0x80 + 2 * i)) for i in range(4)) == b"IPAC"
    assert z.readw(io(0, 0x80 + 24)) == 0
    # Big-endian LAS1: a byte at 0x81 is ID offset 0, and halfwords are swapped.
    z.writeb(BAR0 + 0x2F, 0x01)
    assert z.readb(io(0, 0x81)) == 0x49
    assert z.readw(io(0, 0x80)) == 0x4900
    # The memory windows of this module read 0.
    assert (z.readw(LAS2), z.readb(LAS3)) == (0, 0)


def test_a_slot_beyond_the_carrier_is_refused():
    result = run_zova("-M virt -nodefaults -display none -device tpci200 -device ipoctal232,slot=4")
    assert result.returncode != 0
    assert "Only 4 slots available." in result.stderr


def test_level_interrupts_are_merged_and_acknowledged(launch):
    vm = start(launch)
    z = vm.ztest
    z.writew(LAS0 + 0x02, 0xC0)  # slot A: INT0 and INT1 enabled, level
    assert z.readw(LAS0 + 0x02) == 0xC0
    z.writew(io(0, 0x81), 0x5A)  # ID offset 1: the vector
    # Channel b's transmitter on sets ISR A bit 0x10; with IMR A on it, INT0 rises.
    z.writew(io(0, 0x14), 0x04)
    assert z.readw(io(0, 0x0A)) == 0x10
    assert not z.irq(INTA)
    z.writew(io(0, 0x0A), 0x10)
    assert z.irq(INTA) and z.readw(LAS0 + 0x0C) == 0x0001
    # Channel e (block C) drives INT1.
    z.writew(io(0, 0x44), 0x04)
    z.writew(io(0, 0x4A), 0x01)
    assert z.readw(LAS0 + 0x0C) == 0x0003
    # Reading a vector acknowledges it, but the module raises INT0 again while its cause stands.
    assert z.readw(io(0, 0xC0)) == 0x5A
    assert z.readw(LAS0 + 0x0C) == 0x0003
    z.writew(io(0, 0x14), 0x08)
    assert z.irq(INTA) and z.readw(LAS0 + 0x0C) == 0x0002
    z.writew(io(0, 0x44), 0x08)
    assert not z.irq(INTA) and z.readw(LAS0 + 0x0C) == 0
    assert z.readw(io(0, 0xC4)) == 0  # only offsets 0 and 2 are vectors


def test_a_machine_reset_clears_the_modules_registers_and_its_line(launch):
    vm = start(launch)
    z = vm.ztest
    z.writew(LAS0 + 0x02, 0xC0)
    z.writew(io(0, 0x81), 0x5A)
    z.writew(io(0, 0x14), 0x04)  # channel b's transmitter on
    z.writew(io(0, 0x0A), 0x10)
    assert z.irq(INTA) and z.readw(io(0, 0x12)) == 0x0C
    vm.zmp("system_reset")
    vm.zmp.wait_event("RESET")
    # The reset has unmapped the card: map it again, with the slot's interrupts as before.
    map_windows(vm)
    z.writew(LAS0 + 0x02, 0xC0)
    assert not z.irq(INTA) and z.readw(LAS0 + 0x0C) == 0
    assert [z.readw(io(0, a)) for a in (0x12, 0x0A, 0xC0)] == [0, 0, 0]


def test_edge_interrupt_pulses_and_disabled_interrupt_is_ignored(launch):
    vm = start(launch)
    z = vm.ztest
    z.writew(io(0, 0x0A), 0x10)
    z.writew(io(0, 0x14), 0x04)
    assert z.readw(LAS0 + 0x0C) == 0  # INT0 not enabled in the control register
    z.writew(io(0, 0x14), 0x08)
    z.writew(LAS0 + 0x02, 0x50)  # INT0 enabled, edge
    z.writew(io(0, 0x14), 0x04)
    assert z.readw(LAS0 + 0x0C) == 0x0001
    assert not z.irq(INTA)
    # Writing the status bit lowers the module's line.
    z.writew(LAS0 + 0x0C, 0x0001)
    assert z.readw(LAS0 + 0x0C) == 0


def test_mode_registers_status_and_transmit(launch):
    vm = start(launch)
    z = vm.ztest
    z.writew(io(0, 0x04), 0x10)  # channel a: MR pointer to MR1
    for value in (0x11, 0x22, 0x33):
        z.writew(io(0, 0x00), value)
    z.writew(io(0, 0x04), 0x10)
    assert [z.readw(io(0, 0x00)) for _ in range(3)] == [0x11, 0x33, 0x33]
    # Without TXRDY a byte is dropped; with it the byte goes out.
    z.writew(io(0, 0x06), ord("x"))
    z.writew(io(0, 0x04), 0x05)
    assert z.readw(io(0, 0x02)) == 0x0C
    z.writew(io(0, 0x06), ord("y"))
    assert vm.zmp("ringbuf-read", device="c0", size=8) == "y"


def test_receive_fifo_holds_three_bytes(launch, tmp_path):
    path = tmp_path / "line"
    vm = start(launch, backends=f"-chardev socket,id=c0,path={path},server=on,wait=off")
    z = vm.ztest
    z.writew(io(0, 0x04), 0x01)  # channel a: receiver on
    z.writew(io(0, 0x0A), 0x02)
    z.writew(LAS0 + 0x02, 0x40)
    peer = socket.socket(socket.AF_UNIX)
    peer.connect(str(path))
    with peer:
        peer.sendall(b"abcde")
        wait_until(lambda: z.irq(INTA))
        got = b""
        while len(got) < 5:
            wait_until(lambda: z.readw(io(0, 0x02)) & 0x01)
            got += bytes([z.readw(io(0, 0x06))])
        assert got == b"abcde"
        assert not z.readw(io(0, 0x02)) & 0x01
        assert not z.irq(INTA)
        # A receiver reset clears the FIFO; a disabled receiver takes nothing. The byte is in zova's socket once
        # sent, and the main loop has had a turn with it there by the second answer of the test protocol after it.
        z.writew(io(0, 0x04), 0x20)
        peer.sendall(b"z")
        z.readw(io(0, 0x02))
        assert z.readw(io(0, 0x02)) & 0x01 == 0
        # The byte waited for the receiver, which takes it once enabled.
        z.writew(io(0, 0x04), 0x01)
        wait_until(lambda: z.readw(io(0, 0x02)) & 0x01)
        assert z.readw(io(0, 0x06)) == ord("z")


def test_a_peer_that_stops_reading_holds_the_byte_and_not_the_monitor(launch, tmp_path):
    path = tmp_path / "line"
    vm = start(launch, backends=f"-chardev socket,id=c0,path={path},server=on,wait=off")
    z = vm.ztest
    peer = socket.socket(socket.AF_UNIX)
    peer.connect(str(path))
    with peer:
        wait_until(lambda: not next(c for c in vm.zmp("query-chardev") if c["label"] == "c0")["filename"]
                 .startswith("disconnected"))
        z.writew(io(0, 0x04), 0x04)  # channel a: transmitter on
        # Nothing is read: the socket fills, and then the holding register, whose TxRDY and TxEMT fall.
        sent = 0
        while z.readw(io(0, 0x02)) & 0x04 and sent < 200000:
            z.writew(io(0, 0x06), ord("A"))
            sent += 1
        assert z.readw(io(0, 0x02)) & 0x0C == 0
        assert not z.readw(io(0, 0x0A)) & 0x01  # ISR A's TxRDY
        assert vm.zmp("query-status")["status"] == "running"
        # Once the peer reads, the byte goes and the transmitter is ready again.
        got = receive(peer, sent, "the held bytes did not come", timeout=20)
        assert got == b"A" * sent and sent > 1
        wait_until(lambda: z.readw(io(0, 0x02)) & 0x0C == 0x0C)
        assert z.readw(io(0, 0x0A)) & 0x01


def test_break_queues_a_zero_byte_and_vector_reads_touch_their_own_line(launch):
    vm = start(launch)
    z = vm.ztest
    vm.zmp("chardev-send-break", id="c0")
    # Even with the receiver off, a zero byte arrives with RXRDY and the break in SR and ISR A.
    assert z.readw(io(0, 0x02)) == 0x81
    assert z.readw(io(0, 0x0A)) == 0x06
    z.writew(io(0, 0x04), 0x50)  # reset the break interrupt
    assert z.readw(io(0, 0x0A)) == 0x02
    assert z.readw(io(0, 0x06)) == 0
    # Reading the byte moves the break from SR to ISR.
    assert (z.readw(io(0, 0x02)), z.readw(io(0, 0x0A))) == (0x00, 0x04)
    # A vector read at offset 2 recomputes INT1 alone: INT0's cause stays pending.
    z.writew(LAS0 + 0x02, 0xC0)
    z.writew(io(0, 0x0A), 0x04)
    assert z.readw(LAS0 + 0x0C) == 0x0001
    z.writew(io(0, 0x81), 0x33)
    assert z.readw(io(0, 0xC2)) == 0x33
    assert z.readw(LAS0 + 0x0C) == 0x0001 and z.irq(INTA)


def test_state_survives_migration(launch, tmp_path):
    state = tmp_path / "state"
    vm = start(launch)
    z = vm.ztest
    z.writew(LAS0 + 0x04, 0x40)  # slot B's control
    z.writew(io(0, 0x04), 0x15)  # channel a: MR1, receiver and transmitter on
    z.writew(io(0, 0x00), 0x13)
    z.writew(io(0, 0x0A), 0x01)
    z.writew(BAR0 + 0x2F, 0x01)
    z.writeb(io(0, 0x80), 0x77)  # vector, through the swapped byte lane
    vm.zmp("migrate", uri=f"exec:cat > {state}")
    wait_until(lambda: vm.zmp("query-migrate").get("status") == "completed")
    dest = launch(f"-M virt -cpu cortex-a57 -m 128M -nodefaults -chardev ringbuf,id=c0 "
                  f"-device tpci200,addr={SLOT} -device ipoctal232,chardev0=c0 -incoming 'exec:cat {state}'",
                  ztest=True)
    wait_until(lambda: dest.zmp("query-migrate").get("status") == "completed")
    z = dest.ztest
    assert z.readb(BAR0 + 0x2F) == 0x15
    assert z.readw(LAS0 + 0x04) == 0x40
    assert z.readb(io(0, 0x0B)) == 0x01  # ISR A: channel a's TXRDY
    assert z.readb(io(0, 0x03)) == 0x0C
    assert z.readb(io(0, 0xC1)) == 0x77
    z.writeb(io(0, 0x05), 0x10)
    assert z.readb(io(0, 0x01)) == 0x13
