"""The rocker switch through the test protocol on the virt board, its two ports joined by datagram back ends to
sockets of the test: registers, the command ring with its completions and credits, port settings, OF-DPA flows and
groups as the monitor lists them, and a frame bridged from one port to the other through the pipeline."""

import struct

import pytest

from harness.pci import find_function
from harness.waiting import step_until
from system.test_net import LOOPBACK, start_with_free_ports, udp_socket

BAR = 0x1000_0000
RAM = 0x4000_0000
CMD_RING, CMD_BUFS = RAM + 0x10_0000, RAM + 0x11_0000
EINVAL, EEXIST, ENOENT = 22, 17, 2


@pytest.fixture
def switch(launch):
    peers = [udp_socket(), udp_socket()]

    def make():
        ports = []
        for _ in peers:
            with udp_socket() as probe:
                ports.append(probe.getsockname()[1])
        netdevs = "".join(
            f" -netdev dgram,id=p{i},local.type=inet,local.host={LOOPBACK},local.port={port},"
            f"remote.type=inet,remote.host={LOOPBACK},remote.port={peer.getsockname()[1]}"
            for i, (port, peer) in enumerate(zip(ports, peers)))
        return launch("-M virt -cpu cortex-a57 -m 256M -nodefaults"
                      " -device rocker,name=sw1,len-ports=2,ports[0]=p0,ports[1]=p1" + netdevs, ztest=True), ports

    vm, ports = start_with_free_ports(make)
    z = vm.ztest
    config = find_function(z, 0x0006_1B36, "switch")
    z.writel(config + 0x10, BAR)
    z.writew(config + 0x04, 0x6)
    yield z, vm, peers, ports
    for peer in peers:
        peer.close()


def tlv(kind, payload):
    data = struct.pack("<IHH", kind, 8 + len(payload), 0) + payload
    return data + bytes(-len(data) % 8)


def parse(data):
    found = {}
    while len(data) >= 8:
        kind, length = struct.unpack_from("<IH", data)
        if length < 8 or length > len(data):
            break
        found[kind] = data[8:length]
        data = data[(length + 7) & ~7:]
    return found


class CommandRing:
    def __init__(self, z, size=8):
        self.z = z
        self.size = size
        self.head = 0
        z.writeq(BAR + 0x1000, CMD_RING)
        z.writel(BAR + 0x1008, size)

    def run(self, *commands, buf_size=512):
        """Hands the commands over in one head write; answers (status, reply TLVs) for each."""
        z = self.z
        slots = []
        for command in commands:
            index = self.head
            buf = CMD_BUFS + index * 0x400
            z.write(buf, command + bytes(buf_size - len(command)))
            z.write(CMD_RING + 32 * index, struct.pack("<QQHH10xH", buf, index, buf_size, len(command), 0))
            slots.append((index, buf))
            self.head = (self.head + 1) % self.size
        z.writel(BAR + 0x100C, self.head)
        results = []
        for index, buf in slots:
            desc = z.read(CMD_RING + 32 * index, 32)
            _, _, _, tlv_size, status = struct.unpack("<QQHH10xH", desc)
            assert status & 0x8000
            results.append((-(status & 0x7FFF) if status & 0x7FFF else 0, parse(z.read(buf, tlv_size))))
        return results


def command(kind, *info):
    return tlv(1, struct.pack("<H", kind)) + tlv(2, b"".join(info))


def u8(kind, v):
    return tlv(kind, struct.pack("<B", v))


def u16(kind, v):
    return tlv(kind, struct.pack("<H", v))


def u32(kind, v):
    return tlv(kind, struct.pack("<I", v))


def u64(kind, v):
    return tlv(kind, struct.pack("<Q", v))


def be16(kind, v):
    return tlv(kind, struct.pack(">H", v))


def test_registers(switch):
    z, _, _, _ = switch
    assert z.readq(BAR) == 0xDEADBABEDEADBABE and z.readl(BAR + 4) == 0xDEADBABE
    z.writel(BAR + 0x10, 5)
    assert z.readl(BAR + 0x10) == 10
    z.writel(BAR + 0x18, 0x1)
    z.writel(BAR + 0x1C, 0x2)
    assert z.readq(BAR + 0x18) == 0x0000000200000001 * 2
    assert z.readl(BAR + 0x304) == 2
    assert z.readq(BAR + 0x320) == 0x013512005452  # the start address, first byte lowest
    # Ring sizes: powers of two from 2 to 65536.
    for size, taken in ((3, 0), (2, 2), (0x20000, 2), (65536, 65536)):
        z.writel(BAR + 0x1008, size)
        assert z.readl(BAR + 0x1008) == taken


def test_commands_completions_and_credits(switch):
    z, vm, _, _ = switch
    ring = CommandRing(z)
    get = command(1, u32(1, 2))
    results = ring.run(*[get] * 5)
    assert [status for status, _ in results] == [0] * 5
    info = parse(results[0][1][2])
    assert info[8] == b"sw1p2" and info[5] == bytes.fromhex("525400123502")
    assert struct.unpack("<I", info[2])[0] == 10000 and info[3] == b"\x01"
    assert z.readl(BAR + 0x1018) == 5
    z.writel(BAR + 0x1018, 3)
    assert z.readl(BAR + 0x1018) == 2
    z.writel(BAR + 0x1018, 9)
    assert z.readl(BAR + 0x1018) == 0
    # Settings: speed, duplex and autoneg together, and a mode other than OF-DPA refused.
    (status, _), (bad, _) = ring.run(command(2, u32(1, 1), u32(2, 1000), u8(3, 0), u8(4, 1)),
                                     command(2, u32(1, 1), u8(6, 1)))
    assert (status, bad) == (0, -EINVAL)
    ports = vm.zmp("query-rocker-ports", name="sw1")
    assert [p["name"] for p in ports] == ["sw1p1", "sw1p2"]
    assert ports[0]["speed"] == 1000 and ports[0]["duplex"] == "half" and ports[0]["autoneg"] == "on"
    assert vm.zmp("query-rocker", name="sw1") == {"name": "sw1", "id": 0x013512005452, "ports": 2}
    with pytest.raises(Exception, match="rocker nope not found"):
        vm.zmp("query-rocker", name="nope")
    # The same through the human monitor: a disabled port shows "!ena", a speed other than 10G "??".
    assert vm.zmp.human("info rocker sw1") == "name: sw1\nid: 0x13512005452\nports: 2\n"
    assert vm.zmp.human("info rocker-ports sw1") == ("            ena/    speed/ auto\n"
                                                     "      port  link    duplex neg?\n"
                                                     "     sw1p1  !ena   ??   HD  Yes\n"
                                                     "     sw1p2  !ena   10G  FD  No\n")
    for info in ("rocker", "rocker-ports", "rocker-of-dpa-flows", "rocker-of-dpa-groups"):
        assert vm.zmp.human(f"info {info} nope") == "Error: rocker nope not found\n"


def flow(cookie, table, priority, *fields):
    return command(3, u64(5, cookie), u16(1, table), u32(2, priority), u32(3, 0), *fields)


def test_bridging_between_ports(switch):
    z, vm, peers, ports = switch
    ring = CommandRing(z)
    mac_b = bytes.fromhex("020000000002")
    results = ring.run(
        # Port 1 untagged frames: VLAN 100.
        flow(1, 0, 1, u32(6, 1), u32(7, 0xFFFF), u16(9, 10)),
        flow(2, 10, 1, u32(6, 1), be16(14, 0), be16(15, 0xFFFF), be16(19, 100), u16(9, 20)),
        # Out of port 2 without the tag.
        command(7, u32(10, 100 << 16 | 2), u32(8, 2), u8(59, 1)),
        flow(3, 50, 1, be16(14, 100), tlv(24, mac_b), u32(10, 100 << 16 | 2), u16(9, 60)),
        # A multicast termination entry cannot go to unicast routing.
        flow(4, 20, 1, u32(6, 1), u32(7, 0xFFFF), be16(23, 0x0800), tlv(24, bytes.fromhex("01005e000000")),
             tlv(25, bytes.fromhex("ffffff800000")), be16(14, 100), be16(15, 0xFFFF), u16(9, 30)),
        flow(1, 0, 1, u32(6, 1), u16(9, 10)),
        command(9, u32(10, 0x12345678)))
    assert [s for s, _ in results] == [0, 0, 0, 0, -EINVAL, -EEXIST, -ENOENT]
    # An L2 rewrite group that sets only the destination, and an ACL entry for ARP from any multicast source.
    results = ring.run(
        command(7, u32(10, 1 << 28 | 5), u32(11, 100 << 16 | 2), tlv(24, bytes.fromhex("020000000009"))),
        flow(5, 60, 7, u32(6, 2), u32(7, 0xFFFF), be16(23, 0x0806), tlv(26, bytes.fromhex("010000000000")),
             tlv(27, bytes.fromhex("010000000000")), be16(14, 100), be16(15, 0xFFFF)))
    assert [s for s, _ in results] == [0, 0]
    z.writel(BAR + 0x318, 0b110)  # the low half waits for the high one
    assert vm.zmp("query-rocker-ports", name="sw1")[0]["enabled"] is False
    z.writel(BAR + 0x31C, 0)
    assert [p["link-up"] for p in vm.zmp("query-rocker-ports", name="sw1")] == [True, True]

    frame = mac_b + bytes.fromhex("020000000001") + b"\x08\x06" + bytes(range(46))
    peers[0].sendto(frame, (LOOPBACK, ports[0]))
    received, _ = peers[1].recvfrom(4096)
    assert received == frame

    flows = {f["cookie"]: f for f in vm.zmp("query-rocker-of-dpa-flows", name="sw1")}
    assert set(flows) == {1, 2, 3, 5}
    del flows[5]
    assert flows[2]["action"] == {"goto-tbl": 20, "new-vlan-id": 100}
    assert flows[3]["key"]["eth-dst"] == "02:00:00:00:00:02" and flows[3]["hits"] == 1
    assert [f["cookie"] for f in vm.zmp("query-rocker-of-dpa-flows", name="sw1", **{"tbl-id": 10})] == [2]
    (group, _) = sorted(vm.zmp("query-rocker-of-dpa-groups", name="sw1"), key=lambda g: g["id"])
    assert group == {"id": 100 << 16 | 2, "type": 0, "vlan-id": 100, "pport": 2, "out-pport": 2, "pop-vlan": 1}

    # The human monitor's tables: a flow without hits leaves the count blank.
    heading, *lines = vm.zmp.human("info rocker-of-dpa-flows sw1").splitlines()
    assert heading == "prio tbl hits key(mask) --> actions"
    assert sorted(lines) == [
        "1    0   1    pport 1(0xffff) --> goto tbl 10",
        "1    10  1    pport 1 vlan 0 --> apply new vlan 100 goto tbl 20",
        "1    50  1    vlan 100 dst 02:00:00:00:00:02 --> write group 0x00640002 goto tbl 60",
        "7    60       pport 2(0xffff) vlan 100 ARP src <any mcast/bcast>",
    ]
    assert vm.zmp.human("info rocker-of-dpa-flows sw1 10").splitlines()[1:] == [sorted(lines)[1]]
    groups = ("id (decode) --> buckets\n"
              "0x00640002 (type L2 interface vlan 100 pport 2) --> pop vlan out pport 2\n"
              "0x10000005 (type L2 rewrite index 5) --> set dst 02:00:00:00:00:09 group id 0x00640002\n")
    # Type 9 asks for all types, and so does 265, whose low 8 bits are 9.
    for command_line in ("info rocker-of-dpa-groups sw1", "info rocker-of-dpa-groups sw1 265"):
        assert "".join(sorted(vm.zmp.human(command_line).splitlines(True), key=lambda l: (l[:2] != "id", l))) == groups
    assert vm.zmp.human("info rocker-of-dpa-groups sw1 1") == "id (decode) --> buckets\n" + groups.splitlines(True)[2]


def test_flow_modify_and_gotos_that_do_not_lead_on(switch):
    z, vm, peers, ports = switch
    ring = CommandRing(z)
    mac_b = bytes.fromhex("020000000002")
    term_mac = (u32(6, 1), u32(7, 0xFFFF), be16(23, 0x0800), tlv(24, mac_b), tlv(25, b"\xff" * 6), be16(14, 100),
                be16(15, 0xFFFF))
    results = ring.run(
        flow(1, 0, 1, u32(6, 1), u32(7, 0xFFFF), u16(9, 10)),
        flow(2, 10, 1, u32(6, 1), be16(14, 0), be16(15, 0xFFFF), be16(19, 100), u16(9, 20)),
        flow(3, 10, 2, u32(6, 1), be16(14, 0), be16(15, 0xFFFF), be16(19, 100), u16(9, 20)),
        # Moving the VLAN entry to the termination table keeps its goto to that same table.
        command(4, u64(5, 2), u16(1, 20), u32(2, 1), u32(3, 0), *term_mac),
        # A modify that fails on its EtherType leaves the entry as it was.
        command(4, u64(5, 3), u16(1, 20), u32(2, 1), u32(3, 0), *term_mac[:2], be16(23, 0x0806), *term_mac[3:]))
    assert [s for s, _ in results] == [0, 0, 0, 0, -EINVAL]
    flows = {f["cookie"]: f for f in vm.zmp("query-rocker-of-dpa-flows", name="sw1")}
    assert flows[2]["key"]["tbl-id"] == 20 and flows[2]["action"]["goto-tbl"] == 20
    assert flows[3]["key"]["tbl-id"] == 10 and flows[3]["action"] == {"goto-tbl": 20, "new-vlan-id": 100}
    z.writel(BAR + 0x318, 0b110)
    z.writel(BAR + 0x31C, 0)

    # The frame meets the moved entry, whose goto does not lead to a later table: it is dropped there.
    frame = mac_b + bytes.fromhex("020000000001") + b"\x08\x00" + bytes(range(46))
    peers[0].sendto(frame, (LOOPBACK, ports[0]))
    def hits():
        return {f["cookie"]: f for f in vm.zmp("query-rocker-of-dpa-flows", name="sw1")}[2].get("hits")

    assert step_until(z, hits, "the frame met no entry", steps=500, step=1000) == 1
    assert vm.zmp("query-status")["status"] == "running"


def test_rewrite_groups_on_the_way_out(switch):
    z, vm, peers, ports = switch
    ring = CommandRing(z, size=16)
    mac_b, new_dst, new_src = (bytes.fromhex(m) for m in ("020000000002", "020000000009", "02000000000a"))
    l2_interface, l2_rewrite, l3_unicast = 100 << 16 | 2, 1 << 28 | 5, 2 << 28 | 7
    rewrite = (u32(11, l2_interface), tlv(26, new_src), tlv(24, new_dst), be16(14, 100))
    # The bridging entry sends the frame on to the policy table, whose entry picks the rewrite group.
    acl = (u32(6, 1), u32(7, 0xFFFF), be16(23, 0x0806), be16(14, 100), be16(15, 0xFFFF))
    results = ring.run(
        flow(1, 0, 1, u32(6, 1), u32(7, 0xFFFF), u16(9, 10)),
        flow(2, 10, 1, u32(6, 1), be16(14, 0), be16(15, 0xFFFF), be16(19, 100), u16(9, 20)),
        command(7, u32(10, l2_interface), u32(8, 2), u8(59, 1)),
        command(7, u32(10, l2_rewrite), *rewrite),
        command(7, u32(10, l3_unicast), *rewrite, u8(60, 1)),
        # A rewrite whose VLAN is not that of its lower group is refused.
        command(7, u32(10, 1 << 28 | 6), u32(11, l2_interface), be16(14, 101)),
        flow(3, 50, 1, be16(14, 100), tlv(24, mac_b), u32(10, l2_interface), u16(9, 60)),
        flow(4, 60, 1, *acl, u32(10, l2_rewrite)))
    assert [s for s, _ in results] == [0, 0, 0, 0, 0, -EINVAL, 0, 0]
    z.writel(BAR + 0x318, 0b110)
    z.writel(BAR + 0x31C, 0)

    payload = b"\x08\x06" + bytes(range(46))
    expected = new_dst + new_src + payload
    for group in (l2_rewrite, l3_unicast):
        if group == l3_unicast:
            (status, _), = ring.run(command(4, u64(5, 4), u16(1, 60), u32(2, 1), u32(3, 0), *acl,
                                            u32(10, l3_unicast)))
            assert status == 0
        peers[0].sendto(mac_b + bytes.fromhex("020000000001") + payload, (LOOPBACK, ports[0]))
        received, _ = peers[1].recvfrom(4096)
        assert received == expected, hex(group)

    groups = {g["id"]: g for g in vm.zmp("query-rocker-of-dpa-groups", name="sw1")}
    shown = {"group-id": l2_interface, "set-vlan-id": 100, "set-eth-src": "02:00:00:00:00:0a",
             "set-eth-dst": "02:00:00:00:00:09"}
    assert groups[l2_rewrite] == {"id": l2_rewrite, "type": 1, "index": 5, **shown}
    assert groups[l3_unicast] == {"id": l3_unicast, "type": 2, "index": 7, "ttl-check": 1, **shown}
