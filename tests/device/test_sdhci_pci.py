"""sdhci-pci on the virt board with an SD card: its PCI identity, a card brought up through the register window,
an ADMA2 read and an SDMA write through the function's bus-master space, the interrupt on INTx, and the
properties it refuses."""

import pytest

from harness import Vm, run_zova
from harness.vm import QUARANTINE_PEAK
from harness.waiting import wait_for_migration, wait_until

ECAM = 0x40_1000_0000
BAR = 0x1000_0000
RAM = 0x4000_0000
BLOCKS = 128

ARGUMENT, TRNMOD, RSPREG0, PRNSTS, HOSTCTL, CLKCON = 0x08, 0x0C, 0x10, 0x24, 0x28, 0x2C
SYSAD, BLKSIZE, NORINTSTS, NORINTSTSEN, NORINTSIGEN, ADMASYSADDR = 0x00, 0x04, 0x30, 0x34, 0x38, 0x58
R136, R48, R48B, DATA = 1, 2, 3, 0x20
DMA, BCE, ACMD12, READ, MULTI = 1, 2, 4, 0x10, 0x20
CMDCMP, TRSCMP = 1, 2
DOING_READ = 1 << 9


def image_bytes():
    return bytes((b * 37 + i * 7 + (i >> 8)) & 0xFF for b in range(BLOCKS) for i in range(512))


@pytest.fixture
def card_image(tmp_path):
    path = tmp_path / "card.img"
    path.write_bytes(image_bytes())
    return path


def machine(card_image):
    return (f"-M virt -cpu cortex-a57 -m 128M -nodefaults -drive if=none,id=sd0,format=raw,file={card_image} "
            "-device sdhci-pci -device sd-card,drive=sd0")


def find(vm):
    """Places the function's window at BAR and lets it master the bus."""
    z = vm.ztest
    for devfn in range(0, 256, 8):
        if z.readl(ECAM + (devfn << 12)) == 0x0007_1B36:
            vm.config = ECAM + (devfn << 12)
            break
    else:
        pytest.fail("no sdhci-pci on the bus")
    z.writel(vm.config + 0x10, BAR)
    z.writew(vm.config + 0x04, 0x6)  # memory and bus mastering
    return vm


def intx(vm):
    return bool(vm.ztest.readw(vm.config + 0x06) & 0x08)


def command(z, index, arg, flags, mode=0):
    z.writel(BAR + ARGUMENT, arg)
    z.writel(BAR + TRNMOD, mode | (index << 8 | flags) << 16)
    return z.readl(BAR + NORINTSTS)


def bring_up(z):
    z.writew(BAR + CLKCON, 0x0007)
    z.writel(BAR + NORINTSTSEN, 0xFFFF_FEFF)
    z.writew(BAR + HOSTCTL, 0x0F00)
    command(z, 0, 0, 0)
    assert command(z, 8, 0x1AA, R48) & 0xFFFF_0000 == 0
    for _ in range(10):
        command(z, 55, 0, R48)
        command(z, 41, 0x00FF_8000, R48)
        if z.readl(BAR + RSPREG0) & 0x8000_0000:
            break
    else:
        pytest.fail("the card never became ready")
    command(z, 2, 0, R136)
    command(z, 3, 0, R48)
    rca = z.readl(BAR + RSPREG0) & 0xFFFF_0000
    command(z, 7, rca, R48B)
    command(z, 16, 512, R48)
    z.writel(BAR + NORINTSTS, 0xFFFF_FFFF)


def test_identity_and_window(launch, card_image):
    vm = find(launch(machine(card_image), ztest=True))
    z = vm.ztest
    assert z.readl(vm.config + 0x08) == 0x0805_0100  # SD host controller, interface 1, revision 0
    assert z.readb(vm.config + 0x3D) == 1
    assert z.readl(BAR + 0x40) == 0x0578_34B4
    assert z.readw(BAR + 0xFE) == 0x2401
    assert z.readl(BAR + PRNSTS) & 0x01FF_0000 == 0x01FF_0000


def test_adma2_read_sdma_write_and_intx(card_image):
    with Vm(machine(card_image), ztest=True) as vm:
        transfers(find(vm))
    # What the card wrote reached its image.
    assert card_image.read_bytes()[9 * 512:10 * 512] == b"\x5a" * 512


def transfers(vm):
    z = vm.ztest
    bring_up(z)
    assert not intx(vm)
    z.writel(BAR + NORINTSIGEN, TRSCMP)

    # Four blocks from block 3 through a two-entry ADMA2 table.
    table = RAM + 0x1000
    z.writeq(table, (RAM + 0x8000) << 32 | 1024 << 16 | 0x21)
    z.writeq(table + 8, (RAM + 0x8400) << 32 | 1024 << 16 | 0x23)
    z.writel(BAR + ADMASYSADDR, table)
    z.writeb(BAR + HOSTCTL, 2 << 3)
    z.writel(BAR + BLKSIZE, 512 | 4 << 16)
    assert command(z, 18, 3 * 512, R48 | DATA, DMA | READ | BCE | MULTI | ACMD12) & TRSCMP
    assert z.read(RAM + 0x8000, 2048) == image_bytes()[3 * 512:7 * 512]
    assert intx(vm)
    z.writel(BAR + NORINTSTS, 0xFFFF_FFFF)
    assert not intx(vm)

    # One block written by SDMA, which the address write starts.
    z.writeb(BAR + HOSTCTL, 0)
    z.write(RAM + 0x20000, b"\x5a" * 512)
    z.writel(BAR + BLKSIZE, 0)
    z.writel(BAR + SYSAD, RAM + 0x20000)
    z.writel(BAR + BLKSIZE, 512 | 1 << 16)
    assert command(z, 24, 9 * 512, R48 | DATA, DMA | BCE) & TRSCMP


@pytest.mark.parametrize(
    "options, message",
    [
        ("sd-spec-version=1", "Only Spec v2/v3 are supported"),
        ("capareg=0x057B34B4", "block size can be 512, 1024 or 2048 only"),
        ("sd-spec-version=3,capareg=0x457834B4", "slot-type not supported"),
    ],
)
def test_refused_settings(options, message):
    result = run_zova(f"-M virt -nodefaults -display none -device sdhci-pci,{options}")
    assert result.returncode == 1
    assert message in result.stderr


def test_dma_aimed_at_the_controller_itself(launch, card_image):
    """SDMA started by a command aims the card's data at the controller's own register window: every such access
    is refused, and the registers keep their values."""
    vm = find(launch(machine(card_image), ztest=True))
    z = vm.ztest
    bring_up(z)
    # SDMA of one block from the card onto the window.
    z.writel(BAR + BLKSIZE, 0)
    z.writel(BAR + SYSAD, BAR)
    z.writel(BAR + BLKSIZE, 512 | 1 << 16)
    z.writel(BAR + ARGUMENT, 5 * 512)
    z.writel(BAR + TRNMOD, (DMA | BCE | READ) | (17 << 8 | R48 | DATA) << 16)
    assert z.readl(BAR + NORINTSTS) & TRSCMP
    assert z.readl(BAR + ARGUMENT) == 5 * 512 and z.readl(BAR + BLKSIZE) >> 16 == 0


def test_dma_that_keeps_switching_the_flash_stays_bounded(launch, tmp_path):
    """SDMA of zeros from the card into the flash at 0: each word takes the flash out of read-array mode and back,
    and so changes the memory map twice, all within the one command write. What those changes replace is
    reclaimed while the transfer goes on."""
    blank = tmp_path / "blank.img"
    blank.write_bytes(bytes(BLOCKS * 512))
    vm = find(launch(machine(blank), ztest=True))
    z = vm.ztest
    bring_up(z)
    started = vm.peak_memory()
    # Eight blocks, 2048 words, with the buffer boundary at 512 KiB so that the transfer does not stop at 4 KiB.
    z.writel(BAR + BLKSIZE, 0)
    z.writel(BAR + SYSAD, 0)
    z.writel(BAR + BLKSIZE, 512 | 7 << 12 | 8 << 16)
    command(z, 18, 0, R48 | DATA, DMA | READ | BCE | MULTI | ACMD12)
    z.clock_step(1_000_000)
    assert z.readl(BAR + NORINTSTS) & TRSCMP
    grown = vm.peak_memory() - started
    assert grown < (64 << 20) + QUARANTINE_PEAK, f"grew by {grown >> 20} MiB"


def test_sdma_into_the_flash_goes_on_from_the_timer(launch, tmp_path):
    """The same run, eight blocks into the flash at 0: a pass ends once its writes have changed the memory map a few
    hundred times, about a block, and the run goes on from the controller's timer, not from the guest's accesses
    to its registers, still in progress to the guest meanwhile."""
    blank = tmp_path / "blank.img"
    blank.write_bytes(bytes(BLOCKS * 512))
    vm = find(launch(machine(blank), ztest=True))
    z = vm.ztest
    bring_up(z)
    z.writel(BAR + BLKSIZE, 0)
    z.writel(BAR + SYSAD, 0)
    z.writel(BAR + BLKSIZE, 512 | 7 << 12 | 8 << 16)
    status = command(z, 18, 0, R48 | DATA, DMA | READ | BCE | MULTI | ACMD12)
    assert not status & TRSCMP
    assert z.readl(BAR + PRNSTS) & DOING_READ
    moved = z.readl(BAR + SYSAD)
    assert 0 < moved < 8 * 512 and moved % 512 == 0
    assert z.readl(BAR + SYSAD) == moved
    assert vm.zmp("query-status")["status"] == "running"
    z.clock_step(1_000_000)
    assert z.readl(BAR + NORINTSTS) & TRSCMP
    assert z.readl(BAR + SYSAD) == 8 * 512 and z.readl(BAR + BLKSIZE) >> 16 == 0
    assert not z.readl(BAR + PRNSTS) & DOING_READ


def big_card(tmp_path):
    """A 4 MiB card whose every block holds its own number."""
    path = tmp_path / "big.img"
    path.write_bytes(b"".join(bytes([b & 0xFF, b >> 8]) * 256 for b in range(8192)))
    return path


def start_long_sdma(z, blocks, at):
    """A multi-block SDMA read that starts off a buffer boundary, and so runs to its last block."""
    bring_up(z)
    z.writel(BAR + BLKSIZE, 0)
    z.writel(BAR + SYSAD, at)
    z.writel(BAR + BLKSIZE, 512 | blocks << 16)
    z.writel(BAR + ARGUMENT, 0)
    z.writel(BAR + TRNMOD, (DMA | READ | BCE | MULTI) | (18 << 8 | R48 | DATA) << 16)


def test_a_long_sdma_run_moves_512_kib_a_pass(launch, tmp_path):
    """3 MiB from an address off the boundary: the write that starts it moves 512 KiB, and the rest follows from the
    controller's timer."""
    blocks = 6144
    image = big_card(tmp_path)
    vm = find(launch(machine(image), ztest=True))
    z = vm.ztest
    at = RAM + 0x10_0200
    start_long_sdma(z, blocks, at)
    assert z.read(at + (512 << 10) - 512, 512) == image.read_bytes()[(512 << 10) - 512:512 << 10]
    assert z.read(at + (512 << 10), 512) == bytes(512)
    z.clock_step(1_000_000)
    assert z.readl(BAR + NORINTSTS) & TRSCMP
    assert z.readl(BAR + SYSAD) == (at + blocks * 512) & 0xFFFF_FFFF
    assert z.read(at, blocks * 512) == image.read_bytes()[:blocks * 512]


def test_an_sdma_run_between_passes_migrates(launch, tmp_path):
    """A run saved between its passes goes on in the machine that loads it, where it left off."""
    blocks = 3072
    image = big_card(tmp_path)
    args = machine(image)
    vm = find(launch(args, ztest=True))
    at = RAM + 0x10_0200
    start_long_sdma(vm.ztest, blocks, at)
    stream = tmp_path / "state"
    vm.zmp("migrate", uri=f"exec:cat > {stream}")
    wait_for_migration(vm, timeout=60)
    destination = launch(args, f"-incoming 'exec:cat {stream}'", ztest=True)
    wait_until(lambda: destination.zmp("query-status")["status"] != "inmigrate", timeout=60, interval=0.05)
    z = destination.ztest
    assert z.read(at + (512 << 10), 512) == bytes(512)
    z.clock_step(1_000_000)
    assert z.readl(BAR + NORINTSTS) & TRSCMP
    assert z.read(at, blocks * 512) == image.read_bytes()[:blocks * 512]
