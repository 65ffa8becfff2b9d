"""The Am53C974 and the DC-390 through the test protocol on the virt board, with a disk at target 2: the ESP core's
registers, FIFO and selection, an INQUIRY moved by the adapter's DMA engine through selection, data and status,
the DMA engine's registers, and the DC-390's settings EEPROM read bit by bit through configuration space."""


import pytest

from harness.pci import find_function
from harness.waiting import wait_until

PIO = 0x3EFF_0000
IOBAR = 0x1000
IO = PIO + IOBAR
RAM = 0x4000_0000
CDB, BUF = RAM + 0x10_0000, RAM + 0x11_0000
TCLO, TCMID, FIFO, CMD, STAT, INTR, SEQ, FLAGS, CFG1, TCHI = (4 * r for r in (0, 1, 2, 3, 4, 5, 6, 7, 8, 14))
BUSID = STAT
DMA_CMD, DMA_STC, DMA_SPA, DMA_WBC, DMA_WAC, DMA_STAT, DMA_SMDLA, DMA_WMAC, SBAC = (
    0x40, 0x44, 0x48, 0x4C, 0x50, 0x54, 0x58, 0x5C, 0x70)
START, FROM_TARGET = 0x03, 0x80


@pytest.fixture(params=["am53c974", "dc390"])
def esp(request, launch, tmp_path):
    return start(launch, tmp_path, request.param)


def start(launch, tmp_path, model, vms=None):
    disk = tmp_path / "disk.img"
    disk.write_bytes(bytes(1 << 20))
    vm = launch(f"-M virt -cpu cortex-a57 -m 256M -nodefaults -device {model},id=hba "
                f"-blockdev driver=file,filename={disk},node-name=d0 "
                "-device scsi-hd,drive=d0,bus=hba.0,scsi-id=2,id=hd2", ztest=True)
    if vms is not None:
        vms.append(vm)
    z = vm.ztest
    config = find_function(z, 0x2020_1022, "adapter")
    z.writel(config + 0x10, IOBAR)
    z.writew(config + 0x04, 0x5)
    return z, config, model


def dma(z, addr, length, direction):
    z.writel(IO + DMA_STC, length)
    z.writel(IO + DMA_SPA, addr)
    z.writel(IO + DMA_CMD, START | direction)


def esp_command(z, cmd, count=None):
    if count is not None:
        z.writeb(IO + TCLO, count & 0xFF)
        z.writeb(IO + TCMID, (count >> 8) & 0xFF)
    z.writeb(IO + CMD, cmd)


def test_core_registers_and_fifo(esp):
    z, _, _ = esp
    # The chip id shows in TCHI until it is written; then the counter's top byte does.
    assert z.readb(IO + TCHI) == 0x12 and z.readb(IO + CFG1) == 7
    z.writeb(IO + TCHI, 0)
    esp_command(z, 0x80, 0)  # DMA NOP with a start count of 0: the counter loads 0x10000
    assert (z.readb(IO + TCLO), z.readb(IO + TCMID), z.readb(IO + TCHI)) == (0, 0, 1)
    # Seventeen bytes into a sixteen-byte FIFO: the last one is dropped.
    for i in range(17):
        z.writeb(IO + FIFO, i)
    assert z.readb(IO + FLAGS) == 16
    esp_command(z, 0x01)
    assert z.readb(IO + FLAGS) == 0
    # Selection of an absent target: disconnected, at once.
    z.writeb(IO + BUSID, 5)
    z.writeb(IO + FIFO, 0x80)
    z.writeb(IO + FIFO, 0x00)
    esp_command(z, 0x42)
    assert (z.readb(IO + STAT), z.readb(IO + SEQ)) == (0x80, 0)
    assert z.readb(IO + INTR) == 0x20
    assert z.readb(IO + STAT) == 0 and z.readb(IO + INTR) == 0
    # A bus reset interrupts unless CFG1 says not to.
    esp_command(z, 0x03)
    assert z.readb(IO + INTR) == 0x80
    z.writeb(IO + CFG1, 0x47)
    esp_command(z, 0x03)
    assert z.readb(IO + STAT) & 0x80 == 0


def test_dma_engine_registers(esp):
    z, _, _ = esp
    assert (z.readl(IO + DMA_WAC), z.readl(IO + DMA_WMAC)) == (0xFFFFFFFF, 0xFFFFFFFD)
    # A narrow write lands in the lanes that a read of the same offset returns.
    for offset, size, value, word in [(1, 1, 0xAB, 0x0000_AB00), (3, 1, 0xAB, 0xAB00_0000), (0, 1, 0xAB, 0xAB),
                                      (2, 2, 0xABCD, 0xABCD_0000)]:
        z.writel(IO + DMA_STC, 0)
        (z.writeb if size == 1 else z.writew)(IO + DMA_STC + offset, value)
        assert z.readl(IO + DMA_STC) == word, (offset, size)
        assert (z.readb if size == 1 else z.readw)(IO + DMA_STC + offset) == value, (offset, size)
    z.writel(IO + DMA_SMDLA, 0x1234_5678)
    assert z.readb(IO + DMA_SMDLA + 1) == 0x56
    dma(z, 0x4444, 0x10, 0)
    assert (z.readl(IO + DMA_WBC), z.readl(IO + DMA_WAC), z.readl(IO + DMA_WMAC)) == (0x10, 0x4444, 0x12345678)
    z.writel(IO + DMA_WAC, 0)  # the working registers are read-only
    assert z.readl(IO + DMA_WAC) == 0x4444


def test_inquiry_by_dma(esp):
    z, _, _ = esp
    z.write(CDB, bytes([0x80, 0x12, 0, 0, 0, 36, 0]))
    z.write(BUF, b"\xEE" * 64)
    z.writeb(IO + BUSID, 2)
    # Select with ATN: the identify message and the CDB come by DMA towards the target.
    dma(z, CDB, 7, 0)
    esp_command(z, 0xC2, 7)
    assert z.readb(IO + STAT) & 0x87 == 0x81  # interrupt, data in
    assert z.readb(IO + INTR) & 0x18 == 0x18
    # The data, by DMA from the target, then status and message.
    dma(z, BUF, 36, FROM_TARGET)
    esp_command(z, 0x90, 36)
    assert z.readb(IO + STAT) & 0x17 == 0x13  # counted out, status phase
    assert z.readl(IO + DMA_STAT) & 0x08  # DONE, cleared by the read
    assert z.readl(IO + DMA_STAT) & 0x08 == 0
    z.readb(IO + INTR)
    # With SBAC bit 24 the done bit stays until it is written as one.
    z.writel(IO + SBAC, 1 << 24)
    dma(z, BUF + 48, 2, FROM_TARGET)
    esp_command(z, 0x91, 2)
    data = z.read(BUF, 50)
    assert data[8:12] == b"ZOVA" and data[36:40] == b"\xEE" * 4
    assert data[48:50] == b"\0\0"
    assert z.readb(IO + STAT) & 7 == 7
    assert z.readl(IO + DMA_STAT) & 0x08 and z.readl(IO + DMA_STAT) & 0x08
    z.writel(IO + DMA_STAT, 0x08)
    assert z.readl(IO + DMA_STAT) & 0x08 == 0


def read_eeprom_word(z, config, address):
    def clock(bit):
        for clk in (0, 0x80):
            z.writeb(config + 0x80, clk | (0x40 if bit else 0))

    z.writeb(config + 0xC0, 0)
    for bit in [1, 1, 0] + [(address >> (5 - i)) & 1 for i in range(6)]:
        clock(bit)
    word = 0
    for _ in range(16):
        clock(0)
        word = word << 1 | (z.readb(config) == 0x22)
    z.writeb(config + 0xC0, 0)
    return word


def test_dc390_settings_eeprom(esp):
    z, config, model = esp
    if model != "dc390":
        pytest.skip("the Am53C974 has no EEPROM")
    words = [read_eeprom_word(z, config, i) for i in range(64)]
    assert words[:16] == [0x0057] * 16 and words[32:35] == [0x0F07, 0x0400, 0x0007]
    assert sum(words) & 0xFFFF == 0x1234


def test_a_target_unplugged_after_selection_disconnects(launch, tmp_path):
    vms = []
    z, _, _ = start(launch, tmp_path, "am53c974", vms)
    # Select with ATN and stop: the identify message only; the command bytes come later.
    z.writeb(IO + FIFO, 0x80)
    z.writeb(IO + BUSID, 2)
    esp_command(z, 0x43)
    assert z.readb(IO + STAT) & 7 == 6  # message out
    z.readb(IO + INTR)
    esp_command(z, 0x10)  # no more message bytes: the command phase
    assert z.readb(IO + STAT) & 7 == 2
    z.readb(IO + INTR)
    vms[0].zmp("device_del", id="hd2")
    vms[0].zmp.wait_event("DEVICE_DELETED", device="hd2", timeout=60)
    for byte in bytes(6):  # TEST UNIT READY
        z.writeb(IO + FIFO, byte)
    esp_command(z, 0x10)
    assert z.readb(IO + INTR) & 0x20  # disconnected
    assert z.readb(IO + STAT) & 7 == 0



def test_data_that_the_dma_engine_did_not_fetch_reads_as_zeros(launch, tmp_path):
    """A write of 256 KiB reaches the disk in two chunks of the disk's one buffer. The second chunk's transfer
    has the DMA engine set for 16 bytes only, and the core takes the rest of the chunk all the same: it is zeros on
    the disk, not the first chunk's data that the buffer still held."""
    z, _, _ = start(launch, tmp_path, "am53c974")
    disk = tmp_path / "disk.img"
    chunk = 128 << 10
    # A TEST UNIT READY takes the disk's power-on report.
    z.writeb(IO + BUSID, 2)
    for byte in bytes([0x80]) + bytes(6):
        z.writeb(IO + FIFO, byte)
    esp_command(z, 0x42)
    assert z.readb(IO + STAT) & 7 == 3
    z.readb(IO + INTR)
    esp_command(z, 0x11)  # status and message
    z.readb(IO + INTR)
    esp_command(z, 0x12)  # message accepted: the target disconnects
    z.readb(IO + INTR)
    esp_command(z, 0x01)
    z.write(CDB, bytes([0x80, 0x2A, 0, 0, 0, 0, 0, 0, 0x02, 0x00, 0]))  # WRITE(10) of 512 blocks at 0
    z.writeb(IO + BUSID, 2)
    dma(z, CDB, 11, 0)
    esp_command(z, 0xC2, 11)
    assert z.readb(IO + STAT) & 7 == 0  # data out
    z.readb(IO + INTR)
    z.write(BUF, b"\xAA" * chunk)
    z.writeb(IO + TCHI, chunk >> 16)
    dma(z, BUF, chunk, 0)
    esp_command(z, 0x90, chunk)
    wait_until(lambda: z.readl(IO + DMA_STAT) & 0x08, "the first chunk did not move", timeout=20, interval=0.001)
    z.readb(IO + INTR)
    z.write(BUF, b"\x55" * 16)
    z.writeb(IO + TCHI, chunk >> 16)
    dma(z, BUF, 16, 0)
    esp_command(z, 0x90, chunk)
    wait_until(lambda: z.readb(IO + STAT) & 7 == 3, "the write did not end", timeout=20, interval=0.001)
    written = disk.read_bytes()[:2 * chunk]
    assert written[:chunk] == b"\xAA" * chunk
    assert written[chunk:chunk + 16] == b"\x55" * 16 and written[chunk + 16:] == bytes(chunk - 16)

