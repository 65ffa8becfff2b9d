"""The Raspberry Pi's GPIO block routes the SD card to the SD host or to the SDHCI controller by the function of
pins 48-53. A machine migrated with the card on the SD host finds it there: the guest's driver reads on from the
card as before, though the receiving machine's own reset had put the card on the SDHCI bus."""

import struct

from harness.waiting import wait_for_migration, wait_until

PERI = 0x3F000000
GPIO = PERI + 0x200000
SDHOST = PERI + 0x202000
SDCMD, SDARG, SDRSP0, SDHSTS, SDHBCT, SDDATA, SDHBLC = 0x00, 0x04, 0x10, 0x20, 0x3C, 0x40, 0x50
NEW, FAIL, BUSYWAIT, NORSP, LONG, READ = 0x8000, 0x4000, 0x800, 0x400, 0x200, 0x40


def command(z, index, arg=0, flags=0):
    z.writel(SDHOST + SDARG, arg)
    z.writel(SDHOST + SDCMD, index | flags | NEW)
    status = z.readl(SDHOST + SDCMD)
    assert status & (NEW | FAIL) == 0, f"command {index} failed: {status:#x}"
    return z.readl(SDHOST + SDRSP0)


def read_block(z, block):
    z.writel(SDHOST + SDHBCT, 512)
    z.writel(SDHOST + SDHBLC, 1)
    command(z, 17, block, READ)
    return struct.pack("<128I", *(z.readl(SDHOST + SDDATA) for _ in range(128)))


def test_the_card_stays_on_the_sd_host_across_a_migration(launch, tmp_path):
    image = tmp_path / "sd.img"
    blocks = [bytes([n]) * 512 for n in range(1, 5)]
    with image.open("wb") as f:
        f.write(b"".join(blocks))
        f.truncate(64 << 20)
    args = f"-M raspi2b -m 1G -nodefaults -drive if=sd,format=raw,file={image}"
    source = launch(args, ztest=True)
    z = source.ztest
    # Pins 48-53 at their first alternate function hand the card to the SD host.
    z.writel(GPIO + 0x10, 4 << 24 | 4 << 27)
    z.writel(GPIO + 0x14, 4 | 4 << 3 | 4 << 6 | 4 << 9)
    command(z, 0, flags=NORSP)
    assert command(z, 8, 0x1AA) == 0x1AA
    wait_until(lambda: (command(z, 55), command(z, 41, 0x00300000))[1] & 0x80000000, "the card never got ready")
    command(z, 2, flags=LONG)
    rca = command(z, 3) & 0xFFFF0000
    command(z, 7, rca, BUSYWAIT)
    z.writel(SDHOST + SDHSTS, 0xFFFFFFFF)
    assert read_block(z, 0) == blocks[0]

    stream = tmp_path / "stream"
    source.zmp("migrate", uri=f"exec:cat > {stream}")
    wait_for_migration(source)
    target = launch(args, f"-incoming 'exec:cat {stream}'", ztest=True)
    wait_until(lambda: target.zmp("query-status")["status"] != "inmigrate", "the state was never loaded")
    z = target.ztest
    # The pins' functions came back, and the card with them: the selected card reads on where it left off.
    assert z.readl(GPIO + 0x14) & 0xFFF == 0o4444
    assert read_block(z, 512 * 2) == blocks[2]
