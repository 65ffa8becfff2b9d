"""The 8254x gigabit controller through the test protocol on the virt board's PCI bus: the EEPROM by both of its
interfaces, the PHY behind MDIC, the statistics registers, and frames that go round through the PHY's loopback:
short frames padded, TCP segmentation with its header rewrites and checksums, and VLAN tag stripping."""

import struct

import pytest

from harness.pci import find_function
from harness.packets import CLIENT, GUEST, inet_checksum, tcp_fields
from harness.waiting import receive, step_until, wait_until
from system.test_net import LOOPBACK, free_udp_port, start_with_free_ports, udp_socket

BAR = 0x1000_0000
RAM = 0x4000_0000
TX_RING, RX_RING, TX_BUF, RX_BUFS = RAM + 0x10_0000, RAM + 0x11_0000, RAM + 0x12_0000, RAM + 0x20_0000
MAC = bytes.fromhex("525400123456")

CTRL, STATUS, EECD, EERD, MDIC, VET, ICR, ITR, ICS, IMS = 0x0, 0x8, 0x10, 0x14, 0x20, 0x38, 0xC0, 0xC4, 0xC8, 0xD0
RCTL, TCTL = 0x100, 0x400
RDBAL, RDBAH, RDLEN, RDH, RDT = 0x2800, 0x2804, 0x2808, 0x2810, 0x2818
TDBAL, TDBAH, TDLEN, TDH, TDT = 0x3800, 0x3804, 0x3808, 0x3810, 0x3818
PRC64, GPRC, GORCL, GORCH, TORL, TSCTC, TPT = 0x405C, 0x4074, 0x4088, 0x408C, 0x40C0, 0x40F8, 0x40D4
IP4AT = 0x5840
TXDW, TXQE, RXT0 = 0x01, 0x02, 0x80
RX_DESCS = 16


BASE = "-M virt -cpu cortex-a57 -m 256M -nodefaults -device e1000,mac=52:54:00:12:34:56"


def launch_nic(launch, *properties):
    return find_nic(launch(BASE + "".join("," + p for p in properties), zmp=False, ztest=True).ztest)


def find_nic(z):
    config = find_function(z, 0x100E_8086, "controller")
    z.writel(config + 0x10, BAR)
    z.writew(config + 0x04, 0x6)  # memory and bus master
    return z


@pytest.fixture
def z(launch):
    return launch_nic(launch)


def reg(z, offset, value=None):
    if value is None:
        return z.readl(BAR + offset)
    z.writel(BAR + offset, value)
    return None


def mdic(z, value):
    reg(z, MDIC, value)
    return reg(z, MDIC)


def phy_read(z, register):
    return mdic(z, 1 << 27 | 1 << 21 | register << 16)


def eecd_read_word(z, address):
    """Microwire: chip select, the start bit and read opcode 110, six address bits, then 16 data bits."""
    reg(z, EECD, 0x2)

    def clock(bit):
        reg(z, EECD, 0x2 | bit << 2)
        reg(z, EECD, 0x3 | bit << 2)
        reg(z, EECD, 0x2 | bit << 2)

    for bit in [1, 1, 0] + [(address >> i) & 1 for i in range(5, -1, -1)]:
        clock(bit)
    word = 0
    for _ in range(16):
        reg(z, EECD, 0x3)
        word = word << 1 | (reg(z, EECD) >> 3 & 1)
        reg(z, EECD, 0x2)
    reg(z, EECD, 0)
    return word


def test_eeprom_phy_and_register_rules(z):
    words = []
    for address in range(64):
        reg(z, EERD, address << 8 | 1)
        value = reg(z, EERD)
        assert value & 0x10
        words.append(value >> 16)
    assert struct.pack("<3H", *words[:3]) == MAC
    assert words[11] == words[13] == 0x100E
    assert sum(words) & 0xFFFF == 0xBABA
    reg(z, EERD, 64 << 8 | 1)
    assert reg(z, EERD) == 64 << 8 | 0x10
    assert [eecd_read_word(z, a) for a in (0, 1, 2, 63)] == [words[0], words[1], words[2], words[63]]

    assert phy_read(z, 2) == 1 << 28 | 1 << 27 | 1 << 21 | 2 << 16 | 0x0141
    assert phy_read(z, 3) & 0xFFFF == 0x0C20
    assert phy_read(z, 7) & (1 << 30 | 1 << 28) == 1 << 30 | 1 << 28
    assert mdic(z, 1 << 27 | 2 << 21 | 2 << 16) & 1 << 30  # another PHY address

    reg(z, CTRL, reg(z, CTRL) | 1 << 26)
    assert reg(z, CTRL) & 1 << 26 == 0
    assert reg(z, STATUS) & 2
    assert reg(z, VET) == 0x8100

    # Causes: ICS sets, ICR reads and clears, ICS mirrors it.
    reg(z, ICS, 0x4)
    assert reg(z, ICS) == 0x4
    assert reg(z, ICR) == 0x4
    assert reg(z, ICS) == 0


def test_without_extra_registers(launch):
    z = launch_nic(launch, "extra_mac_registers=off")
    reg(z, IP4AT, 0x11)
    reg(z, IP4AT + 4, 0x22)
    assert (reg(z, IP4AT), reg(z, IP4AT + 4)) == (0, 0x22)
    assert reg(z, PRC64) == 0


def setup_rings(z, ctrl=0):
    for i in range(RX_DESCS):
        z.write(RX_RING + i * 16, struct.pack("<QHHBBH", RX_BUFS + i * 0x800, 0, 0, 0, 0, 0))
    reg(z, RDBAL, RX_RING)
    reg(z, RDBAH, 0)
    reg(z, RDLEN, RX_DESCS * 16)
    reg(z, RDH, 0)
    reg(z, RDT, RX_DESCS - 1)
    reg(z, TDBAL, TX_RING)
    reg(z, TDBAH, 0)
    reg(z, TDLEN, 64 * 16)
    reg(z, TDH, 0)
    reg(z, TDT, 0)
    if ctrl:
        reg(z, CTRL, reg(z, CTRL) | ctrl)
    reg(z, RCTL, 1 << 1 | 1 << 3 | 1 << 15)  # enabled, unicast promiscuous, broadcast
    z.clock_step(1_000_000_000)  # the receive hold after an RCTL write
    mdic(z, 1 << 26 | 1 << 21 | 0 << 16 | 0x4140)  # PHY loopback, auto-negotiation off
    reg(z, TCTL, 1 << 1)


class Ring:
    def __init__(self, z):
        self.z = z
        self.tail = 0
        self.rx = 0

    def send(self, *descriptors):
        """Each descriptor is (buffer bytes or None for a context, lower, upper)."""
        z = self.z
        offset = 0
        for data, lower, upper, *address in descriptors:
            buffer = 0
            if data is not None:
                buffer = TX_BUF + offset
                z.write(buffer, data)
                offset += (len(data) + 15) & ~15
            z.write(TX_RING + self.tail * 16, struct.pack("<QII", address[0] if address else buffer, lower, upper))
            self.tail += 1
        reg(z, TDT, self.tail)
        assert reg(z, TDH) == self.tail

    def received(self):
        z = self.z
        frames = []
        while True:
            desc = z.read(RX_RING + self.rx * 16, 16)
            _, length, _, status, _, special = struct.unpack("<QHHBBH", desc)
            if not status & 1:
                return frames
            frames.append((z.read(RX_BUFS + self.rx * 0x800, length), status, special))
            self.rx += 1


def test_short_frame_is_padded_and_counted(z):
    setup_rings(z)
    ring = Ring(z)
    frame = MAC + bytes.fromhex("020000000001") + b"\x08\x06" + bytes(range(26))
    assert len(frame) == 40
    ring.send((frame, len(frame) | 1 << 24 | 1 << 27, 0))  # legacy: EOP, RS
    assert z.read(TX_RING + 12, 1)[0] & 1
    (data, status, _), = ring.received()
    assert len(data) == 64  # 60 bytes and the CRC, which SECRC clear counts
    assert data[:60] == frame + bytes(20)
    assert status == 0x07  # DD, EOP, IXSM
    assert reg(z, ICR) & (TXDW | TXQE | RXT0) == TXDW | TXQE | RXT0
    assert reg(z, GPRC) == 1 and reg(z, PRC64) == 1
    assert reg(z, TPT) == 1
    assert reg(z, GORCL) == 64
    assert reg(z, GORCH) == 0
    assert reg(z, GORCL) == 0  # reading the high word cleared both


def tcp_segment_request(payload_len):
    """A 54-byte header, then the data that is cut into segments."""
    tcp = struct.pack(">HHIIBBHHH", 1000, 80, 0x1000, 0, 5 << 4, 0x18 | 0x01, 65535, 0, 0)
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 0, 0x4242, 0x4000, 64, 6, 0, CLIENT, GUEST)
    # The guest leaves the pseudo-header sum, without the length, in the TCP checksum field.
    pseudo = inet_checksum(CLIENT + GUEST + struct.pack(">BBH", 0, 6, 0)) ^ 0xFFFF
    tcp = tcp[:16] + struct.pack(">H", pseudo) + tcp[18:]
    header = MAC + bytes.fromhex("020000000001") + b"\x08\x00" + ip + tcp
    return header, bytes(i % 253 for i in range(payload_len))


@pytest.mark.parametrize("payload_len, sizes", [(3000, [1448, 1448, 104]), (2896, [1448, 1448, 0])])
def test_tcp_segmentation(z, payload_len, sizes):
    setup_rings(z)
    ring = Ring(z)
    header, data = tcp_segment_request(payload_len)
    hdr_len, mss = len(header), 1448
    # Context: IPCSS 14, IPCSO 24, IPCSE 33, TUCSS 34, TUCSO 50; TCP, IPv4, segmentation.
    z.write(TX_RING, struct.pack("<8sII", bytes([14, 24, 33, 0, 34, 50, 0, 0]),
                                 payload_len | 1 << 24 | 1 << 25 | 1 << 26 | 1 << 29, hdr_len << 8 | mss << 16))
    ring.tail = 1
    lower = len(header + data) | 1 << 20 | 1 << 24 | 1 << 26 | 1 << 27 | 1 << 29
    ring.send((header + data, lower, (1 | 2) << 8))  # IXSM and TXSM
    frames = [frame[:-4] for frame, _, _ in ring.received()]
    # A payload of whole segments leaves a last one of headers alone, padded to 60 bytes on receive.
    assert [len(f) for f in frames] == [max(hdr_len + size, 60) for size in sizes]
    for i, frame in enumerate(frames):
        ip = frame[14:34]
        assert inet_checksum(ip) == 0
        assert struct.unpack(">HH", ip[2:6]) == (hdr_len - 14 + sizes[i], 0x4242 + i)
        assert tcp_fields(frame[:hdr_len + sizes[i]])[0] == 0x1000 + i * mss
        last = payload_len - i * mss <= mss  # PSH and FIN stay on the segments that reach the end
        assert frame[34 + 13] & 0x09 == (0x09 if last else 0)
    assert b"".join(f[hdr_len:hdr_len + size] for f, size in zip(frames, sizes)) == data
    assert reg(z, TSCTC) == sum(1 for i in range(1, len(frames)) if payload_len - i * mss <= mss)


def test_vlan_tag_is_stripped_on_receive(z):
    setup_rings(z, ctrl=1 << 30)  # VME
    ring = Ring(z)
    frame = MAC + bytes.fromhex("020000000001") + b"\x81\x00\x20\x05" + b"\x08\x06" + bytes(range(60))
    ring.send((frame, len(frame) | 1 << 24, 0))
    (data, status, special), = ring.received()
    assert status & 0x08 and special == 0x2005
    assert data[:-4] == frame[:12] + frame[16:]


def test_auto_negotiation_restart_drops_the_link_for_500_ms(z):
    reg(z, ICR)
    mdic(z, 1 << 26 | 1 << 21 | 0 << 16 | 0x1340)  # auto-negotiation enable and restart
    assert reg(z, STATUS) & 2 == 0
    assert phy_read(z, 1) & 0x24 == 0
    assert phy_read(z, 0) & 0xFFFF == 0x1140  # restart reads back clear
    z.clock_step(499_000_000)
    assert reg(z, STATUS) & 2 == 0
    z.clock_step(2_000_000)
    assert reg(z, STATUS) & 2
    assert phy_read(z, 1) & 0x24 == 0x24
    assert reg(z, ICR) & 0x4


def test_state_survives_migration(launch, tmp_path):
    source = launch(BASE, ztest=True)
    z = find_nic(source.ztest)
    setup_rings(z)
    reg(z, 0x5200 + 4 * 5, 0xA5A5)  # MTA
    reg(z, 0x10000, 0x1234)  # PBM: only in the subsection of the whole register file
    reg(z, 0xC4, 1000)  # ITR: in the mitigation subsection
    Ring(z).send((MAC + bytes(6) + b"\x08\x06" + bytes(50), 64 | 1 << 24, 0))
    stream = tmp_path / "stream"
    source.zmp("migrate", uri=f"exec:cat > {stream}")
    wait_until(lambda: source.zmp("query-migrate").get("status") == "completed", lambda: source.zmp("query-migrate"),
               timeout=60, interval=0.05)
    destination = launch(BASE, f"-incoming 'exec:cat {stream}'", ztest=True)
    wait_until(lambda: destination.zmp("query-status")["status"] != "inmigrate", timeout=60, interval=0.05)
    z = destination.ztest  # no set-up: the BAR came along
    assert (reg(z, 0x5200 + 4 * 5), reg(z, 0x10000), reg(z, 0xC4)) == (0xA5A5, 0x1234, 1000)
    assert (reg(z, TDH), reg(z, RDH), reg(z, GPRC)) == (1, 1, 1)
    # The link and the rings work on: the next frame lands in the next descriptor.
    ring = Ring(z)
    ring.tail = ring.rx = 1
    frame = MAC + bytes(6) + b"\x08\x06" + bytes(range(50))
    ring.send((frame, len(frame) | 1 << 24, 0))
    (data, _, _), = ring.received()
    assert data[:-4] == frame


def test_interrupt_mitigation_holds_the_next_edge(launch):
    vm = launch(BASE, ztest=True)
    z = find_nic(vm.ztest)
    (gic,) = [e["name"] for e in vm.zmp("zom-list", path="/machine/unattached") if e["type"] == "child<arm_gic>"]
    z("irq_intercept_in", "/machine/unattached/" + gic)
    reg(z, IMS, RXT0)
    reg(z, ITR, 1000)  # windows of 1000 x 256 ns
    reg(z, ICS, RXT0)
    z.irq(0)  # collects the changes
    raised = [i for i, up in z.irq_levels.items() if up]
    assert len(raised) == 1
    line = raised[0]
    assert reg(z, ICR) & RXT0
    assert not z.irq(line)
    reg(z, ICS, RXT0)  # inside the window: held back
    assert not z.irq(line)
    z.clock_step(255_000)
    assert not z.irq(line)
    z.clock_step(2_000)
    assert z.irq(line)


def test_stripping_a_tag_leaves_the_frame_of_the_other_hub_ports_whole(launch):
    sender, other = udp_socket(), udp_socket()

    def make():
        local_sender, local_other = free_udp_port(), free_udp_port()
        # The hub hands the frame to its newest ports first: the card's port comes after the other one, so that the
        # card sees the frame before the other port sends it on.
        vm = launch(BASE + ",netdev=h0",
                    f"-netdev socket,id=sb,udp={LOOPBACK}:{other.getsockname()[1]},localaddr={LOOPBACK}:{local_other}",
                    "-netdev hubport,id=pb,hubid=0,netdev=sb -netdev hubport,id=h0,hubid=0",
                    f"-netdev socket,id=sa,udp={LOOPBACK}:{sender.getsockname()[1]},"
                    f"localaddr={LOOPBACK}:{local_sender}", "-netdev hubport,id=pa,hubid=0,netdev=sa", ztest=True)
        return vm, local_sender

    vm, local_sender = start_with_free_ports(make)
    z = find_nic(vm.ztest)
    setup_rings(z, ctrl=1 << 30)  # VME
    mdic(z, 1 << 26 | 1 << 21 | 0 << 16 | 0x0140)  # no PHY loopback: frames come from the hub
    frame = MAC + bytes.fromhex("020000000001") + b"\x81\x00\x20\x05" + b"\x08\x06" + bytes(range(60))
    sender.sendto(frame, (LOOPBACK, local_sender))
    assert receive(other, what="the hub sent nothing on") == frame
    ring = Ring(z)
    (data, status, special), = step_until(z, ring.received, "the card received nothing", steps=500, step=1000)
    assert status & 0x08 and special == 0x2005 and data[:-4] == frame[:12] + frame[16:]
    sender.close()
    other.close()


LONG_RING, LONG_RING_DESCS = RAM + 0x40_0000, 8192


def together(z, *commands):
    """Sends the commands at once, so that the main loop runs nothing between them, and returns their replies."""
    z.send("".join(command + "\n" for command in commands))
    replies = []
    while len(replies) < len(commands):
        if not (reply := z.read_line()).startswith("IRQ "):
            assert reply.startswith("OK"), reply
            replies.append(reply[3:])
    return replies


def test_a_long_run_of_the_ring_goes_on_from_the_main_loop(z):
    """6000 short frames: the TDT write sends 4096 of them and the main loop the rest, the queue empty only then.
    Then 64 frames of 64 KiB, each written back: the write sends 17 (1 MiB read) and signals those."""
    short, large = 6000, 64
    z.write(TX_BUF, bytes(0x10000))
    descriptors = [struct.pack("<QII", TX_BUF, 60 | 1 << 24, 0)] * short
    descriptors += [struct.pack("<QII", TX_BUF, 0xFFFF | 1 << 24 | 1 << 27, 0)] * large
    z.write(LONG_RING, b"".join(descriptors))
    for offset, value in ((TDBAL, LONG_RING), (TDBAH, 0), (TDLEN, LONG_RING_DESCS * 16), (TDH, 0), (TDT, 0)):
        reg(z, offset, value)
    reg(z, TCTL, 1 << 1)
    reg(z, ICR)
    for tail, first_pass, first_causes in ((short, 4096, 0), (short + large, short + 17, TXDW)):
        _, head, causes = together(z, f"writel {BAR + TDT:#x} {tail:#x}", f"readl {BAR + TDH:#x}", f"readl {BAR + ICS:#x}")
        assert (int(head, 0), int(causes, 0) & (TXDW | TXQE)) == (first_pass, first_causes)
        wait_until(lambda: reg(z, TDH) == tail, lambda: f"the head stopped at {reg(z, TDH)}")
        assert reg(z, ICR) & (TXDW | TXQE) == first_causes | TXQE
    assert z.read(LONG_RING + (short + large - 1) * 16 + 12, 1)[0] & 1
