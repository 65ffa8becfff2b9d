// The UHCI controller's I/O registers: command, status, interrupt enable, frame number, frame list base, start of
// frame timing and the two port controls, with what the block traces.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "base/async/loop_hooks.h"
#include "base/util/error.h"
#include "base/vmstate/description.h"
#include "hw/pci/pci.h"
#include "hw/pci_host/gpex.h"
#include "machine/memory/target_page.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

class UhciTest : public MainLoopTest {
protected:
    UhciTest() {
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        // The frame timer is armed from a clock that only the test moves.
        cpu_clock_hooks.virtual_clock_ns = [] { return int64_t(1'000'000'000); };
        host = GPEX_HOST(sysbus_new(TYPE_GPEX_HOST));
        sysbus_realize_and_unref(host, &error_abort);
        dev = pci_new(PCI_DEVFN(5, 0), "piix3-usb-uhci");
        pci_realize_and_unref(dev, host->bus, &error_abort);
    }
    ~UhciTest() override {
        object_unparent(host);
        cpu_clock_hooks.virtual_clock_ns = host_monotonic_ns;
    }

    std::string state() {
        const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
        std::string text;
        char hex[4];
        for (uint8_t b : saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); })) {
            snprintf(hex, sizeof(hex), "%02x", b);
            text += hex;
        }
        return text + "\n";
    }

    GPEXHost* host = nullptr;
    PCIDevice* dev = nullptr;
};

// Every offset of the register block in bytes, halfwords and words, written with zeros and ones and read again
// after a reset, with the trace events; the saved state before the reset and at the end.
TEST_F(UhciTest, EveryRegister) {
    std::vector<uint64_t> digests;
    for (unsigned access : {1u, 2u, 4u}) {
        std::string before_reset;
        const std::string text = register_sweep_transcript({
            .size = 0x20,
            .step = access,
            .access = access,
            .region = dev->io_regions[4].memory,
            .reset =
                [&] {
                    before_reset = state();
                    device_cold_reset(dev);
                },
            .traces = {"usb_uhci_mmio*"},
        });
        digests.push_back(register_sweep_digest(before_reset + text + state()));
    }
    const std::vector<uint64_t> expected = {0xba03c31e2af9f857ull, 0x434818f7b9ff94b7ull, 0xfc180b8eb03135c1ull};
    EXPECT_EQ(digests, expected);
}

}  // namespace
}  // namespace zova
