// The Tulip's receive list between guest memory and the card's INTx line: what the guest finds in a descriptor at
// the moment the line rises.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/async/rcu.h"
#include "base/util/error.h"
#include "host/net/net.h"
#include "hw/pci/pci.h"
#include "hw/pci_host/gpex.h"
#include "machine/device/irq.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memop.h"
#include "machine/memory/mmio.h"
#include "machine/memory/target_page.h"
#include "tests/unit/base/async/loop_fixture.h"

namespace zova {
namespace {

// Checks the order of two effects inside the card: the descriptor must be handed back in guest
// memory before the interrupt line goes up. The fixture maps `ram` at RAM_BASE for the card's DMA,
// and its line handler copies the status word at `watched` on the rising edge. Each test lays out
// a descriptor, points the list register at it, unmasks the cause and only then starts the engine.
// A check made after the call alone would see the finished descriptor whichever effect came first.
constexpr hwaddr CSR3 = 3 * 8, CSR4 = 4 * 8, CSR5 = 5 * 8, CSR6 = 6 * 8, CSR7 = 7 * 8;
// OWN is in a descriptor's status word and RER in its control word; SR and ST start the two
// engines through CSR6; the rest are interrupt bits for CSR5 and CSR7.
constexpr uint32_t OWN = 1u << 31, RER = 1u << 25, SR = 1u << 1, ST = 1u << 13, TI = 1u << 0, RI = 1u << 6,
                   NIS = 1u << 16;
// Transmit control bits. IC shares bit 31 with OWN but sits in the second word, so the two never
// meet.
constexpr uint32_t TER = 1u << 25, SET = 1u << 27, FS = 1u << 29, LS = 1u << 30, IC = 1u << 31;
constexpr hwaddr RAM_BASE = 0x40000000;

class TulipTest : public MainLoopTest {
protected:
    TulipTest() : ram(0x1000) {
        // A function-local static runs this once per process, however many fixtures are built; the
        // page size is set before the memory map is created.
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        host = GPEX_HOST(sysbus_new(TYPE_GPEX_HOST));
        sysbus_realize_and_unref(host, &error_abort);
        line = zova_allocate_irq({[this](int, int level) {
                                     // Only a change from low to high takes the copy, so a
                                     // repeated high level cannot overwrite it with a later
                                     // status.
                                     if (level && !level_) {
                                         std::memcpy(&status_at_rise, ram.data() + watched, sizeof status_at_rise);
                                     }
                                     level_ = level;
                                 }},
                                 0);
        // All four pins feed one line, so the test need not know which pin the card's slot is
        // routed to.
        for (int pin = 0; pin < 4; pin++) {
            sysbus_connect_irq(host, pin, line);
        }
        dev = pci_new(PCI_DEVFN(5, 0), "tulip");
        pci_realize_and_unref(dev, host->bus, &error_abort);
        device_cold_reset(dev);
        // The card was made before the machine was ready: its DMA reaches memory once it has a bus master.
        pci_init_bus_master(dev);
        pci_default_write_config(dev, PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
        csr = dev->io_regions[0].memory;
        // The region uses the vector's own storage, so `ram` must not be resized while it is
        // mapped.
        memory_region_init_ram_ptr(&ram_region, nullptr, "tulip-test-ram", ram.size(), ram.data());
        memory_region_attach_subregion(system_address_space.root, RAM_BASE, &ram_region);
    }
    ~TulipTest() override {
        object_unparent(host);
        memory_region_del_subregion(system_address_space.root, &ram_region);
        rcu_drain_callbacks();
        object_unparent(&ram_region);
        zova_free_irq(line);
    }

    uint32_t read(hwaddr offset) {
        uint64_t value = 0;
        memory_region_io_read(csr, offset, &value, MO_32, MEMTXATTRS_UNSPECIFIED);
        return uint32_t(value);
    }
    void write(hwaddr offset, uint32_t value) {
        memory_region_io_write(csr, offset, value, MO_32, MEMTXATTRS_UNSPECIFIED);
    }
    // `at` is an offset into `ram`, while `buffer1` is a guest address and so includes RAM_BASE.
    void descriptor(uint32_t at, uint32_t status, uint32_t control, uint32_t buffer1) {
        const uint32_t words[4] = {status, control, buffer1, 0};
        std::memcpy(ram.data() + at, words, sizeof words);
    }
    ssize_t deliver(const std::vector<uint8_t>& frame) {
        NetClientState* card = nullptr;
        for (NetClientState* nc : net_clients()) {
            if (nc->model == "tulip") {
                card = nc;
            }
        }
        EXPECT_NE(card, nullptr);
        return card ? zova_receive_packet(card, frame.data(), frame.size()) : -1;
    }

    std::vector<uint8_t> ram;
    MemoryRegion ram_region;
    GPEXHost* host = nullptr;
    PCIDevice* dev = nullptr;
    MemoryRegion* csr = nullptr;
    IRQ* line = nullptr;
    int level_ = 0;
    /// The descriptor whose status the line's rise notes.
    uint32_t watched = 0;
    uint32_t status_at_rise = 0;
};

TEST_F(TulipTest, TheLineRisesOnceTheReceiveDescriptorIsBack) {
    descriptor(0, OWN, RER | 2000, uint32_t(RAM_BASE) + 0x100);
    write(CSR3, uint32_t(RAM_BASE));
    write(CSR7, RI | NIS);
    write(CSR6, SR);
    // Preset to OWN, so a line that never rises fails the check below.
    status_at_rise = OWN;
    // A broadcast destination, as no address filter has been set up.
    std::vector<uint8_t> frame(6, 0xff);
    frame.resize(60, 0x5a);
    EXPECT_EQ(deliver(frame), ssize_t(frame.size()));
    ASSERT_EQ(level_, 1);
    EXPECT_TRUE(read(CSR5) & RI);
    // The guest that takes the interrupt finds the frame: the descriptor is its own again, first and last.
    EXPECT_EQ(status_at_rise & OWN, 0u);
    EXPECT_EQ(status_at_rise & 0x300, 0x300u);
    EXPECT_EQ(std::memcmp(ram.data() + 0x100, frame.data(), frame.size()), 0);
}

// The same for a frame sent and for a setup frame, each asking for its interrupt.
TEST_F(TulipTest, TheLineRisesOnceTheTransmitDescriptorIsBack) {
    for (const uint32_t control : {IC | FS | LS | 60, IC | SET | 192}) {
        descriptor(0x200, OWN, TER | control, uint32_t(RAM_BASE) + 0x300);
        write(CSR5, 0xffffffff);
        write(CSR7, TI | NIS);
        write(CSR4, uint32_t(RAM_BASE) + 0x200);
        watched = 0x200;
        status_at_rise = OWN;
        write(CSR6, ST);
        ASSERT_EQ(level_, 1) << control;
        EXPECT_EQ(status_at_rise & OWN, 0u) << control;
        write(CSR6, 0);
        // Writing ones clears the causes and drops the line; without that the next pass would have
        // no rising edge to record.
        write(CSR5, 0xffffffff);
        ASSERT_EQ(level_, 0);
    }
}

}  // namespace
}  // namespace zova
