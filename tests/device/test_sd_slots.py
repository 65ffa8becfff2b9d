"""The SD slots of the boards: the card of a -drive if=sd is plugged into the host of that index."""

import pytest

# The board, the drive's index, and the bus that the card is on: its path where the host has a name in the
# composition tree, or else the host's type.
BOARDS = [
    ("ast2600-evb", 0, "/machine/soc/sd-controller/sdhci[0]/sd-bus"),
    ("connex", 0, "pxa2xx-mmci"),
    ("cubieboard", 0, "/machine/soc/mmc0/sd-bus"),
    ("imx25-pdk", 1, "/machine/soc/sdhc[1]/sd-bus"),
    ("integratorcp", 0, "pl181"),
    ("mcimx6ul-evk", 1, "/machine/soc/usdhc1/sd-bus"),
    ("mcimx7d-sabre", 2, "/machine/soc/usdhc2/sd-bus"),
    ("nuri", 2, "s3c-sdhci"),
    ("orangepi-pc", 0, "/machine/soc/mmc0/sd-bus"),
    ("quanta-gbs-bmc", 0, "/machine/soc/mmc/generic-sdhci/sd-bus"),
    ("raspi2b", 0, "/machine/soc/peripherals/sdhci/sd-bus"),
    ("realview-eb", 0, "pl181"),
    ("sabrelite", 3, "/machine/soc/sdhc4/sd-bus"),
    ("tundra4", 0, "kd7354.sdhost"),
    ("versatilepb", 1, "pl181"),
    ("vexpress-a9", 0, "pl181"),
    ("xilinx-zynq-a9", 1, "generic-sdhci"),
    ("xlnx-zcu102", 1, "/machine/soc/sdhci[1]/sd-bus"),
]


@pytest.mark.parametrize("board, index, bus", BOARDS)
def test_the_card_of_a_drive_is_in_its_slot(launch, tmp_path, board, index, bus):
    card = tmp_path / "card.img"
    card.write_bytes(bytes(1 << 20))
    vm = launch("-M", board, "-drive", f"if=sd,index={index},format=raw,file={card}", ztest=True)
    [drive] = [b for b in vm.zmp("query-block") if b.get("inserted", {}).get("image", {}).get("filename") == str(card)]
    assert vm.zmp("zom-get", path=drive["zdev"], property="type") == "sd-card"
    parent = vm.zmp("zom-get", path=drive["zdev"], property="parent_bus")
    if bus.startswith("/"):
        assert parent == bus
    else:
        assert vm.zmp("zom-get", path=parent.rsplit("/", 1)[0], property="type") == bus
