"""The Musca-A and Musca-B1 boards through the test protocol: their memories behind the MPCs, the devices behind
the PPCs, and the embedded flash that shares its address with the crypto island."""

SECCTL_S = 0x50080000
AHBNSPPCEXP0, APBNSPPCEXP0, APBNSPPCEXP1 = 0x60, 0x80, 0x84


def test_musca_a_memories_and_devices(launch):
    z = launch("-M musca-a -nodefaults", zmp=False, ztest=True).ztest
    z.writel(0x1000, 0x11223344)  # SRAM behind MPC 1
    assert z.readl(0x1000) == 0x11223344
    z.writel(0x00200000, 0x55667788)  # the QSPI flash is read-only
    assert z.readl(0x00200000) == 0
    # The device container is behind the first AHB expansion PPC, secure until it is opened.
    assert z.readl(0x40101FE0) == 0
    z.writel(SECCTL_S + AHBNSPPCEXP0, 1)
    assert z.readl(0x40101FE0) == 0x11  # UART0's identification
    assert z.readl(0x40112FE0) == 0x60  # MPC 0's, which answers non-secure accesses there only


def test_musca_b1_runs_firmware_from_its_embedded_flash(launch, tmp_path):
    # The crypto island's placeholder shares the address, below the flash.
    image = tmp_path / "firmware.bin"
    image.write_bytes(bytes([0x78, 0x56, 0x34, 0x12]))
    z = launch(f"-M musca-b1 -nodefaults -device loader,file={image},addr=0x0a000000", zmp=False, ztest=True).ztest
    assert z.readl(0x0A000000) == 0x12345678
    z.writel(0x0A400000, 0xCAFE)  # SRAM behind MPC 1
    assert z.readl(0x0A400000) == 0xCAFE
    z.writel(SECCTL_S + APBNSPPCEXP1, 1 << 4)
    assert z.readl(0x40105FE0) == 0x11  # UART0
    z.writel(SECCTL_S + APBNSPPCEXP0, 1 << 3)
    assert z.readl(0x52000FE0) == 0x60  # MPC 0
