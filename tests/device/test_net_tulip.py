"""The 21143 Tulip through the test protocol on the virt board: reset values, the serial ROM and the PHY through
CSR9, setup frames and the perfect filter, receive into two buffers and across descriptors, descriptor skip,
transmit gathering with its overflow, loopback, and frames that the receive list cannot take at once."""

import struct
import zlib

import pytest

from system.test_net import LOOPBACK, launch_with_udp_peer

from harness.pci import find_function
from harness.waiting import step_until, wait_until

ECAM = 0x40_1000_0000
PORT = 0x3EFF_0000 + 0x1000
RAM = 0x4000_0000
RX_LIST, TX_LIST, RX_BUFS, TX_BUFS = RAM + 0x10_0000, RAM + 0x11_0000, RAM + 0x20_0000, RAM + 0x30_0000
MAC = bytes.fromhex("525400123456")
OWN = 1 << 31
RER, RCH, SET, FS, LS, IC = 1 << 25, 1 << 24, 1 << 27, 1 << 29, 1 << 30, 1 << 31
RX_FS, RX_LS = 1 << 9, 1 << 8
TI, TU, RI, RU = 1 << 0, 1 << 2, 1 << 6, 1 << 7
SR, IF, PR, ST = 1 << 1, 1 << 4, 1 << 6, 1 << 13
BASE = "-M virt -cpu cortex-a57 -m 256M -nodefaults"


def find_card(z):
    config = find_function(z, 0x0019_1011, "tulip")
    assert z.readl(config + 0x2C) == 0x104F_103C
    z.writel(config + 0x10, 0x1000)
    z.writew(config + 0x04, 0x5)
    return z


def launch_card(launch, peer=None):
    if peer is None:
        return find_card(launch(BASE, "-device tulip,mac=52:54:00:12:34:56,addr=3", ztest=True).ztest), None
    vm, local = launch_with_udp_peer(launch, peer, BASE, "-device tulip,netdev=n0,mac=52:54:00:12:34:56", ztest=True)
    return find_card(vm.ztest), local


def csr(z, n, value=None):
    if value is None:
        return z.readl(PORT + 8 * n)
    z.writel(PORT + 8 * n, value)
    return None


def srom_read(z, address):
    def wire(cs, sk, di):
        csr(z, 9, 1 << 11 | cs | sk << 1 | di << 2)

    wire(1, 0, 0)
    for bit in [1, 1, 0] + [(address >> i) & 1 for i in range(5, -1, -1)]:
        wire(1, 0, bit)
        wire(1, 1, bit)
    word = 0
    for _ in range(16):
        wire(1, 0, 0)
        wire(1, 1, 0)
        word = word << 1 | (csr(z, 9) >> 3 & 1)
    wire(0, 0, 0)
    return word


MDC, MDO, MII = 1 << 16, 1 << 17, 1 << 18


def mii_bits(z, bits, read=False):
    for bit in bits:
        value = (MII if read else 0) | (0 if read else bit * MDO)
        csr(z, 9, value)
        csr(z, 9, value | MDC)


def mii_read(z, reg):
    """The bit sequence of Linux's tulip driver: preamble, 16 command bits, then 19 clocks reading MDI."""
    command = 0xF6 << 10 | 1 << 5 | reg
    mii_bits(z, [1] * 33 + [(command >> i) & 1 for i in range(15, -1, -1)])
    value = 0
    for _ in range(19):
        csr(z, 9, MII)
        value = value << 1 | (csr(z, 9) >> 19 & 1)
        csr(z, 9, MII | MDC)
    return (value >> 1) & 0xFFFF


def mii_write(z, reg, data):
    command = 0x5002 << 16 | 1 << 23 | reg << 18 | data
    mii_bits(z, [1] * 32 + [(command >> i) & 1 for i in range(31, -1, -1)])


def test_reset_srom_and_phy(launch):
    z, _ = launch_card(launch)
    assert csr(z, 6) == 0x3200_0040 and csr(z, 5) == 0xF000_0000 and csr(z, 12) == 0x5000
    words = [srom_read(z, a) for a in range(64)]
    assert words[:2] == [0x103C, 0x104F] and words[8] >> 8 == 0x08
    assert struct.pack("<3H", *words[10:13]) == MAC
    raw = struct.pack("<64H", *words)
    assert words[63] == zlib.crc32(raw[:126]) & 0xFFFF
    # The ID block's CRC-8 (polynomial 7, MSB first) over words 0-7 and the high byte of word 8.
    crc = 0xFF
    for bit in "".join(f"{w:016b}" for w in words[:8]) + f"{words[8] >> 8:08b}":
        crc = ((crc << 1) & 0xFF) ^ (0x07 if (crc >> 7) ^ int(bit) else 0)
    assert words[8] & 0xFF == crc

    # The driver's reading loses the top bit, as Linux sees it: 3100, 702c, 0501.
    assert [mii_read(z, r) for r in (0, 1, 4)] == [0x3100, 0x702C, 0x0501]
    mii_write(z, 0, 0x0000)
    mii_write(z, 4, 0xFFFF)
    assert mii_read(z, 0) == 0x3100
    assert mii_read(z, 4) == (0xC01F | (0x0501 & 0x3FE0)) & 0x7FFF


def descriptor(z, base, index, status, control, buf1, buf2=0, stride=16):
    z.write(base + stride * index, struct.pack("<4I", status, control, buf1, buf2))


def read_status(z, address):
    return struct.unpack("<I", z.read(address, 4))[0]


def setup_frame(z, addresses, size=192, ic=True):
    entries = b""
    for i in range(16):
        mac = addresses[i] if i < len(addresses) else b"\x00" * 6
        entries += b"".join(struct.pack("<I", mac[j] | mac[j + 1] << 8) for j in (0, 2, 4))
    z.write(TX_BUFS + 0x8000, entries[:size])
    descriptor(z, TX_LIST, 0, OWN, (IC if ic else 0) | SET | RER | size, TX_BUFS + 0x8000)


def start(z, mode=SR | ST):
    csr(z, 3, RX_LIST)
    csr(z, 7, 0x0001_FFFF)
    csr(z, 6, mode)
    csr(z, 4, TX_LIST)


def wait_for(z, bit):
    step_until(z, lambda: csr(z, 5) & bit, f"no CSR5 bit {bit:#x}", steps=500, step=1000)


def test_filter_and_receive(launch, peer):
    z, local = launch_card(launch, peer)
    setup_frame(z, [bytes.fromhex("123456789abc"), MAC])
    for i in range(4):
        descriptor(z, RX_LIST, i, OWN, 32 | 32 << 11 | (RER if i == 3 else 0), RX_BUFS + 0x1000 * i,
                   RX_BUFS + 0x1000 * i + 0x800)
    start(z)
    assert read_status(z, TX_LIST) == 0x7FFF_FFFF and csr(z, 5) & TI

    frame = bytes.fromhex("123456789abc") + bytes(range(54))
    peer.sendto(frame, (LOOPBACK, local))
    wait_for(z, RI)
    status = read_status(z, RX_LIST)
    assert status == RX_FS | RX_LS | 64 << 16  # the length counts four more bytes
    assert z.read(RX_BUFS, 32) + z.read(RX_BUFS + 0x800, 28) == frame

    # A frame for no filter address is consumed unstored; with IF the sense of the filter turns round.
    csr(z, 5, 0xFFFF_FFFF)
    peer.sendto(bytes.fromhex("020000000001") + bytes(50), (LOOPBACK, local))
    peer.sendto(MAC + bytes(50), (LOOPBACK, local))
    wait_for(z, RI)
    assert read_status(z, RX_LIST + 16) == RX_FS | RX_LS | 60 << 16
    assert z.read(RX_BUFS + 0x1000, 6) == MAC
    csr(z, 5, 0xFFFF_FFFF)
    csr(z, 6, SR | ST | IF)
    peer.sendto(MAC + bytes(50), (LOOPBACK, local))
    peer.sendto(bytes.fromhex("020000000002") + bytes(50), (LOOPBACK, local))
    wait_for(z, RI)
    assert z.read(RX_BUFS + 0x2000, 6) == bytes.fromhex("020000000002")

    # A setup frame of another size leaves the filter, and still completes.
    setup_frame(z, [], size=128)
    csr(z, 4, TX_LIST)
    assert read_status(z, TX_LIST) == 0x7FFF_FFFF


def test_frames_across_descriptors_and_a_list_that_runs_out(launch, peer):
    z, local = launch_card(launch, peer)
    csr(z, 0, 2 << 2)  # skip two longwords between descriptors
    descriptor(z, RX_LIST, 0, OWN, 256, RX_BUFS, stride=24)
    descriptor(z, RX_LIST, 1, 0, 256 | RER, RX_BUFS + 0x1000, stride=24)
    start(z, SR | ST | PR)
    frame = MAC + bytes((i * 5) & 0xFF for i in range(400))
    peer.sendto(frame, (LOOPBACK, local))
    wait_for(z, RU)
    assert read_status(z, RX_LIST) == RX_FS
    assert z.read(RX_BUFS, 256) == frame[:256]
    # A short frame that cannot be stored is dropped, not left to block the queue behind the half frame.
    peer.sendto(bytes(10), (LOOPBACK, local))
    # The guest gives back the next descriptor and demands a poll: the rest of the frame goes there.
    descriptor(z, RX_LIST, 1, OWN, 256 | RER, RX_BUFS + 0x1000, stride=24)
    csr(z, 5, 0xFFFF_FFFF)
    csr(z, 2, 1)
    status = read_status(z, RX_LIST + 24)
    assert status & RX_LS and status >> 16 & 0x3FFF == len(frame) + 4
    assert z.read(RX_BUFS + 0x1000, len(frame) - 256) == frame[256:]
    assert csr(z, 5) & RI
    # The next frame is taken again, at the start of the ring.
    descriptor(z, RX_LIST, 0, OWN, 256, RX_BUFS, stride=24)
    csr(z, 5, 0xFFFF_FFFF)
    peer.sendto(MAC + bytes(50), (LOOPBACK, local))
    wait_for(z, RI)
    assert read_status(z, RX_LIST) & (0x3FFF << 16) == 60 << 16


def test_transmit_gather_overflow_and_loopback(launch, peer):
    z, local = launch_card(launch, peer)
    frame = bytes([2, 0, 0, 0, 0, 9]) + MAC + bytes(range(200))
    z.write(TX_BUFS, frame)
    descriptor(z, TX_LIST, 0, OWN, FS | 100 | 50 << 11, TX_BUFS, TX_BUFS + 100)
    descriptor(z, TX_LIST, 1, OWN, LS | IC | (len(frame) - 150), TX_BUFS + 150)
    descriptor(z, TX_LIST, 2, 0, RER, 0)
    start(z, ST)
    assert peer.recv(4096) == frame
    assert [read_status(z, TX_LIST + 16 * i) for i in range(2)] == [0, 0] and csr(z, 5) & (TI | TU) == TI | TU

    # More than 2048 bytes gathered: the descriptor that would overflow stays the device's.
    descriptor(z, TX_LIST, 0, OWN, FS | 2000, TX_BUFS)
    descriptor(z, TX_LIST, 1, OWN, LS | 100, TX_BUFS)
    descriptor(z, TX_LIST, 2, 0, RER, 0)
    csr(z, 4, TX_LIST)
    assert read_status(z, TX_LIST) == 0 and read_status(z, TX_LIST + 16) == OWN

    # With OM set the frame comes back to the receive list and not to the peer.
    descriptor(z, RX_LIST, 0, OWN, RER | 2000, RX_BUFS)
    big = MAC + MAC + bytes((i * 11) & 0xFF for i in range(1488))
    z.write(TX_BUFS, big)
    descriptor(z, TX_LIST, 0, OWN, FS | LS | len(big), TX_BUFS)
    descriptor(z, TX_LIST, 1, 0, RER, 0)
    csr(z, 5, 0xFFFF_FFFF)
    start(z, SR | ST | PR | 1 << 10)
    assert csr(z, 5) & RI
    assert z.read(RX_BUFS, len(big)) == big
    peer.settimeout(0.2)
    with pytest.raises(TimeoutError):
        peer.recv(4096)


def test_saved_state(launch, tmp_path):
    vm = launch(BASE, "-device tulip,mac=52:54:00:12:34:56,addr=3", ztest=True)
    z = find_card(vm.ztest)
    setup_frame(z, [bytes.fromhex("0200000000aa")], ic=False)
    start(z, ST | SR)
    csr(z, 7, 0x1234)
    stream = tmp_path / "stream"
    vm.zmp("stop")
    vm.zmp("migrate", uri=f"exec:cat > {stream}")
    wait_until(lambda: vm.zmp("query-migrate").get("status") == "completed", lambda: vm.zmp("query-migrate"),
               timeout=60, interval=0.05)
    destination = launch(BASE, "-device tulip,mac=52:54:00:12:34:56,addr=3", f"-incoming 'exec:cat {stream}'",
                         ztest=True)
    wait_until(lambda: destination.zmp("query-status")["status"] != "inmigrate", timeout=60, interval=0.05)
    z = destination.ztest
    assert csr(z, 7) == 0x1234 and csr(z, 3) == RX_LIST and csr(z, 6) == ST | SR
    assert struct.pack("<3H", *[srom_read(z, a) for a in (10, 11, 12)]) == MAC


def test_a_frame_that_finds_only_empty_buffers_waits_for_real_ones(launch, peer):
    z, local = launch_card(launch, peer)
    # One descriptor, chained to itself, owned by the device and with no room at all.
    descriptor(z, RX_LIST, 0, OWN, RCH, RX_BUFS, RX_LIST)
    start(z, SR | ST | PR)
    peer.sendto(MAC + bytes(60), (LOOPBACK, local))
    # The empty buffer is given back with nothing in it, and the rest of the frame waits for buffers.
    wait_for(z, RU)
    assert read_status(z, RX_LIST) == RX_FS
    descriptor(z, RX_LIST, 0, OWN, RER | 256, RX_BUFS)
    csr(z, 5, 0xFFFF_FFFF)
    csr(z, 2, 1)
    status = read_status(z, RX_LIST)
    assert status & (RX_FS | RX_LS) == RX_FS | RX_LS and status >> 16 & 0x3FFF == 70


def test_a_list_given_back_without_a_poll_demand_is_used_by_the_next_frame(launch, peer):
    """Linux's driver refills the receive list and writes no command register: the next frame that arrives makes the
    card look again, and frames that found no buffer are missed instead of stopping every later one."""
    z, local = launch_card(launch, peer)
    descriptor(z, RX_LIST, 0, 0, 256, RX_BUFS, stride=16)
    descriptor(z, RX_LIST, 1, 0, 256 | RER, RX_BUFS + 0x1000, stride=16)
    start(z, SR | ST | PR)
    peer.sendto(MAC + bytes(50), (LOOPBACK, local))
    wait_for(z, RU)
    # The missed frame is counted in CSR8, whose read clears the count.
    assert csr(z, 8) == 0xE000_0001 and csr(z, 8) == 0xE000_0000
    # The list is given back with no poll demand; the missed frame is gone and the next one is stored.
    descriptor(z, RX_LIST, 0, OWN, 256, RX_BUFS, stride=16)
    csr(z, 5, 0xFFFF_FFFF)
    second = MAC + bytes(range(1, 51))
    peer.sendto(second, (LOOPBACK, local))
    wait_for(z, RI)
    status = read_status(z, RX_LIST)
    assert status & (RX_FS | RX_LS) == RX_FS | RX_LS and status >> 16 & 0x3FFF == len(second) + 4
    assert z.read(RX_BUFS, len(second)) == second

    # A frame half stored when the list ran out is finished by the next arrival once its buffer is back.
    descriptor(z, RX_LIST, 1, OWN, 256 | RER, RX_BUFS + 0x1000, stride=16)
    csr(z, 5, 0xFFFF_FFFF)
    long = MAC + bytes((i * 7) & 0xFF for i in range(400))
    peer.sendto(long, (LOOPBACK, local))
    wait_for(z, RU)
    assert read_status(z, RX_LIST + 16) & (RX_FS | RX_LS | OWN) == RX_FS
    descriptor(z, RX_LIST, 0, OWN, 256, RX_BUFS + 0x2000, stride=16)
    csr(z, 5, 0xFFFF_FFFF)
    peer.sendto(MAC + bytes(50), (LOOPBACK, local))
    wait_for(z, RI)
    status = read_status(z, RX_LIST)
    assert status & RX_LS and status >> 16 & 0x3FFF == len(long) + 4
    assert z.read(RX_BUFS + 0x1000, 256) + z.read(RX_BUFS + 0x2000, len(long) - 256) == long


def test_a_transmit_list_on_the_registers_does_not_reenter_the_device(launch):
    # The memory BAR at 0x1000_0000: a transmit list placed on CSR1 reads as owned descriptors, and writing one back
    # would be a transmit poll demand from inside the transmit run. The device's own DMA does not reach its
    # registers, so the run ends and the device goes on.
    vm = launch(BASE, "-device tulip,mac=52:54:00:12:34:56,addr=3", ztest=True)
    z = find_card(vm.ztest)
    config = ECAM + (3 << 15)
    bar = 0x1000_0000
    z.writel(config + 0x14, bar)
    z.writew(config + 0x04, 0x7)
    csr(z, 6, ST)
    csr(z, 4, bar + 8)
    csr(z, 1, 0)
    assert vm.zmp("query-status")["status"] == "running"


def test_descriptors_in_big_endian_order(launch):
    """With CSR0's descriptor byte order bit set, the device reads and writes its descriptors' words big-endian."""
    z, _ = launch_card(launch)
    csr(z, 0, 1 << 20)

    def big_descriptor(base, index, status, control, buf1, buf2=0):
        z.write(base + 16 * index, struct.pack(">4I", status, control, buf1, buf2))

    frame = MAC + MAC + bytes(range(100))
    z.write(TX_BUFS, frame)
    big_descriptor(RX_LIST, 0, OWN, RER | 2000, RX_BUFS)
    big_descriptor(TX_LIST, 0, OWN, FS | LS | len(frame), TX_BUFS)
    big_descriptor(TX_LIST, 1, 0, RER, 0)
    start(z, SR | ST | PR | 1 << 10)
    wait_for(z, RI)
    assert z.read(RX_BUFS, len(frame)) == frame
    rx_status = struct.unpack(">I", z.read(RX_LIST, 4))[0]
    assert not rx_status & OWN and rx_status & (RX_FS | RX_LS) == RX_FS | RX_LS
    assert (rx_status >> 16) & 0x3FFF >= len(frame)
    assert not struct.unpack(">I", z.read(TX_LIST, 4))[0] & OWN
