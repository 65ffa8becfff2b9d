"""The VMware paravirtual adapter through the test protocol on the virt board, joined by a datagram back end to a
socket of the test: identity and commands, activation from a shared area built here, a frame sent from the
transmit ring, and frames received into head and body buffers with their completions."""

import resource
import struct

import pytest

from harness.pci import find_function
from harness.packets import CLIENT, GUEST, inet_checksum
from harness.vm import SANITIZED, run_zova
from harness.waiting import wait_for_migration, wait_until
from system.test_net import LOOPBACK, start_with_free_ports, udp_socket

ECAM = 0x40_1000_0000
BAR0, BAR1 = 0x1000_0000, 0x1000_1000
RAM = 0x4000_0000
SHARED, QUEUES, TX_RING, TX_COMP, RX_RING0, RX_RING1, RX_COMP, MCAST = (RAM + 0x10_0000 + i * 0x1000
                                                                       for i in range(8))
TX_BUF, RX_BUFS = RAM + 0x20_0000, RAM + 0x30_0000
MAC = bytes.fromhex("525400123456")
VRRS, UVRS, DSAL, DSAH, CMD, MACL, MACH = 0x00, 0x08, 0x10, 0x18, 0x20, 0x28, 0x30
ACTIVATE, GET_LINK, PERM_MAC_LO, PERM_MAC_HI, DID_LO, DID_HI = (
    0xCAFE0000, 0xF00D0002, 0xF00D0003, 0xF00D0004, 0xF00D0005, 0xF00D0006)
RING = 8


@pytest.fixture
def nic(launch):
    peer = udp_socket()

    def make():
        with udp_socket() as probe:
            port = probe.getsockname()[1]
        return launch("-M virt -cpu cortex-a57 -m 256M -nodefaults -d guest_errors"
                      " -device vmxnet3,netdev=n0,mac=52:54:00:12:34:56"
                      f" -netdev dgram,id=n0,local.type=inet,local.host={LOOPBACK},local.port={port},"
                      f"remote.type=inet,remote.host={LOOPBACK},remote.port={peer.getsockname()[1]}",
                      ztest=True), port

    vm, port = start_with_free_ports(make)
    z = vm.ztest
    config = find_function(z, 0x07B0_15AD, "adapter")
    z.writel(config + 0x10, BAR0)
    z.writel(config + 0x14, BAR1)
    z.writew(config + 0x04, 0x6)
    yield z, vm, peer, port
    peer.close()


def command(z, value):
    z.writel(BAR1 + CMD, value)
    return z.readl(BAR1 + CMD)


def activate(z, os_type=1, max_rx_frags=4, mtu=1500, event_intr=0, tx_intr=0, vlans=bytes(512)):
    shared = bytearray(720)
    struct.pack_into("<I", shared, 0, 0xBABEFEE1)
    struct.pack_into("<I", shared, 12, os_type << 2)
    struct.pack_into("<Q", shared, 40, QUEUES)
    struct.pack_into("<IHBB", shared, 56, mtu, max_rx_frags, 1, 1)
    struct.pack_into("<I", shared, 120, 1 | 4)  # unicast and broadcast
    shared[82] = event_intr
    shared[136:136 + 512] = vlans
    z.write(SHARED, bytes(shared))
    queues = bytearray(512)
    struct.pack_into("<QQ", queues, 16, TX_RING, 0)
    struct.pack_into("<Q", queues, 32, TX_COMP)
    struct.pack_into("<II", queues, 56, RING, 0)
    struct.pack_into("<I", queues, 64, RING)
    queues[72] = tx_intr
    struct.pack_into("<QQQ", queues, 256 + 16, RX_RING0, RX_RING1, RX_COMP)
    struct.pack_into("<III", queues, 256 + 56, RING, RING, RING)
    z.write(QUEUES, bytes(queues))
    for ring in (TX_RING, RX_RING0, RX_RING1):
        z.write(ring, bytes(16 * RING))
    z.writel(BAR1 + DSAL, SHARED & 0xFFFFFFFF)
    z.writel(BAR1 + DSAH, SHARED >> 32)
    return command(z, ACTIVATE)


def test_identity_and_commands(nic):
    z, _, _, _ = nic
    assert (z.readl(BAR1 + VRRS), z.readl(BAR1 + UVRS)) == (1, 1)
    assert (command(z, DID_LO), command(z, DID_HI)) == (0x07B0, 1)
    assert struct.pack("<IH", command(z, PERM_MAC_LO), command(z, PERM_MAC_HI)) == MAC
    assert command(z, GET_LINK) == 1000 << 16 | 1
    z.writel(BAR1 + MACL, 0x11223344)
    z.writel(BAR1 + MACH, 0x5566)
    assert z.readl(BAR1 + MACL) == 0x11223344
    assert activate(z) == 0
    # Activation brings back the permanent address.
    assert struct.pack("<IH", z.readl(BAR1 + MACL), z.readl(BAR1 + MACH)) == MAC


def test_warnings_leave_standard_output_to_the_test_protocol(nic):
    """What the guest does wrong goes to the guest-error log, here on standard error, whatever owns standard
    output."""
    z, vm, _, _ = nic
    assert command(z, 0xF00D_1234) == 0
    assert activate(z) == 0
    z.writel(BAR0 + 0xF00, 7)
    assert z.readl(BAR1 + VRRS) == 1
    assert "[vmxnet3][WR][vmxnet3_get_command_status]: Received request for unknown command: f00d1234" in vm.output
    assert "[vmxnet3][WR][vmxnet3_io_bar0_write]: BAR0 unknown write [f00] = 7, size 4" in vm.output


def test_activation_refuses_a_bad_mtu(nic):
    z, _, _, _ = nic
    assert activate(z, mtu=59) == 1
    assert activate(z, mtu=60) == 0


def udp_frame(payload):
    udp = struct.pack(">HHHH", 1000, 2000, 8 + len(payload), 0) + payload
    pseudo = CLIENT + GUEST + struct.pack(">BBH", 0, 17, len(udp))
    udp = udp[:6] + struct.pack(">H", inet_checksum(pseudo + udp)) + udp[8:]
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 7, 0, 64, 17, 0, CLIENT, GUEST)
    ip = ip[:10] + struct.pack(">H", inet_checksum(ip)) + ip[12:]
    return MAC + bytes.fromhex("020000000001") + b"\x08\x00" + ip + udp


def test_transmit_with_checksum_offload(nic):
    z, _, peer, _ = nic
    assert activate(z) == 0
    frame = bytearray(udp_frame(b"offloaded" * 10))
    frame[34 + 6:34 + 8] = b"\0\0"
    z.write(TX_BUF, bytes(frame))
    # One descriptor: gen 1, offload mode 2 (checksum) with the checksum field at 34 + 6, end of packet.
    z.write(TX_RING, struct.pack("<QII", TX_BUF, len(frame) | 1 << 14, 34 | 2 << 10 | 1 << 12))
    z.writel(BAR0 + 0x600, 1)
    sent, _ = peer.recvfrom(4096)
    assert sent == udp_frame(b"offloaded" * 10)
    completion = z.read(TX_COMP, 16)
    assert struct.unpack("<I", completion[:4])[0] == 0 and completion[15] >> 7 == 1


def test_msi_signals_its_one_vector(nic):
    z, vm, peer, _ = nic
    config = next(ECAM + (devfn << 12) for devfn in range(0, 256, 8)
                  if z.readl(ECAM + (devfn << 12)) == 0x07B0_15AD)
    cap = z.readb(config + 0x34)
    while z.readb(config + cap) != 0x05:
        cap = z.readb(config + cap + 1)
    doorbell = RAM + 0x50_0000
    z.writel(config + cap + 4, doorbell & 0xFFFFFFFF)
    z.writel(config + cap + 8, doorbell >> 32)
    z.writew(config + cap + 12, 0x4321)
    z.writew(config + cap + 2, z.readw(config + cap + 2) | 1)
    z.writel(doorbell, 0)
    # A transmit queue on interrupt 5: MSI has one vector, which every interrupt signals.
    assert activate(z, tx_intr=5) == 0
    frame = udp_frame(b"msi")
    z.write(TX_BUF, frame)
    z.write(TX_RING, struct.pack("<QII", TX_BUF, len(frame) | 1 << 14, 1 << 12))
    z.writel(BAR0 + 0x600, 1)
    assert peer.recvfrom(4096)[0] == frame
    z.writel(BAR0 + 8 * 5, 0)  # unmask interrupt 5
    assert z.readl(doorbell) == 0x4321

    # An activation refused for its event index leaves the index it had: a link change is then pending on
    # interrupt 0, and signalled once that is unmasked.
    command(z, 0xCAFE0002)
    assert activate(z, event_intr=30) == 1
    vm.zmp.human("set_link n0 off")
    z.writel(doorbell, 0)
    assert activate(z) == 0
    z.writel(BAR0, 0)
    assert z.readl(doorbell) == 0x4321
    assert vm.zmp("query-status")["status"] == "running"


def buffer_address(ring, index):
    return RX_BUFS + ring * 0x10000 + index * 0x1000


def post_rx_buffers(z, ring, count, length, btype):
    for i in range(count):
        z.write(ring + 16 * i, struct.pack("<QI4x", buffer_address(ring == RX_RING1, i),
                                           length | btype << 14 | 1 << 31))


@pytest.mark.parametrize("os_type, rings", [(1, [0, 1, 1]), (2, [0, 0, 0])])
def test_receive_into_head_and_body_buffers(nic, os_type, rings):
    z, _, peer, port = nic
    assert activate(z, os_type=os_type) == 0
    post_rx_buffers(z, RX_RING0, RING, 1024, 0)  # heads
    post_rx_buffers(z, RX_RING1, RING, 1024, 1)  # bodies
    frame = udp_frame(bytes(i % 251 for i in range(2500 - 42)))
    peer.sendto(frame, (LOOPBACK, port))
    def completions():
        entries = [struct.unpack("<IIII", z.read(RX_COMP + 16 * i, 16)) for i in range(3)]
        return entries if all(e[3] >> 31 for e in entries) else None

    entries = wait_until(completions, "no completions", interval=0.001)
    assert [e[0] >> 15 & 1 for e in entries] == [1, 0, 0]  # SOP
    assert [e[0] >> 14 & 1 for e in entries] == [0, 0, 1]  # EOP
    assert [e[2] & 0x3FFF for e in entries] == [1024, 1024, 2500 - 2048]
    assert [(e[0] >> 16) & 0x3FF for e in entries] == rings
    assert entries[2][0] >> 30 & 1  # no checksum information from a peer without headers
    placed = b"".join(z.read(buffer_address(ring, e[0] & 0xFFF), e[2] & 0x3FFF)
                      for e, ring in zip(entries, rings))
    assert placed == frame


def saved_stream(vm, path):
    vm.zmp("stop")
    vm.zmp("migrate", uri=f"exec:cat > {path}")
    wait_for_migration(vm, timeout=60)
    return path.read_bytes()


def test_saved_state_checks_its_sizes(nic, launch, tmp_path):
    z, vm, _, _ = nic
    # A VLAN table that can be found in the stream, where the sizes before and after it are.
    vlans = b"".join(struct.pack("<I", 0xA5C3_0000 + i) for i in range(128))
    assert activate(z, vlans=vlans) == 0
    stream = saved_stream(vm, tmp_path / "saved")
    at = stream.index(b"".join(struct.pack(">I", 0xA5C3_0000 + i) for i in range(128)))
    list_size, tx_frags = at - 4, at + 512 + 4 + 2
    assert stream[list_size:list_size + 4] == bytes(4) and struct.unpack(">I", stream[tx_frags:tx_frags + 4]) == (RING,)

    # A multicast list whose size is not its count of addresses is refused before anything is allocated for it.
    damaged = tmp_path / "list"
    damaged.write_bytes(stream[:list_size] + b"\xff\xff\xff\xf0" + stream[list_size + 4:])
    # A limit on the address space shows an allocation that the size asked for; a sanitizer build cannot run
    # under one, since it reserves its shadow memory at start.
    limit = lambda: resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
    result = run_zova("-display none -M virt -cpu cortex-a57 -m 256M -nodefaults -device vmxnet3",
                      f"-incoming 'exec:cat {damaged}'", preexec_fn=None if SANITIZED else limit)
    assert result.returncode == 1 and "load of migration failed" in result.stderr, result.stderr

    # A count of transmit fragments that disagrees with the rings is not taken: the packet builder is sized from
    # the rings, so a frame of two fragments still goes out.
    damaged = tmp_path / "frags"
    damaged.write_bytes(stream[:tx_frags] + struct.pack(">I", 1) + stream[tx_frags + 4:])
    peer = udp_socket()
    with udp_socket() as probe:
        port = probe.getsockname()[1]
    destination = launch("-M virt -cpu cortex-a57 -m 256M -nodefaults -device vmxnet3,netdev=n0,mac=52:54:00:12:34:56"
                         f" -netdev dgram,id=n0,local.type=inet,local.host={LOOPBACK},local.port={port},"
                         f"remote.type=inet,remote.host={LOOPBACK},remote.port={peer.getsockname()[1]}",
                         f"-incoming 'exec:cat {damaged}'", ztest=True)
    wait_until(lambda: destination.zmp("query-status")["status"] != "inmigrate", timeout=60, interval=0.05)
    destination.zmp("cont")
    z = destination.ztest
    frame = udp_frame(b"two fragments" * 8)
    z.write(TX_BUF, frame)
    z.write(TX_RING, struct.pack("<QII", TX_BUF, 40 | 1 << 14, 0) + struct.pack("<QII", TX_BUF + 40, len(frame) - 40 | 1 << 14, 1 << 12))
    z.writel(BAR0 + 0x600, 2)
    # The announcements that follow a migration are broadcast.
    while (sent := peer.recvfrom(4096)[0])[:6] == b"\xff" * 6:
        pass
    assert sent == frame
    peer.close()
