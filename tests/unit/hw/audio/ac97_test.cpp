// The AC97 controller's bus master registers, decoded by the width of each access, and its mixer.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/util/error.h"
#include "base/vmstate/description.h"
#include "host/audio/audio_int.h"
#include "hw/pci/pci.h"
#include "hw/pci_host/gpex.h"
#include "machine/memory/mmio.h"
#include "machine/memory/target_page.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

class Ac97Test : public MainLoopTest {
protected:
    Ac97Test() {
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        auto audiodev = std::make_unique<Audiodev>(Audiodev{.id = "ac97-test", .driver = AUDIODEV_DRIVER_NONE});
        audio_check_audiodev(audiodev.get(), &error_abort);
        audio_init(std::move(audiodev), nullptr);
        host = GPEX_HOST(sysbus_new(TYPE_GPEX_HOST));
        sysbus_realize_and_unref(host, &error_abort);
        dev = pci_new(PCI_DEVFN(4, 0), "AC97");
        object_property_parse(dev, "audiodev", "ac97-test", &error_abort);
        pci_realize_and_unref(dev, host->bus, &error_abort);
    }
    ~Ac97Test() override {
        object_unparent(host);
        audio_cleanup_all();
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

// Every offset of the bus master registers in each width, and the mixer in halfwords, written with zeros and ones
// and read again after a reset; the saved state before the reset and at the end.
TEST_F(Ac97Test, EveryRegister) {
    std::vector<uint64_t> digests;
    for (const auto& [bar, size, access] :
         {std::tuple{1, 0x100u, 1u}, std::tuple{1, 0x100u, 2u}, std::tuple{1, 0x100u, 4u}, std::tuple{0, 0x100u, 2u}}) {
        MemoryRegion* region = dev->io_regions[bar].memory;
        std::string before_reset;
        const std::string text = register_sweep_transcript({
            .size = size,
            .step = access,
            .access = access,
            .region = region,
            .reset =
                [&] {
                    before_reset = state();
                    device_cold_reset(dev);
                },
        });
        digests.push_back(register_sweep_digest(before_reset + text + state()));
    }
    const std::vector<uint64_t> expected = {0x12c5e7cc6d92a312ull, 0xf884789996ced189ull, 0xbe7040d40111457bull,
                                            0x4eeecb4ac0bf3fb2ull};
    EXPECT_EQ(digests, expected);
}

// Starting a channel takes it to its next buffer descriptor and out of the halted state, which a sweep cannot do:
// its all-ones control word also resets the channel.
TEST_F(Ac97Test, StartingAChannelTakesItsNextBuffer) {
    MemoryRegion* nabm = dev->io_regions[1].memory;
    const auto readb = [&](hwaddr offset) {
        uint64_t value = 0;
        memory_region_io_read(nabm, offset, &value, MO_8, {});
        return value;
    };
    const auto writeb = [&](hwaddr offset, uint8_t value) { memory_region_io_write(nabm, offset, value, MO_8, {}); };
    for (hwaddr channel : {0x00, 0x10, 0x20}) {
        SCOPED_TRACE(channel);
        writeb(channel + 0x0b, 0x01);
        EXPECT_EQ(readb(channel + 0x04), 0u);
        EXPECT_EQ(readb(channel + 0x0a), 1u);
        EXPECT_EQ(readb(channel + 0x06) & 0x1, 0u);
        EXPECT_EQ(readb(channel + 0x0b), 0x01u);
        writeb(channel + 0x0b, 0x01);
        EXPECT_EQ(readb(channel + 0x04), 1u);
        EXPECT_EQ(readb(channel + 0x0a), 2u);
        writeb(channel + 0x0b, 0x00);
        EXPECT_EQ(readb(channel + 0x06) & 0x1, 1u);
    }
}

}  // namespace
}  // namespace zova
