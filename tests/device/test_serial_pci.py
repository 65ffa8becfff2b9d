"""The 16550 UARTs of the PCI serial cards on the virt board: registers, FIFOs, interrupts, loopback and INTA."""

import socket

from harness.ports import chardev_port
from harness.vm import run_zova
from harness.waiting import receive, wait_for_migration, wait_until

ECAM = 0x40_1000_0000
PIO = 0x3EFF_0000  # the I/O window
IOBASE = 0x1000
RBR, IER, IIR, LCR, MCR, LSR, MSR, SCR = range(8)
SLOT = 2
INTA = 3 + SLOT  # INTA of slot 2 is host line 2, which is SPI 3 + 2


def start(launch, card="pci-serial", chardevs=("chardev",), extra="", backends=None):
    options = "".join(f",{name}=c{i}" for i, name in enumerate(chardevs))
    backends = backends or " ".join(f"-chardev ringbuf,id=c{i}" for i in range(len(chardevs)))
    vm = launch(f"-M virt -cpu cortex-a57 -m 128M -nodefaults {backends} "
                f"-device {card},addr={SLOT}{options}{extra}", ztest=True)
    z = vm.ztest
    map_bar(vm)
    gic = next(p["name"] for p in vm.zmp("zom-list", path="/machine/unattached") if p["type"].startswith("child<arm_gic"))
    z("irq_intercept_in", f"/machine/unattached/{gic}")
    return vm


def map_bar(vm):
    vm.config = ECAM + (SLOT << 15)
    vm.ztest.writel(vm.config + 0x10, IOBASE)
    vm.ztest.writew(vm.config + 0x04, 0x1)  # I/O space on


def reg(port=0):
    return lambda offset: PIO + IOBASE + 8 * port + offset


def test_identity_and_reset_values(launch):
    vm = start(launch)
    z, r = vm.ztest, reg()
    assert z.readl(vm.config) == 0x0002_1B36
    assert z.readl(vm.config + 0x08) == 0x0700_0201  # serial controller, 16550 interface, revision 1
    assert z.readb(vm.config + 0x3D) == 1
    # A chardev without modem lines leaves MSR at DCD, DSR and CTS.
    assert [z.readb(r(i)) for i in (IER, IIR, LCR, MCR, LSR, MSR, SCR)] == [0, 0x01, 0, 0x08, 0x60, 0xB0, 0]
    z.writeb(r(LCR), 0x80)
    assert (z.readb(r(0)), z.readb(r(1))) == (12, 0)
    z.writeb(r(0), 0x34)
    z.writeb(r(1), 0x12)
    assert (z.readb(r(0)), z.readb(r(1))) == (0x34, 0x12)
    z.writeb(r(LCR), 0x03)
    z.writeb(r(SCR), 0x5A)
    assert z.readb(r(SCR)) == 0x5A
    vm = start(launch, extra=",prog_if=0")
    assert vm.ztest.readb(vm.config + 0x09) == 0


def test_transmit_and_receive_through_the_chardev(launch, tmp_path):
    path = tmp_path / "line"
    vm = start(launch, backends=f"-chardev socket,id=c0,path={path},server=on,wait=off")
    z, r = vm.ztest, reg()
    peer = socket.socket(socket.AF_UNIX)
    peer.connect(str(path))
    peer.settimeout(20)
    with peer:
        # A byte from the peer shows that the chardev has taken the connection, so output is not dropped.
        peer.sendall(b"!")
        wait_until(lambda: z.readb(r(LSR)) & 0x01)
        assert z.readb(r(RBR)) == ord("!")
        for byte in b"hello":
            z.writeb(r(RBR), byte)
        assert z.readb(r(LSR)) == 0x60
        assert receive(peer, 5, "the bytes did not come", timeout=20) == b"hello"
        # FIFOs off: one byte waits in RBR, and the rest waits in the chardev until it is read.
        peer.sendall(b"xy")
        wait_until(lambda: z.readb(r(LSR)) & 0x01)
        assert z.readb(r(RBR)) == ord("x")
        wait_until(lambda: z.readb(r(LSR)) & 0x01)
        assert z.readb(r(LSR)) & 0x02 == 0  # no overrun
        assert z.readb(r(RBR)) == ord("y")
        # FIFOs on: several bytes wait, and an empty FIFO reads 0.
        z.writeb(r(IIR), 0x07)
        assert z.readb(r(IIR)) == 0xC1
        peer.sendall(b"abc")
        got = b""
        while len(got) < 3:
            wait_until(lambda: z.readb(r(LSR)) & 0x01)
            got += bytes([z.readb(r(RBR))])
        assert got == b"abc"
        assert z.readb(r(LSR)) & 0x01 == 0
        assert z.readb(r(RBR)) == 0


def test_transmitter_interrupt_and_iir_read(launch):
    vm = start(launch)
    z, r = vm.ztest, reg()
    assert not z.irq(INTA)
    z.writeb(r(IER), 0x02)
    assert z.irq(INTA)
    assert z.readb(r(IIR)) == 0x02
    # That read cleared it.
    assert z.readb(r(IIR)) == 0x01
    assert not z.irq(INTA)
    # Enabling THRI again while THRE is set raises it again.
    z.writeb(r(IER), 0x00)
    z.writeb(r(IER), 0x02)
    assert z.readb(r(IIR)) == 0x02
    z.writeb(r(IER), 0x00)
    assert not z.irq(INTA)


def test_loopback_trigger_level_and_character_timeout(launch):
    vm = start(launch)
    z, r = vm.ztest, reg()
    z.writeb(r(MCR), 0x18)  # loopback, OUT2
    z.writeb(r(IIR), 0x41)  # FIFOs on, trigger level 4
    z.writeb(r(IER), 0x01)
    for byte in b"ab":
        z.writeb(r(RBR), byte)
    # Below the trigger level only the timeout, four character times later, tells the guest.
    assert z.readb(r(IIR)) == 0xC1
    assert not z.irq(INTA)
    z.clock_step()
    assert z.readb(r(IIR)) == 0xCC
    assert z.irq(INTA)
    assert z.readb(r(RBR)) == ord("a")
    assert z.readb(r(IIR)) == 0xC1
    for byte in b"cde":
        z.writeb(r(RBR), byte)
    assert z.readb(r(IIR)) == 0xC4
    assert bytes(z.readb(r(RBR)) for _ in range(4)) == b"bcde"
    assert not z.irq(INTA)
    # Nothing looped back reached the chardev.
    assert vm.zmp("ringbuf-read", device="c0", size=16) == ""


def test_loopback_modem_status_follows_mcr(launch):
    vm = start(launch)
    z, r = vm.ztest, reg()
    for mcr, msr in ((0x10, 0x00), (0x11, 0x20), (0x12, 0x10), (0x14, 0x40), (0x18, 0x80), (0x1F, 0xF0)):
        z.writeb(r(MCR), mcr)
        assert z.readb(r(MSR)) == msr, hex(mcr)


def test_receive_overrun_with_fifos_off(launch):
    vm = start(launch)
    z, r = vm.ztest, reg()
    z.writeb(r(MCR), 0x18)
    z.writeb(r(IER), 0x04)
    z.writeb(r(RBR), 1)
    z.writeb(r(RBR), 2)
    assert z.readb(r(IIR)) == 0x06
    assert z.readb(r(LSR)) & 0x03 == 0x03
    # Reading LSR cleared OE.
    assert z.readb(r(LSR)) & 0x02 == 0
    assert z.readb(r(IIR)) == 0x01
    assert z.readb(r(RBR)) == 2


def test_fifo_enable_change_clears_both_fifos_and_reset_keeps_fcr(launch):
    vm = start(launch)
    z, r = vm.ztest, reg()
    z.writeb(r(MCR), 0x18)
    z.writeb(r(IIR), 0x81)
    z.writeb(r(RBR), 7)
    assert z.readb(r(LSR)) & 0x01
    z.writeb(r(IIR), 0x00)
    assert z.readb(r(LSR)) & 0x01 == 0
    z.writeb(r(IIR), 0x81)
    vm.zmp("system_reset")
    vm.zmp.wait_event("RESET")
    map_bar(vm)
    # The FIFO bits leave IIR, and MCR is back to OUT2 alone, but FCR stays: a receive byte is still queued.
    assert z.readb(r(IIR)) == 0x01
    assert z.readb(r(MCR)) == 0x08
    z.writeb(r(MCR), 0x18)
    z.writeb(r(RBR), 9)
    assert z.readb(r(LSR)) & 0x01
    assert z.readb(r(IIR)) == 0x01  # FCR kept, but IIR shows no FIFOs until FCR is written
    assert z.readb(r(RBR)) == 9


def test_four_port_card_shares_inta(launch):
    vm = start(launch, "pci-serial-4x", ("chardev1", "chardev2", "chardev3", "chardev4"))
    z = vm.ztest
    assert z.readl(vm.config) == 0x0004_1B36
    port1, port2 = reg(1), reg(2)
    z.writeb(port2(SCR), 0x22)
    assert z.readb(reg(0)(SCR)) == 0 and z.readb(port2(SCR)) == 0x22
    z.writeb(port2(RBR), ord("Q"))
    assert vm.zmp("ringbuf-read", device="c2", size=4) == "Q"
    assert vm.zmp("ringbuf-read", device="c0", size=4) == ""
    z.writeb(port1(IER), 0x02)
    z.writeb(port2(IER), 0x02)
    assert z.irq(INTA)
    z.writeb(port1(IER), 0x00)
    assert z.irq(INTA)  # port 2 still asks
    z.writeb(port2(IER), 0x00)
    assert not z.irq(INTA)


def test_two_port_card(launch):
    vm = start(launch, "pci-serial-2x", ("chardev1", "chardev2"))
    z = vm.ztest
    assert z.readl(vm.config) == 0x0003_1B36
    z.writeb(reg(1)(RBR), ord("2"))
    assert vm.zmp("ringbuf-read", device="c1", size=4) == "2"


def test_saved_state_carries_fifos_and_registers(launch, tmp_path):
    vm = start(launch)
    z, r = vm.ztest, reg()
    z.writeb(r(LCR), 0x80)
    z.writeb(r(0), 0x03)
    z.writeb(r(LCR), 0x1B)  # 8 bits, even parity
    z.writeb(r(SCR), 0x77)
    z.writeb(r(MCR), 0x18)
    z.writeb(r(IIR), 0x81)  # FIFOs on, trigger level 8
    z.writeb(r(IER), 0x01)
    for byte in b"ab":
        z.writeb(r(RBR), byte)
    stream = tmp_path / "stream"
    vm.zmp("stop")
    vm.zmp("migrate", uri=f"exec:cat > {stream}")
    wait_until(lambda: vm.zmp("query-migrate").get("status") == "completed", lambda: vm.zmp("query-migrate"),
               timeout=60, interval=0.05)
    destination = launch(f"-M virt -cpu cortex-a57 -m 128M -nodefaults -chardev ringbuf,id=c0 "
                         f"-device pci-serial,addr={SLOT},chardev=c0", f"-incoming 'exec:cat {stream}'", ztest=True)
    wait_until(lambda: destination.zmp("query-status")["status"] != "inmigrate", timeout=60, interval=0.05)
    z = destination.ztest
    assert [z.readb(r(i)) for i in (IER, IIR, LCR, MCR, SCR)] == [0x01, 0xC1, 0x1B, 0x18, 0x77]
    assert z.readb(r(LSR)) & 0x01
    assert bytes(z.readb(r(RBR)) for _ in range(2)) == b"ab"
    assert z.readb(r(LSR)) & 0x01 == 0
    z.writeb(r(LCR), 0x9B)
    assert z.readb(r(0)) == 0x03


def test_saved_state_with_thre_clear_and_no_byte_to_send_is_refused(launch, tmp_path):
    vm = start(launch)
    z, r = vm.ztest, reg()
    z.writeb(r(IIR), 0x01)  # FIFOs on
    z.writeb(r(SCR), 0x5A)
    stream = tmp_path / "stream"
    vm.zmp("stop")
    vm.zmp("migrate", uri=f"exec:cat > {stream}")
    wait_for_migration(vm, timeout=60)
    data = stream.read_bytes()
    # divider, rbr, ier, iir, lcr, mcr, lsr, msr, scr and fcr, as the stream holds them.
    at = data.index(bytes.fromhex("000c 00 00 c1 00 08 60 b0 5a 01"))
    # The transmitter waits on the back end with THRE clear, though the transmit FIFO holds nothing to follow.
    tsr = b"\x05\x0aserial/tsr" + (1).to_bytes(4, "big") + (1).to_bytes(4, "big") + b"AB"
    bad = bytearray(data)
    bad[at + 7] = 0x00
    bad[at + 11:at + 11] = tsr
    path = tmp_path / "bad"
    path.write_bytes(bad)
    line = tmp_path / "line"
    with socket.socket(socket.AF_UNIX) as peer:
        # A connected back end, so that the waiting byte goes out as soon as the state is loaded.
        peer.bind(str(line))
        peer.listen(1)
        result = run_zova(f"-M virt -cpu cortex-a57 -m 128M -nodefaults -display none -accel ztest "
                          f"-chardev socket,id=c0,path={line} -device pci-serial,addr={SLOT},chardev=c0",
                          f"-incoming 'exec:cat {path}'", timeout=60)
    assert result.returncode == 1, result.stderr
    assert "inconsistent state in serial device (transmit FIFO empty, THRE clear" in result.stderr


def test_divisor_zero_gives_the_slowest_speed(launch):
    vm = start(launch, extra=" -trace serial_update_parameters")
    z, r = vm.ztest, reg()
    z.writeb(r(LCR), 0x80)
    z.writeb(r(0), 0x00)
    z.writeb(r(LCR), 0x1F)  # 8 bits, even parity, two stop bits
    z.writeb(r(LCR), 0x80)
    z.writeb(r(0), 0x01)
    z.writeb(r(LCR), 0x0A)  # 7 bits, odd parity
    assert z.readb(r(SCR)) == 0  # a round trip: the traces are out
    assert "baudrate=3500 parity='E' data=8 stop=2" in vm.output
    assert "baudrate=115200 parity='O' data=7 stop=1" in vm.output


def test_a_base_clock_beyond_the_requests_range_asks_for_the_fastest_line(launch):
    vm = start(launch, extra=",baudbase=4000000000 -trace serial_update_parameters")
    z, r = vm.ztest, reg()
    z.writeb(r(LCR), 0x80)
    z.writeb(r(0), 0x01)
    z.writeb(r(LCR), 0x03)
    assert z.readb(r(SCR)) == 0  # a round trip: the traces are out
    assert "baudrate=2147483647 parity='N' data=8 stop=1" in vm.output


def test_baudbase_zero_is_refused():
    # A base clock of 0 gives no speed and no character time to pace the receive timeout with.
    result = run_zova("-M virt -nodefaults -display none -S -monitor stdio -chardev null,id=c0",
                      "-device pci-serial,chardev=c0,baudbase=0", input="quit\n")
    assert result.returncode == 1 and "serial: baudbase must not be 0" in result.stderr, result.stderr


def test_wide_accesses_are_split_into_byte_registers(launch):
    vm = start(launch, "pci-serial-4x", ("chardev1", "chardev2", "chardev3", "chardev4"))
    z = vm.ztest
    # A 32-bit write across SCR of port 0 and the first registers of port 1 reaches each byte register.
    z.writel(PIO + IOBASE + 7, 0x0000_0011)
    assert z.readb(reg(0)(SCR)) == 0x11
    assert z.readl(PIO + IOBASE + 2) & 0xFF_FF == 0x0001  # IIR, then LCR


def test_break_from_the_chardev(launch):
    vm = start(launch, backends="-chardev socket,id=c0,host=127.0.0.1,port=0,server=on,wait=off,telnet=on")
    port = chardev_port(vm, "c0")
    z, r = vm.ztest, reg()
    z.writeb(r(IER), 0x04)
    with socket.create_connection(("127.0.0.1", port), timeout=20) as peer:
        peer.sendall(b"\xff\xf3")  # IAC BREAK
        wait_until(lambda: z.readb(r(IIR)) == 0x06)
        assert z.irq(INTA)
        assert z.readb(r(LSR)) & 0x11 == 0x11  # BI and DR; the read clears BI
        assert z.readb(r(RBR)) == 0
        assert z.readb(r(LSR)) & 0x11 == 0
        assert not z.irq(INTA)
