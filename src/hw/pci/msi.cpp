// The MSI capability of PCI functions: messages composed from configuration registers, and per-vector masking
// with pending bits.

#include "hw/pci/msi.h"

#include <bit>
#include <cerrno>

#include "base/util/error.h"
#include "hw/pci/pci.h"

namespace zova {

// Lets a PCI function signal interrupts as messages whose address and data the guest has written
// to its configuration space. Setup lays out the capability and marks which bits the guest may
// write; it fails while this flag is false. After that the configuration bytes are the only state,
// and flags are read afresh on each call. A notification either sends a message or, for a masked
// vector, sets a pending bit. Unmasking through msi_set_mask or a guest configuration write then
// delivers it.
constinit bool msi_nonbroken = false;

namespace {

constexpr uint16_t PCI_MSI_FLAGS_ENABLE = 0x0001;
constexpr uint16_t PCI_MSI_FLAGS_QMASK = 0x000e;
constexpr uint16_t PCI_MSI_FLAGS_QSIZE = 0x0070;
constexpr uint16_t PCI_MSI_FLAGS_64BIT = 0x0080;
constexpr uint16_t PCI_MSI_FLAGS_MASKBIT = 0x0100;
constexpr unsigned PCI_MSI_ADDRESS_LO = 4;
constexpr unsigned PCI_MSI_ADDRESS_HI = 8;
// The 64-bit form has an extra address word, which moves the data, mask and pending fields up by 4
// bytes.
constexpr unsigned PCI_MSI_DATA_32 = 8;
constexpr unsigned PCI_MSI_DATA_64 = 12;
constexpr unsigned PCI_MSI_MASK_32 = 12;
constexpr unsigned PCI_MSI_MASK_64 = 16;
constexpr unsigned PCI_MSI_PENDING_32 = 16;
constexpr unsigned PCI_MSI_PENDING_64 = 20;
constexpr uint32_t PCI_MSI_ADDRESS_LO_MASK = 0xfffffffc;

uint16_t msi_flags(const PCIDevice* dev) { return pci_get_word(&dev->config[dev->msi_cap + PCI_CAP_FLAGS]); }

// The size runs to the end of the last field. With 64-bit addresses the data ends at 12 + 2 = 14,
// and with masking the pending word ends at 20 + 4 = 24.
uint8_t msi_cap_sizeof(uint16_t flags) {
    switch (flags & (PCI_MSI_FLAGS_MASKBIT | PCI_MSI_FLAGS_64BIT)) {
    case PCI_MSI_FLAGS_MASKBIT | PCI_MSI_FLAGS_64BIT: return 24;
    case PCI_MSI_FLAGS_64BIT: return 14;
    case PCI_MSI_FLAGS_MASKBIT: return 20;
    default: return 10;
    }
}

unsigned msi_address_hi_off(uint16_t) { return PCI_MSI_ADDRESS_HI; }
unsigned msi_data_off(uint16_t flags) { return flags & PCI_MSI_FLAGS_64BIT ? PCI_MSI_DATA_64 : PCI_MSI_DATA_32; }
unsigned msi_mask_off(uint16_t flags) { return flags & PCI_MSI_FLAGS_64BIT ? PCI_MSI_MASK_64 : PCI_MSI_MASK_32; }
unsigned msi_pending_off(uint16_t flags) {
    return flags & PCI_MSI_FLAGS_64BIT ? PCI_MSI_PENDING_64 : PCI_MSI_PENDING_32;
}

// Both counts are stored as powers of two: a field value of 3 means 8 vectors. The guest can write
// the enabled count, so it may exceed the supported one until it is clamped.
unsigned msi_supported_vectors(uint16_t flags) { return 1u << ((flags & PCI_MSI_FLAGS_QMASK) >> 1); }
unsigned msi_enabled_vectors(uint16_t flags) { return 1u << ((flags & PCI_MSI_FLAGS_QSIZE) >> 4); }

}  // namespace

bool msi_present(const PCIDevice* dev) { return dev->cap_present & ZOVA_PCI_CAP_MSI; }

bool msi_enabled(const PCIDevice* dev) { return msi_present(dev) && (msi_flags(dev) & PCI_MSI_FLAGS_ENABLE); }

// Yields the count the guest has enabled, not the one given to msi_init. The capability must be
// present.
unsigned msi_nr_vectors_allocated(const PCIDevice* dev) { return msi_enabled_vectors(msi_flags(dev)); }

int msi_init(PCIDevice* dev, uint8_t offset, unsigned nr_vectors, bool msi64bit, bool msi_per_vector_mask,
             Error** errp) {
    if (!msi_nonbroken) {
        error_set_msg(errp, "MSI is not supported by interrupt controller");
        return -ENOTSUP;
    }
    assert(!(nr_vectors & (nr_vectors - 1)));
    // Needed separately, because 0 passes the power-of-two test above.
    assert(nr_vectors > 0);
    assert(nr_vectors <= PCI_MSI_VECTORS_MAX);
    // For 8 vectors the exponent is 3, stored from bit 1 up as 0x6.
    uint16_t flags = uint16_t(std::countr_zero(nr_vectors) << 1);
    if (msi64bit) {
        flags |= PCI_MSI_FLAGS_64BIT;
    }
    if (msi_per_vector_mask) {
        flags |= PCI_MSI_FLAGS_MASKBIT;
    }
    const uint8_t cap_size = msi_cap_sizeof(flags);
    const int config_offset = pci_add_capability(dev, PCI_CAP_ID_MSI, offset, cap_size, errp);
    if (config_offset < 0) {
        return config_offset;
    }
    dev->msi_cap = uint8_t(config_offset);
    dev->cap_present |= ZOVA_PCI_CAP_MSI;
    uint8_t* cap = &dev->config[dev->msi_cap];
    uint8_t* wmask = &dev->wmask[dev->msi_cap];
    pci_set_word(cap + PCI_CAP_FLAGS, flags);
    // The guest may change the enabled count and the enable bit. The supported count and the
    // layout bits stay fixed, since the field offsets depend on them.
    pci_set_word(wmask + PCI_CAP_FLAGS, PCI_MSI_FLAGS_QSIZE | PCI_MSI_FLAGS_ENABLE);
    pci_set_long(wmask + PCI_MSI_ADDRESS_LO, PCI_MSI_ADDRESS_LO_MASK);
    if (msi64bit) {
        pci_set_long(wmask + PCI_MSI_ADDRESS_HI, 0xffffffff);
    }
    pci_set_word(wmask + msi_data_off(flags), 0xffff);
    if (msi_per_vector_mask) {
        // One writable mask bit per vector: 8 vectors shift by 24 and leave 0xff.
        pci_set_long(wmask + msi_mask_off(flags), 0xffffffff >> (PCI_MSI_VECTORS_MAX - nr_vectors));
    }
    dev->msi_prepare_message = msi_prepare_message;
    return 0;
}

void msi_uninit(PCIDevice* dev) {
    if (!msi_present(dev)) {
        return;
    }
    pci_del_capability(dev, PCI_CAP_ID_MSI, msi_cap_sizeof(msi_flags(dev)));
    dev->cap_present &= ~ZOVA_PCI_CAP_MSI;
    dev->msi_prepare_message = nullptr;
}

void msi_reset(PCIDevice* dev) {
    if (!msi_present(dev)) {
        return;
    }
    uint8_t* cap = &dev->config[dev->msi_cap];
    uint16_t flags = msi_flags(dev);
    // Keeps the supported count and the layout bits, which describe the device and still select
    // the offsets used below.
    flags &= ~(PCI_MSI_FLAGS_QSIZE | PCI_MSI_FLAGS_ENABLE);
    pci_set_word(cap + PCI_CAP_FLAGS, flags);
    pci_set_long(cap + PCI_MSI_ADDRESS_LO, 0);
    if (flags & PCI_MSI_FLAGS_64BIT) {
        pci_set_long(cap + msi_address_hi_off(flags), 0);
    }
    pci_set_word(cap + msi_data_off(flags), 0);
    if (flags & PCI_MSI_FLAGS_MASKBIT) {
        pci_set_long(cap + msi_mask_off(flags), 0);
        pci_set_long(cap + msi_pending_off(flags), 0);
    }
}

bool msi_is_masked(const PCIDevice* dev, unsigned vector) {
    assert(vector < PCI_MSI_VECTORS_MAX);
    const uint16_t flags = msi_flags(dev);
    if (!(flags & PCI_MSI_FLAGS_MASKBIT)) {
        return false;
    }
    return pci_get_long(&dev->config[dev->msi_cap + msi_mask_off(flags)]) & (1u << vector);
}

// A device may signal any vector it supports; with fewer enabled, the guest's count folds it into one of those.
MSIMessage msi_prepare_message(PCIDevice* dev, unsigned vector) {
    const uint16_t flags = msi_flags(dev);
    assert(vector < msi_supported_vectors(flags));
    const unsigned nr_vectors = msi_enabled_vectors(flags);
    // The count is a power of two, so this is a modulo: with 4 enabled, vector 6 becomes 2.
    vector &= nr_vectors - 1;
    const uint8_t* cap = &dev->config[dev->msi_cap];
    MSIMessage msg;
    if (flags & PCI_MSI_FLAGS_64BIT) {
        msg.address = pci_get_quad(cap + PCI_MSI_ADDRESS_LO);
    } else {
        msg.address = pci_get_long(cap + PCI_MSI_ADDRESS_LO);
    }
    msg.data = pci_get_word(cap + msi_data_off(flags));
    // The vector replaces the low bits of the guest's data: with 4 enabled, data 0x41 and vector 2
    // give 0x42. A single vector sends the data unchanged.
    if (nr_vectors > 1) {
        msg.data &= ~(nr_vectors - 1);
        msg.data |= vector;
    }
    return msg;
}

// Goes through the device's hook, which msi_init sets and msi_uninit clears.
MSIMessage msi_get_message(PCIDevice* dev, unsigned vector) { return dev->msi_prepare_message(dev, vector); }

void msi_set_message(PCIDevice* dev, MSIMessage msg) {
    const uint16_t flags = msi_flags(dev);
    uint8_t* cap = &dev->config[dev->msi_cap];
    if (flags & PCI_MSI_FLAGS_64BIT) {
        pci_set_quad(cap + PCI_MSI_ADDRESS_LO, msg.address);
    } else {
        pci_set_long(cap + PCI_MSI_ADDRESS_LO, uint32_t(msg.address));
    }
    pci_set_word(cap + msi_data_off(flags), uint16_t(msg.data));
}

void msi_send_message(PCIDevice* dev, MSIMessage msg) { dev->msi_trigger(dev, msg); }

// Does not test the enable bit, so callers check msi_enabled first. The mask is tested after
// folding, because mask and pending bits belong to the folded vector.
void msi_notify(PCIDevice* dev, unsigned vector) {
    const uint16_t flags = msi_flags(dev);
    assert(vector < msi_supported_vectors(flags));
    vector &= msi_enabled_vectors(flags) - 1;
    if (msi_is_masked(dev, vector)) {
        assert(flags & PCI_MSI_FLAGS_MASKBIT);
        pci_long_test_and_set_mask(&dev->config[dev->msi_cap + msi_pending_off(flags)], 1u << vector);
        return;
    }
    msi_send_message(dev, msi_get_message(dev, vector));
}

void msi_set_mask(PCIDevice* dev, int vector, bool mask, Error** errp) {
    if (vector < 0 || unsigned(vector) >= PCI_MSI_VECTORS_MAX) {
        error_set_msg(errp, "msi: vector %d not allocated. max vector is %d", vector, PCI_MSI_VECTORS_MAX - 1);
        return;
    }
    const uint16_t flags = msi_flags(dev);
    const uint32_t bit = 1u << vector;
    uint8_t* mask_reg = &dev->config[dev->msi_cap + msi_mask_off(flags)];
    uint8_t* pending = &dev->config[dev->msi_cap + msi_pending_off(flags)];
    if (mask) {
        pci_long_test_and_set_mask(mask_reg, bit);
        return;
    }
    // The mask must be cleared before notifying, or msi_notify would just set the pending bit
    // again.
    pci_long_test_and_clear_mask(mask_reg, bit);
    if (pci_get_long(pending) & bit) {
        pci_long_test_and_clear_mask(pending, bit);
        msi_notify(dev, unsigned(vector));
    }
}

uint16_t msi_clamp_enabled_vectors(PCIDevice* dev) {
    uint16_t flags = msi_flags(dev);
    // A function with MSI enabled for more vectors than it has gets those it has.
    if ((flags & PCI_MSI_FLAGS_ENABLE) && msi_enabled_vectors(flags) > msi_supported_vectors(flags)) {
        flags &= ~PCI_MSI_FLAGS_QSIZE;
        // Moves the supported count from bits 1 to 3 up to bits 4 to 6: 0x6 becomes 0x30, 8
        // vectors in either field.
        flags |= uint16_t((flags & PCI_MSI_FLAGS_QMASK) << 3);
        pci_set_word(&dev->config[dev->msi_cap + PCI_CAP_FLAGS], flags);
    }
    return flags;
}

// Works from the stored registers and ignores the written value, so it must run after the write
// has taken effect.
void msi_write_config(PCIDevice* dev, uint32_t addr, uint32_t, int len) {
    if (!msi_present(dev)) {
        return;
    }
    uint16_t flags = msi_flags(dev);
    const uint32_t first = dev->msi_cap;
    const uint32_t end = first + msi_cap_sizeof(flags);
    // Both ranges exclude their end: for a capability at 0x50, a 4-byte write at 0x4c ends at 0x50
    // and does not touch it.
    if (addr >= end || addr + uint32_t(len) <= first) {
        return;
    }
    if (!(flags & PCI_MSI_FLAGS_ENABLE)) {
        return;
    }
    pci_device_deassert_intx(dev);
    flags = msi_clamp_enabled_vectors(dev);
    if (!(flags & PCI_MSI_FLAGS_MASKBIT)) {
        return;
    }
    const unsigned nr_vectors = msi_enabled_vectors(flags);
    uint8_t* pending_reg = &dev->config[dev->msi_cap + msi_pending_off(flags)];
    uint32_t pending = pci_get_long(pending_reg);
    // Drops pending bits of vectors beyond the enabled count, which the loop would not reach.
    pending &= 0xffffffff >> (PCI_MSI_VECTORS_MAX - nr_vectors);
    pci_set_long(pending_reg, pending);
    for (unsigned vector = 0; vector < nr_vectors; ++vector) {
        if (msi_is_masked(dev, vector) || !(pending & (1u << vector))) {
            continue;
        }
        // Cleared before sending, so a later write to the capability does not deliver the same
        // event twice.
        pci_long_test_and_clear_mask(pending_reg, 1u << vector);
        msi_notify(dev, vector);
    }
}

}  // namespace zova
