#!/usr/bin/env python3
"""Writes seeds of the boards' interrupt controllers and UARTs, whose state machines random register writes seldom
take far: each input sets the device up as a driver does and then takes it through its work. An interrupt
controller's: every interrupt given a priority and a target and enabled, then one raised on its line, taken and
ended, one sent by software, one made pending, active and cleared through the registers, the running priority with
two of them nested, the split of priority drop and deactivation, and a reset with one active. A UART's: its FIFOs and
interrupts enabled, bytes sent, more bytes received than its FIFO holds, the status and the data read until the FIFO
is empty, a receive time-out across steps of the clock, its loopback, and a reset in the middle. Run it from anywhere
after changing the device target's operations or a board's map, with the fuzz program built (it finds the windows by
address); what it writes is committed."""

from pathlib import Path

from device_ops import MappedProgram, Windows

HERE = Path(__file__).resolve().parent

RECEIVED = bytes(range(0x41, 0x41 + 40))  # more than any of these FIFOs holds


# ---- The generic interrupt controller, revision 2, and its first revision inside the multi-core blocks ----

GICD_CTLR, GICD_TYPER, GICD_IGROUPR, GICD_ISENABLER, GICD_ICENABLER = 0x000, 0x004, 0x080, 0x100, 0x180
GICD_ISPENDR, GICD_ICPENDR, GICD_ISACTIVER, GICD_ICACTIVER = 0x200, 0x280, 0x300, 0x380
GICD_IPRIORITYR, GICD_ITARGETSR, GICD_ICFGR, GICD_SGIR = 0x400, 0x800, 0xC00, 0xF00
GICC_CTLR, GICC_PMR, GICC_BPR, GICC_IAR, GICC_EOIR, GICC_RPR, GICC_HPPIR = 0x00, 0x04, 0x08, 0x0C, 0x10, 0x14, 0x18
GICC_AIAR, GICC_AEOIR, GICC_DIR = 0x20, 0x24, 0x1000


def gic_set_up(p, dist, cpu, interrupts):
    p.write(dist + GICD_CTLR, 0)
    p.read(dist + GICD_TYPER)
    for n in range(0, interrupts // 8, 4):
        p.write(dist + GICD_ICENABLER + n, 0xFFFFFFFF)
    for n in range(0, interrupts, 4):
        p.write(dist + GICD_IPRIORITYR + n, 0xA0A0A0A0)
    for n in range(32, interrupts, 4):
        p.write(dist + GICD_ITARGETSR + n, 0x01010101)
    for n in range(0, interrupts // 8, 4):
        p.write(dist + GICD_ISENABLER + n, 0xFFFFFFFF)
    p.write(dist + GICD_CTLR, 1)
    p.write(cpu + GICC_PMR, 0xF0)
    p.write(cpu + GICC_BPR, 0)
    p.write(cpu + GICC_CTLR, 1)


def gic_take(p, cpu, irq, eoi=GICC_EOIR):
    p.read(cpu + GICC_HPPIR)
    p.read(cpu + GICC_IAR)
    p.read(cpu + GICC_RPR)
    p.write(cpu + eoi, irq)


def gic_seeds(config, dist, cpu, interrupts, split=True):
    windows = Windows(config)
    spi = 5  # the line of the sixth shared interrupt, 37

    p = MappedProgram(windows)
    gic_set_up(p, dist, cpu, interrupts)
    p.line(spi, 1)
    gic_take(p, cpu, 32 + spi)
    p.line(spi, 0)
    # A software interrupt to the first CPU, and to every other.
    p.write(dist + GICD_SGIR, 1 << 16 | 3)
    gic_take(p, cpu, 3)
    p.write(dist + GICD_SGIR, 1 << 24 | 5)
    p.read(cpu + GICC_IAR)
    # One made pending, active and cleared through the registers, as edge-triggered.
    p.write(dist + GICD_ICFGR + 8, 0xAAAAAAAA)
    p.write(dist + GICD_ISPENDR + 4, 1 << 9)
    p.read(dist + GICD_ICPENDR + 4)
    p.read(cpu + GICC_IAR)
    p.write(dist + GICD_ISACTIVER + 4, 1 << 10)
    p.read(dist + GICD_ISACTIVER + 4)
    p.write(dist + GICD_ICACTIVER + 4, 1 << 10)
    p.write(dist + GICD_ICPENDR + 4, 1 << 9)
    basics = bytes(p.bytes)

    # Two nested: a lower priority taken, a higher one preempting it, both ended in turn.
    p = MappedProgram(windows)
    gic_set_up(p, dist, cpu, interrupts)
    p.write(dist + GICD_IPRIORITYR + 32 + spi, 0xC0, 1)
    p.write(dist + GICD_IPRIORITYR + 33 + spi, 0x40, 1)
    p.line(spi, 1)
    p.read(cpu + GICC_IAR)
    p.line(spi + 1, 1)
    p.read(cpu + GICC_HPPIR)
    p.read(cpu + GICC_IAR)
    p.read(cpu + GICC_RPR)
    p.write(cpu + GICC_EOIR, 33 + spi)
    p.read(cpu + GICC_RPR)
    p.write(cpu + GICC_EOIR, 32 + spi)
    p.line(spi, 0)
    p.line(spi + 1, 0)
    # Masked by the priority mask and by the binary point, then both groups.
    p.write(cpu + GICC_PMR, 0x80)
    p.line(spi, 1)
    p.read(cpu + GICC_IAR)
    p.write(cpu + GICC_BPR, 7)
    p.write(dist + GICD_IGROUPR + 4, 0xFFFFFFFF)
    p.write(dist + GICD_CTLR, 3)
    p.write(cpu + GICC_CTLR, 3)
    p.write(cpu + GICC_PMR, 0xFF)
    p.read(cpu + GICC_AIAR)
    p.write(cpu + GICC_AEOIR, 32 + spi)
    nested = bytes(p.bytes)

    # The priority drop and the deactivation split, where the interface has both; then a reset with one active.
    p = MappedProgram(windows)
    gic_set_up(p, dist, cpu, interrupts)
    if split:
        p.write(cpu + GICC_CTLR, 1 | 1 << 9)
        p.line(spi, 1)
        gic_take(p, cpu, 32 + spi)
        p.line(spi, 0)
        p.write(cpu + GICC_DIR, 32 + spi)
        p.write(cpu + GICC_DIR, 1023)
    p.line(spi, 1)
    p.read(cpu + GICC_IAR)
    p.reset()
    p.read(dist + GICD_ISACTIVER + 4)
    gic_set_up(p, dist, cpu, interrupts)
    gic_take(p, cpu, 32 + spi)
    split_and_reset = bytes(p.bytes)

    return {"gic-interrupts": basics, "gic-nested": nested, "gic-eoi-and-reset": split_and_reset}


# ---- The M profile's interrupt controller and system timer ----

SYST_CSR, SYST_RVR, SYST_CVR = 0xE000E010, 0xE000E014, 0xE000E018
NVIC_ISER, NVIC_ICER, NVIC_ISPR, NVIC_ICPR, NVIC_IABR, NVIC_ITNS, NVIC_IPR = (
    0xE000E100, 0xE000E180, 0xE000E200, 0xE000E280, 0xE000E300, 0xE000E380, 0xE000E400)
CPUID, ICSR, VTOR, AIRCR, CCR, SHPR1, SHCSR, CFSR, HFSR = (
    0xE000ED00, 0xE000ED04, 0xE000ED08, 0xE000ED0C, 0xE000ED14, 0xE000ED18, 0xE000ED24, 0xE000ED28, 0xE000ED2C)
MPU_TYPE, MPU_CTRL, MPU_RNR, MPU_RBAR, MPU_RASR = 0xE000ED90, 0xE000ED94, 0xE000ED98, 0xE000ED9C, 0xE000EDA0
SAU_CTRL, SAU_TYPE, SAU_RNR, SAU_RBAR, SAU_RLAR = 0xE000EDD0, 0xE000EDD4, 0xE000EDD8, 0xE000EDDC, 0xE000EDE0
STIR = 0xE000EF00
VECTKEY = 0x05FA << 16
NS_ALIAS = 0x20000  # the non-secure view of the same registers


def nvic_seeds(config, secure):
    windows = Windows(config)
    p = MappedProgram(windows)
    p.read(0xE000E004)
    p.read(CPUID)
    # The system timer counting down and wrapping.
    p.write(SYST_RVR, 0xFFF)
    p.write(SYST_CVR, 0)
    p.write(SYST_CSR, 7)
    p.step(100_000)
    p.read(SYST_CSR)
    p.read(SYST_CVR)
    p.read(ICSR)
    # Every external interrupt enabled with a priority, some pending, one active, one by software.
    for n in range(0, 16, 4):
        p.write(NVIC_ISER + n, 0xFFFFFFFF)
    for n in range(0, 64, 4):
        p.write(NVIC_IPR + n, 0x40806080)
    p.write(NVIC_ISPR, 0x5)
    p.read(ICSR)
    p.read(NVIC_IABR)
    p.write(NVIC_ICPR, 0x5)
    p.write(STIR, 7)
    p.read(NVIC_ISPR)
    # The system exceptions made pending and cleared, their priorities and handlers.
    p.write(ICSR, 1 << 28)
    p.write(ICSR, 1 << 26)
    p.read(ICSR)
    p.write(ICSR, 1 << 27 | 1 << 25)
    p.write(AIRCR, VECTKEY | 5 << 8)
    for n in range(0, 12, 4):
        p.write(SHPR1 + n, 0x80808080)
    p.write(SHCSR, 0x70000)
    p.read(CFSR)
    p.write(CFSR, 0xFFFFFFFF)
    p.read(HFSR)
    p.write(CCR, 0x200)
    p.write(VTOR, 0x20000000)
    # Two regions of the memory protection unit.
    p.read(MPU_TYPE)
    for region, base in ((0, 0x20000000), (1, 0x40000000)):
        p.write(MPU_RNR, region)
        p.write(MPU_RBAR, base)
        p.write(MPU_RASR, 1 | 0x10 << 1 | 3 << 24)
        p.read(MPU_RASR)
    p.write(MPU_CTRL, 5)
    p.read(MPU_CTRL)
    seeds = {"nvic-registers": bytes(p.bytes)}

    if secure:
        # The security attribution unit, the interrupts given to the non-secure state, and the non-secure view.
        p = MappedProgram(windows)
        p.read(SAU_TYPE)
        p.write(SAU_RNR, 0)
        p.write(SAU_RBAR, 0x10000000)
        p.write(SAU_RLAR, 0x1000FFE1)
        p.write(SAU_CTRL, 1)
        p.write(NVIC_ITNS, 0xFFFFFFFF)
        p.write(AIRCR, VECTKEY | 1 << 13 | 1 << 14)
        p.read(CPUID + NS_ALIAS)
        p.write(NVIC_ISER + NS_ALIAS, 0xFFFFFFFF)
        p.write(NVIC_ISPR + NS_ALIAS, 0x3)
        p.read(ICSR + NS_ALIAS)
        p.write(SYST_RVR + NS_ALIAS, 0x100)
        p.write(SYST_CSR + NS_ALIAS, 7)
        p.step(10_000)
        p.read(SYST_CSR + NS_ALIAS)
        seeds["nvic-security"] = bytes(p.bytes)

    # A reset asked for through the application interrupt register.
    p = MappedProgram(windows)
    p.write(NVIC_ISER, 0xFFFFFFFF)
    p.write(NVIC_ISPR, 0x1)
    p.write(AIRCR, VECTKEY | 1 << 2)
    p.reset()
    p.read(NVIC_ISPR)
    p.read(ICSR)
    seeds["nvic-reset"] = bytes(p.bytes)
    return seeds


# ---- UARTs ----


def drain(p, data, status, count):
    """The status and the data read `count` times: the FIFO emptied, and read on past its end."""
    for _ in range(count):
        p.read(status)
        p.read(data)


def pl011_seeds(config, base):
    DR, RSR, FR, IBRD, FBRD, LCR_H, CR, IFLS, IMSC, RIS, MIS, ICR, DMACR = (
        0x00, 0x04, 0x18, 0x24, 0x28, 0x2C, 0x30, 0x34, 0x38, 0x3C, 0x40, 0x44, 0x48)
    p = MappedProgram(Windows(config))
    p.read(base + 0xFE0)
    p.write(base + CR, 0)
    p.write(base + IBRD, 1)
    p.write(base + FBRD, 5)
    p.write(base + LCR_H, 0x70)  # eight bits, the FIFOs on
    p.write(base + IFLS, 0x12)
    p.write(base + IMSC, 0x7F0)
    p.write(base + CR, 0x301)
    for b in b"hello":
        p.write(base + DR, b)
    p.receive(RECEIVED)
    p.read(base + RIS)
    p.read(base + MIS)
    drain(p, base + DR, base + FR, 20)
    p.read(base + RSR)
    p.write(base + RSR, 0)
    p.step(1_000_000)
    p.write(base + ICR, 0x7FF)
    # No FIFO: a holding register of one byte, overrun.
    p.write(base + LCR_H, 0x60)
    p.receive(b"xyz")
    drain(p, base + DR, base + FR, 3)
    p.read(base + RSR)
    # Loopback, and DMA requests on.
    p.write(base + CR, 0x381)
    p.write(base + DMACR, 3)
    p.write(base + LCR_H, 0x70)
    for b in b"loop":
        p.write(base + DR, b)
    drain(p, base + DR, base + FR, 5)
    p.receive(b"cut")
    p.reset()
    p.read(base + FR)
    p.read(base + DR)
    return {"uart-fifo": bytes(p.bytes)}


def ns16550_seeds(config, base, shift):
    RBR, IER, IIR, LCR, MCR, LSR, MSR, SCR = (r << shift for r in range(8))
    p = MappedProgram(Windows(config))
    p.write(base + LCR, 0x83)
    p.write(base + RBR, 1)
    p.write(base + IER, 0)
    p.write(base + LCR, 0x03)
    p.write(base + IIR, 0xC7)  # the FIFOs on and emptied, the trigger at 14
    p.write(base + IER, 0x0F)
    p.write(base + MCR, 0x0B)
    p.read(base + IIR)
    for b in b"hello":
        p.write(base + RBR, b)
    p.read(base + LSR)
    p.read(base + IIR)
    p.receive(RECEIVED)
    p.read(base + IIR)
    drain(p, base + RBR, base + LSR, 20)
    p.step(1_000_000)
    p.read(base + IIR)
    p.write(base + IIR, 0x47)
    p.write(base + SCR, 0x5A)
    p.read(base + SCR)
    # Loopback with the modem lines, then no FIFO.
    p.write(base + MCR, 0x1F)
    p.read(base + MSR)
    for b in b"loop":
        p.write(base + RBR, b)
    drain(p, base + RBR, base + LSR, 5)
    p.write(base + IIR, 0)
    p.write(base + MCR, 0x0B)
    p.receive(b"xyz")
    drain(p, base + RBR, base + LSR, 3)
    p.write(base + LCR, 0x43)  # a break
    p.read(base + LSR)
    p.write(base + LCR, 0x03)
    p.receive(b"cut")
    p.reset()
    p.read(base + LSR)
    p.read(base + RBR)
    return {"uart-fifo": bytes(p.bytes)}


def cadence_seeds(config, base):
    CR, MR, IER, IDR, IMR, CISR, BAUDGEN, RXTOUT, RXWM, MODEMCR, MODEMSR, SR, FIFO, BAUDDIV, TXWM = (
        0x00, 0x04, 0x08, 0x0C, 0x10, 0x14, 0x18, 0x1C, 0x20, 0x24, 0x28, 0x2C, 0x30, 0x34, 0x44)
    p = MappedProgram(Windows(config))
    p.write(base + CR, 0x03)  # both paths reset
    p.write(base + MR, 0x20)
    p.write(base + BAUDGEN, 0x3E)
    p.write(base + BAUDDIV, 6)
    p.write(base + RXWM, 8)
    p.write(base + TXWM, 4)
    p.write(base + RXTOUT, 10)
    p.write(base + IER, 0x1FFF)
    p.write(base + CR, 0x14)
    for b in b"hello":
        p.write(base + FIFO, b)
    p.receive(RECEIVED)
    p.read(base + CISR)
    p.read(base + IMR)
    drain(p, base + FIFO, base + SR, 20)
    p.step(1_000_000)
    p.read(base + CISR)
    p.write(base + CISR, 0x1FFF)
    p.write(base + IDR, 0x0F)
    # Each of the channel's modes: echo, local loopback, remote loopback.
    for mode in (1, 2, 3):
        p.write(base + MR, 0x20 | mode << 8)
        p.write(base + FIFO, 0x30 + mode)
        p.receive(b"m")
        drain(p, base + FIFO, base + SR, 2)
    p.write(base + MODEMCR, 3)
    p.read(base + MODEMSR)
    p.write(base + MR, 0x20)
    p.receive(b"cut")
    p.reset()
    p.read(base + SR)
    p.read(base + FIFO)
    return {"uart-fifo": bytes(p.bytes)}


def exynos_seeds(config, base):
    ULCON, UCON, UFCON, UMCON, UTRSTAT, UERSTAT, UFSTAT, UMSTAT, UTXH, URXH, UBRDIV, UFRACVAL, UINTP, UINTSP, UINTM = (
        0x00, 0x04, 0x08, 0x0C, 0x10, 0x14, 0x18, 0x1C, 0x20, 0x24, 0x28, 0x2C, 0x30, 0x34, 0x38)
    p = MappedProgram(Windows(config))
    p.write(base + ULCON, 3)
    p.write(base + UBRDIV, 0x20)
    p.write(base + UFRACVAL, 4)
    p.write(base + UFCON, 0x117)  # the FIFOs on and emptied, their trigger levels
    p.write(base + UCON, 0x3C5)
    p.write(base + UINTM, 0)
    for b in b"hello":
        p.write(base + UTXH, b)
    p.read(base + UFSTAT)
    p.receive(RECEIVED)
    p.read(base + UINTP)
    p.read(base + UFSTAT)
    drain(p, base + URXH, base + UTRSTAT, 20)
    p.read(base + UERSTAT)
    p.step(1_000_000)
    p.read(base + UINTSP)
    p.write(base + UINTP, 0xF)
    p.write(base + UINTSP, 0xF)
    # Loopback, then no FIFO.
    p.write(base + UCON, 0x3E5)
    for b in b"loop":
        p.write(base + UTXH, b)
    drain(p, base + URXH, base + UTRSTAT, 5)
    p.write(base + UCON, 0x3C5)
    p.write(base + UFCON, 0)
    p.receive(b"xyz")
    drain(p, base + URXH, base + UTRSTAT, 3)
    p.write(base + UMCON, 0x11)
    p.read(base + UMSTAT)
    p.write(base + UFCON, 0x111)
    p.receive(b"cut")
    p.reset()
    p.read(base + UFSTAT)
    p.read(base + URXH)
    return {"uart-fifo": bytes(p.bytes)}


def imx_seeds(config, base):
    URXD, UTXD, UCR1, UCR2, UCR3, UCR4, UFCR, USR1, USR2, UBIR, UBMR, UTS = (
        0x00, 0x40, 0x80, 0x84, 0x88, 0x8C, 0x90, 0x94, 0x98, 0xA4, 0xA8, 0xB4)
    p = MappedProgram(Windows(config))
    p.write(base + UCR2, 0)  # a software reset
    p.read(base + UTS)
    p.write(base + UCR2, 0x4027)
    p.write(base + UCR1, 1 | 1 << 9 | 1 << 13)
    p.write(base + UCR3, 0x704)
    p.write(base + UCR4, 1 | 1 << 7)
    p.write(base + UFCR, 8 | 2 << 10 | 5 << 7)
    p.write(base + UBIR, 0xF)
    p.write(base + UBMR, 0x15B)
    for b in b"hello":
        p.write(base + UTXD, b)
    p.receive(RECEIVED)
    p.read(base + USR1)
    p.read(base + USR2)
    drain(p, base + URXD, base + USR2, 20)
    p.step(1_000_000)
    p.write(base + USR1, 0xFFFF)
    p.write(base + USR2, 0xFFFF)
    # Loopback.
    p.write(base + UTS, 1 << 12)
    for b in b"loop":
        p.write(base + UTXD, b)
    drain(p, base + URXD, base + USR2, 5)
    p.write(base + UTS, 0)
    p.receive(b"cut")
    p.reset()
    p.read(base + USR2)
    p.read(base + URXD)
    return {"uart-fifo": bytes(p.bytes)}


SEEDS = {
    "arm-gic": gic_seeds("arm-gic", 0x08000000, 0x08010000, 288),
    "a9mpcore": gic_seeds("a9mpcore", 0x1E001000, 0x1E000100, 96, split=False),
    "a15mpcore": gic_seeds("a15mpcore", 0x2C001000, 0x2C002000, 160),
    "armv7m-nvic": nvic_seeds("armv7m-nvic", secure=False),
    "armv7m-nvic-secure": nvic_seeds("armv7m-nvic-secure", secure=True),
    "pl011": pl011_seeds("pl011", 0x09000000),
    "serial-mm": ns16550_seeds("serial-mm", 0x01C28000, 2),
    "cadence-uart": cadence_seeds("cadence-uart", 0xE0000000),
    "exynos4210-uart": exynos_seeds("exynos4210-uart", 0x13800000),
    "imx-serial": imx_seeds("imx-serial", 0x02020000),
    # The UARTs behind a board's second and third serial ports, which take the inputs' bytes on those lines.
    "serial-mm-second-port": ns16550_seeds("serial-mm-second-port", 0x01C28400, 2),
    "exynos4210-uart-second-port": exynos_seeds("exynos4210-uart-second-port", 0x13810000),
    "exynos4210-uart-third-port": exynos_seeds("exynos4210-uart-third-port", 0x13820000),
}

for config, seeds in SEEDS.items():
    folder = HERE / "seeds" / config
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in seeds.items():
        (folder / name).write_bytes(data)
