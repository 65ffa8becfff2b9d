"""The NE2000 PCI card through the test protocol on the virt board: the address PROM and its reset, remote DMA
through the data port with its window and counters, the receive ring with its wrap and filters, transmit from
station memory, and saved state. Frames travel through a UDP back end on loopback."""

import struct

import pytest

from system.test_net import LOOPBACK, launch_with_udp_peer

from harness.pci import find_function
from harness.waiting import step_until, wait_until

PIO = 0x3EFF_0000
IO_BAR = 0x1000
PORT = PIO + IO_BAR
MAC = bytes.fromhex("525400123456")

CR, PSTART, PSTOP, BNRY, TPSR, TBCR0, TBCR1, ISR = range(8)
RSAR0, RSAR1, RBCR0, RBCR1, RCR, TCR, DCR, IMR = range(8, 16)
CURR = 7
DATA, RESET = 0x10, 0x1F
STOP, START, TXP, RREAD, RWRITE = 0x01, 0x02, 0x04, 0x08, 0x10
PAGE1, PAGE2, PAGE3 = 0x40, 0x80, 0xC0
PRX, PTX, OVW, RDC, RST = 0x01, 0x02, 0x10, 0x40, 0x80


def find_card(z):
    config = find_function(z, 0x8029_10EC, "ne2k_pci")
    assert z.readl(config + 0x08) >> 8 == 0x020000
    assert z.readb(config + 0x3D) == 1
    z.writel(config + 0x10, IO_BAR)
    z.writew(config + 0x04, 0x5)  # I/O and bus master
    return z


def launch_card(launch, peer=None):
    if peer is None:
        return find_card(launch("-M virt -cpu cortex-a57 -m 128M -nodefaults -device ne2k_pci,mac=52:54:00:12:34:56",
                                zmp=False, ztest=True).ztest), None
    vm, local = launch_with_udp_peer(launch, peer, "-M virt -cpu cortex-a57 -m 128M -nodefaults",
                                     "-device ne2k_pci,netdev=n0,mac=52:54:00:12:34:56", ztest=True)
    return find_card(vm.ztest), (vm, local)


@pytest.fixture
def z(launch):
    return launch_card(launch)[0]


def reg(z, offset, value=None):
    if value is None:
        return z.readb(PORT + offset)
    z.writeb(PORT + offset, value)
    return None


def remote(z, address, count, command):
    reg(z, RSAR0, address & 0xFF)
    reg(z, RSAR1, address >> 8)
    reg(z, RBCR0, count & 0xFF)
    reg(z, RBCR1, count >> 8)
    reg(z, CR, START | command)


def dma_read(z, address, count):
    remote(z, address, count, RREAD)
    return bytes(reg(z, DATA) for _ in range(count))


def dma_write(z, address, data):
    remote(z, address, len(data), RWRITE)
    for byte in data:
        reg(z, DATA, byte)


def test_prom_identity_and_reset(z):
    prom = dma_read(z, 0, 32)
    assert prom == bytes(b for b in MAC for _ in range(2)) + bytes(16) + b"\x57" * 4
    assert reg(z, ISR) & RDC
    assert [reg(z, RBCR0), reg(z, RBCR1)] == [0x50, 0x43]
    reg(z, CR, START | PAGE3)
    assert [reg(z, 5), reg(z, 6)] == [0x40, 0x40]
    reg(z, CR, START)

    # The reset port reads 0 and raises only the reset status; the image is rebuilt from memory bytes 0-15.
    assert reg(z, RESET) == 0
    assert reg(z, ISR) == RST
    second = dma_read(z, 0, 32)
    assert second[:12] == prom[:12] and second[28:] == prom[28:]
    assert second[12:28] == bytes([MAC[3]] * 4 + [MAC[4]] * 4 + [MAC[5]] * 4) + bytes(4)
    # Starting the chip leaves the reset state.
    assert reg(z, ISR) == RDC


def test_remote_dma_window_counters_and_widths(z):
    reg(z, PSTART, 0x46)
    reg(z, PSTOP, 0x80)
    reg(z, ISR, 0xFF)
    # A zero count completes at once, for reads and writes.
    remote(z, 0x4000, 0, RWRITE)
    assert reg(z, ISR) & RDC
    # Word mode: the hole below the buffer reads as ones, and the address still advances.
    reg(z, DCR, 0x01)
    remote(z, 0x3FFE, 4, RREAD)
    assert z.readw(PORT + DATA) == 0xFFFF
    assert reg(z, RSAR0) | reg(z, RSAR1) << 8 == 0x4000
    reg(z, DCR, 0x00)
    dma_write(z, 0x4000, bytes(range(16)))
    assert dma_read(z, 0x4000, 16) == bytes(range(16))
    remote(z, 0x4004, 4, RREAD)
    assert z.readl(PORT + DATA) == 0x07060504
    # Writes to the hole are dropped, writes with a spent count ignored.
    dma_write(z, 0x1000, b"\xAA")
    remote(z, 0x4000, 0, RWRITE)
    reg(z, DATA, 0xEE)
    assert dma_read(z, 0x4000, 1) == b"\x00"
    assert dma_read(z, 0x1000, 1) == b"\xFF"
    # The address wraps to PSTART only where it meets PSTOP exactly.
    remote(z, 0x7FFF, 2, RREAD)
    reg(z, DATA)
    assert reg(z, RSAR0) | reg(z, RSAR1) << 8 == 0x4600
    remote(z, 0x8001, 1, RREAD)
    reg(z, DATA)
    assert reg(z, RSAR0) | reg(z, RSAR1) << 8 == 0x8002
    # Out-of-range pages leave the registers as they were.
    reg(z, PSTART, 0xC1)
    reg(z, BNRY, 0xC0)
    reg(z, CR, START | PAGE2)
    assert reg(z, 1) == 0x46 and reg(z, 2) == 0x80
    reg(z, CR, START)
    assert reg(z, BNRY) == 0
    # Wide accesses of the register window read as ones and change nothing.
    assert z.readw(PORT + TBCR1) == 0xFFFF
    assert z.readl(PORT + 0x20) == 0xFFFF_FFFF


def wait_for(z, bit):
    step_until(z, lambda: reg(z, ISR) & bit, f"no ISR bit {bit:#x}", steps=500, step=1000)


def ring(z, start, stop, boundary, current, rcr=0x04):
    reg(z, CR, STOP)
    reg(z, PSTART, start)
    reg(z, PSTOP, stop)
    reg(z, BNRY, boundary)
    reg(z, RCR, rcr)
    reg(z, CR, STOP | PAGE1)
    reg(z, CURR, current)
    reg(z, CR, START)
    reg(z, ISR, 0xFF)


def current_page(z):
    reg(z, CR, START | PAGE1)
    page = reg(z, CURR)
    reg(z, CR, START)
    return page


def test_frames_in_and_out(launch, peer):
    z, (_, local) = launch_card(launch, peer)
    reg(z, IMR, PRX | PTX)

    # A transmit from a page above the buffer takes the bytes at 0x4000; the frame goes as it is.
    frame = bytes(range(64))
    dma_write(z, 0x4000, frame)
    reg(z, TPSR, 0xC0)
    reg(z, TBCR0, 64)
    reg(z, TBCR1, 0)
    reg(z, CR, START | TXP)
    assert peer.recv(2048) == frame
    assert reg(z, CR) & TXP == 0 and reg(z, TPSR) == 0x01 and reg(z, ISR) & PTX

    # A frame that crosses PSTOP continues at PSTART; a short one is padded and counted with its CRC.
    ring(z, 0x46, 0x80, 0x7F, 0x7F)
    long_frame = MAC + bytes([2, 0, 0, 0, 0, 1]) + bytes((i * 7) & 0xFF for i in range(288))
    peer.sendto(long_frame, (LOOPBACK, local))
    wait_for(z, PRX)
    assert current_page(z) == 0x47
    header = dma_read(z, 0x7F00, 4)
    assert header == bytes([0x01, 0x47]) + struct.pack("<H", 304)
    assert dma_read(z, 0x7F04, 252) + dma_read(z, 0x4600, 48) == long_frame

    ring(z, 0x40, 0x80, 0x4C, 0x4C)
    peer.sendto(MAC + bytes(36), (LOOPBACK, local))
    wait_for(z, PRX)
    assert dma_read(z, 0x4C00, 4) == bytes([0x01, 0x4D, 64, 0])
    assert current_page(z) == 0x4D


def test_receive_filters_and_full_ring(launch, peer):
    z, (_, local) = launch_card(launch, peer)
    par = bytes.fromhex("020000000099")

    def deliver(destination, rcr=0x00, boundary=0x40):
        ring(z, 0x40, 0x80, boundary, 0x50, rcr)
        peer.sendto(destination + bytes([2, 0, 0, 0, 0, 1]) + bytes(50), (LOOPBACK, local))
        # A frame that is taken or filtered leaves no trace; the next one, to the PROM MAC, shows it passed.
        peer.sendto(MAC + bytes([2, 0, 0, 0, 0, 2]) + bytes(50), (LOOPBACK, local))
        # The second frame's last source byte shows where it landed: first in the ring when the first was refused.
        def landed():
            page = current_page(z)
            if page == 0x52 or (page == 0x51 and dma_read(z, 0x5004 + 11, 1) == b"\x02"):
                return [page == 0x52]
            return None

        return step_until(z, landed, "the second frame did not arrive", steps=500, step=1000)[0]

    reg(z, CR, START | PAGE1)
    for i, byte in enumerate(par):
        reg(z, 1 + i, byte)
    group = bytes.fromhex("01005e000001")
    crc = 0xFFFFFFFF
    for byte in group:
        for bit in range(8):
            carry = (crc >> 31) ^ ((byte >> bit) & 1)
            crc = (crc << 1) & 0xFFFFFFFF
            if carry:
                crc ^= 0x04C11DB7
    index = crc >> 26
    reg(z, 8 + (index >> 3), 1 << (index & 7))
    reg(z, CR, START)

    cases = [
        (par, 0x00, False),  # PAR takes no part in the unicast match
        (MAC, 0x00, True),
        (b"\xff" * 6, 0x00, False),
        (b"\xff" * 6, 0x04, True),
        (group, 0x04, False),
        (group, 0x08, True),
        (bytes.fromhex("01005e000002"), 0x08, False),
        (par, 0x10, True),
    ]
    assert [deliver(destination, rcr) for destination, rcr, _ in cases] == [ok for _, _, ok in cases]

    # With fewer than 1518 free bytes the frame is dropped with the overwrite warning: only the one after it, once
    # space is made, lands.
    ring(z, 0x40, 0x80, 0x55, 0x50)
    peer.sendto(MAC + bytes(60), (LOOPBACK, local))
    wait_for(z, OVW)
    assert reg(z, ISR) == OVW and current_page(z) == 0x50
    reg(z, BNRY, 0x57)
    peer.sendto(MAC + bytes(60), (LOOPBACK, local))
    wait_for(z, PRX)
    assert current_page(z) == 0x51

    # A frame is stored only when its pages end before BNRY: seven pages free (0x50-0x56) take six pages of
    # frame, and a longer frame is dropped instead of overwriting the unread frame at BNRY.
    # A short probe follows each frame: it lands at 0x50 when the frame was dropped, and is refused by the
    # then full ring when the frame was stored.
    for size, stored in [(1700, False), (2000, False), (8000, False), (1500, True)]:
        ring(z, 0x40, 0x80, 0x57, 0x50)
        dma_write(z, 0x5700, b"\xA5" * 16)
        peer.sendto(MAC + bytes(size - 6), (LOOPBACK, local))
        peer.sendto(MAC + bytes(54), (LOOPBACK, local))
        wait_for(z, PRX)
        # A frame dropped for want of room warns before its probe lands.
        assert (size, current_page(z), stored or bool(reg(z, ISR) & OVW)) == (size, 0x56 if stored else 0x51, True)
        assert dma_read(z, 0x5700, 16) == b"\xA5" * 16


def test_a_full_ring_the_driver_stopped_reading_raises_the_line(launch, peer):
    vm, local = launch_card(launch, peer)[1]
    z = vm.ztest
    (gic,) = [e["name"] for e in vm.zmp("zom-list", path="/machine/unattached") if e["type"] == "child<arm_gic>"]
    z("irq_intercept_in", "/machine/unattached/" + gic)
    # Five free pages, the receive status already acknowledged: a driver that read its batch of frames and left
    # the rest for the next interrupt. Without a warning of the full ring that interrupt never comes.
    ring(z, 0x40, 0x80, 0x55, 0x50)
    reg(z, IMR, 0x3F)
    z.irq(0)
    assert not any(z.irq_levels.values())
    peer.sendto(MAC + bytes(1000), (LOOPBACK, local))
    wait_for(z, OVW)
    (line,) = [i for i, up in z.irq_levels.items() if up]
    assert reg(z, ISR) == OVW and current_page(z) == 0x50
    # The driver empties the ring and acknowledges: the line falls, and the next frame is received.
    reg(z, BNRY, 0x4F)
    reg(z, ISR, OVW)
    assert not z.irq(line)
    peer.sendto(MAC + bytes(1000), (LOOPBACK, local))
    wait_for(z, PRX)
    assert z.irq(line) and reg(z, ISR) == PRX and current_page(z) == 0x54


def test_saved_state(launch, tmp_path):
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults -device ne2k_pci,mac=52:54:00:12:34:56,addr=3",
                ztest=True)
    z = find_card(vm.ztest)
    ring(z, 0x46, 0x80, 0x60, 0x61, 0x0C)
    dma_write(z, 0x9000, b"saved bytes")
    reg(z, IMR, 0x11)
    stream = tmp_path / "stream"
    vm.zmp("stop")
    vm.zmp("migrate", uri=f"exec:cat > {stream}")
    wait_until(lambda: vm.zmp("query-migrate").get("status") == "completed", lambda: vm.zmp("query-migrate"),
               timeout=60, interval=0.05)
    destination = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults -device ne2k_pci,mac=52:54:00:12:34:56,addr=3",
                         f"-incoming 'exec:cat {stream}'", ztest=True)
    wait_until(lambda: destination.zmp("query-status")["status"] != "inmigrate", timeout=60, interval=0.05)
    z = destination.ztest
    assert dma_read(z, 0x9000, 11) == b"saved bytes"
    assert dma_read(z, 0, 12) == bytes(b for b in MAC for _ in range(2))
    assert reg(z, BNRY) == 0x60 and current_page(z) == 0x61
    reg(z, CR, START | PAGE2)
    assert [reg(z, 1), reg(z, 2)] == [0x46, 0x80]
