"""The 82574L controller through the test protocol on the virt board's PCI Express bus: its capabilities and
identity, register aliases and special registers, EEPROM and PHY access, INTx causes, frames looped back through
the PHY (padding, checksum status, segmentation done in software) and a migration whose subsystem ids differ."""

import struct

import pytest

from harness.pci import find_function
from harness.packets import CLIENT, GUEST, inet_checksum
from harness.vm import run_zova
from harness.waiting import wait_for_migration, wait_until
from device.test_net_e1000 import mdic, reg, together

BAR = 0x1000_0000
RAM = 0x4000_0000
TX_RING, RX_RING, TX_BUF, RX_BUFS = RAM + 0x10_0000, RAM + 0x11_0000, RAM + 0x12_0000, RAM + 0x20_0000
MAC = bytes.fromhex("525400123456")
BASE = "-M virt -cpu cortex-a57 -m 256M -nodefaults -device e1000e,mac=52:54:00:12:34:56"

CTRL, CTRL_DUP, STATUS, EERD, MDIC, ICR, ITR, ICS, IMS = 0x0, 0x4, 0x8, 0x14, 0x20, 0xC0, 0xC4, 0xC8, 0xD0
RCTL, TCTL, EEWR, SWSM, RUC, RXCSUM = 0x100, 0x400, 0x102C, 0x5B50, 0x40A4, 0x5000
RDBAL, RDLEN, RDH, RDT = 0x2800, 0x2808, 0x2810, 0x2818
TDBAL, TDLEN, TDH, TDT = 0x3800, 0x3808, 0x3810, 0x3818
RDFH, RAL0, RAH0 = 0x2410, 0x5400, 0x5404
TXDW, TXQE = 0x01, 0x02


def find_nic(z):
    config = find_function(z, 0x10D3_8086, "controller")
    z.writel(config + 0x10, BAR)
    z.writew(config + 0x04, 0x6)  # memory and bus master
    z.config = config
    return z


@pytest.fixture
def z(launch):
    return find_nic(launch(BASE, zmp=False, ztest=True).ztest)


def extended_capability(z, cap_id):
    offset = 0x100
    while offset:
        header = z.readl(z.config + offset)
        if header & 0xFFFF == cap_id:
            return offset
        offset = header >> 20
    pytest.fail(f"no capability {cap_id:#x}")


def test_identity_and_capabilities(z):
    assert z.readw(z.config + 0x2C) == 0x8086 and z.readw(z.config + 0x2E) == 0
    dsn = extended_capability(z, 0x3)
    assert z.readl(z.config + dsn + 4) | z.readl(z.config + dsn + 8) << 32 == 0x525400FFFF123456
    assert extended_capability(z, 0x1) == 0x100  # AER


def test_register_file_rules(z):
    assert reg(z, CTRL_DUP) == 0
    reg(z, CTRL_DUP, 0x00140241 | 1 << 30)
    assert reg(z, CTRL) & 1 << 30
    # A software reset reloads the station address alone.
    reg(z, RAL0, 0)
    reg(z, CTRL, reg(z, CTRL) | 1 << 26)
    assert reg(z, CTRL) & 1 << 26 == 0 and reg(z, CTRL) & 1 << 30
    assert struct.pack("<IH", reg(z, RAL0), reg(z, RAH0) & 0xFFFF) == MAC
    # The alias words reach the registers beside them.
    assert reg(z, 0x40) == reg(z, RAL0)
    reg(z, RDFH, 0xFFFF)
    assert reg(z, 0x8000) == 0x1FFF
    # The semaphore is taken by each read.
    assert reg(z, SWSM) == 1
    reg(z, SWSM, 0)
    assert (reg(z, SWSM), reg(z, SWSM)) == (0, 1)
    # STATUS: only PHYRA can be cleared.
    before = reg(z, STATUS)
    reg(z, STATUS, 0xFFFFFFFF)
    assert reg(z, STATUS) == before
    # ITR keeps at least 500 but reads what the guest wrote.
    reg(z, ITR, 0)
    assert reg(z, ITR) == 0
    reg(z, ITR, 1000)
    assert reg(z, ITR) == 1000


def test_eeprom_and_phy(z):
    words = []
    for address in range(64):
        reg(z, EERD, address << 2 | 1)
        value = reg(z, EERD)
        assert value & 0x2
        words.append(value >> 16)
    assert struct.pack("<3H", *words[:3]) == MAC
    assert words[11] == words[13] == 0x10D3
    assert sum(words) & 0xFFFF == 0xBABA
    reg(z, EERD, 64 << 2 | 1)
    assert reg(z, EERD) == 0x100
    reg(z, EEWR, 0xBEEF << 16 | 5 << 2 | 1)
    reg(z, EERD, 5 << 2 | 1)
    assert reg(z, EERD) >> 16 == 0xBEEF

    def phy(register, value=None, address=1):
        if value is None:
            return mdic(z, 1 << 27 | address << 21 | register << 16)
        return mdic(z, 1 << 26 | address << 21 | register << 16 | value)

    assert phy(2) & 0xFFFF == 0x0141 and phy(3) & 0xFFFF == 0x0CB1
    assert phy(2, address=2) & (1 << 30 | 1 << 28) == 1 << 30 | 1 << 28
    phy(22, 0x7F)  # a page without registers
    assert phy(22) & 0xFFFF == 0x7F
    assert phy(16) & 1 << 30
    phy(22, 0)
    assert phy(16) & 1 << 30 == 0
    # Restart stores without its bit and takes the link down for 500 ms.
    phy(0, 0x1200)
    assert phy(0) & 0xFFFF == 0x1000
    assert reg(z, STATUS) & 2 == 0
    z.clock_step(501_000_000)
    assert reg(z, STATUS) & 2
    assert reg(z, ICR) & 0x4


def test_legacy_interrupt_causes(z):
    reg(z, ICR)
    reg(z, IMS, 0x4)
    reg(z, ICS, 0x4)
    assert reg(z, ICR) == 0x80000004
    assert reg(z, ICR) == 0
    # OTHER acknowledges the causes it stands for.
    reg(z, ICS, 0x40 | 0x4)
    z.writel(BAR + ICR, 1 << 24)
    assert reg(z, ICS) == 0


def start_rings(z, rx_descriptors, rx_descriptor_size=16, rctl=0):
    """Both rings, with the receive descriptors already written, and frames looped back through the PHY."""
    reg(z, RDBAL, RX_RING)
    reg(z, RDLEN, rx_descriptors * rx_descriptor_size)
    reg(z, RDH, 0)
    reg(z, RDT, rx_descriptors - 1)
    reg(z, TDBAL, TX_RING)
    reg(z, TDLEN, 64 * 16)
    reg(z, RCTL, 1 << 1 | 1 << 3 | 1 << 15 | rctl)  # enabled, unicast promiscuous, broadcast
    mdic(z, 1 << 26 | 1 << 21 | 0x4140)  # PHY loopback
    reg(z, TCTL, 1 << 1)


def setup_rings(z):
    for i in range(16):
        z.write(RX_RING + i * 16, struct.pack("<QQ", RX_BUFS + i * 0x800, 0))
    start_rings(z, 16)


def send(z, tail, *descriptors):
    offset = 0
    for data, lower, upper in descriptors:
        buffer = 0
        if data is not None:
            buffer = TX_BUF + offset
            z.write(buffer, data)
            offset += (len(data) + 15) & ~15
        z.write(TX_RING + tail * 16, struct.pack("<QII", buffer, lower, upper))
        tail += 1
    reg(z, TDT, tail)
    assert reg(z, TDH) == tail
    return tail


def received(z):
    frames = []
    for i in range(16):
        address, length, _, status, errors, special = struct.unpack("<QHHBBH", z.read(RX_RING + i * 16, 16))
        if not status & 1:
            break
        frames.append((z.read(RX_BUFS + i * 0x800, length), status, errors))
    return frames


def tcp_frame(payload_len):
    tcp = struct.pack(">HHIIBBHHH", 1000, 80, 0x1000, 0, 5 << 4, 0x18, 65535, 0, 0)
    data = bytes(i % 253 for i in range(payload_len))
    pseudo = CLIENT + GUEST + struct.pack(">BBH", 0, 6, len(tcp) + len(data))
    tcp = tcp[:16] + struct.pack(">H", inet_checksum(pseudo + tcp + data)) + tcp[18:]
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 40 + payload_len, 0x4242, 0, 64, 6, 0, CLIENT, GUEST)
    ip = ip[:10] + struct.pack(">H", inet_checksum(ip)) + ip[12:]
    return MAC + bytes.fromhex("020000000001") + b"\x08\x00" + ip + tcp + data


def test_loopback_frames_with_status(z):
    setup_rings(z)
    short = MAC + bytes(6) + b"\x08\x06" + bytes(28)
    good = tcp_frame(100)
    bad = bytearray(tcp_frame(100))
    bad[-1] ^= 1
    tail = send(z, 0, (short, len(short) | 1 << 24, 0), (good, len(good) | 1 << 24, 0),
                (bytes(bad), len(bad) | 1 << 24, 0))
    assert tail == 3
    (s_data, s_status, _), (g_data, g_status, g_errors), (_, b_status, b_errors) = received(z)
    assert len(s_data) == 64 and s_data[:60] == short + bytes(18)
    assert reg(z, RUC) == 1
    assert g_data[:-4] == good
    assert g_status & (1 << 5 | 1 << 6) == 1 << 5 | 1 << 6 and g_errors == 0  # TCPCS, IPCS
    assert b_status & 1 << 5 and b_errors & 1 << 5  # TCPE


def test_checksum_completion_leaves_the_transmit_buffer_as_the_guest_wrote_it(z):
    """Without a peer the card speaks the virtio header to itself: a frame that asks for its TCP checksum comes
    back with the checksum filled in, while the guest's buffer, which the card only reads, keeps its zeros."""
    setup_rings(z)
    frame = bytearray(tcp_frame(100))
    frame[50:52] = bytes(2)  # the TCP checksum field
    # A data descriptor that asks for the TCP checksum.
    send(z, 0, (bytes(frame), len(frame) | 1 << 20 | 1 << 24 | 1 << 29, 2 << 8))
    ((data, _, _),) = received(z)
    assert data[:-4] == tcp_frame(100)
    assert z.read(TX_BUF, len(frame)) == frame


def test_packet_split_puts_the_headers_in_buffer_0(z):
    reg(z, 0x5008, 1 << 15)  # RFCTL: extended descriptors
    reg(z, 0x2170, 0x00040402)  # PSRCTL: a 256-byte header buffer and two of 4 KiB for the data
    for i in range(8):
        base = RX_BUFS + i * 0x4000
        z.write(RX_RING + i * 32, struct.pack("<QQQQ", base, base + 0x1000, base + 0x2000, 0))
    start_rings(z, 8, 32, rctl=1 << 10)  # packet split
    # A TCP frame splits after its TCP header; an ARP frame, which has no IP header, is not split.
    tcp, arp = tcp_frame(100), MAC + bytes(6) + b"\x08\x06" + bytes(46)
    send(z, 0, (tcp, len(tcp) | 1 << 24, 0), (arp, len(arp) | 1 << 24, 0))
    descriptors = [struct.unpack_from("<IHHHHHH", z.read(RX_RING + i * 32 + 8, 16)) for i in range(2)]
    (status, header, _, split, data, _, _), (arp_status, arp_len, _, arp_split, arp_data, _, _) = descriptors
    assert status & 3 == 3 and split == 54 | 1 << 15 and (header, data) == (54, 104)
    assert z.read(RX_BUFS, 54) == tcp[:54] and z.read(RX_BUFS + 0x1000, 100) == tcp[54:]
    assert arp_status & 3 == 3 and arp_split == 0 and (arp_len, arp_data) == (64, 0)
    assert z.read(RX_BUFS + 0x4000, 60) == arp


def test_segmentation_without_offloading_peer_sends_fragments(launch):
    # A hub port takes no offload header, so the card does the work itself.
    z = find_nic(launch(BASE + ",netdev=n0 -netdev hubport,id=n0,hubid=0", zmp=False, ztest=True).ztest)
    setup_rings(z)
    frame = tcp_frame(3000 - 20)
    # Context: TCP, IPv4, segmentation, MSS 1448, header 54.
    z.write(TX_RING, struct.pack("<8sII", bytes([14, 24, 33, 0, 34, 50, 0, 0]),
                                 (3000 - 20) | 1 << 24 | 1 << 25 | 1 << 26 | 1 << 29, 54 << 8 | 1448 << 16))
    send(z, 1, (frame, len(frame) | 1 << 20 | 1 << 24 | 1 << 26 | 1 << 29, (1 | 2) << 8))
    frames = [data[:-4] for data, _, _ in received(z)]
    assert [len(f) - 34 for f in frames] == [1448, 1448, 104]
    offsets = [struct.unpack(">H", f[20:22])[0] for f in frames]
    assert offsets == [0x2000 | 0, 0x2000 | 181, 362]
    assert all(inet_checksum(f[14:34]) == 0 for f in frames)
    assert b"".join(f[34:] for f in frames)[20:] == frame[54:]


def test_migration_refuses_other_subsystem_ids(launch, tmp_path):
    source = launch(BASE, ztest=True)
    stream = tmp_path / "stream"
    source.zmp("migrate", uri=f"exec:cat > {stream}")
    wait_until(lambda: source.zmp("query-migrate").get("status") == "completed", lambda: source.zmp("query-migrate"),
               timeout=60, interval=0.05)
    destination = launch(BASE + ",subsys=0x1234", f"-incoming 'exec:cat {stream}'")
    destination.wait()
    assert "ERROR: Cannot migrate while device properties (subsys/subsys_ven) differ" in destination.output


@pytest.mark.parametrize("length, loads", [(16, True), (32, True), (0, True), (8, False), (33, False), (255, False)])
def test_a_saved_receive_descriptor_length_is_one_the_device_has(launch, tmp_path, length, loads):
    vm = launch(BASE, ztest=True)
    find_nic(vm.ztest)
    stream_path = tmp_path / "stream"
    vm.zmp("stop")
    vm.zmp("migrate", uri=f"exec:cat > {stream_path}")
    wait_for_migration(vm, timeout=60)
    stream = stream_path.read_bytes()
    # The EEPROM begins with the address, in 16-bit words; the descriptor length lies 21 bytes before it, behind
    # the buffer sizes.
    at = stream.index(struct.pack(">3H", *struct.unpack("<3H", MAC))) - 4 - 16 - 1
    assert stream[at] in (0, 16, 32)
    damaged = tmp_path / "damaged"
    damaged.write_bytes(stream[:at] + bytes([length]) + stream[at + 1:])
    if loads:
        destination = launch(BASE, f"-incoming 'exec:cat {damaged}'", ztest=True)
        wait_until(lambda: destination.zmp("query-status")["status"] != "inmigrate", timeout=60, interval=0.05)
    else:
        result = run_zova(f"-display none {BASE}", f"-incoming 'exec:cat {damaged}'")
        assert result.returncode == 1 and "load of migration failed" in result.stderr, result.stderr


def test_a_long_run_of_the_ring_goes_on_from_the_main_loop(z):
    """6000 short frames: the tail write sends 4096 of them and the main loop the rest, the queue empty only then.
    Then 64 frames of 64 KiB, each written back: the write sends 17 (1 MiB read) and signals those."""
    ring, short, large = RAM + 0x40_0000, 6000, 64
    z.write(TX_BUF, bytes(0x10000))
    descriptors = [struct.pack("<QII", TX_BUF, 60 | 1 << 24, 0)] * short
    descriptors += [struct.pack("<QII", TX_BUF, 0xFFFF | 1 << 24 | 1 << 27, 0)] * large
    z.write(ring, b"".join(descriptors))
    for offset, value in ((TDBAL, ring), (TDLEN, 8192 * 16), (TDH, 0), (TDT, 0), (TCTL, 1 << 1)):
        reg(z, offset, value)
    reg(z, ICR)
    for tail, first_pass, first_causes in ((short, 4096, 0), (short + large, short + 17, TXDW)):
        _, head, causes = together(z, f"writel {BAR + TDT:#x} {tail:#x}", f"readl {BAR + TDH:#x}", f"readl {BAR + ICS:#x}")
        assert (int(head, 0), int(causes, 0) & (TXDW | TXQE)) == (first_pass, first_causes)
        wait_until(lambda: reg(z, TDH) == tail, lambda: f"the head stopped at {reg(z, TDH)}")
        assert reg(z, ICR) & (TXDW | TXQE) == first_causes | TXQE
    assert z.read(ring + (short + large - 1) * 16 + 12, 1)[0] & 1


def test_phy_reads_and_writes_to_read_only_registers_are_traced(launch):
    vm = launch(BASE, "-trace e1000e_core_mdic_read -trace e1000e_wrn_regs_write_ro", zmp=False, ztest=True)
    z = find_nic(vm.ztest)
    read = 1 << 27 | 1 << 21 | 2 << 16  # PHY identifier 1
    assert mdic(z, read) & 0xFFFF == 0x0141
    reg(z, RUC, 0x1234)  # a statistics counter
    lines = vm.output.splitlines()
    # The MDIC word is traced as it is now, with the register in its low half.
    assert f"e1000e_core_mdic_read MDIC READ: PHY[0][2] = {read | 0x0141:#x}" in lines, vm.output
    assert f"e1000e_wrn_regs_write_ro WARNING: Write to RO register {RUC:#x}, 4 byte(s), value: 0x1234" in lines, \
        vm.output
