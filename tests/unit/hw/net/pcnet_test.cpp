// The PCnet's I/O ports: the address PROM, and the register data, address, reset and bus configuration ports in
// word and double-word mode.

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "base/util/error.h"
#include "base/vmstate/description.h"
#include "hw/pci/pci.h"
#include "hw/pci_host/gpex.h"
#include "machine/device/properties.h"
#include "machine/memory/mmio.h"
#include "machine/memory/target_page.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

class PcnetTest : public MainLoopTest {
protected:
    PcnetTest() {
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        host = GPEX_HOST(sysbus_new(TYPE_GPEX_HOST));
        sysbus_realize_and_unref(host, &error_abort);
        // The digests hold the address: give the first default one, which a NIC that another test left would
        // otherwise keep from this one.
        dev = pci_new(PCI_DEVFN(5, 0), "pcnet");
        zdev_prop_set_string(dev, "mac", "52:54:00:12:34:56");
        pci_realize_and_unref(dev, host->bus, &error_abort);
        ports = dev->io_regions[0].memory;
    }
    ~PcnetTest() override { object_unparent(host); }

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
    MemoryRegion* ports = nullptr;
};

// Every port in bytes, words and double words, in word mode and again after a double-word write has switched the
// ports; the saved state before each reset and at the end.
TEST_F(PcnetTest, EveryRegister) {
    std::vector<uint64_t> digests;
    for (const auto& [dword_mode, access] : {std::tuple{false, 1u}, std::tuple{false, 2u}, std::tuple{false, 4u},
                                             std::tuple{true, 4u}, std::tuple{true, 2u}, std::tuple{true, 1u}}) {
        if (dword_mode) {
            memory_region_io_write(ports, 0x10, 0, MO_32, {});
        }
        std::string before_reset;
        const std::string text = register_sweep_transcript({
            .size = 0x20,
            .step = access,
            .access = access,
            .region = ports,
            .reset =
                [&] {
                    before_reset = state();
                    device_cold_reset(dev);
                },
        });
        digests.push_back(register_sweep_digest(before_reset + text + state()));
    }
    const std::vector<uint64_t> expected = {0x7cc0e14e23b3470dull, 0xca1a9346ad2b34aaull, 0x6a9cf3253c7c7abcull,
                                            0x997141f4df4fce3cull, 0x5ddffae638a5b71eull, 0xb0e9be00f9280a81ull};
    EXPECT_EQ(digests, expected);
}

}  // namespace
}  // namespace zova
