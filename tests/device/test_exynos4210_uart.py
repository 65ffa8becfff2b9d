"""The Exynos4210 UART through the test protocol, driven the way Linux drives its console: bytes wait in the FIFO
for the trigger level or the receive timeout, the driver then hands the FIFO to the DMA engine and takes back
what it moved when the FIFO runs dry and times out. Every byte of a long burst from the host must arrive, however
late the driver clears its interrupts."""

import os
import time

from harness.patience import Patience

UART1 = 0x13810000
UCON, UFCON, UTRSTAT, UFSTAT, URXH, UINTP, UINTM = (UART1 + o for o in (0x04, 0x08, 0x10, 0x18, 0x24, 0x30, 0x38))
RXD, TIMEOUT = 0x1, 0x8
# Receive by the CPU or by DMA, with a timeout of 15 character times; in DMA mode it also counts on an empty FIFO.
UCON_PIO, UCON_DMA = 0xF3C5, 0xFBC6
# 15 characters at the rate the UART assumes before its line is set up.
TIMEOUT_NS = 15 * 1041666


def fifo_count(z):
    status = z.readl(UFSTAT)
    return 64 if status & 0x100 else status & 0xFF


def test_a_long_burst_arrives_whole_through_a_slow_driver(launch):
    vm = launch("-M smdkc210 -nodefaults", zmp=False, serial=True, serial_index=1, ztest=True)
    z = vm.ztest
    z.writel(UFCON, 0x13)  # FIFO on and emptied, receive trigger at 16 bytes on this channel
    z.writel(UCON, UCON_PIO)
    z.writel(UINTM, 0xE)  # only the receive interrupt
    data = os.urandom(3000)
    vm.serial.send(data)

    received, moved_by_dma = bytearray(), bytearray()
    dma_mode = False

    def wait_for_bytes():
        # The host's bytes reach the FIFO from the main loop, whenever it has room.
        deadline = time.monotonic() + 0.05
        while not fifo_count(z) and time.monotonic() < deadline and len(received) + len(moved_by_dma) < len(data):
            time.sleep(0.001)

    def dma_engine():
        while dma_mode and fifo_count(z):
            moved_by_dma.append(z.readl(URXH))

    # The limit only ends a transfer that has stopped: it counts from the last byte moved or interrupt seen, not
    # from the start of a drain, which the host keeps topped up and which a busy host serves slowly.
    def patience():
        return Patience(30, [vm.process.pid])

    progress = {"wait": patience(), "bytes": 0}

    def stalled():
        if len(received) + len(moved_by_dma) != progress["bytes"]:
            progress.update(wait=patience(), bytes=len(received) + len(moved_by_dma))
        return progress["wait"].remaining() <= 0 and progress["wait"].expired()

    while len(received) < len(data) and not stalled():
        if not z.readl(UINTP) & RXD:
            # Let a receive timeout come due.
            wait_for_bytes()
            dma_engine()
            z.clock_step(TIMEOUT_NS + 1)
            continue
        progress["wait"] = patience()
        if not z.readl(UTRSTAT) & TIMEOUT:
            # The trigger level: the driver hands the FIFO to the DMA engine. Before it gets round to clearing
            # the interrupt, the engine empties the FIFO and the receive timeout passes.
            z.writel(UCON, UCON_DMA)
            dma_mode = True
            dma_engine()
            z.clock_step(TIMEOUT_NS + 1)
            z.writel(UINTP, RXD)
            continue
        # The timeout: the driver stops the transfer, takes what it moved, and empties the FIFO itself.
        if dma_mode:
            received += moved_by_dma
            moved_by_dma.clear()
        z.writel(UCON, UCON_PIO)
        dma_mode = False
        while count := fifo_count(z):
            received += bytes(z.readl(URXH) for _ in range(count))
        # More bytes may come, and time out, before the driver clears the status and the interrupt.
        wait_for_bytes()
        z.clock_step(TIMEOUT_NS + 1)
        z.writel(UTRSTAT, TIMEOUT)
        z.writel(UINTP, RXD)
    assert len(received) == len(data), f"{len(received)} of {len(data)} bytes came ({progress['wait'].why()})"
    assert bytes(received) == data
