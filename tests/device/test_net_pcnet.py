"""The PCnet-PCI II through the test protocol on the virt board: reset values and port modes, the CSR0 command
rules, the BCR20 style rules, the initialisation block, receive into chained buffers in the 32-bit styles, both
ways through the 16-bit style, the 4092-byte cut, missed frames, transmit underflow, internal loopback with its
FCS, and saved state."""

import struct

import pytest

from system.test_net import LOOPBACK, launch_with_udp_peer

from harness.pci import find_function
from harness.waiting import step_until, wait_until

PORT = 0x3EFF_0000 + 0x1000
RAM = 0x4000_0000
INIT, RX_RING, TX_RING, RX_BUFS, TX_BUFS = RAM + 0x10_0000, RAM + 0x11_0000, RAM + 0x12_0000, RAM + 0x20_0000, RAM + 0x30_0000
MAC = bytes.fromhex("525400123456")
RDP, RAP, RESET, BDP = 0x10, 0x12, 0x14, 0x16
INIT_, STRT, STOP, TDMD, TXON, RXON, IDON, TINT, RINT, MISS = (1, 2, 4, 8, 0x10, 0x20, 0x100, 0x200, 0x400, 0x1000)
OWN, ERR, STP, ENP = 0x8000, 0x4000, 0x0200, 0x0100
BASE = "-M virt -cpu cortex-a57 -m 256M -nodefaults"


def find_card(z):
    config = find_function(z, 0x2000_1022, "pcnet")
    assert z.readw(config + 0x06) == 0x0280 and z.readb(config + 0x08) == 0x10
    assert z.readb(config + 0x3E) == 0x06 and z.readb(config + 0x3F) == 0xFF
    z.writel(config + 0x10, 0x1000)
    z.writew(config + 0x04, 0x5)
    return z


def launch_card(launch, peer=None):
    if peer is None:
        return find_card(launch(BASE, "-device pcnet,mac=52:54:00:12:34:56,addr=3", ztest=True).ztest), None
    vm, local = launch_with_udp_peer(launch, peer, BASE, "-device pcnet,netdev=n0,mac=52:54:00:12:34:56", ztest=True)
    return find_card(vm.ztest), local


def csr(z, index, value=None):
    z.writew(PORT + RAP, index)
    if value is None:
        return z.readw(PORT + RDP)
    z.writew(PORT + RDP, value)
    return None


def bcr(z, index, value=None):
    z.writew(PORT + RAP, index)
    if value is None:
        return z.readw(PORT + BDP)
    z.writew(PORT + BDP, value)
    return None


def test_reset_values_ports_and_commands(launch):
    z, _ = launch_card(launch)
    prom = bytes(z.readb(PORT + i) for i in range(16))
    assert prom[:6] == MAC and prom[6:12] == bytes([0, 0, 0, 0x11, 0, 0]) and prom[14:] == b"WW"
    assert struct.unpack("<H", prom[12:14])[0] == sum(prom[:12]) + 2 * 0x57
    assert csr(z, 0) == 0x0004 and csr(z, 88) == 0x1003 and csr(z, 89) == 0x0262
    assert bcr(z, 20) == 0x0200 and bcr(z, 4) == 0x80C0

    # Styles: only while stopped, with the size bits forced; a bad one falls back.
    bcr(z, 20, 0x0002)
    assert bcr(z, 20) == 0x0302
    bcr(z, 20, 0x0005)
    assert bcr(z, 20) == 0x0200
    csr(z, 76, 0)
    assert csr(z, 76) == 512

    # A 32-bit initialisation block with RLEN 9 and TLEN 3, then start, then STOP|STRT|INIT only stops.
    bcr(z, 20, 0x0002)
    z.write(INIT, struct.pack("<HBB3HH4HII", 0, 9 << 4, 3 << 4, 0x1111, 0x2222, 0x3333, 0, 0, 0, 0, 0,
                              RX_RING, TX_RING))
    csr(z, 1, INIT & 0xFFFF)
    csr(z, 2, INIT >> 16)
    csr(z, 0, INIT_)
    assert csr(z, 0) & IDON
    assert (csr(z, 76), csr(z, 78), csr(z, 72), csr(z, 12)) == (512, 8, 512, 0x1111)
    assert csr(z, 6) == 3 << 12 | 9 << 8
    csr(z, 0, STRT)
    assert csr(z, 0) & (STRT | TXON | RXON) == STRT | TXON | RXON
    bcr(z, 20, 0x0001)
    assert bcr(z, 20) == 0x0302  # ignored while running
    csr(z, 0, STOP | STRT | INIT_)
    assert csr(z, 0) == STOP | TXON

    # A 32-bit write to RDP in word mode only switches to double-word I/O.
    z.writel(PORT + RDP, 0x1234)
    assert z.readw(PORT + RAP) == 0xFFFF
    assert z.readb(PORT + 1) == 0xFF and z.readl(PORT) == struct.unpack("<I", prom[:4])[0]
    z.writel(PORT + 0x14, 0)
    assert z.readl(PORT + 0x10) & 0xFFFF == STOP | TXON
    # Reading the reset port goes back to word I/O.
    assert z.readl(PORT + 0x18) == 0
    assert z.readw(PORT + RAP) == 0


def start_rings(z, style=2, rx=(), tx=(), mode=0):
    """Receive descriptors as (buffer size), transmit ones as (bytes, status bits); 32-bit structures."""
    csr(z, 0, STOP)
    bcr(z, 20, style)
    rlen, tlen = 3, 3
    z.write(INIT, struct.pack("<HBB3HH4HII", mode, rlen << 4, tlen << 4, *struct.unpack("<3H", MAC), 0, 0, 0, 0, 0,
                              RX_RING, TX_RING))
    for i in range(8):
        size = rx[i] if i < len(rx) else 0
        status = OWN if i < len(rx) else 0
        rmd(z, i, RX_BUFS + 0x2000 * i, size, status, style)
    csr(z, 1, INIT & 0xFFFF)
    csr(z, 2, INIT >> 16)
    csr(z, 0, INIT_ | 0x40)
    csr(z, 0, STRT | 0x40)


def rmd(z, index, buffer, size, status, style=2, count=0):
    bcnt = (-size) & 0x0FFF | 0xF000
    first, third = (buffer, count) if style != 3 else (count, buffer)
    z.write(RX_RING + 16 * index, struct.pack("<IHHII", first, bcnt, status, third, 0))


def read_rmd(z, index, style=2):
    first, bcnt, status, third, _ = struct.unpack("<IHHII", z.read(RX_RING + 16 * index, 16))
    buffer, count = (first, third) if style != 3 else (third, first)
    return buffer, status, count & 0xFFFF


def wait_for(z, bit):
    step_until(z, lambda: csr(z, 0) & bit, f"no CSR0 bit {bit:#x}", steps=500, step=100_000)


@pytest.mark.parametrize("style", [2, 3])
def test_receive_into_chained_buffers(launch, peer, style):
    z, local = launch_card(launch, peer)
    start_rings(z, style, rx=[512, 512, 512, 512])
    frame = MAC + bytes([2, 0, 0, 0, 0, 1]) + bytes((i * 3) & 0xFF for i in range(988))
    peer.sendto(frame, (LOOPBACK, local))
    wait_for(z, RINT)
    first, second = read_rmd(z, 0, style), read_rmd(z, 1, style)
    assert first[0] == RX_BUFS and first[1] & (OWN | STP | ENP) == STP
    assert second[1] & (OWN | STP | ENP) == ENP and second[1] & 0x40 and second[2] == 1004
    assert z.read(RX_BUFS, 512) + z.read(RX_BUFS + 0x2000, 492) == frame + bytes(4)
    assert csr(z, 72) == 6

    # A frame larger than the staging buffer is cut to 4092 bytes; three buffers are not enough for it.
    csr(z, 0, RINT)
    peer.sendto(MAC + bytes(range(256)) * 19 + bytes(130), (LOOPBACK, local))
    wait_for(z, RINT)
    last = read_rmd(z, 3, style)
    assert last[1] & (ERR | 0x1000 | 0x0400) == ERR | 0x1000 | 0x0400  # OFLO and BUFF
    # No buffer left: MISS and the missed-frame count.
    csr(z, 0, RINT)
    peer.sendto(MAC + bytes(60), (LOOPBACK, local))
    wait_for(z, MISS)
    csr(z, 0, STOP)
    assert csr(z, 112) == 1


def test_the_16_bit_style_keeps_its_own_descriptors(launch, peer):
    """BCR20 style 0: 8-byte descriptors, whose buffer address shares its top byte's word with the status,
    and addresses whose top byte comes from CSR2."""
    z, local = launch_card(launch, peer)
    csr(z, 0, STOP)
    bcr(z, 20, 0)
    low = 0xFF_FFFF
    z.write(INIT, struct.pack("<H3H4HII", 0, *struct.unpack("<3H", MAC), 0, 0, 0, 0, RX_RING & low | 2 << 29,
                              TX_RING & low | 2 << 29))
    for i in range(4):
        buffer = RX_BUFS + 0x2000 * i
        z.write(RX_RING + 8 * i, struct.pack("<4H", buffer & 0xFFFF, buffer >> 16 & 0xFF | OWN, -512 & 0x0FFF | 0xF000, 0))
    csr(z, 1, INIT & 0xFFFF)
    csr(z, 2, INIT >> 16)
    csr(z, 0, INIT_ | 0x40)
    csr(z, 0, STRT | 0x40)

    def read_desc(ring, index):
        words = struct.unpack("<4H", z.read(ring + 8 * index, 8))
        return words[0] | (words[1] & 0xFF) << 16, words[1] & 0xFF00, words[2], words[3]

    frame = MAC + bytes([2, 0, 0, 0, 0, 1]) + bytes((i * 5) & 0xFF for i in range(988))
    peer.sendto(frame, (LOOPBACK, local))
    wait_for(z, RINT)
    first, second = read_desc(RX_RING, 0), read_desc(RX_RING, 1)
    assert first[:2] == (RX_BUFS & low, STP) and first[2] == -512 & 0x0FFF | 0xF000
    assert second[0] == (RX_BUFS + 0x2000) & low and second[1] & (OWN | STP | ENP) == ENP and second[3] == 1004
    assert read_desc(RX_RING, 2)[1] & OWN
    assert z.read(RX_BUFS, 512) + z.read(RX_BUFS + 0x2000, 492) == frame + bytes(4)

    out = bytes([2, 0, 0, 0, 0, 9]) + MAC + bytes(range(100))
    z.write(TX_BUFS, out)
    z.write(TX_RING, struct.pack("<4H", TX_BUFS & 0xFFFF, TX_BUFS >> 16 & 0xFF | OWN | STP | ENP,
                                 -len(out) & 0x0FFF | 0xF000, 0))
    csr(z, 0, TDMD | 0x40)
    assert peer.recv(2048) == out
    wait_for(z, TINT)
    assert read_desc(TX_RING, 0)[:2] == (TX_BUFS & low, STP | ENP)


def test_a_long_frame_is_cut(launch, peer):
    z, local = launch_card(launch, peer)
    start_rings(z, 2, rx=[4096])
    frame = MAC + bytes((i * 7) & 0xFF for i in range(4994))
    peer.sendto(frame, (LOOPBACK, local))
    wait_for(z, RINT)
    _, status, count = read_rmd(z, 0)
    assert status & (OWN | STP | ENP) == STP | ENP and count == 4096 & 0x0FFF
    assert z.read(RX_BUFS, 4096) == frame[:4092] + bytes(4)


def tmd(z, index, buffer, data, status):
    z.write(buffer, data)
    bcnt = (-len(data)) & 0x0FFF | 0xF000
    z.write(TX_RING + 16 * index, struct.pack("<IHHII", buffer, bcnt, status, 0, 0))


def read_tmd(z, index):
    _, _, status, misc, _ = struct.unpack("<IHHII", z.read(TX_RING + 16 * index, 16))
    return status, misc


def test_transmit_chains_underflow_and_loopback(launch, peer):
    z, local = launch_card(launch, peer)
    start_rings(z, 2, rx=[1536])
    frame = bytes([2, 0, 0, 0, 0, 9]) + MAC + bytes(range(100))
    tmd(z, 0, TX_BUFS, frame[:50], OWN | STP)
    tmd(z, 1, TX_BUFS + 0x1000, frame[50:], OWN | ENP)
    csr(z, 0, TDMD | 0x40)
    assert peer.recv(2048) == frame
    assert read_tmd(z, 0)[0] & OWN == 0 and csr(z, 0) & TINT

    # A chain whose owned descriptors end without ENP: the first reports the underflow and the transmitter stops.
    tmd(z, 2, TX_BUFS, frame[:50], OWN | STP)
    csr(z, 0, TDMD | 0x40)
    status, misc = read_tmd(z, 2)
    assert status & (OWN | ERR) == ERR and misc & 0xC000_0000 == 0xC000_0000
    assert csr(z, 0) & TXON == 0

    # Internal loopback appends the FCS and never reaches the peer.
    start_rings(z, 2, rx=[1536], mode=0x0044)
    looped = MAC + MAC + bytes(range(50))
    tmd(z, 0, TX_BUFS, looped, OWN | STP | ENP)
    csr(z, 0, TDMD | 0x40)
    wait_for(z, RINT)
    _, status, count = read_rmd(z, 0)
    assert status & (OWN | ENP | ERR) == ENP and count == len(looped) + 4
    fcs = 0xFFFFFFFF
    for byte in looped:
        fcs ^= byte
        for _ in range(8):
            fcs = fcs >> 1 ^ (0xEDB88320 if fcs & 1 else 0)
    assert z.read(RX_BUFS, len(looped) + 4) == looped + struct.pack(">I", fcs)
    peer.settimeout(0.2)
    with pytest.raises(TimeoutError):
        peer.recv(2048)


def test_saved_state(launch, tmp_path):
    vm = launch(BASE, "-device pcnet,mac=52:54:00:12:34:56,addr=3", ztest=True)
    z = find_card(vm.ztest)
    start_rings(z, 3, rx=[512])
    csr(z, 3, 0x0040)
    stream = tmp_path / "stream"
    vm.zmp("stop")
    vm.zmp("migrate", uri=f"exec:cat > {stream}")
    wait_until(lambda: vm.zmp("query-migrate").get("status") == "completed", lambda: vm.zmp("query-migrate"),
               timeout=60, interval=0.05)
    destination = launch(BASE, "-device pcnet,mac=52:54:00:12:34:56,addr=3", f"-incoming 'exec:cat {stream}'",
                         ztest=True)
    wait_until(lambda: destination.zmp("query-status")["status"] != "inmigrate", timeout=60, interval=0.05)
    z = destination.ztest
    assert bcr(z, 20) == 0x0303 and csr(z, 3) == 0x0040 and csr(z, 76) == 8
    assert csr(z, 0) & (STRT | RXON | TXON) == STRT | RXON | TXON
    assert bytes(z.readb(PORT + i) for i in range(6)) == MAC
