"""The Tundra4 board's SD card, SD/eMMC host and UART through the test protocol."""

import struct

import pytest

from harness.images import read_range
from harness.waiting import wait_until

SDHOST = 0x2060_0000
UART = 0x7000_0000
RSP48, RSP136, READ, BLKCNT, MULTI, ACMD12 = 1 << 17, 1 << 16, 1 << 4, 1 << 1, 1 << 5, 1 << 2
BLOCK = 512


class Card:
    """Commands and data of the card, through the host's registers."""

    def __init__(self, z):
        self.z = z

    def cmd(self, index, arg=0, flags=RSP48):
        z = self.z
        z.writel(SDHOST + 0x30, 0xFFFFFFFF)
        z.writel(SDHOST + 0x08, arg)
        z.writel(SDHOST + 0x0C, index << 24 | flags)
        return z.readl(SDHOST + 0x10)

    def status(self):
        return self.cmd(13, 1 << 16)

    def select(self):
        self.cmd(0)
        self.cmd(8, 0x1AA)
        self.cmd(55)
        self.cmd(41, 0x40FF8000)
        self.cmd(2, flags=RSP136)
        self.cmd(3, 1 << 16)
        self.cmd(7, 1 << 16)

    def read_words(self, count):
        z = self.z
        z.writel(SDHOST + 0x24, z.readl(SDHOST + 0x24) | 1 << 11)
        return [z.readl(SDHOST + 0x20) for _ in range(count)]

    def write_words(self, words):
        z = self.z
        z.writel(SDHOST + 0x24, z.readl(SDHOST + 0x24) | 1 << 8 | 1 << 10)
        for word in words:
            z.writel(SDHOST + 0x20, word)

    def setup(self, blocks=0, size=BLOCK):
        self.z.writel(SDHOST + 0x04, size)
        self.z.writel(SDHOST + 0x00, blocks)


def card_image(tmp_path):
    """A 4 GiB image whose first sixteen blocks hold their block number and word index in each word."""
    image = tmp_path / "sd.img"
    with image.open("wb") as f:
        for block in range(16):
            f.write(struct.pack("<128I", *[block << 16 | i for i in range(128)]))
        f.truncate(4 << 30)
    return image


@pytest.fixture
def board(launch, tmp_path):
    image = card_image(tmp_path)
    vm = launch(f"-M tundra4 -nodefaults -serial null -drive if=sd,format=raw,file={image}", zmp=False, ztest=True)
    card = Card(vm.ztest)
    card.select()
    return vm, card, image


def test_reads_serve_each_block_once(board):
    _, card, _ = board
    card.setup(blocks=0)
    card.cmd(18, 2, RSP48 | READ | MULTI)
    first = card.read_words(128)
    second = card.read_words(128)
    assert first == [2 << 16 | i for i in range(128)]
    assert second == [3 << 16 | i for i in range(128)]
    # A status poll in the middle of a transfer leaves the transfer as it was: the host holds the next block
    # already, and the card serves those after it.
    assert (card.status() >> 9) & 0xF == 5  # sending data
    assert card.read_words(128) == [4 << 16 | i for i in range(128)]
    assert card.read_words(128) == [5 << 16 | i for i in range(128)]
    card.cmd(12)
    assert (card.status() >> 9) & 0xF == 4


def test_write_blocks_and_count_them(board):
    _, card, image = board
    card.setup(blocks=0)
    card.cmd(25, 8)
    for block in range(2):
        card.write_words([0xAB000000 | block << 8 | i for i in range(128)])
    card.cmd(12)
    # The count of written blocks comes most significant byte first.
    card.setup(blocks=0, size=4)
    card.cmd(55, 1 << 16)
    card.cmd(22, 0, RSP48 | READ)
    assert card.read_words(1) == [0x02000000]
    data = read_range(image, 8 * BLOCK, 2 * BLOCK)
    assert data == b"".join(struct.pack("<I", 0xAB000000 | b << 8 | i) for b in range(2) for i in range(128))


def test_card_refusals(board):
    _, card, _ = board
    # A block length of 0 is refused and the old one kept.
    assert card.cmd(16, 0) & 1 << 29
    assert not card.status() & 1 << 29
    card.setup(blocks=0)
    card.cmd(17, 1, RSP48 | READ)
    assert card.read_words(128)[127] == 1 << 16 | 127
    # An erase whose last block would pass the end of the card is out of range, and writes nothing.
    sectors = (4 << 30) // BLOCK
    card.cmd(32, sectors - 1)
    card.cmd(33, sectors)
    assert card.cmd(38) & 1 << 31
    # A password lock and an unlock with the stored password alone.
    card.setup(blocks=0, size=6)
    card.cmd(16, 6)
    card.cmd(42)
    card.write_words([struct.unpack("<I", bytes([0x01, 4, 1, 2]))[0], struct.unpack("<I", bytes([3, 4, 0, 0]))[0]])
    for flags, locked in ((0x04, True), (0x00, False)):
        card.cmd(42)
        card.write_words([struct.unpack("<I", bytes([flags, 4, 1, 2]))[0],
                          struct.unpack("<I", bytes([3, 4, 0, 0]))[0]])
        status = card.status()
        assert not status & 1 << 24, hex(status)
        assert bool(status & 1 << 25) == locked


def test_host_bounds_and_auto_stop(launch):
    # Without a card: a block size of 0 moves nothing, and an automatic stop with no answer reads as 0.
    vm = launch("-M tundra4 -nodefaults -serial null", zmp=False, ztest=True)
    z = vm.ztest
    card = Card(z)
    z.writel(SDHOST + 0x1C, 0x12345678)
    card.setup(blocks=1, size=0)
    card.cmd(17, 0, RSP48 | READ | ACMD12)
    # More words than the host buffers: none comes from beyond its buffer, and none written lands there.
    assert card.read_words(140) == [0] * 140
    card.write_words([0xFFFFFFFF] * 140)
    assert (z.readl(SDHOST + 0x00), z.readl(SDHOST + 0x04)) == (1, 0)
    card.setup(blocks=1, size=BLOCK)
    card.cmd(17, 0, RSP48 | READ | ACMD12)
    card.read_words(128)
    assert z.readl(SDHOST + 0x1C) == 0
    assert z.readl(SDHOST + 0x40) == 0x1E6D0080
    z.writel(SDHOST + 0x2C, 1)
    assert z.readl(SDHOST + 0x2C) == 3
    assert card.cmd(41, 0) == 0 and z.readl(SDHOST + 0x30) == 1 << 16


def test_uart_registers_and_fifo(launch):
    vm = launch("-M tundra4 -nodefaults -serial null", zmp=False, ztest=True)
    z = vm.ztest
    assert [z.readl(UART + o) for o in (0x08, 0x24, 0x38, 0x40)] == [0x9802, 0x54A, 0x1113, 0x700]
    z.writel(UART + 0x18, 0)
    assert z.readl(UART + 0x18) == 0x3C  # the register only gains bits
    assert z.readl(UART + 0x04) == 0  # empty


def test_write_protection_in_the_csd_stops_every_block(board):
    _, card, image = board
    # The card's own CSD, for 4 GiB, with the temporary write protection bit set through PROGRAM_CSD.
    csd = bytes.fromhex("400e00325b5900001fff7f800a40") + bytes([0x10, 0x01])
    card.setup(blocks=0, size=16)
    card.cmd(27)
    card.write_words(struct.unpack("<4I", csd))
    card.setup(blocks=0)
    assert card.cmd(25, 9) & 1 << 26  # WP_VIOLATION
    card.write_words([0xDEAD0000 | i for i in range(128)])
    assert card.status() & 1 << 26
    card.cmd(12)
    assert read_range(image, 9 * BLOCK, BLOCK) == struct.pack("<128I", *[9 << 16 | i for i in range(128)])


def test_a_failed_read_or_write_of_the_image_sets_the_error_bit(launch):
    failing = ",".join(["if=sd", "format=raw", "file.driver=blkdebug", "file.image.driver=null-co",
                        "file.image.size=4G", "file.image.read-zeroes=on"]
                       + [f"file.inject-error.{i}.{key}={value}" for i, kind, sector in ((0, "read", 8), (1, "write", 16))
                          for key, value in (("event", "none"), ("iotype", kind), ("sector", sector))])
    vm = launch(f"-M tundra4 -nodefaults -serial null -drive {failing}", zmp=False, ztest=True)
    card = Card(vm.ztest)
    card.select()
    card.setup(blocks=0)
    card.cmd(17, 0, RSP48 | READ)
    card.read_words(128)
    assert not card.status() & 1 << 19
    # The next response after each failure has the error bit.
    card.cmd(17, 8, RSP48 | READ)
    card.read_words(128)
    assert card.status() & 1 << 19
    card.cmd(24, 16)
    card.write_words([0x5A5A5A5A] * 128)
    assert card.status() & 1 << 19


@pytest.mark.parametrize("direction", ["read", "write"])
def test_a_block_half_way_through_the_data_port_goes_on_after_a_migration(launch, tmp_path, direction):
    """The card has moved past the block that the host holds; the host's half-read or half-written block, and
    its place in it, travel with the machine."""
    image = card_image(tmp_path)
    args = f"-M tundra4 -nodefaults -serial null -drive if=sd,format=raw,file={image},file.locking=off"
    vm = launch(args, ztest=True)
    card = Card(vm.ztest)
    card.select()
    card.setup(blocks=0)
    words = [0xC0DE0000 | i for i in range(128)]
    if direction == "read":
        card.cmd(17, 3, RSP48 | READ)
        first = card.read_words(64)
    else:
        card.cmd(24, 9)
        card.write_words(words[:64])

    stream = tmp_path / "stream"
    vm.zmp("stop")
    vm.zmp("migrate", uri=f"exec:cat > {stream}")
    wait_until(lambda: vm.zmp("query-migrate").get("status") == "completed", lambda: vm.zmp("query-migrate"),
               timeout=60, interval=0.05)
    destination = launch(args, f"-incoming 'exec:cat {stream}'", ztest=True)
    wait_until(lambda: destination.zmp("query-status")["status"] != "inmigrate", timeout=60, interval=0.05)
    card = Card(destination.ztest)
    if direction == "read":
        assert first + card.read_words(64) == [3 << 16 | i for i in range(128)]
    else:
        card.write_words(words[64:])
        assert read_range(image, 9 * BLOCK, BLOCK) == struct.pack("<128I", *words)
    assert (card.status() >> 9) & 0xF == 4  # back in the transfer state
