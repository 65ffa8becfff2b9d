"""The RTL8139C+ through the test protocol on the virt board: reset values, the EEPROM behind 9346CR, the C mode
receive ring with its header, CRC, wrap and overflow, the four transmit slots, C+ descriptor rings with tag
insertion, TCP segmentation and receive overflow counted in the tally dump, the timer, and saved state."""

import struct
import zlib

import pytest

from harness.pci import find_function
from harness.packets import inet_checksum
from harness.waiting import step_until, wait_until
from system.test_net import LOOPBACK, launch_with_udp_peer

PORT = 0x3EFF_0000 + 0x1000
RAM = 0x4000_0000
RX_RING, TX_BUF, TX_RING, RX_DESC, RX_BUFS, TALLY = (RAM + 0x10_0000, RAM + 0x12_0000, RAM + 0x13_0000,
                                                     RAM + 0x14_0000, RAM + 0x15_0000, RAM + 0x18_0000)
MAC = bytes.fromhex("525400123456")

TSD0, TSAD0, RBSTART, CR, CAPR, CBR, IMR, ISR, TCR, RCR, TCTR, MPC, CFG9346 = (
    0x10, 0x20, 0x30, 0x37, 0x38, 0x3A, 0x3C, 0x3E, 0x40, 0x44, 0x48, 0x4C, 0x50)
TIMERINT, MSR, BMSR, CPCR, RDSAR, TPPOLL = 0x54, 0x58, 0x64, 0xE0, 0xE4, 0xD9
RE, TE, RST = 0x08, 0x04, 0x10
ROK, TOK, RXOVW, TIMEOUT = 0x01, 0x04, 0x10, 0x4000
OWN, EOR, FS, LS, LGSEN = 1 << 31, 1 << 30, 1 << 29, 1 << 28, 1 << 27


def find_card(z):
    config = find_function(z, 0x8139_10EC, "rtl8139")
    assert z.readb(config + 0x08) == 0x20 and z.readb(config + 0x34) == 0xDC
    z.writel(config + 0x10, 0x1000)
    z.writew(config + 0x04, 0x5)
    return z


BASE = "-M virt -cpu cortex-a57 -m 256M -nodefaults"


def launch_card(launch, peer=None, **options):
    if peer is None:
        vm = launch(BASE, "-device rtl8139,mac=52:54:00:12:34:56,addr=3", ztest=True, **options)
        return find_card(vm.ztest), vm, None
    vm, local = launch_with_udp_peer(launch, peer, BASE, "-device rtl8139,netdev=n0,mac=52:54:00:12:34:56", ztest=True)
    return find_card(vm.ztest), vm, local


def r8(z, offset, value=None):
    return z.readb(PORT + offset) if value is None else z.writeb(PORT + offset, value)


def r16(z, offset, value=None):
    return z.readw(PORT + offset) if value is None else z.writew(PORT + offset, value)


def r32(z, offset, value=None):
    return z.readl(PORT + offset) if value is None else z.writel(PORT + offset, value)


def eeprom_command(z, bits, clocks_out=0):
    """Clocks the bits in through 9346CR in EEPROM mode, then clocks out as many bits as asked."""
    r8(z, CFG9346, 0x80)
    r8(z, CFG9346, 0x88)
    for bit in bits:
        r8(z, CFG9346, 0x88 | bit << 1)
        r8(z, CFG9346, 0x8C | bit << 1)
        r8(z, CFG9346, 0x88 | bit << 1)
    word = 0
    for _ in range(clocks_out):
        r8(z, CFG9346, 0x8C)
        word = word << 1 | (r8(z, CFG9346) & 1)
        r8(z, CFG9346, 0x88)
    r8(z, CFG9346, 0x00)
    return word


def eeprom_read(z, address):
    return eeprom_command(z, [1, 1, 0] + [(address >> i) & 1 for i in range(5, -1, -1)], 16)


def wait_for(z, bits):
    step_until(z, lambda: r16(z, ISR) & bits, f"no ISR {bits:#x}", steps=500, step=1000)


def test_reset_values_and_eeprom(launch):
    z, _, _ = launch_card(launch)
    assert r16(z, BMSR) == 0x782D and r8(z, MSR) == 0xD0 and r8(z, CR) == 0x11
    assert r32(z, TCR) == 0x7480_0000 and r8(z, TCR + 3) == 0x74
    assert bytes(r8(z, i) for i in range(6)) == MAC
    assert [eeprom_read(z, a) for a in (0, 1, 2, 7, 8, 9, 10)] == [
        0x8129, 0x10EC, 0x8139, *struct.unpack("<3H", MAC), 0]
    # A write command with its data leaves the word as it was.
    eeprom_command(z, [1, 0, 1] + [0, 0, 0, 0, 1, 0] + [1] * 16)
    assert eeprom_read(z, 2) == 0x8139
    # CAPR trails the read pointer by 16.
    r16(z, CAPR, 0xFFF0)
    assert r16(z, CAPR) == 0xFFF0
    r8(z, CR, RE | TE)
    assert r8(z, CR) == RE | TE | 0x01


def c_mode_receiver(z, rcr=0x0000000E):
    r32(z, RBSTART, RX_RING)
    r8(z, CR, RE | TE)
    r32(z, RCR, rcr)
    r16(z, IMR, 0xFFFF)


def deliver(z, peer, local, frame):
    peer.sendto(frame, (LOOPBACK, local))
    wait_for(z, ROK)
    r16(z, ISR, 0xFFFF)


def test_c_mode_ring(launch, peer):
    z, _, local = launch_card(launch, peer)
    c_mode_receiver(z)
    frame = MAC + bytes([2, 0, 0, 0, 0, 1]) + bytes(range(88))
    deliver(z, peer, local, frame)
    assert r16(z, CBR) == 108 and r8(z, CR) & 1 == 0
    stored = z.read(RX_RING, 108)
    assert struct.unpack("<I", stored[:4])[0] == 0x0068_4001
    assert stored[4:104] == frame and struct.unpack("<I", stored[104:108])[0] == zlib.crc32(frame)

    # A 60-byte frame that starts 12 bytes before the end of an 8 KiB ring continues at its start.
    r32(z, RCR, 0x0E)  # resets the ring pointers
    z.write(RX_RING, bytes(8192))
    r16(z, CAPR, 8180 - 16)
    # Move the write pointer to 8180 by receiving frames of the right sizes: 8180 = 45 * 180 + 80.
    for _ in range(45):
        deliver(z, peer, local, MAC + bytes(166))  # 4 + 172 + 4 = 180
        r16(z, CAPR, r16(z, CBR) - 16)
    deliver(z, peer, local, MAC + bytes(66))  # 4 + 72 + 4 = 80
    r16(z, CAPR, r16(z, CBR) - 16)
    assert r16(z, CBR) == 8180
    short = MAC + bytes([2, 0, 0, 0, 0, 9]) + bytes(range(1, 49))
    deliver(z, peer, local, short)
    assert z.read(RX_RING + 8180, 12) == struct.pack("<I", 0x0040_4001) + short[:8]
    assert z.read(RX_RING, 56) == short[8:] + struct.pack("<I", zlib.crc32(short))
    assert r16(z, CBR) == 56

    # Fill the ring without reading it: the frame that would not fit waits, with an overflow.
    r32(z, MPC, 0)
    fill_until_overflow(z, peer, local)
    assert r32(z, MPC) >= 1
    # Freeing the ring lets the waiting frame in.
    r16(z, CAPR, r16(z, CBR) - 16)
    wait_for(z, ROK)


def fill_until_overflow(z, peer, local):
    while True:
        peer.sendto(MAC + bytes(1500), (LOOPBACK, local))
        wait_for(z, ROK | RXOVW)
        status = r16(z, ISR)
        r16(z, ISR, 0xFFFF)
        if status & RXOVW:
            return


@pytest.mark.parametrize("restart", ["receive configuration", "chip reset"])
def test_c_mode_ring_emptied_without_the_read_pointer(launch, peer, restart):
    # A driver that recovers from an overflow by restarting its receiver never writes CAPR: the ring it starts
    # with is empty. Reception goes on, with the frame that waited when the configuration alone was rewritten.
    z, _, local = launch_card(launch, peer)
    c_mode_receiver(z)
    fill_until_overflow(z, peer, local)
    if restart == "chip reset":
        r8(z, CR, RST)
        c_mode_receiver(z)
        frame = MAC + bytes([2, 0, 0, 0, 0, 7]) + bytes(range(50))
        peer.sendto(frame, (LOOPBACK, local))
    else:
        frame = MAC + bytes(1500)
        r32(z, RCR, 0x0E)
    wait_for(z, ROK)
    assert z.read(RX_RING + 4, len(frame)) == frame and r16(z, CBR) == (len(frame) + 8 + 3) & ~3


def test_c_mode_frame_longer_than_the_ring(launch, peer):
    # An empty ring takes only a frame whose entry (header, frame and CRC in dwords) is smaller than the
    # ring; a longer one is dropped as an overflow and writes nothing, with or without WRAP.
    z, _, local = launch_card(launch, peer)
    c_mode_receiver(z)
    for rcr, size, taken in [(0x0E, 9000, False), (0x8E, 9000, False), (0x0E, 8184, False), (0x0E, 8000, True)]:
        r32(z, RCR, rcr)  # resets the ring pointers
        z.write(RX_RING, bytes(8192 + 2048))
        r32(z, MPC, 0)
        r16(z, ISR, 0xFFFF)
        frame = MAC + bytes([2, 0, 0, 0, 0, 1]) + bytes([0xEE]) * (size - 12)
        peer.sendto(frame, (LOOPBACK, local))
        wait_for(z, ROK | RXOVW)
        status = r16(z, ISR)
        r16(z, ISR, 0xFFFF)
        assert (rcr, size, status & (ROK | RXOVW)) == (rcr, size, ROK if taken else RXOVW)
        if taken:
            assert z.read(RX_RING + 4, size) == frame and r16(z, CBR) == size + 8
        else:
            assert r32(z, MPC) == 1 and r16(z, CBR) == 0
            assert z.read(RX_RING, 8192 + 2048) == bytes(8192 + 2048)


def test_transmit_slots_and_loopback(launch, peer):
    z, _, _ = launch_card(launch, peer)
    r8(z, CR, RE | TE)
    frames = [bytes([i]) * (60 + i) for i in range(5)]
    for i, frame in enumerate(frames):
        slot = i % 4
        z.write(TX_BUF + 0x800 * slot, frame)
        r32(z, TSAD0 + 4 * slot, TX_BUF + 0x800 * slot)
        r32(z, TSD0 + 4 * slot, len(frame))
        assert peer.recv(2048) == frame
        assert r32(z, TSD0 + 4 * slot) & 0xA000 == 0xA000
    assert r16(z, 0x60) & 0xF00F == 0xF00F

    # Transmit loopback delivers to the card's own ring.
    c_mode_receiver(z, 0x0E)
    r32(z, TCR, 0x0006_0000)
    frame = b"\xff" * 6 + MAC + bytes(50)
    z.write(TX_BUF, frame)
    r32(z, TSAD0 + 4 * 1, TX_BUF)
    r32(z, TSD0 + 4 * 1, len(frame))
    wait_for(z, ROK)
    assert z.read(RX_RING, 4) == struct.pack("<I", 0x0042_2001)


def cplus(z):
    r8(z, CR, RE | TE)
    r16(z, CPCR, 0x0003)
    r32(z, TSAD0, TX_RING & 0xFFFF_FFFF)
    r32(z, TSAD0 + 4, 0)


def send_cplus(z, frame, dw0=0, dw1=0):
    z.write(TX_BUF, frame)
    z.write(TX_RING, struct.pack("<4I", OWN | EOR | FS | LS | dw0 | len(frame), dw1, TX_BUF, 0))
    r8(z, TPPOLL, 0x40)
    assert struct.unpack("<I", z.read(TX_RING, 4))[0] & OWN == 0


def tcp_segment_fields(frame):
    ip, tcp = frame[14:34], frame[34:]
    assert inet_checksum(ip) == 0
    assert inet_checksum(ip[12:20] + struct.pack(">BBH", 0, 6, len(tcp)) + tcp) == 0
    return struct.unpack(">H", ip[4:6])[0], struct.unpack(">I", tcp[4:8])[0], tcp[13], len(tcp) - 20


def test_cplus_tag_segmentation_and_tally(launch, peer):
    z, _, local = launch_card(launch, peer)
    cplus(z)
    frame = bytes(range(60))
    send_cplus(z, frame, dw1=1 << 17 | 0x0500)
    assert peer.recv(2048) == frame[:12] + b"\x81\x00\x00\x05" + frame[12:]

    payload = bytes((i * 13) & 0xFF for i in range(3000))
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + 20 + len(payload), 0x1234, 0, 64, 6, 0, bytes([10, 0, 0, 1]),
                     bytes([10, 0, 0, 2]))
    tcp = struct.pack(">HHIIBBHHH", 1000, 2000, 0x10000, 0, 5 << 4, 0x19, 65535, 0, 0)
    big = b"\x02" * 6 + MAC + b"\x08\x00" + ip + tcp + payload
    send_cplus(z, big, dw0=LGSEN | 1460 << 16)
    segments = [peer.recv(4096) for _ in range(3)]
    fields = [tcp_segment_fields(s) for s in segments]
    assert fields == [(0x1234, 0x10000, 0x10, 1460), (0x1235, 0x10000 + 1460, 0x10, 1460),
                      (0x1236, 0x10000 + 2920, 0x19, 80)]
    assert b"".join(s[54:] for s in segments) == payload
    # Without an MSS the frame goes as it is.
    send_cplus(z, big[:200], dw0=LGSEN)
    assert peer.recv(4096) == big[:200]

    # A receive descriptor too small for the frame: overflow, counted, and the descriptor left alone.
    r32(z, RDSAR, RX_DESC & 0xFFFF_FFFF)
    r32(z, RDSAR + 4, 0)
    r32(z, RCR, 0x0E)
    r16(z, IMR, 0xFFFF)
    descriptor = struct.pack("<4I", OWN | EOR | 100, 0, RX_BUFS, 0)
    z.write(RX_DESC, descriptor)
    peer.sendto(MAC + bytes(186), (LOOPBACK, local))
    wait_for(z, RXOVW)
    assert z.read(RX_DESC, 16) == descriptor and r32(z, MPC) == 1
    # A large enough one takes the next frame and is written back.
    z.write(RX_DESC, struct.pack("<4I", OWN | EOR | 1536, 0, RX_BUFS, 0))
    incoming = MAC + bytes([2, 0, 0, 0, 0, 5]) + bytes(range(90))
    peer.sendto(incoming, (LOOPBACK, local))
    wait_for(z, ROK)
    dw0, dw1 = struct.unpack("<2I", z.read(RX_DESC, 8))
    assert dw0 == EOR | FS | LS | 1 << 25 | (len(incoming) + 4) and dw1 & 1 << 16 == 0
    assert z.read(RX_BUFS, len(incoming) + 4) == incoming + struct.pack("<I", zlib.crc32(incoming))

    r32(z, TSD0 + 4, 0)
    r32(z, TSD0, TALLY | 0x8)
    assert r32(z, TSD0) & 0x8 == 0
    tx_ok, rx_ok, _, rx_err, miss = struct.unpack("<QQQIH", z.read(TALLY, 30))
    assert (tx_ok, rx_ok, rx_err, miss) == (3, 1, 1, 1)
    assert struct.unpack("<Q", z.read(TALLY + 40, 8))[0] == 2  # frames to our own address


def test_timer_interrupt(launch):
    z, _, _ = launch_card(launch)
    r16(z, IMR, TIMEOUT)
    r32(z, TIMERINT, 33333)
    r32(z, TCTR, 0)
    start = z.clock_step(0)
    while not r16(z, ISR) & TIMEOUT:
        now = z.clock_step()
        assert now - start <= 1_000_000
    assert z.clock_step(0) - start >= 999_000
    r16(z, ISR, TIMEOUT)
    assert r16(z, ISR) & TIMEOUT == 0
    assert z.clock_step() - start == pytest.approx(33333 * 30 + 30 * 2**32, abs=1000)
    assert r16(z, ISR) & TIMEOUT


def test_saved_state(launch, tmp_path):
    z, vm, _ = launch_card(launch)
    cplus(z)
    r32(z, RBSTART, RX_RING)
    r32(z, RCR, 0x0000180E)
    r16(z, IMR, 0x0055)
    r8(z, 0x08, 0xA5)
    send_cplus(z, bytes(60))
    stream = tmp_path / "stream"
    vm.zmp("stop")
    vm.zmp("migrate", uri=f"exec:cat > {stream}")
    wait_until(lambda: vm.zmp("query-migrate").get("status") == "completed", lambda: vm.zmp("query-migrate"),
               timeout=60, interval=0.05)
    destination = launch(BASE, "-device rtl8139,mac=52:54:00:12:34:56,addr=3", f"-incoming 'exec:cat {stream}'",
                         ztest=True)
    wait_until(lambda: destination.zmp("query-status")["status"] != "inmigrate", timeout=60, interval=0.05)
    z = destination.ztest
    assert r32(z, RBSTART) == RX_RING and r32(z, RCR) == 0x0000180E and r16(z, IMR) == 0x0055
    assert r8(z, 0x08) == 0xA5 and r16(z, CPCR) == 0x0003 and r16(z, BMSR) == 0x782D
    r32(z, TSD0 + 4, 0)
    r32(z, TSD0, TALLY | 0x8)
    assert struct.unpack("<Q", z.read(TALLY, 8))[0] == 1
