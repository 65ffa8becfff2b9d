"""Which input of its interrupt controller each I2C bus and each KCS channel of an Aspeed SoC reaches."""

import pytest

# A bus engine in the old register layout, after the controller's own 0x80 bytes.
FUN_CTRL, INTR_CTRL, INTR_STS, CMD = 0x00, 0x0C, 0x10, 0x14
MASTER_EN, ABNORMAL, M_STOP_CMD = 1 << 0, 1 << 5, 1 << 5
# The LPC controller: the channels' enables and input-buffer-full interrupt enables, and their data-in registers.
HICR0, HICR2, HICR4, HICRB = 0x000, 0x008, 0x010, 0x100
KCS_ENABLES = {HICR0: 0xE0, HICR2: 0x0E, HICR4: 0x04, HICRB: 0x03}
IDR = [0x024, 0x028, 0x02C, 0x114]

# machine: interrupt controller, I2C controller and its buses' first input, LPC controller, each KCS channel's input
SOCS = {
    "ast1030-evb": ("/machine/soc/armv7m", 0x7E7B0000, 110, 0x7E789000, [138, 139, 140, 141]),
    "ast2600-evb": ("/machine/soc/a7mpcore", 0x1E78A000, 110, 0x1E789000, [138, 139, 140, 141]),
    # The AST2400 and AST2500 fold the four channels into the LPC controller's one interrupt, and their I2C buses
    # share the controller's.
    "palmetto-bmc": ("/machine/soc/vic", 0x1E78A000, None, 0x1E789000, [8, 8, 8, 8]),
}


def start(launch, machine):
    vm = launch(f"-M {machine} -nodefaults", ztest=True)
    vm.ztest("irq_intercept_in", SOCS[machine][0])
    return (vm, *SOCS[machine][1:])


@pytest.mark.parametrize("machine", ["ast1030-evb", "ast2600-evb"])
def test_each_i2c_bus_has_an_input_of_its_own(launch, machine):
    vm, i2c, first, _, _ = start(launch, machine)
    t = vm.ztest
    for bus in (0, 5, 13):
        engine = i2c + 0x80 * (bus + 1)
        t.writel(engine + FUN_CTRL, MASTER_EN)
        t.writel(engine + INTR_CTRL, ABNORMAL)
        t.writel(engine + CMD, M_STOP_CMD)  # a stop with no transfer under way
        assert [line for line in range(first, first + 16) if t.irq(line)] == [first + bus]
        t.writel(engine + INTR_STS, ABNORMAL)
        assert not t.irq(first + bus)


@pytest.mark.parametrize("machine", list(SOCS))
def test_each_kcs_channel_reaches_its_input(launch, machine):
    vm, _, _, lpc, inputs = start(launch, machine)
    t = vm.ztest
    for register, value in KCS_ENABLES.items():
        t.writel(lpc + register, value)
    for channel, line in enumerate(inputs):
        assert not t.irq(line)
        # The host puts a byte in; the BMC taking it out lowers the line again.
        vm.zmp("zom-set", path="/machine/soc/lpc", property=f"idr{channel + 1}", value=0x5A)
        assert t.irq(line)
        assert t.readl(lpc + IDR[channel]) == 0x5A
        assert not t.irq(line)
