"""PCI functions for device tests through the test protocol, on the "virt" board's bus 0."""

import pytest

ECAM = 0x40_1000_0000


def find_function(z, ident, what):
    """The configuration space, in the ECAM window, of the first function on bus 0 whose vendor and device IDs read
    `ident` as one word; the test fails, saying there is no `what` on the bus, where there is none."""
    for devfn in range(0, 256, 8):
        if z.readl(ECAM + (devfn << 12)) == ident:
            return ECAM + (devfn << 12)
    pytest.fail(f"no {what} on the bus")
