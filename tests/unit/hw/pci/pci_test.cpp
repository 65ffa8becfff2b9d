// The PCI core and the generic host bridge, driven through the host's ECAM window and memory window as a guest
// would: configuration masks, capabilities, BAR sizing and mapping, INTx, MSI, MSI-X and the listing.

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "base/util/error.h"
#include "hw/pci/msix.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci_host/gpex.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/memory/mmio.h"
#include "machine/memory/target_page.h"
#include "machine/runstate/data_dirs.h"
#include "schema/pci.h"
#include "tests/unit/base/vmstate/memory_channel.h"

namespace zova {
namespace {

// Registers two small device types, a PCI function and a bridge, and drives them through a fixture
// that builds a fresh generic host bridge for a test case. Configuration accesses enter through
// the host's ECAM region, BAR reads through an address space laid over its memory window, and
// interrupts come out as calls recorded per line. A function's vector counts and ROM are
// properties that realize consumes, so they are set between creation and realize. The tests share
// the process-wide type registry and system memory map, so a test that changes a class or maps the
// host into system memory undoes it before it ends.
constexpr char TYPE_TEST_FUNCTION[] = "pci-test-function";

// A function with a 4 KiB memory BAR 0, a 1 MiB 64-bit prefetchable BAR 2 and a 256-byte I/O BAR 4, whose
// registers read back their offset.
struct TestFunction : PCIDevice {
    // The regions live inside the device and name it as their owner, so they must not be used once
    // the function has been freed.
    MemoryRegion mmio, mmio64, io;
    // Zero leaves the capability out. Realize reads both counts once, so a later change has no
    // effect on the function.
    uint32_t msi_vectors = 0;
    uint32_t msix_vectors = 0;
};

// The tag in the top byte tells a decoded read from the all ones of an unmapped address: offset 4
// reads 0xab000004. The three regions share this handler, so the value shows the offset but not
// which BAR was hit.
uint64_t test_function_read(TestFunction*, hwaddr offset, unsigned) { return 0xab000000 | offset; }
void test_function_write(TestFunction*, hwaddr, uint64_t, unsigned) {}

constexpr MemoryRegionOps test_function_ops{
    .read = hook<test_function_read>, .write = hook<test_function_write>, .endianness = DEVICE_ENDIAN_LITTLE};

void test_function_realize(TestFunction* s, Error** errp) {
    // Pin 1 is INTA. The swizzle expectations of the interrupt tests start from this pin.
    s->config[PCI_INTERRUPT_PIN] = 1;
    memory_region_init_with_ops(&s->mmio, s, &test_function_ops, s, "test-mmio", 0x1000);
    memory_region_init_with_ops(&s->mmio64, s, &test_function_ops, s, "test-mmio64", 0x100000);
    memory_region_init_with_ops(&s->io, s, &test_function_ops, s, "test-io", 0x100);
    pci_register_bar(s, 0, PCI_BASE_ADDRESS_SPACE_MEMORY, &s->mmio);
    // A 64-bit BAR takes two registers, 0x18 and 0x1c here, so number 3 cannot be registered as
    // well. Number 1 stays free for the MSI-X BAR.
    pci_register_bar(s, 2, PCI_BASE_ADDRESS_MEM_TYPE_64 | PCI_BASE_ADDRESS_MEM_PREFETCH, &s->mmio64);
    pci_register_bar(s, 4, PCI_BASE_ADDRESS_SPACE_IO, &s->io);
    // Offset 0 lets the core place the capability. The two true flags ask for 64-bit addresses and
    // per-vector masking, which puts the data at +12, the mask at +16 and the pending bits at +20,
    // the offsets the MSI test uses. On failure errp is already set, so MSI-X is not tried.
    if (s->msi_vectors && msi_init(s, 0, s->msi_vectors, true, true, errp) < 0) {
        return;
    }
    if (s->msix_vectors) {
        // The result is not examined because errp carries a failure to the caller and no step
        // follows that would have to be skipped.
        msix_init_exclusive_bar(s, uint16_t(s->msix_vectors), 1, errp);
    }
}

// Both calls are made whatever the vector counts were, so each has to accept a function that never
// set up that capability.
void test_function_exit(TestFunction* s) {
    msix_uninit_exclusive_bar(s);
    msi_uninit(s);
}

// The strings must match the names that add() sets. With the default of 0 a plain function has
// neither MSI nor MSI-X.
constexpr Property test_function_properties[] = {
    PROPERTY(TestFunction, msi_vectors, "msi-vectors", 0),
    PROPERTY(TestFunction, msix_vectors, "msix-vectors", 0),
};

void test_function_class_init(PCIDeviceClass* k) {
    k->realize = hook<test_function_realize>;
    k->exit = hook<test_function_exit>;
    // Vendor and device id share the first dword with the device id in the upper half, so a 32-bit
    // read at 0 gives 0x56781234.
    k->vendor_id = 0x1234;
    k->device_id = 0x5678;
    k->class_id = 0x0200;
    device_class_set_props(k, test_function_properties);
}

// The PCI Express interface is what gives the function 4096 bytes of configuration space; the
// saved stream's length and the read at 0x100 depend on it.
const TypeRegistration<TestFunction> test_function_type{{
    .name = TYPE_TEST_FUNCTION,
    .parent = TYPE_PCI_DEVICE,
    .class_init = hook<test_function_class_init>,
    .interfaces = {INTERFACE_PCIE_DEVICE},
}};

constexpr char TYPE_TEST_BRIDGE[] = "pci-test-bridge";

// The secondary bus is a conventional one, so a function behind this bridge is seen with the
// bridge's requester id instead of its own.
void test_bridge_realize(PCIBridge* br, Error** errp) { pci_bridge_initfn(br, TYPE_PCI_BUS, errp); }
void test_bridge_exit(PCIBridge* br) { pci_bridge_exitfn(br); }

void test_bridge_class_init(PCIDeviceClass* k) {
    k->realize = hook<test_bridge_realize>;
    k->exit = hook<test_bridge_exit>;
    // Window, command and bridge control writes have to pass through this handler to take effect
    // beyond the stored bytes. The forwarding test relies on it to open the memory window and to
    // reset the secondary bus.
    k->config_write = pci_bridge_write_config;
    k->vendor_id = 0x1b36;
    k->device_id = 0x0001;
    k->reset = pci_bridge_reset;
}

// The conventional interface, unlike that of the test function, keeps this bridge at the 256-byte
// configuration space.
const TypeRegistration<PCIBridge> test_bridge_type{{
    .name = TYPE_TEST_BRIDGE,
    .parent = TYPE_PCI_BRIDGE,
    .class_init = hook<test_bridge_class_init>,
    .interfaces = {INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

class PciTest : public testing::Test {
protected:
    // Holds the big lock for the whole case. As the first member it is taken before the
    // constructor body runs and released after the destructor body and the other members are done,
    // so teardown is covered too.
    struct Lock {
        Lock() { zova_mutex_lock_iothread(); }
        ~Lock() { zova_mutex_unlock_iothread(); }
    } lock;

    PciTest() {
        // The fixture is built anew for each test but the system memory map may be created only
        // once per process, hence the static. The comma operator fixes the order: page bits first,
        // then the map that depends on them.
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        msi_nonbroken = true;
        host = GPEX_HOST(sysbus_new(TYPE_GPEX_HOST));
        // Realizing gives the host a parent that keeps it alive and drops the creation reference,
        // so `host` is a borrowed pointer that is valid until the destructor unparents it.
        sysbus_realize_and_unref(host, &error_abort);
        lines = zova_allocate_irqs({record_level, this}, GPEX_NUM_IRQS);
        for (int i = 0; i < GPEX_NUM_IRQS; i++) {
            sysbus_connect_irq(host, i, lines[i]);
        }
        // This must happen before a line first moves, because record_level indexes the vector
        // without a check.
        levels.assign(GPEX_NUM_IRQS, {});
    }
    ~PciTest() override {
        // The address space exists only if the test called mem_read. It goes before the host
        // because its root is one of the host's regions.
        if (window_as.root) {
            address_space_teardown(&window_as);
        }
        object_unparent(host);
        // The functions and their ROMs go after a grace period: within this case, not in the next.
        rcu_drain_callbacks();
        // The lines are freed last, since the host's outputs stay connected to them until the host
        // is gone.
        zova_free_irqs(&lines);
    }

    // Appends one entry per call, even when the level repeats, so a history shows how often the
    // host drove a line and not only its transitions.
    static void record_level(PciTest* t, int n, int level) { t->levels[n].push_back(level); }

    // Creates, configures and realizes a function on `bus`, or on the root bus when it is null. A
    // negative devfn asks for automatic placement. On failure the result is null and the reference
    // has been dropped; with the default errp a failure aborts the test program instead.
    TestFunction* add(int devfn, Error** errp = &error_abort, bool multifunction = false, uint32_t msi = 0,
                      uint32_t msix = 0, PCIBus* bus = nullptr) {
        PCIDevice* dev = pci_new_multifunction(devfn, multifunction, TYPE_TEST_FUNCTION);
        zdev_prop_set_uint32(dev, "msi-vectors", msi);
        zdev_prop_set_uint32(dev, "msix-vectors", msix);
        return pci_realize_and_unref(dev, bus ? bus : host->bus, errp) ? static_cast<TestFunction*>(dev) : nullptr;
    }

    // Each function owns 4 KiB of the window, so the address is devfn << 12 | reg. Bits 8 and up
    // of `devfn` act as the bus number: 0x110 is bus 1, slot 2, function 0, at 0x110000. An absent
    // function still answers MEMTX_OK, so callers must look at the value.
    uint64_t ecam_read(int devfn, uint32_t reg, MemOp op) {
        uint64_t value = 0;
        EXPECT_EQ(memory_region_io_read(sysbus_mmio_get_region(host, 0), hwaddr(devfn) << 12 | reg, &value, op, {}),
                  MEMTX_OK);
        return value;
    }
    void ecam_write(int devfn, uint32_t reg, uint64_t value, MemOp op) {
        EXPECT_EQ(memory_region_io_write(sysbus_mmio_get_region(host, 0), hwaddr(devfn) << 12 | reg, value, op, {}),
                  MEMTX_OK);
    }
    // A bridge at 00:01.0 whose secondary bus is 1, with a function at 01:02.0.
    std::pair<PCIBridge*, TestFunction*> add_bridge() {
        auto* br = static_cast<PCIBridge*>(pci_create_simple(host->bus, PCI_DEVFN(1, 0), TYPE_TEST_BRIDGE));
        // One dword sets the primary bus to 0, the secondary to 1 and the subordinate to 0, since
        // the bytes of 0x000100 are stored lowest first. The next write raises the subordinate to
        // 1, closing the range at bus 1.
        ecam_write(br->devfn, PCI_PRIMARY_BUS, 0x000100, MO_32);
        ecam_write(br->devfn, PCI_SUBORDINATE_BUS, 1, MO_8);
        // The default arguments are spelled out only to reach the last one, which places the
        // function on the secondary bus.
        return {br, add(PCI_DEVFN(2, 0), &error_abort, false, 0, 0, &br->sec_bus)};
    }

    uint32_t cfg32(int devfn, uint32_t reg) { return uint32_t(ecam_read(devfn, reg, MO_32)); }
    uint16_t cfg16(int devfn, uint32_t reg) { return uint16_t(ecam_read(devfn, reg, MO_16)); }

    // Reads the host's memory window, as the board's alias of it would.
    uint32_t mem_read(hwaddr addr) {
        // Set up on first use, with the root pointer as the mark that the destructor also tests.
        // The root is the host's second region, so addresses here are PCI memory addresses.
        if (!window_as.root) {
            address_space_setup(&window_as, sysbus_mmio_get_region(host, 1), "test-window");
        }
        uint8_t bytes[4] = {};
        // An address that no BAR decodes still completes with MEMTX_OK and reads as all ones, so
        // only the value tells mapped from unmapped.
        EXPECT_EQ(address_space_read_bytes(&window_as, addr, {}, bytes), MEMTX_OK);
        return pci_get_long(bytes);
    }

    AddressSpace window_as;
    GPEXHost* host = nullptr;
    std::vector<IRQ*> lines;
    std::vector<std::vector<int>> levels;
};

TEST_F(PciTest, EcamFindsTheHostFunctionAndNothingElse) {
    EXPECT_EQ(cfg32(0, PCI_VENDOR_ID), uint32_t(PCI_DEVICE_ID_ZOVA_PCIE_HOST) << 16 | 0x1b36);
    EXPECT_EQ(cfg16(0, PCI_CLASS_DEVICE), PCI_CLASS_BRIDGE_HOST);
    EXPECT_EQ(cfg16(0, PCI_SUBSYSTEM_VENDOR_ID), PCI_SUBVENDOR_ID_DEFAULT);
    // An absent function, and another bus, read as all ones.
    EXPECT_EQ(cfg32(PCI_DEVFN(1, 0), PCI_VENDOR_ID), 0xffffffffu);
    // Bit 8 of the devfn argument is the bus number, so this is function 0 of bus 1 and not
    // another slot of the root bus.
    EXPECT_EQ(ecam_read(0x100 << 0, PCI_VENDOR_ID, MO_16), 0xffffu);
    // An 8-byte access is served as two 4-byte ones.
    EXPECT_EQ(ecam_read(0, PCI_VENDOR_ID, MO_64), uint64_t(cfg32(0, 4)) << 32 | cfg32(0, 0));
    // A conventional function has no extended space.
    EXPECT_EQ(cfg32(0, 0x100), 0xffffffffu);
    TestFunction* f = add(PCI_DEVFN(1, 0));
    EXPECT_EQ(cfg32(PCI_DEVFN(1, 0), PCI_VENDOR_ID), 0x56781234u);
    EXPECT_EQ(pci_config_size(f), PCIE_CONFIG_SPACE_SIZE);
    // The function does have extended space, so an empty extended capability list reads as 0 here
    // and not as the all ones of the host function above.
    EXPECT_EQ(cfg32(PCI_DEVFN(1, 0), 0x100), 0u);
}

TEST_F(PciTest, HeaderMasks) {
    const int fn = PCI_DEVFN(1, 0);
    TestFunction* f = add(fn);
    ecam_write(fn, PCI_VENDOR_ID, 0, MO_32);
    EXPECT_EQ(cfg32(fn, PCI_VENDOR_ID), 0x56781234u);
    ecam_write(fn, PCI_COMMAND, 0xffff, MO_16);
    // The writable bits are I/O, memory and bus master (7), SERR (0x100) and INTx disable (0x400),
    // which sum to 0x507. The rest of 0xffff is dropped.
    EXPECT_EQ(cfg16(fn, PCI_COMMAND), 0x0507);
    // Status bits are write-1-to-clear; a write clears exactly those bits of 0xf900 that it sets.
    pci_set_word(&f->config[PCI_STATUS], 0xf910);
    ecam_write(fn, PCI_STATUS, 0x0100, MO_16);
    // 0xf910 with bit 0x0100 cleared is 0xf810. The 0x10 that survives the next write is the
    // capability list bit, which is read-only. The starting value was put in the array directly
    // because a guest write can only clear these bits.
    EXPECT_EQ(cfg16(fn, PCI_STATUS), 0xf810);
    ecam_write(fn, PCI_STATUS, 0xffff, MO_16);
    EXPECT_EQ(cfg16(fn, PCI_STATUS), 0x0010);
    // Device-specific registers are writable until a capability claims them.
    ecam_write(fn, 0xf0, 0x12345678, MO_32);
    EXPECT_EQ(cfg32(fn, 0xf0), 0x12345678u);
    // Reset clears what the guest wrote.
    pci_device_reset(f);
    EXPECT_EQ(cfg16(fn, PCI_COMMAND), 0);
}

TEST_F(PciTest, BarSizingAndMapping) {
    const int fn = PCI_DEVFN(2, 0);
    TestFunction* f = add(fn);
    // The readback is the negated size plus the type bits: 4 KiB gives 0xfffff000, 1 MiB with the
    // 64-bit (4) and prefetch (8) bits gives 0xfff0000c, and 256 bytes of I/O gives 0xffffff01.
    // Register 0x1c is the upper half of BAR 2, so it is fully writable, and 0x14 has no region
    // and stays 0.
    struct Case {
        uint32_t reg;
        uint32_t readback;
    };
    // All ones read back the size; the type bits stay.
    for (const Case& c : {Case{0x10, 0xfffff000}, Case{0x18, 0xfff0000c}, Case{0x1c, 0xffffffff},
                          Case{0x20, 0xffffff01}, Case{0x14, 0}}) {
        ecam_write(fn, c.reg, 0xffffffff, MO_32);
        EXPECT_EQ(cfg32(fn, c.reg), c.readback) << std::hex << c.reg;
    }
    ecam_write(fn, 0x10, 0x10000000, MO_32);
    ecam_write(fn, 0x18, 0x00000000, MO_32);
    // The upper half holds bits 32 and up, so 0x80 here and 0 in 0x18 place BAR 2 at 0x80 << 32 =
    // 0x8000000000.
    ecam_write(fn, 0x1c, 0x00000080, MO_32);
    ecam_write(fn, 0x20, 0x1000, MO_32);
    // Nothing maps until the Command register enables decoding.
    EXPECT_EQ(pci_get_bar_addr(f, 0), PCI_BAR_UNMAPPED);
    EXPECT_EQ(mem_read(0x10000004), 0xffffffffu);
    ecam_write(fn, PCI_COMMAND, PCI_COMMAND_MEMORY, MO_16);
    EXPECT_EQ(pci_get_bar_addr(f, 0), 0x10000000u);
    EXPECT_EQ(pci_get_bar_addr(f, 2), 0x8000000000u);
    // Memory and I/O decoding have separate enable bits, so the I/O BAR stays unmapped until the
    // second Command write.
    EXPECT_EQ(pci_get_bar_addr(f, 4), PCI_BAR_UNMAPPED);
    EXPECT_EQ(mem_read(0x10000004), 0xab000004u);
    Range64 w64;
    pci_bus_get_w64_range(host->bus, &w64);
    EXPECT_EQ(w64.lob, 0x8000000000u);
    // The upper bound is inclusive: the base plus 1 MiB minus 1.
    EXPECT_EQ(w64.upb, 0x80000fffffu);
    ecam_write(fn, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_IO, MO_16);
    EXPECT_EQ(pci_get_bar_addr(f, 4), 0x1000u);
    // A 32-bit BAR whose end reaches 4 GiB, an I/O BAR likewise, and address 0 stay unmapped.
    ecam_write(fn, 0x10, 0xfffff000, MO_32);
    // 0xfffff000 + 0xfff is 0xffffffff. It is also the value a sizing write leaves in this
    // register, so the rule keeps a BAR from mapping while the guest is only probing its size.
    EXPECT_EQ(pci_get_bar_addr(f, 0), PCI_BAR_UNMAPPED);
    ecam_write(fn, 0x20, 0xffffff00, MO_32);
    EXPECT_EQ(pci_get_bar_addr(f, 4), PCI_BAR_UNMAPPED);
    ecam_write(fn, 0x10, 0, MO_32);
    EXPECT_EQ(pci_get_bar_addr(f, 0), PCI_BAR_UNMAPPED);
    // Reset rewrites the type bits and unmaps.
    pci_device_reset(f);
    EXPECT_EQ(cfg32(fn, 0x18), 0x0000000cu);
    EXPECT_EQ(pci_get_bar_addr(f, 2), PCI_BAR_UNMAPPED);
}

TEST_F(PciTest, Capabilities) {
    TestFunction* f = add(PCI_DEVFN(1, 0));
    // Ten bytes are rounded up to whole dwords, so 0x40 to 0x4b is taken. That is why 0x48
    // collides below and why the next automatic placement, asked for with offset 0, lands on 0x4c.
    EXPECT_EQ(pci_add_capability(f, 0x09, 0x40, 10, &error_abort), 0x40);
    LocalError err;
    EXPECT_EQ(pci_add_capability(f, 0x0a, 0x48, 8, err.out()), -EINVAL);
    EXPECT_STREQ(err.message(),
                 "0000:00:00:01.0 Attempt to add PCI capability a at offset 48 overlaps existing capability 40 at "
                 "offset 48");
    EXPECT_EQ(pci_add_capability(f, 0x0a, 0, 8, &error_abort), 0x4c);
    EXPECT_EQ(pci_find_capability(f, 0x09), 0x40);
    // A new capability goes to the head of the list, so the header points at 0x4c although 0x40
    // was added first.
    EXPECT_EQ(f->config[PCI_CAPABILITY_LIST], 0x4c);
    // The size must match the one given when the capability was added, so that the same bytes are
    // released. Once the last one is gone the Status bit drops as well.
    pci_del_capability(f, 0x0a, 8);
    pci_del_capability(f, 0x09, 10);
    EXPECT_EQ(pci_find_capability(f, 0x09), 0);
    EXPECT_FALSE(f->config[PCI_STATUS] & PCI_STATUS_CAP_LIST);
}

TEST_F(PciTest, RegistrationErrors) {
    // The cases run in order on one bus and build on each other: 5.3 is accepted while 5.0 is
    // empty and then blocks a single-function 5.0, and 3.1 is accepted only because 3.0 declared
    // itself multifunction. A null `error` means the add must succeed.
    struct Case {
        int devfn;
        bool multifunction;
        const char* error;
    };
    // Automatic assignment takes the first free slot.
    EXPECT_EQ(add(-1)->devfn, PCI_DEVFN(1, 0));
    const Case cases[] = {
        {PCI_DEVFN(0, 0), false, "PCI: slot 0 function 0 not available for pci-test-function, in use by gpex-root,id="},
        {PCI_DEVFN(5, 3), false, nullptr},
        {PCI_DEVFN(5, 0), false, "PCI: 5.0 indicates single function, but 5.3 is already populated."},
        {PCI_DEVFN(2, 0), false, nullptr},
        {PCI_DEVFN(2, 1), false, "PCI: single function device can't be populated in function 2.1"},
        {PCI_DEVFN(3, 0), true, nullptr},
        {PCI_DEVFN(3, 1), false, nullptr},
    };
    for (const Case& c : cases) {
        LocalError err;
        TestFunction* f = add(c.devfn, err.out(), c.multifunction);
        if (c.error) {
            EXPECT_EQ(f, nullptr);
            EXPECT_STREQ(err.message(), c.error);
        } else {
            EXPECT_NE(f, nullptr) << err.message();
        }
    }
    // Each bit reserves one slot, so automatic placement finds nothing even though most slots are
    // empty.
    host->bus->slot_reserved_mask = ~0u;
    LocalError err;
    EXPECT_EQ(add(-1, err.out()), nullptr);
    EXPECT_STREQ(err.message(), "PCI: no slot/function available for pci-test-function, all in use or reserved");
}

TEST_F(PciTest, IntxSwizzleSharingAndDisable) {
    TestFunction* a = add(PCI_DEVFN(3, 0));
    TestFunction* b = add(PCI_DEVFN(7, 0));
    // Pin INTA of slot 3 and of slot 7 both land on line 3.
    pci_irq_assert(a);
    pci_irq_assert(a);
    pci_irq_assert(b);
    pci_irq_deassert(a);
    pci_irq_deassert(b);
    // The line is (slot + pin) mod 4, and 3 mod 4 equals 7 mod 4. The second assert of `a` changes
    // nothing and is not passed on. The others move the count of asserting pins through 1, 2, 1
    // and 0, and the host drives the line high as long as the count is not 0.
    EXPECT_EQ(levels[3], (std::vector<int>{1, 1, 1, 0}));
    // INTB of slot 3 swizzles to line 0.
    pci_irq_handler(a, 1, 1);
    EXPECT_EQ(levels[0], (std::vector<int>{1}));
    pci_irq_handler(a, 1, 0);
    // With INTx disabled the pin shows in Status only; enabling it again raises the line.
    ecam_write(a->devfn, PCI_COMMAND, PCI_COMMAND_INTX_DISABLE, MO_16);
    pci_irq_assert(a);
    EXPECT_TRUE(cfg16(a->devfn, PCI_STATUS) & PCI_STATUS_INTERRUPT);
    // Still the four entries from before: neither the Command write nor the blocked assert reached
    // the line.
    EXPECT_EQ(levels[3].size(), 4u);
    ecam_write(a->devfn, PCI_COMMAND, 0, MO_16);
    EXPECT_EQ(levels[3].back(), 1);
    EXPECT_EQ(pci_bus_get_irq_level(host->bus, 3), 1);
    // Routes follow what the board told the host.
    EXPECT_EQ(pci_device_route_intx_to_irq(a, 0).mode, PCIINTxRoute::DISABLED);
    gpex_set_irq_num(host, 3, 35);
    EXPECT_EQ(pci_device_route_intx_to_irq(a, 0).irq, 35);
    EXPECT_EQ(gpex_set_irq_num(host, 4, 36), -EINVAL);
}

TEST_F(PciTest, MsiMasksClampingAndFolding) {
    TestFunction* f = add(PCI_DEVFN(1, 0), &error_abort, false, 4);
    const uint8_t cap = f->msi_cap;
    // 0x0184 is per-vector masking (0x100), 64-bit addresses (0x80) and log2(4) = 2 in bits 1 to
    // 3. The mask register has one writable bit per vector, hence 0xf.
    EXPECT_EQ(pci_get_word(&f->config[cap + 2]), 0x0184);
    EXPECT_EQ(pci_get_long(&f->wmask[cap + 16]), 0xfu);
    // Enabling 8 vectors on a 4-vector function stores 4; with enable clear it is stored as written.
    ecam_write(f->devfn, cap + 2, 0x0030, MO_16);
    // Bits 4 to 6 hold the base-2 logarithm of the enabled count, so 0x30 asks for 8 vectors. With
    // the enable bit set it is cut to 2, that is 4 vectors, which gives 0x21.
    EXPECT_EQ(cfg16(f->devfn, cap + 2) & 0x70, 0x30);
    ecam_write(f->devfn, cap + 2, 0x0031, MO_16);
    EXPECT_EQ(cfg16(f->devfn, cap + 2) & 0x71, 0x21);
    // A guest that enables fewer vectors than the device uses gets them folded in.
    ecam_write(f->devfn, cap + 2, 0x0011, MO_16);
    ecam_write(f->devfn, cap + 12, 0x40, MO_16);
    // 0x0011 enables 2 vectors, so vector 3 becomes 3 mod 2 = 1 and replaces the low bit of the
    // data: 0x40 turns into 0x41.
    EXPECT_EQ(msi_get_message(f, 3).data, 0x41u);
    msi_notify(f, 3);
    // A masked vector becomes pending once and is sent when unmasked.
    msi_set_mask(f, 1, true, &error_abort);
    msi_notify(f, 1);
    msi_notify(f, 1);
    // Bit 1 stands for vector 1. The second notify finds it already set, so the two notifications
    // merge into one message.
    EXPECT_EQ(pci_get_long(&f->config[cap + 20]), 0x2u);
    msi_set_mask(f, 1, false, &error_abort);
    EXPECT_EQ(pci_get_long(&f->config[cap + 20]), 0u);
    LocalError err;
    msi_set_mask(f, 32, true, err.out());
    EXPECT_STREQ(err.message(), "msi: vector 32 not allocated. max vector is 31");
    // A saved configuration may ask for more vectors than the function has: with MSI enabled it gets those it
    // has, as after a guest write; with MSI disabled the field stays as saved.
    std::vector<uint8_t> bytes = saved_bytes([&](ZOVAFile* file) { pci_device_save(f, file); });
    bytes.push_back(0);
    for (const auto& [saved, loaded] : {std::pair{0x71, 0x21}, std::pair{0x70, 0x70}}) {
        std::vector<uint8_t> patched = bytes;
        // Four bytes of version come before the configuration, which puts the low control byte at
        // 4 + cap + 2. The 0x84 keeps the read-only bits as the function has them, so that the
        // load is not refused. 0x71 asks for log2 = 7 and comes back as 0x21.
        patched[4 + cap + 2] = uint8_t(0x84 | saved);
        ASSERT_EQ(load_bytes(patched, [&](ZOVAFile* file) { return pci_device_load(f, file); }), 0);
        EXPECT_EQ(cfg16(f->devfn, cap + 2) & 0x71, loaded) << saved;
    }
}

TEST_F(PciTest, MsixTableAndPendingBits) {
    // A table entry takes 16 bytes, and the pending bits start at 2048 unless the table needs
    // more: 128 entries end exactly there and 129 end at 2064. For 2048 entries the table fills
    // 32768 bytes, and with the pending bits behind it the size rounds up to 65536.
    struct Case {
        uint32_t vectors;
        uint64_t bar_size;
        uint32_t pba;
    };
    int slot = 1;
    for (const Case& c : {Case{128, 4096, 2048}, Case{129, 4096, 2064}, Case{2048, 65536, 32768}}) {
        TestFunction* f = add(PCI_DEVFN(slot++, 0), &error_abort, false, 0, c.vectors);
        EXPECT_EQ(f->io_regions[1].size, c.bar_size);
        // The low three bits of the register name the BAR, which is number 1, and the rest is the
        // offset.
        EXPECT_EQ(pci_get_long(&f->config[f->msix_cap + 8]), c.pba | 1);
    }
    {
        LocalError err;
        // 2048 is the largest table MSI-X can describe, so one vector more makes realize fail and
        // add() return null.
        EXPECT_EQ(add(PCI_DEVFN(slot++, 0), err.out(), false, 0, 2049), nullptr);
        EXPECT_STREQ(err.message(), "The number of MSI-X vectors is invalid");
    }
    // The first pass of the loop put the 128-vector function in slot 1.
    TestFunction* f = static_cast<TestFunction*>(host->bus->devices[PCI_DEVFN(1, 0)]);
    ASSERT_NE(f, nullptr);
    struct Bad {
        unsigned short nentries;
        unsigned table_offset;
        const char* error;
    };
    // Offset 4 is not a multiple of 8, and the low three bits are needed for the BAR number.
    // Offset 0x10000 lies beyond the 4 KiB region.
    for (const Bad& b : {Bad{0, 0, "The number of MSI-X vectors is invalid"},
                         Bad{8, 4, "table & pba overlap, or they don't fit in BARs, or don't align"},
                         Bad{8, 0x10000, "table & pba overlap, or they don't fit in BARs, or don't align"}}) {
        LocalError err;
        EXPECT_EQ(msix_init(f, b.nentries, &f->mmio, 0, b.table_offset, &f->mmio, 0, 0x800, 0, err.out()), -EINVAL);
        EXPECT_STREQ(err.message(), b.error);
    }
    // Every vector starts masked; an unused vector is never sent nor made pending.
    EXPECT_TRUE(msix_is_masked(f, 0));
    msix_notify(f, 0);
    EXPECT_EQ(f->msix_pba[0], 0);
    // Marking the vector as used is what lets the next notify count. The entry is still masked, so
    // it sets pending bit 0 instead of sending.
    msix_vector_use(f, 0);
    msix_notify(f, 0);
    EXPECT_EQ(f->msix_pba[0], 1);
    // Enabling MSI-X and unmasking the entry through the table sends the pending vector.
    ecam_write(f->devfn, f->msix_cap + 2, 0x8000 | 127, MO_16);
    uint64_t ctrl = 0;
    // Offset 12 is the vector control word of entry 0, whose bit 0 is the mask. The write has to
    // go through the region, because its handler is what notices the unmasking and sends the
    // pending vector.
    EXPECT_EQ(memory_region_io_write(&f->msix_table_mmio, 12, 0, MO_32, {}), MEMTX_OK);
    EXPECT_EQ(memory_region_io_read(&f->msix_table_mmio, 12, &ctrl, MO_32, {}), MEMTX_OK);
    EXPECT_EQ(ctrl, 0u);
    EXPECT_EQ(f->msix_pba[0], 0);
}

TEST_F(PciTest, QueryPciListsTheRootBus) {
    TestFunction* f = add(PCI_DEVFN(2, 0));
    f->id = "nic0";
    const std::vector<PciInfo> info = zmp_query_pci(&error_abort);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].bus, 0);
    ASSERT_EQ(info[0].devices.size(), 2u);
    const PciDeviceInfo& root = info[0].devices[0];
    EXPECT_EQ(root.id.vendor, 0x1b36);
    EXPECT_EQ(root.class_info.desc, "Host bridge");
    const PciDeviceInfo& dev = info[0].devices[1];
    EXPECT_EQ(dev.slot, 2);
    EXPECT_EQ(dev.zdev_id, "nic0");
    EXPECT_EQ(dev.irq_pin, 1);
    ASSERT_EQ(dev.regions.size(), 3u);
    EXPECT_EQ(dev.regions[1].bar, 2);
    // Decoding was never enabled, so the BAR has no address and the listing gives -1. Index 1 is
    // BAR 2 because unused BARs are left out.
    EXPECT_EQ(dev.regions[1].address, -1);
    EXPECT_EQ(dev.regions[1].mem_type_64, true);
    EXPECT_EQ(dev.regions[2].type, "io");
    PCIDevice* found = nullptr;
    EXPECT_EQ(pci_zdev_find_device("nic0", &found), 0);
    EXPECT_EQ(found, f);
    EXPECT_EQ(pci_zdev_find_device("nothing", &found), -ENODEV);
    EXPECT_EQ(zdev_get_dev_path(f), "0000:00:02.0");
    // The requester id is bus << 8 | devfn, and slot 2 function 0 is 2 << 3 = 0x10.
    EXPECT_EQ(pci_requester_id(f), 0x10);
}

TEST_F(PciTest, SavedConfigurationIsChecked) {
    const int fn = PCI_DEVFN(1, 0);
    TestFunction* f = add(fn);
    ecam_write(fn, 0x10, 0x10000000, MO_32);
    ecam_write(fn, PCI_COMMAND, PCI_COMMAND_MEMORY, MO_16);
    pci_irq_assert(f);
    std::vector<uint8_t> bytes = saved_bytes([&](ZOVAFile* file) { pci_device_save(f, file); });
    // version_id, then the 4096 configuration bytes, then four pin states.
    ASSERT_EQ(bytes.size(), 4 + PCIE_CONFIG_SPACE_SIZE + 16);
    // The interrupt bit is left out of the saved Status because the pin states that follow carry
    // it. The live configuration must get it back after saving.
    EXPECT_EQ(bytes[4 + PCI_STATUS] & PCI_STATUS_INTERRUPT, 0);
    EXPECT_TRUE(f->config[PCI_STATUS] & PCI_STATUS_INTERRUPT);
    // In a stream the next section follows; loading looks at its first byte for subsections.
    bytes.push_back(0);
    pci_irq_deassert(f);
    // Puts the function in a state that differs from the saved one, so the checks after loading
    // show that the BAR mapping, the pin and the Status bit are rebuilt from the stream.
    pci_device_reset(f);
    EXPECT_EQ(load_bytes(bytes, [&](ZOVAFile* file) { return pci_device_load(f, file); }), 0);
    EXPECT_EQ(pci_get_bar_addr(f, 0), 0x10000000u);
    EXPECT_EQ(f->irq_state, 1);
    EXPECT_TRUE(f->config[PCI_STATUS] & PCI_STATUS_INTERRUPT);
    // A read-only byte that differs refuses the stream and keeps the configuration.
    std::vector<uint8_t> bad = bytes;
    bad[4 + PCI_VENDOR_ID] ^= 1;
    EXPECT_EQ(load_bytes(bad, [&](ZOVAFile* file) { return pci_device_load(f, file); }), -EINVAL);
    EXPECT_EQ(pci_get_word(&f->config[PCI_VENDOR_ID]), 0x1234);
    std::vector<uint8_t> bad_pin = bytes;
    // With the extra trailing byte, size() - 2 is the last byte of the fourth pin state. A pin is
    // either 0 or 1, so 2 has to be refused.
    bad_pin[bad_pin.size() - 2] = 2;
    EXPECT_EQ(load_bytes(bad_pin, [&](ZOVAFile* file) { return pci_device_load(f, file); }), -EINVAL);
}

TEST_F(PciTest, BridgeForwardsConfigurationWindowsAndInterrupts) {
    auto [br, f] = add_bridge();
    constexpr int bus1 = 1 << 8;
    EXPECT_EQ(cfg16(br->devfn, PCI_CLASS_DEVICE), PCI_CLASS_BRIDGE_PCI);
    EXPECT_EQ(cfg32(bus1 | PCI_DEVFN(2, 0), PCI_VENDOR_ID), 0x56781234u);
    // Bus 2 is above the bridge's subordinate number, so the access is not forwarded.
    EXPECT_EQ(cfg32(2 << 8, PCI_VENDOR_ID), 0xffffffffu);
    EXPECT_EQ(zdev_get_dev_path(f), "0000:00:01.0:02.0");
    // 0x0008 is the bridge's own id, slot 1 function 0 on bus 0.
    EXPECT_EQ(pci_requester_id(f), 0x0008);
    // The function's BAR is reachable only through an enabled window that covers it.
    ecam_write(bus1 | f->devfn, 0x10, 0x10000000, MO_32);
    ecam_write(bus1 | f->devfn, PCI_COMMAND, PCI_COMMAND_MEMORY, MO_16);
    ecam_write(br->devfn, PCI_MEMORY_BASE, 0x10f01000, MO_32);
    EXPECT_EQ(pci_bridge_get_base(br, 0), 0x10000000u);
    // The registers hold address bits 20 and up: 0x1000 in the lower half gives the base
    // 0x10000000, and 0x10f0 in the upper half gives a limit of 0x10f00000 with the low 20 bits
    // set. That makes 16 MiB.
    EXPECT_EQ(pci_bridge_get_limit(br, 0), 0x10ffffffu);
    EXPECT_EQ(mem_read(0x10000008), 0xffffffffu);
    ecam_write(br->devfn, PCI_COMMAND, PCI_COMMAND_MEMORY, MO_16);
    EXPECT_EQ(memory_region_size(&br->windows.alias_mem), 0x1000000u);
    EXPECT_EQ(mem_read(0x10000008), 0xab000008u);
    // The guest cannot make the I/O window 32-bit here, but a model can, and then its upper half counts.
    ecam_write(br->devfn, PCI_IO_BASE, 0x21, MO_8);
    // The low bits give the window's addressing type and are read-only, so the 1 is dropped.
    EXPECT_EQ(br->config[PCI_IO_BASE], 0x20);
    br->config[PCI_IO_BASE] = 0x21;
    pci_set_word(&br->config[PCI_IO_BASE_UPPER16], 1);
    // 0x20 gives base bits 12 to 15, that is 0x2000, and the upper register adds 1 << 16.
    EXPECT_EQ(pci_bridge_get_base(br, PCI_BASE_ADDRESS_SPACE_IO), 0x12000u);
    // Slot 2 behind slot 1, INTA: line 2 on the secondary bus, then (1 + 2) mod 4 on the root bus.
    pci_irq_assert(f);
    EXPECT_EQ(levels[3], (std::vector<int>{1}));
    pci_irq_deassert(f);
    // Setting secondary bus reset resets what is behind the bridge, once per rising edge.
    ecam_write(bus1 | f->devfn, PCI_CACHE_LINE_SIZE, 0x10, MO_8);
    ecam_write(br->devfn, PCI_BRIDGE_CONTROL, PCI_BRIDGE_CTL_BUS_RESET, MO_16);
    // The register was set to 0x10 just before, so a 0 shows that the reset reached the function.
    EXPECT_EQ(f->config[PCI_CACHE_LINE_SIZE], 0);
    ecam_write(br->devfn, PCI_BRIDGE_CONTROL, 0, MO_16);
    EXPECT_EQ(pci_find_device(host->bus, 1, f->devfn), f);
    // The listing nests the secondary bus under the bridge.
    const std::vector<PciInfo> info = zmp_query_pci(&error_abort);
    ASSERT_EQ(info[0].devices.size(), 2u);
    const PciDeviceInfo& bridge = info[0].devices[1];
    ASSERT_TRUE(bridge.pci_bridge.has_value());
    EXPECT_EQ(bridge.pci_bridge->bus.secondary, 1);
    ASSERT_TRUE(bridge.pci_bridge->devices.has_value());
    ASSERT_EQ(bridge.pci_bridge->devices->size(), 1u);
    EXPECT_EQ((*bridge.pci_bridge->devices)[0].bus, 1);
    EXPECT_EQ((*bridge.pci_bridge->devices)[0].slot, 2);
    // Reset closes the bus numbers and windows.
    pci_bridge_reset(br);
    EXPECT_EQ(br->config[PCI_SECONDARY_BUS], 0);
    // With the secondary number back at 0 no bridge claims bus 1. The function still exists, but
    // it can no longer be found by number.
    EXPECT_EQ(pci_find_device(host->bus, 1, f->devfn), nullptr);
}

TEST_F(PciTest, BridgeListingDoesNotLoopOnItsOwnBusNumber) {
    auto [br, f] = add_bridge();
    // A second bridge on bus 1 whose secondary number the guest also sets to 1.
    auto* inner = static_cast<PCIBridge*>(pci_create_simple(&br->sec_bus, PCI_DEVFN(3, 0), TYPE_TEST_BRIDGE));
    // Stored straight into the configuration bytes, so the bridge's write handler does not run.
    inner->config[PCI_SECONDARY_BUS] = 1;
    inner->config[PCI_SUBORDINATE_BUS] = 1;
    const std::vector<PciInfo> info = zmp_query_pci(&error_abort);
    const std::vector<PciDeviceInfo>& behind = *info[0].devices[1].pci_bridge->devices;
    ASSERT_EQ(behind.size(), 2u);
    ASSERT_TRUE(behind[1].pci_bridge->devices.has_value());
    // Finding the inner bridge's bus by its number would lead back to bus 1 and list the same two
    // devices again without end. Its real secondary bus has no functions, so the list is there but
    // empty.
    EXPECT_TRUE(behind[1].pci_bridge->devices->empty());
    (void)f;
}

TEST_F(PciTest, BridgeCapabilities) {
    auto [br, f] = add_bridge();
    (void)f;
    struct Case {
        // The fields that a case does not name keep their defaults, which mean no reservation. 1
        // << 32 is the first size that does not fit a 32-bit field.
        PCIResReserve reserve;
        const char* error;
    };
    const Case cases[] = {
        {{.mem_pref_32 = 1 << 20, .mem_pref_64 = 1 << 20}, "PCI resource reserve cap: PREF32 and PREF64 conflict"},
        {{.mem_non_pref = uint64_t{1} << 32}, "PCI resource reserve cap: mem-reserve must be less than 4G"},
        {{.mem_pref_32 = uint64_t{1} << 32}, "PCI resource reserve cap: pref32-reserve  must be less than 4G"},
    };
    for (const Case& c : cases) {
        LocalError err;
        EXPECT_EQ(pci_bridge_zova_reserve_cap_init(br, 0, c.reserve, err.out()), -EINVAL);
        EXPECT_STREQ(err.message(), c.error);
    }
    EXPECT_EQ(pci_bridge_zova_reserve_cap_init(br, 0, {}, &error_abort), 0);
    // With nothing to reserve the call succeeds but adds no capability.
    EXPECT_EQ(pci_find_capability(br, 0x09), 0);
    EXPECT_EQ(pci_bridge_zova_reserve_cap_init(br, 0, {.bus = 1}, &error_abort), 0);
    const uint8_t cap = pci_find_capability(br, 0x09);
    ASSERT_NE(cap, 0);
    EXPECT_EQ(pci_get_long(&br->config[cap + 4]), 1u);
    // The I/O reservation was not given, and an unset one is stored as all ones.
    EXPECT_EQ(pci_get_quad(&br->config[cap + 8]), ~uint64_t{0});
    LocalError err;
    EXPECT_EQ(slotid_cap_init(br, 32, 1, 0, err.out()), -EINVAL);
    // Too many slots is reported through the return value alone, so `err` is still empty and can
    // serve the next call. The slot count field has five bits, so 31 is the most it can hold.
    EXPECT_FALSE(err);
    EXPECT_EQ(slotid_cap_init(br, 4, 0, 0, err.out()), -EINVAL);
    EXPECT_STREQ(err.message(),
                 "Bridge chassis not specified. Each bridge is required to be assigned a unique chassis id > 0.");
    EXPECT_EQ(slotid_cap_init(br, 4, 7, 0, &error_abort), 0);
    // The low five bits hold the 4 slots, and 0x20 marks the first bridge in the chassis.
    EXPECT_EQ(br->config[pci_find_capability(br, 0x04) + 2], 0x24);
}

TEST_F(PciTest, DmiToPciBridge) {
    PCIDevice* br = pci_create_simple(host->bus, PCI_DEVFN(0x1e, 0), "i82801b11-bridge");
    EXPECT_EQ(cfg32(br->devfn, PCI_VENDOR_ID), 0x244e8086u);
    // Class 0x0604 is a PCI bridge, programming interface 1 marks subtractive decoding, and 0x92
    // is the revision.
    EXPECT_EQ(cfg32(br->devfn, PCI_REVISION_ID), 0x06040192u);
    EXPECT_EQ(ecam_read(br->devfn, PCI_HEADER_TYPE, MO_8), PCI_HEADER_TYPE_BRIDGE);
    const uint8_t ssvid = pci_find_capability(br, 0x0d);
    EXPECT_EQ(ssvid, 0x50);
    // A function behind it uses the bridge's requester id, as conventional PCI does.
    ecam_write(br->devfn, PCI_SECONDARY_BUS, 2, MO_8);
    ecam_write(br->devfn, PCI_SUBORDINATE_BUS, 2, MO_8);
    TestFunction* f = add(PCI_DEVFN(5, 1), &error_abort, false, 0, 0, &static_cast<PCIBridge*>(br)->sec_bus);
    // Slot 0x1e function 0 is 0x1e << 3 = 0xf0 on bus 0. The function's own slot and bus do not
    // appear.
    EXPECT_EQ(pci_requester_id(f), 0x00f0);
    EXPECT_EQ(zdev_get_dev_path(f), "0000:00:1e.0:05.1");
}

// A file in the temporary folder, removed at the end of the test.
struct TempFile {
    explicit TempFile(const std::vector<uint8_t>& bytes) {
        // A writable array, because mkstemp replaces the X characters in place with the name it
        // picked.
        char name[] = "/tmp/pci-rom-XXXXXX";
        const int fd = mkstemp(name);
        // Only EXPECT works here: the fatal ASSERT forms return from the function, which a
        // constructor does not allow.
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        close(fd);
        path = name;
    }
    ~TempFile() { unlink(path.c_str()); }
    std::string path;
};

TEST_F(PciTest, OptionRom) {
    // A 40 KiB file gives a 64 KiB ROM BAR whose tail reads as zero.
    TempFile image(std::vector<uint8_t>(40 * 1024, 0x5a));
    PCIDevice* dev = pci_new(PCI_DEVFN(1, 0), TYPE_TEST_FUNCTION);
    zdev_prop_set_string(dev, "romfile", image.path);
    ASSERT_TRUE(pci_realize_and_unref(dev, host->bus, &error_abort));
    EXPECT_EQ(dev->io_regions[PCI_ROM_SLOT].size, 0x10000u);
    ecam_write(dev->devfn, PCI_ROM_ADDRESS, 0xffffffff, MO_32);
    // 64 KiB gives 0xffff0000, and bit 0 is the writable enable bit.
    EXPECT_EQ(cfg32(dev->devfn, PCI_ROM_ADDRESS), 0xffff0001u);
    // The ROM maps only with its enable bit set.
    ecam_write(dev->devfn, PCI_ROM_ADDRESS, 0x20000000, MO_32);
    ecam_write(dev->devfn, PCI_COMMAND, PCI_COMMAND_MEMORY, MO_16);
    EXPECT_EQ(pci_get_bar_addr(dev, PCI_ROM_SLOT), PCI_BAR_UNMAPPED);
    ecam_write(dev->devfn, PCI_ROM_ADDRESS, 0x20000001, MO_32);
    EXPECT_EQ(pci_get_bar_addr(dev, PCI_ROM_SLOT), 0x20000000u);
    EXPECT_EQ(mem_read(0x20000000), 0x5a5a5a5au);
    // Offset 0xa000 is 40 KiB, the first byte past the file's contents.
    EXPECT_EQ(mem_read(0x2000a000), 0u);

    struct Case {
        std::string romfile;
        // UINT32_MAX stands for a size that was not given, which is then taken from the file. The
        // 0x30000 case would hold its file, so it fails on the power of two rule alone.
        uint32_t romsize;
        std::string error;
    };
    TempFile big(std::vector<uint8_t>(0x10001, 1));
    TempFile empty(std::vector<uint8_t>{});
    const Case cases[] = {
        {big.path, 0x10000, "romfile \"" + big.path + "\" (65537 bytes) is too large for ROM size 65536"},
        {empty.path, UINT32_MAX, "romfile \"" + empty.path + "\" is empty"},
        {"/nonexistent/rom.bin", UINT32_MAX, "failed to find romfile \"/nonexistent/rom.bin\""},
        {big.path, 0x30000, "ROM size 196608 is not a power of two"},
        {"", UINT32_MAX, ""},
    };
    int slot = 2;
    for (const Case& c : cases) {
        PCIDevice* d = pci_new(PCI_DEVFN(slot++, 0), TYPE_TEST_FUNCTION);
        zdev_prop_set_string(d, "romfile", c.romfile);
        zdev_prop_set_uint32(d, "romsize", c.romsize);
        LocalError err;
        const bool ok = pci_realize_and_unref(d, host->bus, err.out());
        EXPECT_EQ(ok, c.error.empty());
        EXPECT_EQ(err.message(), c.error);
        if (ok) {
            EXPECT_EQ(d->io_regions[PCI_ROM_SLOT].size, 0u);
        }
    }

    // A name that is not a path is looked up in the firmware directories.
    data_dir_add("/tmp");
    PCIDevice* named = pci_new(PCI_DEVFN(slot, 0), TYPE_TEST_FUNCTION);
    // Cuts the path down to the bare file name, so it can only be found through the directory
    // added above.
    zdev_prop_set_string(named, "romfile", image.path.substr(image.path.rfind('/') + 1));
    ASSERT_TRUE(pci_realize_and_unref(named, host->bus, &error_abort));
    EXPECT_EQ(named->io_regions[PCI_ROM_SLOT].size, 0x10000u);
}

TEST_F(PciTest, ClassDefaultRomIsPatchedAndMayBeMissing) {
    // The smallest image the loader can patch: the signature, a length of one 512-byte block, and
    // at 0x18 a pointer to the PCIR structure at 0x40 with vendor and device id at +4 and +6.
    // These ids differ from the function's own on purpose.
    std::vector<uint8_t> rom(512, 0);
    pci_set_word(&rom[0], 0xaa55);
    rom[2] = 1;
    pci_set_word(&rom[0x18], 0x40);
    memcpy(&rom[0x40], "PCIR", 4);
    pci_set_word(&rom[0x44], 0x1af4);
    pci_set_word(&rom[0x46], 0x1000);
    const unsigned sum = std::accumulate(rom.begin(), rom.end(), 0u) & 0xff;
    TempFile image(rom);
    auto* klass = PCI_DEVICE_CLASS(object_class_by_name(TYPE_TEST_FUNCTION));
    // The class is shared by functions created later and keeps only a pointer into `image`, so the
    // field is set back to null at the end of the test.
    klass->romfile = image.path.c_str();
    PCIDevice* dev = pci_create_simple(host->bus, PCI_DEVFN(1, 0), TYPE_TEST_FUNCTION);
    const uint8_t* loaded = memory_region_get_ram_ptr(&dev->rom);
    EXPECT_EQ(pci_get_word(loaded + 0x44), 0x1234);
    EXPECT_EQ(pci_get_word(loaded + 0x46), 0x5678);
    // The old id bytes add up to 0x11e and the new ones to 0x114. The byte sum can stay the same
    // only if the loader makes up the difference of 10 elsewhere in the image.
    EXPECT_EQ(std::accumulate(loaded, loaded + rom.size(), 0u) & 0xff, sum);
    // A default that does not exist gives no ROM, where an explicit one fails.
    klass->romfile = "/nonexistent/default.rom";
    PCIDevice* none = pci_create_simple(host->bus, PCI_DEVFN(2, 0), TYPE_TEST_FUNCTION);
    EXPECT_EQ(none->io_regions[PCI_ROM_SLOT].size, 0u);
    klass->romfile = nullptr;
}

TEST_F(PciTest, ConfigAddressAndDataRegisters) {
    TestFunction* f = add(PCI_DEVFN(1, 0));
    MemoryRegion conf, data;
    memory_region_init_with_ops(&conf, nullptr, &pci_host_conf_le_ops, static_cast<PCIHostBridge*>(host), "", 4);
    memory_region_init_with_ops(&data, nullptr, &pci_host_data_le_ops, static_cast<PCIHostBridge*>(host), "", 4);
    uint64_t value = 0;
    // Only a 4-byte write at offset 0 reaches CONFIG_ADDRESS.
    memory_region_io_write(&conf, 0, 0x80000800, MO_16, {});
    EXPECT_EQ(host->config_reg, 0u);
    // Bits 8 to 15 hold devfn, so 0x800 is slot 1 function 0, and bit 31 is the enable bit.
    memory_region_io_write(&conf, 0, 0x00000800, MO_32, {});
    // Without the enable bit the data register reads as all ones, though a function is there.
    memory_region_io_read(&data, 0, &value, MO_32, {});
    EXPECT_EQ(value, 0xffffffffu);
    memory_region_io_write(&conf, 0, 0x80000800, MO_32, {});
    memory_region_io_read(&data, 3, &value, MO_8, {});
    // The offset in the data register selects the byte within the dword: 0x56781234 is stored as
    // 34 12 78 56, and offset 3 is the last of these.
    EXPECT_EQ(value, 0x56u);
    memory_region_io_write(&data, 0, 0x12, MO_8, {});
    EXPECT_EQ(pci_data_read(host->bus, 0x80000800 | PCI_CACHE_LINE_SIZE, 1), 0u);
    pci_data_write(host->bus, 0x80000800 | PCI_CACHE_LINE_SIZE, 0x20, 1);
    EXPECT_EQ(f->config[PCI_CACHE_LINE_SIZE], 0x20);
    // Nothing at 00:02.0.
    EXPECT_EQ(pci_data_read(host->bus, 0x80001000, 4), 0xffffffffu);
    // The regions are on the stack and have no owner, so their references must be dropped before
    // the function returns.
    object_unref(&conf);
    object_unref(&data);
}

TEST_F(PciTest, EcamWindowMapsIntoSystemMemory) {
    add(PCI_DEVFN(1, 0));
    pcie_host_mmcfg_map(host, 0x40000000, PCIE_MMCFG_SIZE_MIN);
    uint8_t bytes[4] = {};
    EXPECT_EQ(address_space_read_bytes(&system_address_space, 0x40000000 + (PCI_DEVFN(1, 0) << 12), {}, bytes),
              MEMTX_OK);
    EXPECT_EQ(pci_get_long(bytes), 0x56781234u);
    // Eight-byte accesses reach the registers as two of four.
    const hwaddr function = 0x40000000 + (PCI_DEVFN(1, 0) << 12);
    // Starts as an error so that the check passes only if the load reports success itself.
    MemTxResult result = MEMTX_ERROR;
    const uint64_t wide = address_space_load(&system_address_space, function, 8, std::endian::little, {}, &result);
    EXPECT_EQ(result, MEMTX_OK);
    EXPECT_EQ(uint32_t(wide), 0x56781234u);
    EXPECT_EQ(wide >> 32, address_space_load(&system_address_space, function + 4, 4, std::endian::little, {}, nullptr));
    // The register at 0x38 gets the low half, 0, and the one at 0x3c gets 0xab, which ends up in
    // the interrupt line byte.
    address_space_store(&system_address_space, function + 0x38, uint64_t{0xab} << 32, 8, std::endian::little, {},
                        &result);
    EXPECT_EQ(result, MEMTX_OK);
    EXPECT_EQ(
        address_space_load(&system_address_space, function + PCI_INTERRUPT_LINE, 1, std::endian::little, {}, nullptr),
        0xabu);
    // Bus 1 lies beyond a one-bus window.
    EXPECT_EQ(memory_region_size(&host->mmio), PCIE_MMCFG_SIZE_MIN);
    // With enable false the window is only removed. This also takes the host's region out of
    // system memory, which outlives the fixture, before the host is destroyed.
    pcie_host_mmcfg_update(host, false, 0, 0);
    EXPECT_EQ(host->base_addr, PCIE_BASE_ADDR_UNMAPPED);
    EXPECT_FALSE(memory_region_is_mapped(&host->mmio));
}

}  // namespace
}  // namespace zova
