"""The LAN9118 Ethernet controller of the MPS2 boards through the test protocol: its identification, a frame sent
and received back through the PHY's loopback, the receive FIFOs, their dump and the frames they drop when full,
the timer and the 16-bit bus."""

import struct
import zlib

import pytest

from harness.waiting import step_until, wait_until

BASE = 0x40200000
RX_DATA, TX_DATA, RX_STATUS, TX_STATUS = 0x00, 0x20, 0x40, 0x48
ID_REV, IRQ_CFG, INT_STS, INT_EN, BYTE_TEST = 0x50, 0x54, 0x58, 0x5C, 0x64
RX_CFG, TX_CFG, HW_CFG, RX_FIFO_INF, TX_FIFO_INF = 0x6C, 0x70, 0x74, 0x7C, 0x80
GPT_CFG, GPT_CNT, RX_DROP, MAC_CSR_CMD, MAC_CSR_DATA, E2P_CMD = 0x8C, 0x90, 0xA0, 0xA4, 0xA8, 0xB0
MAC_CR, ADDRH, ADDRL, MII_ACC, MII_DATA = 1, 2, 3, 6, 7
RXEN, PRMS = 1 << 2, 1 << 18
GPT_INT, RXE_INT, SW_INT, TX_IOC_INT, RXDF_INT = 1 << 19, 1 << 14, 1 << 31, 1 << 21, 1 << 6
IRQ_LINE = 13


@pytest.fixture
def nic(launch):
    z = launch("-M mps2-an385 -nodefaults -nic none", zmp=False, ztest=True).ztest
    z("irq_intercept_in", "/machine/armv7m")
    return z


def mac_write(z, index, value):
    z.writel(BASE + MAC_CSR_DATA, value)
    z.writel(BASE + MAC_CSR_CMD, 0x80000000 | index)


def mac_read(z, index):
    z.writel(BASE + MAC_CSR_CMD, 0xC0000000 | index)
    return z.readl(BASE + MAC_CSR_DATA)


def phy_write(z, reg, value):
    mac_write(z, MII_DATA, value)
    mac_write(z, MII_ACC, reg << 6 | 2)


def phy_read(z, reg):
    mac_write(z, MII_ACC, reg << 6)
    return mac_read(z, MII_DATA)


def send(z, frame, tag=0x1234, ioc=False):
    """One buffer that is the whole frame: command A, command B, then the data words."""
    z.writel(BASE + TX_DATA, (1 << 31 if ioc else 0) | 1 << 13 | 1 << 12 | len(frame))
    z.writel(BASE + TX_DATA, tag << 16 | len(frame))
    padded = frame + bytes(-len(frame) % 4)
    for (word,) in struct.iter_unpack("<I", padded):
        z.writel(BASE + TX_DATA, word)


def loopback(z):
    mac_write(z, MAC_CR, PRMS | RXEN)
    phy_write(z, 0, 0x4000)


def frame(length, first=0x02):
    return bytes([0xFF] * 6 + [first, 0, 0, 0, 0, 1] + [0x08, 0x00]) + bytes(range(length - 14))


def test_identification_and_reset_state(nic):
    z = nic
    assert z.readl(BASE + BYTE_TEST) == 0x87654321
    assert z.readl(BASE + ID_REV) == 0x01180001
    assert z.readl(BASE + HW_CFG) == 0x00050004
    assert mac_read(z, MAC_CR) == PRMS  # promiscuous, but not receiving
    assert phy_read(z, 2) == 0x0007 and phy_read(z, 3) == 0xC0D1
    assert phy_read(z, 1) & 0x24 == 0x24  # link up, autonegotiation done
    assert phy_read(z, 29) == 0xC0 and phy_read(z, 29) == 0  # cleared on read
    # The EEPROM held the MAC address, which the MAC's address registers show.
    assert z.readl(BASE + E2P_CMD) & 0x10
    mac_write(z, ADDRL, 0x44332211)
    mac_write(z, ADDRH, 0x6655)
    assert (mac_read(z, ADDRL), mac_read(z, ADDRH)) == (0x44332211, 0x6655)


@pytest.mark.parametrize("log, shown", [("", False), ("-d guest_errors", True)])
def test_registers_the_phy_lacks_are_told_in_the_guest_error_log(launch, log, shown):
    vm = launch("-M mps2-an385 -nodefaults -nic none", log, zmp=False, ztest=True)
    assert phy_read(vm.ztest, 7) == 0
    phy_write(vm.ztest, 7, 1)
    assert ("PHY read reg 7" in vm.output and "PHY write reg 7 = 0x0001" in vm.output) == shown


def test_a_frame_loops_back_with_its_crc(nic):
    z = nic
    loopback(z)
    z.writel(BASE + INT_EN, TX_IOC_INT)
    sent = frame(60)
    send(z, sent, tag=0xBEEF, ioc=True)
    assert z.readl(BASE + TX_FIFO_INF) == 1 << 16 | 4608
    assert z.readl(BASE + TX_STATUS) == 0xBEEF << 16
    assert z.readl(BASE + INT_STS) & TX_IOC_INT
    assert z.readl(BASE + RX_FIFO_INF) == 1 << 16 | 16 * 4
    status = z.readl(BASE + RX_STATUS)
    assert status == 64 << 16 | 1 << 13  # length with the CRC; broadcast
    words = b"".join(struct.pack("<I", z.readl(BASE + RX_DATA)) for _ in range(16))
    crc = zlib.crc32(sent, 0xFFFFFFFF)
    assert words == sent + crc.to_bytes(4, "big")
    # Nothing more to read: RXE.
    assert z.readl(BASE + RX_DATA) == 0
    assert z.readl(BASE + INT_STS) & RXE_INT


def test_received_frames_are_aligned_and_padded(nic):
    z = nic
    loopback(z)
    z.writel(BASE + RX_CFG, 1 << 30 | 2 << 8)  # two bytes before the frame; frames padded to four words
    send(z, frame(62))  # 2 + 62 + 4 bytes: 17 words, then 3 of padding
    z.readl(BASE + RX_STATUS)
    words = [z.readl(BASE + RX_DATA) for _ in range(20)]
    assert words[0] & 0xFFFF == 0 and words[0] >> 16 == 0xFFFF
    assert words[17:] == [0, 0, 0]
    assert z.readl(BASE + RX_FIFO_INF) == 0
    assert not z.readl(BASE + INT_STS) & RXE_INT


def fill_and_drop(z):
    loopback(z)
    z.writel(BASE + INT_EN, RXDF_INT)
    # Five 2000-byte frames take 2505 of the 2640 words of the RX data FIFO; the sixth does not fit.
    big = frame(14) + bytes(1986)
    for _ in range(5):
        send(z, big)
    assert z.readl(BASE + RX_FIFO_INF) >> 16 == 5 and not z.readl(BASE + INT_STS) & RXDF_INT
    send(z, big)
    assert z.readl(BASE + RX_FIFO_INF) >> 16 == 5
    assert z.readl(BASE + INT_STS) & RXDF_INT and z.readl(BASE + IRQ_CFG) & 0x1000


def test_a_frame_that_finds_the_fifo_full_is_counted_as_dropped(nic):
    fill_and_drop(nic)
    assert nic.readl(BASE + RX_DROP) == 1 and nic.readl(BASE + RX_DROP) == 0  # cleared by the read


def test_the_drop_count_is_saved(launch, tmp_path):
    vm = launch("-M mps2-an385 -nodefaults -nic none", ztest=True)
    fill_and_drop(vm.ztest)
    stream = tmp_path / "stream"
    vm.zmp("stop")
    vm.zmp("migrate", uri=f"exec:cat > {stream}")
    wait_until(lambda: vm.zmp("query-migrate").get("status") == "completed", lambda: vm.zmp("query-migrate"),
               timeout=60, interval=0.05)
    destination = launch("-M mps2-an385 -nodefaults -nic none", f"-incoming 'exec:cat {stream}'", ztest=True)
    wait_until(lambda: destination.zmp("query-status")["status"] != "inmigrate", timeout=60, interval=0.05)
    assert destination.ztest.readl(BASE + RX_DROP) == 1


def test_a_dump_during_a_half_read_frame_leaves_the_next_one_whole(nic):
    z = nic
    loopback(z)
    send(z, frame(60))
    z.readl(BASE + RX_STATUS)
    for _ in range(5):
        z.readl(BASE + RX_DATA)
    z.writel(BASE + RX_CFG, 0x8000)  # RX_DUMP
    assert z.readl(BASE + RX_FIFO_INF) == 0
    sent = frame(64, first=0x04)
    send(z, sent)
    assert z.readl(BASE + RX_FIFO_INF) == 1 << 16 | 17 * 4
    assert z.readl(BASE + RX_STATUS) == 68 << 16 | 1 << 13
    words = b"".join(struct.pack("<I", z.readl(BASE + RX_DATA)) for _ in range(17))
    assert words[:64] == sent
    # The frame is over: no word of the dumped one is left to read.
    assert z.readl(BASE + RX_DATA) == 0
    assert z.readl(BASE + INT_STS) & RXE_INT
    assert z.readl(BASE + RX_FIFO_INF) == 0


def test_the_filter_refuses_other_unicast_addresses(nic):
    z = nic
    mac_write(z, ADDRL, 0x00000002)
    mac_write(z, ADDRH, 0x0100)
    mac_write(z, MAC_CR, RXEN)  # perfect filtering
    phy_write(z, 0, 0x4000)
    send(z, bytes([0x02, 0, 0, 0, 0, 2]) + frame(60)[6:])
    assert z.readl(BASE + RX_FIFO_INF) == 0
    send(z, bytes([0x02, 0, 0, 0, 0, 1]) + frame(60)[6:])
    assert z.readl(BASE + RX_FIFO_INF) >> 16 == 1


def test_interrupt_line_software_interrupt_and_timer(nic):
    z = nic
    z.writel(BASE + IRQ_CFG, 0x111)  # enabled, active high, push-pull
    assert not z.irq(IRQ_LINE)
    z.writel(BASE + INT_EN, SW_INT)
    assert z.irq(IRQ_LINE)
    z.writel(BASE + INT_STS, SW_INT)
    assert not z.irq(IRQ_LINE)
    z.writel(BASE + INT_EN, GPT_INT)
    z.writel(BASE + GPT_CFG, 1 << 29 | 10)  # 10 ticks of 100 us
    z.clock_step(900_000)
    assert not z.irq(IRQ_LINE)
    z.clock_step(200_000)
    assert z.irq(IRQ_LINE)
    assert z.readl(BASE + GPT_CNT) > 0xFF00  # reloaded from 0xffff


def test_sixteen_bit_bus(launch):
    z = launch("-M mps2-an385 -nodefaults -nic none -global lan9118.mode_16bit=1", zmp=False, ztest=True).ztest
    assert (z.readw(BASE + BYTE_TEST), z.readw(BASE + BYTE_TEST + 2)) == (0x4321, 0x8765)
    assert z.readl(BASE + HW_CFG) == 0x00050000
    z.writew(BASE + INT_EN, 0x0000)
    assert z.readl(BASE + INT_STS) == 0  # half a write does nothing yet
    z.writew(BASE + INT_EN + 2, 0x8000)
    assert z.readl(BASE + INT_STS) & SW_INT


def test_frames_travel_through_a_udp_back_end(launch):
    from system.test_net import LOOPBACK, free_udp_port, start_with_free_ports, udp_socket
    peer = udp_socket()

    def make():
        local = free_udp_port()
        return launch(f"-M mps2-an385 -nodefaults -nic socket,model=lan9118,udp={LOOPBACK}:{peer.getsockname()[1]},"
                      f"localaddr={LOOPBACK}:{local}", zmp=False, ztest=True).ztest, local

    try:
        z, local = start_with_free_ports(make)
        mac_write(z, MAC_CR, PRMS | RXEN)
        sent = frame(60)
        send(z, sent)
        assert peer.recv(2048) == sent
        incoming = frame(100, first=0x06)
        peer.sendto(incoming, (LOOPBACK, local))
        step_until(z, lambda: z.readl(BASE + RX_FIFO_INF) >> 16, "the frame did not come in", steps=500, step=1000)
        assert z.readl(BASE + RX_STATUS) == 104 << 16 | 1 << 13
        words = b"".join(struct.pack("<I", z.readl(BASE + RX_DATA)) for _ in range(26))
        assert words[:100] == incoming
    finally:
        peer.close()
