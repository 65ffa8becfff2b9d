// The 8255x's control and status registers: every offset in bytes, halfwords and words, every command byte the
// command and receive units take, and every operation of the MDI port on each PHY register, with what the card
// traces and logs and its saved state.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/async/rcu.h"

#include "base/util/error.h"
#include "base/vmstate/description.h"
#include "base/vmstate/registry.h"
#include "host/net/net.h"
#include "hw/pci/pci.h"
#include "hw/pci_host/gpex.h"
#include "machine/device/properties.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memop.h"
#include "machine/memory/mmio.h"
#include "machine/memory/target_page.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/base/util/log_capture.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

constexpr hwaddr SCB_CMD = 0x02, SCB_POINTER = 0x04, SCB_MDI = 0x10;

class Eepro100Test : public MainLoopTest {
protected:
    Eepro100Test() {
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        host = GPEX_HOST(sysbus_new(TYPE_GPEX_HOST));
        sysbus_realize_and_unref(host, &error_abort);
        // The digests hold the address: give the first default one, which a NIC that another test left would
        // otherwise keep from this one.
        dev = pci_new(PCI_DEVFN(5, 0), "i82559er");
        zdev_prop_set_string(dev, "mac", "52:54:00:12:34:56");
        pci_realize_and_unref(dev, host->bus, &error_abort);
        csr = dev->io_regions[0].memory;
    }
    ~Eepro100Test() override { object_unparent(host); }

    /// The card registers its state itself, under its model's name.
    std::string state() {
        const VMStateDescription* vmsd = nullptr;
        for (const SaveStateEntry& entry : savevm_entries()) {
            if (entry.opaque == dev && entry.vmsd) {
                vmsd = entry.vmsd;
            }
        }
        EXPECT_NE(vmsd, nullptr);
        if (!vmsd) {
            return "no state\n";
        }
        std::string text;
        char hex[4];
        for (uint8_t b : saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); })) {
            snprintf(hex, sizeof(hex), "%02x", b);
            text += hex;
        }
        return text + "\n";
    }
    uint32_t read(hwaddr offset, unsigned size) {
        uint64_t value = 0;
        memory_region_io_read(csr, offset, &value, size_memop(size), MEMTXATTRS_UNSPECIFIED);
        return uint32_t(value);
    }
    void write(hwaddr offset, uint32_t value, unsigned size) {
        memory_region_io_write(csr, offset, value, size_memop(size), MEMTXATTRS_UNSPECIFIED);
    }
    /// The trace events and messages of `run`, then the saved state.
    template <class Run>
    std::string transcript(Run run) {
        std::vector<TraceEvent*> events = trace_events_matching("eepro100*");
        for (TraceEvent* event : events) {
            trace_event_set_state_dynamic(event, true);
        }
        LogCapture log(LOGMASK_GUEST_ERRORS | LOGMASK_UNIMP | LOGMASK_TRACE);
        std::string text;
        run(text, log);
        for (TraceEvent* event : events) {
            trace_event_set_state_dynamic(event, false);
        }
        return text + log.take() + state();
    }

    GPEXHost* host = nullptr;
    PCIDevice* dev = nullptr;
    MemoryRegion* csr = nullptr;
};

// The register window in bytes, halfwords and words, with the trace events; the saved state before the reset and
// at the end.
TEST_F(Eepro100Test, EveryRegister) {
    std::vector<uint64_t> digests;
    for (unsigned access : {1u, 2u, 4u}) {
        std::string before_reset;
        const std::string text = register_sweep_transcript({
            .size = 0x40,
            .step = access,
            .access = access,
            .region = csr,
            .reset =
                [&] {
                    before_reset = state();
                    device_cold_reset(dev);
                },
            .traces = {"eepro100*"},
        });
        digests.push_back(register_sweep_digest(before_reset + text + state()));
    }
    const std::vector<uint64_t> expected = {0xc302c164f77301dcull, 0xae899db74fa4bfdeull, 0x1b951b2c589ea151ull};
    EXPECT_EQ(digests, expected);
}

// Each command byte, a receive unit command in its low nibble and a command unit command in its high one, with a
// pointer to load; the sweep writes only 0 and 0xff there.
TEST_F(Eepro100Test, EveryCommandByte) {
    const std::string text = transcript([&](std::string& out, LogCapture& log) {
        for (uint32_t command = 0; command < 0x100; command++) {
            write(SCB_POINTER, 0x1000 + 0x10 * command, 4);
            write(SCB_CMD, command, 1);
            out += std::to_string(command) + " " + std::to_string(read(0x00, 4)) + " " + log.take();
        }
    });
    EXPECT_EQ(register_sweep_digest(text), 0x274357129814b558ull);
}

// Every operation on every PHY register of address 1 and of another address, with data that sets the reset and
// restart bits and with none; the sweep's words are no valid operation.
TEST_F(Eepro100Test, EveryMdiOperation) {
    const std::string text = transcript([&](std::string& out, LogCapture& log) {
        for (uint32_t phy : {1u, 2u}) {
            for (uint32_t opcode = 0; opcode < 4; opcode++) {
                for (uint32_t reg = 0; reg < 32; reg++) {
                    for (uint32_t data : {0x0000u, 0xffffu, 0x8000u, 0x1200u}) {
                        write(SCB_MDI, (1u << 29) | opcode << 26 | phy << 21 | reg << 16 | data, 4);
                        out +=
                            std::to_string(read(SCB_MDI, 4)) + " " + std::to_string(read(0x00, 2)) + " " + log.take();
                    }
                }
            }
        }
    });
    EXPECT_EQ(register_sweep_digest(text), 0xfb0c6dd92e5062aeull);
}

// The receive unit writes a frame before the status that tells it is complete: the frame's buffer lies in memory
// that notes, at each write, the status word of the descriptor, which must still be clear.
TEST_F(Eepro100Test, TheStatusOfAReceivedFrameComesAfterTheFrame) {
    constexpr hwaddr RAM_BASE = 0x40000000, RFD = RAM_BASE + 0xff0;
    std::vector<uint8_t> ram(0x1000);
    struct Buffer {
        const uint8_t* status = nullptr;
        std::vector<uint16_t> seen;
    } buffer{ram.data() + 0xff0};
    static constexpr MemoryRegionOps buffer_ops{
        .read = [](void*, hwaddr, unsigned) -> uint64_t { return 0; },
        .write =
            [](void* opaque, hwaddr, uint64_t, unsigned) {
                auto* b = static_cast<Buffer*>(opaque);
                b->seen.push_back(uint16_t(b->status[0] | b->status[1] << 8));
            },
        .endianness = DEVICE_ENDIAN_LITTLE,
    };
    MemoryRegion ram_region, buffer_region;
    memory_region_init_ram_ptr(&ram_region, nullptr, "eepro100-test-ram", ram.size(), ram.data());
    memory_region_init_with_ops(&buffer_region, nullptr, &buffer_ops, &buffer, "eepro100-test-buffer", 0x1000);
    memory_region_attach_subregion(system_address_space.root, RAM_BASE, &ram_region);
    memory_region_attach_subregion(system_address_space.root, RAM_BASE + 0x1000, &buffer_region);
    // The card was made before the machine was ready: its DMA reaches memory once it has a bus master.
    pci_init_bus_master(dev);
    pci_default_write_config(dev, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);

    // One descriptor of 1536 bytes; the receive unit's base at it, and started.
    const uint16_t size = 1536;
    std::memcpy(ram.data() + 0xffe, &size, 2);
    write(SCB_POINTER, uint32_t(RFD), 4);
    write(SCB_CMD, 0x06, 1);
    write(SCB_POINTER, 0, 4);
    write(SCB_CMD, 0x01, 1);
    NetClientState* card = nullptr;
    for (NetClientState* nc : net_clients()) {
        if (nc->model == "i82559er") {
            card = nc;
        }
    }
    ASSERT_NE(card, nullptr);
    std::vector<uint8_t> frame = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    frame.resize(100, 0xab);
    EXPECT_EQ(zova_receive_packet(card, frame.data(), frame.size()), ssize_t(frame.size()));

    ASSERT_FALSE(buffer.seen.empty());
    for (uint16_t status : buffer.seen) {
        EXPECT_EQ(status, 0u);
    }
    EXPECT_EQ(ram[0xff0] | ram[0xff1] << 8, 0xa000);
    EXPECT_EQ(ram[0xffc] | ram[0xffd] << 8, 100);
    memory_region_del_subregion(system_address_space.root, &buffer_region);
    memory_region_del_subregion(system_address_space.root, &ram_region);
    rcu_drain_callbacks();
    object_unparent(&buffer_region);
    object_unparent(&ram_region);
}

}  // namespace
}  // namespace zova
