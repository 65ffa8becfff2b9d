"""The 8255x family through the test protocol on the virt board: the EEPROM and its checksum, the SCB and its
interrupt rules, the command unit with its 16-block bound, transmit in simplified and flexible modes, the receive
unit with its filter and frame descriptors, the counter dump, the MDI port, and saved state."""

import struct

import pytest

from system.test_net import LOOPBACK, launch_with_udp_peer

from harness.pci import find_function
from harness.waiting import step_until, wait_until

BAR = 0x1000_0000
RAM = 0x4000_0000
CBL, RFA, TX_BUFS, DUMP, TBDS = RAM + 0x10_0000, RAM + 0x20_0000, RAM + 0x30_0000, RAM + 0x40_1003, RAM + 0x50_0000
MAC = bytes.fromhex("525400123456")
STATUS, ACK, CMD, MASK, POINTER, PORT, EEPROM, MDI, GSTAT = 0x00, 0x01, 0x02, 0x03, 0x04, 0x08, 0x0E, 0x10, 0x1D
CX, FR, CNA, RNR, MDI_DONE, SWI = 0x80, 0x40, 0x20, 0x10, 0x08, 0x04
EL, S, I = 0x8000, 0x4000, 0x2000
BASE = "-M virt -cpu cortex-a57 -m 256M -nodefaults"


class Card:
    def __init__(self, z, config):
        self.z, self.config = z, config

    def irq(self):
        return bool(self.z.readw(self.config + 0x06) & 0x08)


def find_card(z, device_id=0x1209):
    config = find_function(z, device_id << 16 | 0x8086, "8255x")
    z.writel(config + 0x10, BAR)
    z.writew(config + 0x04, 0x6)
    return Card(z, config)


def launch_card(launch, model="i82559er", peer=None):
    device = f"-device {model},mac=52:54:00:12:34:56,addr=3"
    if peer is None:
        vm = launch(BASE, device, ztest=True)
        return find_card(vm.ztest, 0x1229 if model.startswith("i8255") and model != "i82559er" and
                         model not in ("i82550", "i82551") else 0x1209), None
    vm, local = launch_with_udp_peer(launch, peer, BASE, device + ",netdev=n0", ztest=True)
    return find_card(vm.ztest), local


def eeprom_read(z, address):
    def wire(cs, sk, di):
        z.writeb(BAR + EEPROM, cs << 1 | sk | di << 2)

    wire(1, 0, 0)
    for bit in [1, 1, 0] + [(address >> i) & 1 for i in range(5, -1, -1)]:
        wire(1, 0, bit)
        wire(1, 1, bit)
    word = 0
    for _ in range(16):
        wire(1, 0, 0)
        wire(1, 1, 0)
        word = word << 1 | (z.readb(BAR + EEPROM) >> 3 & 1)
    wire(0, 0, 0)
    return word


@pytest.mark.parametrize("model, word5", [("i82559er", 0x4000), ("i82557b", 0x0100)])
def test_eeprom(launch, model, word5):
    card, _ = launch_card(launch, model)
    words = [eeprom_read(card.z, a) for a in range(64)]
    assert struct.pack("<3H", *words[:3]) == MAC and words[5] == word5 and words[6] == 1
    assert sum(words) & 0xFFFF == 0xBABA
    assert card.z.readb(BAR + GSTAT) == 0x07


def command(z, byte, pointer=None):
    if pointer is not None:
        z.writel(BAR + POINTER, pointer)
    z.writeb(BAR + CMD, byte)
    assert z.readb(BAR + CMD) == 0


def cb(z, address, cmd, link, body=b""):
    z.write(address, struct.pack("<HHI", 0, cmd, link) + body)


def test_interrupts_commands_and_dump(launch):
    card, _ = launch_card(launch)
    z = card.z
    # The software interrupt is raised through a mask of every other cause; M keeps the line low.
    z.writeb(BAR + MASK, 0xF2)
    assert z.readb(BAR + ACK) & SWI and card.irq()
    z.writeb(BAR + ACK, SWI)
    assert not card.irq()
    z.writeb(BAR + MASK, 0x03)
    assert z.readb(BAR + ACK) & SWI and not card.irq()
    z.writeb(BAR + MASK, 0x00)
    assert card.irq()
    z.writeb(BAR + ACK, 0xFF)

    # A list of NOPs linked in a circle runs 16 blocks a start and leaves the CU active.
    command(z, 0x60, CBL)
    for i in range(4):
        cb(z, CBL + 0x100 * i, 0, 0x100 * ((i + 1) % 4))
    command(z, 0x10, 0)
    assert z.readb(BAR + STATUS) >> 6 == 2
    assert all(struct.unpack("<H", z.read(CBL + 0x100 * i, 2))[0] == 0xA000 for i in range(4))
    # An ending block with I: CX and CNA, the CU idle; a word write of the causes acknowledges CX.
    cb(z, CBL, EL | I, 0)
    command(z, 0x10, 0)
    assert z.readb(BAR + STATUS) >> 6 == 0 and z.readb(BAR + ACK) == CX | CNA
    z.writew(BAR + STATUS, CNA << 8)
    assert z.readb(BAR + ACK) == CX and card.irq()
    z.writew(BAR + STATUS, 0x8000)
    assert z.readb(BAR + ACK) == 0 and not card.irq()

    # Dump: the address is rounded down to a dword, then the completion word after 64 bytes.
    command(z, 0x40, DUMP)
    command(z, 0x50)
    assert struct.unpack("<I", z.read(DUMP - 3 + 64, 4))[0] == 0xA005
    command(z, 0x70)
    assert struct.unpack("<I", z.read(DUMP - 3 + 64, 4))[0] == 0xA007

    # MDI: PHY 1 register 1 reads with auto-negotiation complete; another PHY leaves no data and no cause.
    z.writel(BAR + MDI, 2 << 26 | 1 << 21 | 1 << 16)
    assert z.readl(BAR + MDI) & 0x1000_FFFF == 0x1000_782D and z.readb(BAR + ACK) & MDI_DONE
    z.writeb(BAR + ACK, 0xFF)
    z.writel(BAR + MDI, 2 << 26 | 2 << 21 | 1 << 16 | 0x1234)
    assert z.readl(BAR + MDI) & 0x1000_FFFF == 0x1000_0000 and not z.readb(BAR + ACK) & MDI_DONE
    # A write of the advertisement register keeps its read-only bits.
    z.writel(BAR + MDI, 1 << 26 | 1 << 21 | 4 << 16 | 0xFFFF)
    z.writel(BAR + MDI, 2 << 26 | 1 << 21 | 4 << 16)
    assert z.readl(BAR + MDI) & 0xFFFF == 0x05E1 & 0xC01F | 0xFFFF & ~0xC01F

    # Self-test through PORT.
    z.writel(BAR + PORT, (RAM + 0x60_0000) | 1)
    assert z.read(RAM + 0x60_0000, 8) == struct.pack("<II", 0xFFFFFFFF, 0)


@pytest.mark.parametrize("port", [0, 2])
def test_port_reset_lowers_the_line(launch, port):
    # A software or selective reset through the port clears the causes, and the line with them.
    card, _ = launch_card(launch)
    z = card.z
    z.writeb(BAR + MASK, 0xF2)
    assert card.irq()
    z.writel(BAR + PORT, port)
    assert z.readb(BAR + ACK) == 0 and not card.irq()


def test_transmit(launch, peer):
    card, _ = launch_card(launch, peer=peer)
    z = card.z
    command(z, 0x60, CBL)
    frame = bytes([2, 0, 0, 0, 0, 9]) + MAC + bytes(range(100))
    cb(z, CBL, 4 | EL, 0, struct.pack("<IHBB", 0xFFFFFFFF, len(frame), 0, 0) + frame)
    command(z, 0x10, 0)
    assert peer.recv(4096) == frame

    # A byte count beyond the buffer sends 2600 bytes at most.
    big = bytes((i * 7) & 0xFF for i in range(3000))
    cb(z, CBL, 4 | EL, 0, struct.pack("<IHBB", 0xFFFFFFFF, 0x3FFF, 0, 0) + big)
    command(z, 0x10, 0)
    assert peer.recv(8192) == big[:2600]

    # Flexible mode with the standard TCB bit clear: two TBDs in the block, then one from the array.
    z.write(TX_BUFS, frame)
    z.write(TBDS, struct.pack("<IHH", TX_BUFS + 80, len(frame) - 80, 1))
    z.writel(BAR + POINTER, CBL + 0x400)
    z.write(CBL + 0x400, bytes([0, 0, 0, 0, 0, 0, 0x00, 0x00] + [0] * 14))
    cb(z, CBL + 0x400, 2, 0x500, bytes(22))  # configure: byte 6 is 0, so extended TCBs are used
    cb(z, CBL + 0x500, 4 | EL, 0, struct.pack("<IHBB", TBDS, 0, 0, 3) +
       struct.pack("<IHHIHH", TX_BUFS, 40, 0, TX_BUFS + 40, 40, 0))
    command(z, 0x10, 0x400)
    assert peer.recv(4096) == frame
    command(z, 0x40, DUMP)
    command(z, 0x50)
    assert struct.unpack("<I", z.read(DUMP - 3, 4))[0] == 3


def rfd(z, index, size, cmd=0, link=None):
    link = 0x1000 * (index + 1) if link is None else link
    z.write(RFA + 0x1000 * index, struct.pack("<HHIIHH", 0, cmd, link, 0, 0, size))


def read_rfd(z, index):
    status, _, _, _, count, _ = struct.unpack("<HHIIHH", z.read(RFA + 0x1000 * index, 16))
    return status, count


def wait_for(z, cause):
    step_until(z, lambda: z.readb(BAR + ACK) & cause, f"no cause {cause:#x}", steps=500, step=1000)


def test_receive(launch, peer):
    card, local = launch_card(launch, peer=peer)
    z = card.z
    # With the RU idle a frame is refused with RNR and counted.
    peer.sendto(MAC + bytes(60), (LOOPBACK, local))
    wait_for(z, RNR)
    z.writeb(BAR + ACK, 0xFF)
    for i in range(4):
        rfd(z, i, 1536)
    command(z, 0x06, RFA)
    command(z, 0x01, 0)
    assert (z.readb(BAR + STATUS) >> 2) & 0xF == 4

    short = MAC + bytes(range(24))
    peer.sendto(short, (LOOPBACK, local))
    wait_for(z, FR)
    assert read_rfd(z, 0) == (0xA000, 60)
    assert z.read(RFA + 16, 60) == short + bytes(30)
    z.writeb(BAR + ACK, 0xFF)
    # Broadcast is taken and flagged; another unicast address is ignored; a long frame is refused.
    peer.sendto(bytes.fromhex("020000000001") + bytes(60), (LOOPBACK, local))
    peer.sendto(b"\xff" * 6 + bytes(60), (LOOPBACK, local))
    wait_for(z, FR)
    assert read_rfd(z, 1) == (0xA002, 66)
    z.writeb(BAR + ACK, 0xFF)
    peer.sendto(MAC + bytes(1994), (LOOPBACK, local))
    peer.sendto(MAC + bytes(100), (LOOPBACK, local))
    wait_for(z, FR)
    assert read_rfd(z, 2) == (0xA000, 106)

    # With long frames allowed, a 2000-byte frame is cut to the RFD; EL and S end with the RU suspended and RNR.
    command(z, 0x60, CBL)
    configuration = bytearray(22)
    configuration[6] = 0x30
    configuration[18] = 0x08
    cb(z, CBL, 2 | EL, 0, bytes(configuration))
    command(z, 0x10, 0)
    rfd(z, 3, 1000, EL | S)
    z.writeb(BAR + ACK, 0xFF)
    peer.sendto(MAC + bytes(1994), (LOOPBACK, local))
    wait_for(z, FR)
    assert read_rfd(z, 3) == (0xA000, 1000)
    assert z.readb(BAR + ACK) & RNR and (z.readb(BAR + STATUS) >> 2) & 0xF == 1

    command(z, 0x40, DUMP)
    command(z, 0x50)
    counters = struct.unpack("<16I", z.read(DUMP - 3, 64))
    assert counters[9] == 4 and counters[12] == 1


def test_receive_into_an_empty_rfd(launch, peer):
    # An RFD of size 0 takes a frame as a count of 0; the frames after it go on to the next RFDs.
    card, local = launch_card(launch, peer=peer)
    z = card.z
    rfd(z, 0, 0)
    rfd(z, 1, 1536)
    command(z, 0x06, RFA)
    command(z, 0x01, 0)
    peer.sendto(MAC + bytes(60), (LOOPBACK, local))
    wait_for(z, FR)
    assert read_rfd(z, 0) == (0xA000, 0)
    z.writeb(BAR + ACK, 0xFF)
    frame = MAC + bytes(range(100))
    peer.sendto(frame, (LOOPBACK, local))
    wait_for(z, FR)
    assert read_rfd(z, 1) == (0xA000, len(frame)) and z.read(RFA + 0x1000 + 16, len(frame)) == frame


def test_saved_state(launch, tmp_path):
    vm = launch(BASE, "-device i82559er,mac=52:54:00:12:34:56,addr=3", ztest=True)
    z = find_card(vm.ztest).z
    command(z, 0x60, CBL)
    command(z, 0x06, RFA)
    command(z, 0x01, 0x2000)
    z.writeb(BAR + MASK, 0x01)
    stream = tmp_path / "stream"
    vm.zmp("stop")
    vm.zmp("migrate", uri=f"exec:cat > {stream}")
    wait_until(lambda: vm.zmp("query-migrate").get("status") == "completed", lambda: vm.zmp("query-migrate"),
               timeout=60, interval=0.05)
    destination = launch(BASE, "-device i82559er,mac=52:54:00:12:34:56,addr=3", f"-incoming 'exec:cat {stream}'",
                         ztest=True)
    wait_until(lambda: destination.zmp("query-status")["status"] != "inmigrate", timeout=60, interval=0.05)
    z = destination.ztest
    assert (z.readb(BAR + STATUS) >> 2) & 0xF == 4 and z.readb(BAR + MASK) == 0x01
    assert struct.pack("<3H", *[eeprom_read(z, a) for a in range(3)]) == MAC


@pytest.mark.parametrize("log, shown", [("", False), ("-d unimp", True)])
def test_what_the_card_lacks_is_told_in_the_unimplemented_log(launch, log, shown):
    vm = launch(BASE, log, "-device i82559er,addr=3", ztest=True)
    card = find_card(vm.ztest, 0x1209)
    command(card.z, 0xB0)  # no such CU command
    assert ("Undefined CU command" in vm.output) == shown
