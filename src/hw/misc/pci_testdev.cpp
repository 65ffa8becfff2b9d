// pci-testdev: a PCI function for guest test suites. The guest picks a test by writing its number at offset 0
// of the MMIO or the port BAR, reads the test's header back, and writes where the header says; the device
// counts the writes that reach it, while a doorbell match, where the test has one, takes the write away first.

#include <bit>
#include <cassert>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/async/event_notifier.h"
#include "base/util/error.h"
#include "hw/pci/pci.h"
#include "machine/device/properties.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Offers six tests, three for each of the two BARs, all built at realize. Writing a test's number
// stops the current test and starts the new one, which zeroes its count and, if it has a notifier,
// registers that on the BAR. Later writes at the test's offset raise the count, and reads return
// the current test's header byte by byte. The index of the current test ties this together: it is
// -1 when none runs, and a test must be stopped before another starts or the notifiers are closed.
inline constexpr char TYPE_PCI_TEST_DEV[] = "pci-testdev";

constexpr unsigned IOTEST_MMIO_SIZE = 4096;
constexpr unsigned IOTEST_PIO_SIZE = 256;
constexpr uint8_t IOTEST_DATAMATCH = 0xfa;
constexpr uint8_t IOTEST_NOMATCH = 0xce;
constexpr unsigned IOTEST_NUM_TESTS = 3;
constexpr unsigned IOTEST_MAX = 2 * IOTEST_NUM_TESTS;

// The value counts in the arithmetic: a test's index is its number plus IOTEST_NUM_TESTS times the
// kind, and the kind also indexes iotest_kind_names.
enum IOTestKind : unsigned { IOTEST_MEM, IOTEST_PIO };

constexpr const char* iotest_kind_names[] = {"mmio", "portio"};
constexpr const char* iotest_test_names[IOTEST_NUM_TESTS] = {"no-eventfd", "wildcard-eventfd", "datamatch-eventfd"};

// The header a guest reads, little-endian, followed by the test's name.
struct PCITestDevHdr {
    uint8_t test;
    uint8_t width;
    uint8_t pad0[2];
    uint32_t offset;
    uint8_t data;
    uint8_t pad1[3];
    uint32_t count;
};
// The name is placed right after the header, so this size fixes where a guest finds it: at byte
// 16.
static_assert(sizeof(PCITestDevHdr) == 16);

struct PCITestDevTest {
    MemoryRegion* mr = nullptr;
    EventNotifier notifier;
    // Tells whether the notifier was initialised; without it the notifier must not be drained,
    // registered or closed.
    bool hasnotifier = false;
    unsigned size = 1;
    bool match_data = false;
    std::vector<uint8_t> hdr;  ///< PCITestDevHdr and the NUL-terminated name.

    // Points into the vector's storage, so it must be fetched again if hdr is ever resized or
    // reassigned.
    PCITestDevHdr* header() { return reinterpret_cast<PCITestDevHdr*>(hdr.data()); }
};

struct PCITestDevState : PCIDevice {
    MemoryRegion mmio;
    MemoryRegion portio;
    MemoryRegion membar;
    std::unique_ptr<PCITestDevTest[]> tests;
    // Index into tests, 0 to 5, or -1 when no test is selected.
    int current = -1;
    uint64_t membar_size = 0;
};

void pci_testdev_start(PCITestDevTest* test) {
    test->header()->count = 0;
    if (!test->hasnotifier) {
        return;
    }
    // Drops any signal left from an earlier run before the notifier is registered, so that the new
    // run begins empty.
    event_notifier_drain(&test->notifier);
    memory_region_insert_eventfd(test->mr, test->header()->offset, test->size, test->match_data, test->header()->data,
                                 &test->notifier);
}

void pci_testdev_stop(PCITestDevTest* test) {
    if (!test->hasnotifier) {
        return;
    }
    // The offset, size, match flag and data must equal those used in pci_testdev_start, as they
    // identify the registration; none of them may change while the test runs.
    memory_region_del_eventfd(test->mr, test->header()->offset, test->size, test->match_data, test->header()->data,
                              &test->notifier);
}

void pci_testdev_reset_current(PCITestDevState* s) {
    if (s->current == -1) {
        return;
    }
    pci_testdev_stop(&s->tests[s->current]);
    // Makes a second call do nothing, so the same notifier is not removed twice.
    s->current = -1;
}

// Offset 0 selects a test and everything else is a candidate for counting. The current test may
// belong to the other BAR, as only the offset is compared, but the offsets of the two kinds do not
// overlap.
void pci_testdev_write(PCITestDevState* s, hwaddr addr, uint64_t val, unsigned size, IOTestKind kind) {
    if (addr == 0) {
        pci_testdev_reset_current(s);
        // A number of 3 or more leaves no test selected, which lets a guest stop the current one.
        if (val >= IOTEST_NUM_TESTS) {
            return;
        }
        // Number 1 written to the port BAR gives 1 + 3 * 1 = 4, the port test with the wildcard
        // doorbell.
        s->current = int(val + IOTEST_NUM_TESTS * kind);
        pci_testdev_start(&s->tests[s->current]);
        return;
    }
    if (s->current < 0) {
        return;
    }
    PCITestDevTest* test = &s->tests[s->current];
    if (addr != test->header()->offset) {
        return;
    }
    if (test->match_data && (test->size != size || uint8_t(val) != test->header()->data)) {
        return;
    }
    test->header()->count++;
}

uint64_t pci_testdev_read(PCITestDevState* s, hwaddr addr, unsigned) {
    if (s->current < 0) {
        return 0;
    }
    PCITestDevTest* test = &s->tests[s->current];
    // The last byte is the name's NUL, so returning 0 from there on gives the same answer for it
    // as for anything past the end.
    if (addr + 1 >= test->hdr.size()) {
        return 0;
    }
    // Reading any byte of the header also empties the test's notifier.
    if (test->hasnotifier) {
        event_notifier_drain(&test->notifier);
    }
    return test->hdr[addr];
}

void pci_testdev_mmio_write(PCITestDevState* s, hwaddr addr, uint64_t val, unsigned size) {
    pci_testdev_write(s, addr, val, size, IOTEST_MEM);
}

void pci_testdev_pio_write(PCITestDevState* s, hwaddr addr, uint64_t val, unsigned size) {
    pci_testdev_write(s, addr, val, size, IOTEST_PIO);
}

// With an access size of one byte, the handlers fit the tests' size of 1 and the read that indexes
// the header by byte. The port BAR's table differs only in the kind its write handler passes on.
constexpr MemoryRegionOps pci_testdev_mmio_ops{
    .read = hook<pci_testdev_read>,
    .write = hook<pci_testdev_mmio_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

constexpr MemoryRegionOps pci_testdev_pio_ops{
    .read = hook<pci_testdev_read>,
    .write = hook<pci_testdev_pio_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

// The size check comes first, so a refused device has registered no BAR and opened no notifier.
void pci_testdev_realize(PCITestDevState* s, Error** errp) {
    // The memory BAR's size must be a power of two.
    if (s->membar_size && !std::has_single_bit(s->membar_size)) {
        error_set_msg(errp, "membar size %lu is not a power of two", uint64_t(s->membar_size));
        return;
    }
    // Pin 0 means in PCI that the function uses no legacy interrupt line.
    s->config[PCI_INTERRUPT_PIN] = 0;

    memory_region_init_with_ops(&s->mmio, s, &pci_testdev_mmio_ops, s, "pci-testdev-mmio", IOTEST_MMIO_SIZE);
    memory_region_init_with_ops(&s->portio, s, &pci_testdev_pio_ops, s, "pci-testdev-portio", IOTEST_PIO_SIZE);
    pci_register_bar(s, 0, PCI_BASE_ADDRESS_SPACE_MEMORY, &s->mmio);
    pci_register_bar(s, 1, PCI_BASE_ADDRESS_SPACE_IO, &s->portio);

    if (s->membar_size) {
        memory_region_init_container(&s->membar, s, "pci-testdev-membar", s->membar_size);
        pci_register_bar(s, 2,
                         PCI_BASE_ADDRESS_SPACE_MEMORY | PCI_BASE_ADDRESS_MEM_PREFETCH | PCI_BASE_ADDRESS_MEM_TYPE_64,
                         &s->membar);
    }

    s->current = -1;
    // The array is never resized, which keeps the notifiers at fixed addresses while the memory
    // regions refer to them.
    s->tests = std::make_unique<PCITestDevTest[]>(IOTEST_MAX);
    for (unsigned i = 0; i < IOTEST_MAX; i++) {
        PCITestDevTest* test = &s->tests[i];
        const IOTestKind kind = i < IOTEST_NUM_TESTS ? IOTEST_MEM : IOTEST_PIO;
        const unsigned kind_test = i % IOTEST_NUM_TESTS;
        const std::string name = std::string(iotest_kind_names[kind]) + "-" + iotest_test_names[kind_test];
        // Zero-filling clears the padding and the count, and the extra byte holds the name's NUL.
        test->hdr.assign(sizeof(PCITestDevHdr) + name.size() + 1, 0);
        PCITestDevHdr* hdr = test->header();
        memcpy(test->hdr.data() + sizeof(PCITestDevHdr), name.c_str(), name.size() + 1);
        hdr->test = uint8_t(i);
        hdr->width = 1;
        test->size = 1;
        // Only the wildcard test takes any value; the test without a notifier still compares the
        // data, in pci_testdev_write.
        test->match_data = kind_test != 1;
        hdr->data = test->match_data ? IOTEST_DATAMATCH : IOTEST_NOMATCH;
        // Each test has its own offset in the upper half of its BAR: index 1 is at 2048 + 1 = 2049
        // in the MMIO BAR, index 4 at 128 + 4 = 132 in the port BAR.
        hdr->offset = (kind == IOTEST_MEM ? IOTEST_MMIO_SIZE : IOTEST_PIO_SIZE) / 2 + i;
        test->mr = kind == IOTEST_MEM ? &s->mmio : &s->portio;
        test->hasnotifier = kind_test != 0;
        if (test->hasnotifier) {
            const int r = event_notifier_init(&test->notifier, false);
            assert(r >= 0);
        }
    }
}

void pci_testdev_uninit(PCITestDevState* s) {
    // Must come before the loop, since the current test's notifier may still be registered on a
    // BAR and has to be removed before it is closed.
    pci_testdev_reset_current(s);
    for (unsigned i = 0; i < IOTEST_MAX; i++) {
        if (s->tests[i].hasnotifier) {
            event_notifier_close(&s->tests[i].notifier);
        }
    }
    s->tests.reset();
}

// Only the selection is dropped; the headers stay as built, and a count is zeroed when its test
// next starts.
void pci_testdev_reset(PCITestDevState* s) { pci_testdev_reset_current(s); }

// The default of 0 leaves the device without its third BAR.
constexpr Property pci_testdev_properties[] = {
    PROPERTY_AS(PCITestDevState, membar_size, "membar", zdev_prop_size, uint64_t(0)),
};

void pci_testdev_class_init(PCIDeviceClass* k) {
    k->categories |= DEVICE_CATEGORY_MISC;
    k->desc = "PCI Test Device";
    device_class_set_props(k, pci_testdev_properties);
    k->realize = hook<pci_testdev_realize>;
    k->exit = hook<pci_testdev_uninit>;
    k->reset = hook<pci_testdev_reset>;
    k->vendor_id = PCI_VENDOR_ID_ZOVA;
    k->device_id = PCI_DEVICE_ID_ZOVA_TEST;
    k->revision = 0;
    k->class_id = PCI_CLASS_OTHERS;
}

const TypeRegistration<PCITestDevState> pci_testdev_type{{
    .name = TYPE_PCI_TEST_DEV,
    .parent = TYPE_PCI_DEVICE,
    .class_init = hook<pci_testdev_class_init>,
    .interfaces = {INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

}  // namespace
}  // namespace zova
