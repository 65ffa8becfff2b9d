// The LSI53C895A host adapter's register file, reached a byte at a time through its memory BAR.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/util/error.h"
#include "base/vmstate/description.h"
#include "hw/pci/pci.h"
#include "hw/pci_host/gpex.h"
#include "hw/scsi/lsi53c895a_internal.h"
#include "machine/memory/mmio.h"
#include "machine/memory/target_page.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

class Lsi53c895aTest : public MainLoopTest {
protected:
    Lsi53c895aTest() {
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        host = GPEX_HOST(sysbus_new(TYPE_GPEX_HOST));
        sysbus_realize_and_unref(host, &error_abort);
        dev = pci_create_simple(host->bus, PCI_DEVFN(3, 0), "lsi53c895a");
        regs = dev->io_regions[1].memory;
    }
    ~Lsi53c895aTest() override { object_unparent(host); }

    uint8_t readb(hwaddr offset) {
        uint64_t value = 0;
        memory_region_io_read(regs, offset, &value, MO_8, {});
        return uint8_t(value);
    }
    void writeb(hwaddr offset, uint8_t value) { memory_region_io_write(regs, offset, value, MO_8, {}); }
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
    MemoryRegion* regs = nullptr;
};

// Every byte of the register file, and of its mirror above 0x100, written with zeros and ones and read again after
// a reset, with the messages and trace events; the saved state before the reset and at the end holds what no
// register reads back.
TEST_F(Lsi53c895aTest, EveryRegister) {
    std::vector<uint64_t> digests;
    for (hwaddr base : {hwaddr(0), hwaddr(0x300)}) {
        std::string before_reset;
        const std::string text = register_sweep_transcript({
            .size = 0x100,
            .step = 1,
            .access = 1,
            .read = [&](hwaddr offset, unsigned) { return readb(base + offset); },
            .write = [&](hwaddr offset, uint64_t value, unsigned) { writeb(base + offset, uint8_t(value)); },
            .reset =
                [&] {
                    before_reset = state();
                    device_cold_reset(dev);
                },
            .traces = {"lsi_*"},
        });
        digests.push_back(register_sweep_digest(before_reset + text + state()));
    }
    const std::vector<uint64_t> expected = {0x0580c55145ee6e7full, 0x3bb99196a2139ffbull};
    EXPECT_EQ(digests, expected);
}

// A write of ISTAT0 keeps the low four bits, which the chip sets and the sweep cannot: bit 3 is set by nothing but
// a loaded state.
TEST_F(Lsi53c895aTest, IstatWritesKeepTheChipsBits) {
    auto* s = static_cast<LSI53C895AState*>(dev);
    s->istat0 = 0x0b;
    writeb(0x14, 0x10);
    EXPECT_EQ(readb(0x14), 0x1b);
}

}  // namespace
}  // namespace zova
