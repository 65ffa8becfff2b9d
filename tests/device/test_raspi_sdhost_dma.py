"""The Raspberry Pi 2B's SD host and DMA controller together, through the test protocol, in the order Linux's
driver uses them: the read command first, then a DMA channel paced by the SD host's data request that copies all
but the last few words of the transfer, which stay in the FIFO for the driver to drain by hand."""

import struct

import pytest

PERI = 0x3F000000
GPIO = PERI + 0x200000
SDHOST = PERI + 0x202000
DMA = PERI + 0x007000
SDCMD, SDARG, SDRSP0, SDHSTS, SDEDM, SDHCFG, SDHBCT, SDDATA, SDHBLC = (0x00, 0x04, 0x10, 0x20, 0x34, 0x38, 0x3C,
                                                                     0x40, 0x50)
NEW, BUSYWAIT, NORSP, LONG, WRITE, READ = 0x8000, 0x800, 0x400, 0x200, 0x80, 0x40
# The SD host's data register and RAM as the DMA controller sees them.
BUS_SDDATA = 0x7E202040
BUS_RAM = 0xC0000000
# Interrupt enable, destination increment, wait for write responses, paced by the source's data request (the SD
# host's, number 13).
TI_SDHOST_READ = 1 << 0 | 1 << 3 | 1 << 4 | 1 << 10 | 13 << 16
CS_ACTIVE, CS_END, CS_INT = 1, 2, 4
DRAIN_WORDS = 3


def block_words(block):
    return [block << 16 | i for i in range(128)]


@pytest.fixture
def board(launch, tmp_path):
    image = tmp_path / "sd.img"
    with image.open("wb") as f:
        for block in range(4):
            f.write(struct.pack("<128I", *block_words(block)))
        f.truncate(4 << 30)
    z = launch(f"-M raspi2b -m 1G -nodefaults -drive if=sd,format=raw,file={image}", zmp=False, ztest=True).ztest
    # Pins 48-53 at their first alternate function hand the card to the SD host.
    z.writel(GPIO + 0x10, 4 << 24 | 4 << 27)
    z.writel(GPIO + 0x14, 4 | 4 << 3 | 4 << 6 | 4 << 9)

    def command(index, arg=0, flags=0):
        z.writel(SDHOST + SDARG, arg)
        z.writel(SDHOST + SDCMD, index | flags | NEW)
        assert z.readl(SDHOST + SDCMD) & NEW == 0
        return z.readl(SDHOST + SDRSP0)

    command(0, flags=NORSP)
    command(8, 0x1AA)
    for _ in range(100):
        command(55)
        if command(41, 0x40300000) & 0x80000000:
            break
    command(2, flags=LONG)
    rca = command(3) & 0xFFFF0000
    command(7, rca, BUSYWAIT)
    z.writel(SDHOST + SDHSTS, 0xFFFFFFFF)
    return z, command


def test_dma_paced_by_the_sd_host_carries_the_blocks_the_command_reads(board):
    z, command = board
    blocks = 2
    z.writel(SDHOST + SDHBCT, 512)
    z.writel(SDHOST + SDHBLC, blocks)
    command(18, 1, READ)  # blocks 1 and 2 of the high-capacity card
    length = blocks * 512 - 4 * DRAIN_WORDS
    control, dest = 0x1000, 0x2000
    z.write(control, struct.pack("<8I", TI_SDHOST_READ, BUS_SDDATA, BUS_RAM + dest, length, 0, 0, 0, 0))
    z.writel(DMA + 0x04, BUS_RAM + control)
    z.writel(DMA + 0x00, CS_ACTIVE)
    assert z.readl(DMA + 0x00) & (CS_ACTIVE | CS_END | CS_INT) == CS_END | CS_INT
    expected = block_words(1) + block_words(2)
    assert list(struct.unpack(f"<{length // 4}I", z.read(dest, length))) == expected[:-DRAIN_WORDS]
    # The words the channel left are in the FIFO, which the driver checks before each read.
    assert (z.readl(SDHOST + SDEDM) >> 4) & 0x1F == DRAIN_WORDS
    assert [z.readl(SDHOST + SDDATA) for _ in range(DRAIN_WORDS)] == expected[-DRAIN_WORDS:]
    assert z.readl(SDHOST + SDEDM) & 0x1FF == 0x001  # FIFO empty, data mode


def test_a_channel_started_before_the_read_waits_for_the_fifo(board):
    """A channel paced by the SD host's data request moves nothing while the FIFO is empty: started before the read
    command, it waits, and takes the card's words once the command fills the FIFO."""
    z, command = board
    length = 2 * 512
    control, dest = 0x1000, 0x2000
    z.write(control, struct.pack("<8I", TI_SDHOST_READ, BUS_SDDATA, BUS_RAM + dest, length, 0, 0, 0, 0))
    z.writel(DMA + 0x04, BUS_RAM + control)
    z.writel(DMA + 0x00, CS_ACTIVE)
    assert z.readl(DMA + 0x00) & (CS_ACTIVE | CS_END) == CS_ACTIVE
    assert z.readl(DMA + 0x14) == length
    z.writel(SDHOST + SDHBCT, 512)
    z.writel(SDHOST + SDHBLC, 2)
    command(18, 2, READ)
    assert z.readl(DMA + 0x00) & (CS_ACTIVE | CS_END | CS_INT) == CS_END | CS_INT
    assert list(struct.unpack(f"<{length // 4}I", z.read(dest, length))) == block_words(2) + block_words(3)


def test_a_channel_writing_the_card_waits_for_room_in_the_fifo(board):
    """A channel paced by the data request that is to fill the data register moves nothing before the write command,
    and then feeds the card as the FIFO passes the words on."""
    z, command = board
    words = [0xC0DE0000 | i for i in range(128)]
    control, source = 0x1000, 0x2000
    z.write(source, struct.pack("<128I", *words))
    ti = 1 << 0 | 1 << 3 | 1 << 6 | 1 << 8 | 13 << 16  # source increment, paced by the destination's request
    z.write(control, struct.pack("<8I", ti, BUS_RAM + source, BUS_SDDATA, 512, 0, 0, 0, 0))
    z.writel(SDHOST + SDHBCT, 512)
    z.writel(SDHOST + SDHBLC, 1)
    z.writel(DMA + 0x04, BUS_RAM + control)
    z.writel(DMA + 0x00, CS_ACTIVE)
    assert z.readl(DMA + 0x00) & (CS_ACTIVE | CS_END) == CS_ACTIVE
    assert z.readl(DMA + 0x14) == 512
    assert (z.readl(SDHOST + SDEDM) >> 4) & 0x1F == 0
    command(24, 1, WRITE)
    assert z.readl(DMA + 0x00) & (CS_ACTIVE | CS_END | CS_INT) == CS_END | CS_INT
    # The block reads back by hand.
    z.writel(SDHOST + SDHBLC, 1)
    command(17, 1, READ)
    assert [z.readl(SDHOST + SDDATA) for _ in range(128)] == words
