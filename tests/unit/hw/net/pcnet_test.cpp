// The PCnet's I/O ports: the address PROM, and the register data, address, reset and bus configuration ports in
// word and double-word mode.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "base/async/rcu.h"
#include "base/util/error.h"
#include "base/vmstate/description.h"
#include "host/net/net.h"
#include "hw/pci/pci.h"
#include "hw/pci_host/gpex.h"
#include "machine/device/properties.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memop.h"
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

// A received frame's last descriptor goes back to the guest with the frame's end and length in the same write:
// the ring lies in memory that notes the descriptor's status at each write, and a status that gives the
// descriptor back must already end the frame.
TEST_F(PcnetTest, AReceiveDescriptorGoesBackWithTheEndOfItsFrame) {
    constexpr hwaddr RAM_BASE = 0x40000000, RING = RAM_BASE + 0x1000;
    constexpr uint16_t OWN = 0x8000, STP = 0x0200, ENP = 0x0100;
    std::vector<uint8_t> ram(0x1000);
    struct Ring {
        uint8_t bytes[16] = {};
        std::vector<uint16_t> given_back;
    } ring;
    static constexpr MemoryRegionOps ring_ops{
        .read = [](void* opaque, hwaddr offset, unsigned size) -> uint64_t {
            uint64_t value = 0;
            std::memcpy(&value, static_cast<Ring*>(opaque)->bytes + offset, size);
            return value;
        },
        .write =
            [](void* opaque, hwaddr offset, uint64_t value, unsigned size) {
                auto* r = static_cast<Ring*>(opaque);
                std::memcpy(r->bytes + offset, &value, size);
                if (offset <= 6 && offset + size >= 8) {
                    const uint16_t status = uint16_t(r->bytes[6] | r->bytes[7] << 8);
                    if (!(status & OWN)) {
                        r->given_back.push_back(status);
                    }
                }
            },
        .endianness = DEVICE_ENDIAN_LITTLE,
        .impl = {.min_access_size = 1, .max_access_size = 4},
    };
    MemoryRegion ram_region, ring_region;
    memory_region_init_ram_ptr(&ram_region, nullptr, "pcnet-test-ram", ram.size(), ram.data());
    memory_region_init_with_ops(&ring_region, nullptr, &ring_ops, &ring, "pcnet-test-ring", sizeof ring.bytes);
    memory_region_attach_subregion(system_address_space.root, RAM_BASE, &ram_region);
    memory_region_attach_subregion(system_address_space.root, RING, &ring_region);
    // The card was made before the machine was ready: its DMA reaches memory once it has a bus master.
    pci_init_bus_master(dev);
    pci_default_write_config(dev, PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
    auto port = [&](hwaddr offset, uint16_t value) { memory_region_io_write(ports, offset, value, MO_16, {}); };
    auto csr = [&](uint16_t index, uint16_t value) {
        port(0x12, index);
        port(0x10, value);
    };

    // After a reset, stopped: software style 2; an initialisation block for promiscuous reception into a ring of one
    // descriptor.
    device_cold_reset(dev);
    port(0x12, 20);
    port(0x16, 2);
    uint8_t block[28] = {0x00, 0x80};
    const uint32_t ring_address = uint32_t(RING), tx_ring = uint32_t(RAM_BASE) + 0x800;
    std::memcpy(block + 20, &ring_address, 4);
    std::memcpy(block + 24, &tx_ring, 4);
    std::memcpy(ram.data(), block, sizeof block);
    const uint32_t buffer = uint32_t(RAM_BASE) + 0x400;
    const uint16_t bcnt = uint16_t(0xf000 | (-1536 & 0x0fff)), own = OWN;
    std::memcpy(ring.bytes, &buffer, 4);
    std::memcpy(ring.bytes + 4, &bcnt, 2);
    std::memcpy(ring.bytes + 6, &own, 2);
    csr(1, uint16_t(RAM_BASE));
    csr(2, uint16_t(RAM_BASE >> 16));
    csr(0, 0x0001);  // INIT
    csr(0, 0x0002);  // STRT

    NetClientState* card = nullptr;
    for (NetClientState* nc : net_clients()) {
        if (nc->model == "pcnet") {
            card = nc;
        }
    }
    ASSERT_NE(card, nullptr);
    std::vector<uint8_t> frame(6, 0xff);
    frame.resize(100, 0x5a);
    EXPECT_EQ(zova_receive_packet(card, frame.data(), frame.size()), ssize_t(frame.size()));

    ASSERT_EQ(ring.given_back.size(), 1u);
    EXPECT_EQ(ring.given_back[0] & (STP | ENP), STP | ENP);
    EXPECT_EQ(uint16_t(ring.bytes[8] | ring.bytes[9] << 8), 104u);  // the message length, FCS included
    EXPECT_EQ(std::memcmp(ram.data() + 0x400, frame.data(), frame.size()), 0);
    memory_region_del_subregion(system_address_space.root, &ring_region);
    memory_region_del_subregion(system_address_space.root, &ram_region);
    rcu_drain_callbacks();
    object_unparent(&ring_region);
    object_unparent(&ram_region);
}

}  // namespace
}  // namespace zova
