// The MSI-X capability: the vector table and pending-bit array regions, masking, use counts and notifiers.

#include "hw/pci/msix.h"

#include <algorithm>
#include <bit>
#include <cerrno>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/vmstate/stream.h"
#include "base/vmstate/vmstate.h"
#include "hw/pci/pci.h"

namespace zova {

// Emulates a function's interrupt vectors in guest-visible memory and decides, per vector, whether
// a raised interrupt is sent now or kept as pending. Guest writes to the table or the control
// byte, and loaded state, lead to msix_handle_mask_update, which compares old and new mask state,
// tells the installed notifiers and releases a pending interrupt. The state lives in the device
// record: table, pending bits, a use count per vector and a cached function mask. That cache must
// be refreshed when the control byte changes, since the masking checks read it and not the
// configuration.
ZOVA_TRACE_EVENT(msix_write_config, "dev %s enabled %d masked %d");

namespace {

constexpr unsigned PCI_MSIX_FLAGS = 2;
constexpr unsigned PCI_MSIX_TABLE = 4;
constexpr unsigned PCI_MSIX_PBA = 8;
constexpr uint16_t PCI_MSIX_FLAGS_MASKALL = 0x4000;
constexpr uint16_t PCI_MSIX_FLAGS_ENABLE = 0x8000;
constexpr uint8_t MSIX_CONTROL_OFFSET = PCI_MSIX_FLAGS + 1;
constexpr uint8_t MSIX_ENABLE_MASK = PCI_MSIX_FLAGS_ENABLE >> 8;
constexpr uint8_t MSIX_MASKALL_MASK = PCI_MSIX_FLAGS_MASKALL >> 8;
constexpr uint8_t MSIX_CAP_LENGTH = 12;
constexpr unsigned PCI_MSIX_ENTRY_DATA = 8;
constexpr unsigned PCI_MSIX_ENTRY_VECTOR_CTRL = 12;
constexpr uint32_t PCI_MSIX_ENTRY_CTRL_MASKBIT = 1;

uint8_t* msix_entry(PCIDevice* dev, unsigned vector) { return &dev->msix_table[vector * PCI_MSIX_ENTRY_SIZE]; }

bool msix_vector_masked(PCIDevice* dev, unsigned vector, bool fmask) {
    return fmask || (msix_entry(dev, vector)[PCI_MSIX_ENTRY_VECTOR_CTRL] & PCI_MSIX_ENTRY_CTRL_MASKBIT);
}

// One bit per vector, lowest first: vector 10 is bit 2 (mask 0x04) of byte 1.
uint8_t msix_pending_mask(unsigned vector) { return uint8_t(1u << (vector % 8)); }
uint8_t* msix_pending_byte(PCIDevice* dev, unsigned vector) { return &dev->msix_pba[vector / 8]; }
bool msix_is_pending(PCIDevice* dev, unsigned vector) {
    return *msix_pending_byte(dev, vector) & msix_pending_mask(vector);
}

void msix_fire_vector_notifier(PCIDevice* dev, unsigned vector, bool is_masked) {
    if (!dev->msix_vector_use_notifier) {
        return;
    }
    if (is_masked) {
        dev->msix_vector_release_notifier(dev, vector);
    } else {
        const int ret = dev->msix_vector_use_notifier(dev, vector, msix_get_message(dev, vector));
        // This runs inside guest writes and state loading, which have no way to report a refusal,
        // so a negative result is fatal where assertions are compiled in.
        assert(ret >= 0);
    }
}

// Callers sample the mask state before they change it and pass it as `was_masked`; without that a
// transition can't be seen. When a vector opens, the notifier runs first, then the pending bit is
// cleared and the interrupt goes out through msix_notify, so one raised several times while masked
// is delivered once.
void msix_handle_mask_update(PCIDevice* dev, unsigned vector, bool was_masked) {
    const bool is_masked = msix_is_masked(dev, vector);
    if (is_masked == was_masked) {
        return;
    }
    msix_fire_vector_notifier(dev, vector, is_masked);
    if (!is_masked && msix_is_pending(dev, vector)) {
        msix_clr_pending(dev, int(vector));
        msix_notify(dev, vector);
    }
}

// A disabled capability counts as masked. A control byte of 0x80 gives false; 0xC0 and 0x00 both
// give true.
void msix_update_function_masked(PCIDevice* dev) {
    dev->msix_function_masked =
        !msix_enabled(dev) || (dev->config[dev->msix_cap + MSIX_CONTROL_OFFSET] & MSIX_MASKALL_MASK);
}

void msix_mask_all(PCIDevice* dev, unsigned nentries) {
    for (unsigned vector = 0; vector < nentries; ++vector) {
        uint8_t* ctrl = msix_entry(dev, vector) + PCI_MSIX_ENTRY_VECTOR_CTRL;
        const bool was_masked = msix_is_masked(dev, vector);
        ctrl[0] |= PCI_MSIX_ENTRY_CTRL_MASKBIT;
        msix_handle_mask_update(dev, vector, was_masked);
    }
}

uint64_t msix_table_mmio_read(PCIDevice* dev, hwaddr addr, unsigned size) {
    assert(addr + size <= unsigned(dev->msix_entries_nr) * PCI_MSIX_ENTRY_SIZE);
    return pci_get_long(&dev->msix_table[addr]);
}

void msix_table_mmio_write(PCIDevice* dev, hwaddr addr, uint64_t val, unsigned size) {
    assert(addr + size <= unsigned(dev->msix_entries_nr) * PCI_MSIX_ENTRY_SIZE);
    // A write at 0x2C falls in entry 2 (0x2C / 16) at byte 12, its vector control word. Address
    // and data writes take the same path but leave the mask state as it was, so
    // msix_handle_mask_update returns early for them.
    const unsigned vector = unsigned(addr / PCI_MSIX_ENTRY_SIZE);
    const bool was_masked = msix_is_masked(dev, vector);
    pci_set_long(&dev->msix_table[addr], uint32_t(val));
    msix_handle_mask_update(dev, vector, was_masked);
}

uint64_t msix_pba_mmio_read(PCIDevice* dev, hwaddr addr, unsigned size) {
    if (dev->msix_vector_poll_notifier) {
        // Byte offsets become a vector range, end exclusive, cut at the vector count. With 70
        // vectors, a 4-byte read at offset 8 covers bits 64 to 95 and polls 64 up to 70. The poll
        // comes before the read so that bits it sets are in the returned value.
        const unsigned vector_start = unsigned(addr * 8);
        const unsigned vector_end = std::min(unsigned((addr + size) * 8), unsigned(dev->msix_entries_nr));
        dev->msix_vector_poll_notifier(dev, vector_start, vector_end);
    }
    return pci_get_long(&dev->msix_pba[addr]);
}

void msix_pba_mmio_write(PCIDevice*, hwaddr, uint64_t, unsigned) {}

constexpr MemoryRegionOps msix_table_mmio_ops{
    .read = hook<msix_table_mmio_read>,
    .write = hook<msix_table_mmio_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 8},
    .impl = {.max_access_size = 4},
};

constexpr MemoryRegionOps msix_pba_mmio_ops{
    .read = hook<msix_pba_mmio_read>,
    .write = hook<msix_pba_mmio_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 8},
    .impl = {.max_access_size = 4},
};

void msix_free_irq_entries(PCIDevice* dev) {
    for (int vector = 0; vector < dev->msix_entries_nr; ++vector) {
        dev->msix_entry_used[vector] = 0;
        msix_clr_pending(dev, vector);
    }
}

void msix_clear_all_vectors(PCIDevice* dev) {
    for (int vector = 0; vector < dev->msix_entries_nr; ++vector) {
        msix_clr_pending(dev, vector);
    }
}

int msix_set_notifier_for_vector(PCIDevice* dev, unsigned vector) {
    if (msix_is_masked(dev, vector)) {
        return 0;
    }
    return dev->msix_vector_use_notifier(dev, vector, msix_get_message(dev, vector));
}

void msix_unset_notifier_for_vector(PCIDevice* dev, unsigned vector) {
    if (msix_is_masked(dev, vector)) {
        return;
    }
    dev->msix_vector_release_notifier(dev, vector);
}

}  // namespace

bool msix_present(const PCIDevice* dev) { return dev->cap_present & ZOVA_PCI_CAP_MSIX; }

bool msix_enabled(const PCIDevice* dev) {
    return msix_present(dev) && (dev->config[dev->msix_cap + MSIX_CONTROL_OFFSET] & MSIX_ENABLE_MASK);
}

bool msix_is_masked(const PCIDevice* dev, unsigned vector) {
    return msix_vector_masked(const_cast<PCIDevice*>(dev), vector, dev->msix_function_masked);
}

unsigned msix_nr_vectors_allocated(const PCIDevice* dev) { return unsigned(dev->msix_entries_nr); }

MSIMessage msix_prepare_message(PCIDevice* dev, unsigned vector) {
    const uint8_t* table_entry = msix_entry(dev, vector);
    return {pci_get_quad(table_entry), pci_get_long(table_entry + PCI_MSIX_ENTRY_DATA)};
}

// Goes through the pointer in the record, so a replacement for msix_prepare_message takes effect
// for sending and for notifiers alike.
MSIMessage msix_get_message(PCIDevice* dev, unsigned vector) { return dev->msix_prepare_message(dev, vector); }

// Writes the entry directly and unmasks it without msix_handle_mask_update, so no notifier runs
// here and a pending interrupt stays pending.
void msix_set_message(PCIDevice* dev, int vector, MSIMessage msg) {
    uint8_t* table_entry = msix_entry(dev, unsigned(vector));
    pci_set_quad(table_entry, msg.address);
    pci_set_long(table_entry + PCI_MSIX_ENTRY_DATA, msg.data);
    table_entry[PCI_MSIX_ENTRY_VECTOR_CTRL] &= ~PCI_MSIX_ENTRY_CTRL_MASKBIT;
}

void msix_set_pending(PCIDevice* dev, unsigned vector) { *msix_pending_byte(dev, vector) |= msix_pending_mask(vector); }

void msix_clr_pending(PCIDevice* dev, int vector) {
    *msix_pending_byte(dev, unsigned(vector)) &= ~msix_pending_mask(unsigned(vector));
}

void msix_set_mask(PCIDevice* dev, int vector, bool mask) {
    assert(vector < dev->msix_entries_nr);
    const bool was_masked = msix_is_masked(dev, unsigned(vector));
    uint8_t* ctrl = msix_entry(dev, unsigned(vector)) + PCI_MSIX_ENTRY_VECTOR_CTRL;
    if (mask) {
        ctrl[0] |= PCI_MSIX_ENTRY_CTRL_MASKBIT;
    } else {
        ctrl[0] &= ~PCI_MSIX_ENTRY_CTRL_MASKBIT;
    }
    msix_handle_mask_update(dev, unsigned(vector), was_masked);
}

int msix_init(PCIDevice* dev, unsigned short nentries, MemoryRegion* table_bar, uint8_t table_bar_nr,
              unsigned table_offset, MemoryRegion* pba_bar, uint8_t pba_bar_nr, unsigned pba_offset, uint8_t cap_pos,
              Error** errp) {
    if (!msi_nonbroken) {
        error_set_msg(errp, "MSI-X is not supported by interrupt controller");
        return -ENOTSUP;
    }
    if (nentries < 1 || nentries > PCI_MSIX_VECTORS_MAX) {
        error_set_msg(errp, "The number of MSI-X vectors is invalid");
        return -EINVAL;
    }
    const uint64_t table_size = uint64_t(nentries) * PCI_MSIX_ENTRY_SIZE;
    // Pending bits are rounded up to whole 64-bit words: 64 vectors take 8 bytes, 65 take 16.
    const uint64_t pba_size = ((uint64_t(nentries) + 63) / 64) * 8;
    // Both ranges may share a BAR but not overlap. Offsets must be multiples of 8 because their
    // low three bits carry the BAR number in the capability registers. The 64-bit sizes keep the
    // sums from wrapping.
    if ((table_bar_nr == pba_bar_nr && table_offset + table_size > pba_offset &&
         pba_offset + pba_size > table_offset) ||
        memory_region_size(table_bar) < table_offset + table_size ||
        memory_region_size(pba_bar) < pba_offset + pba_size || (table_offset | pba_offset) & 7) {
        error_set_msg(errp, "table & pba overlap, or they don't fit in BARs, or don't align");
        return -EINVAL;
    }
    const int cap = pci_add_capability(dev, PCI_CAP_ID_MSIX, cap_pos, MSIX_CAP_LENGTH, errp);
    if (cap < 0) {
        return cap;
    }
    dev->msix_cap = uint8_t(cap);
    dev->cap_present |= ZOVA_PCI_CAP_MSIX;
    uint8_t* config = &dev->config[cap];
    pci_set_word(config + PCI_MSIX_FLAGS, uint16_t(nentries - 1));
    pci_set_long(config + PCI_MSIX_TABLE, table_offset | table_bar_nr);
    pci_set_long(config + PCI_MSIX_PBA, pba_offset | pba_bar_nr);
    // pci_add_capability made the whole capability read-only. This opens just the two control bits
    // to the guest, which can't alter the vector count or the region offsets.
    dev->wmask[cap + MSIX_CONTROL_OFFSET] |= MSIX_ENABLE_MASK | MSIX_MASKALL_MASK;
    dev->msix_entries_nr = nentries;
    dev->msix_function_masked = true;

    dev->msix_table.assign(table_size, 0);
    dev->msix_pba.assign(pba_size, 0);
    dev->msix_entry_used.assign(nentries, 0);
    dev->msix_prepare_message = msix_prepare_message;
    msix_mask_all(dev, nentries);

    memory_region_init_with_ops(&dev->msix_table_mmio, dev, &msix_table_mmio_ops, dev, "msix-table", table_size);
    memory_region_attach_subregion(table_bar, table_offset, &dev->msix_table_mmio);
    memory_region_init_with_ops(&dev->msix_pba_mmio, dev, &msix_pba_mmio_ops, dev, "msix-pba", pba_size);
    memory_region_attach_subregion(pba_bar, pba_offset, &dev->msix_pba_mmio);
    return 0;
}

int msix_init_exclusive_bar(PCIDevice* dev, unsigned short nentries, uint8_t bar_nr, Error** errp) {
    const uint32_t table_size = uint32_t(nentries) * PCI_MSIX_ENTRY_SIZE;
    const uint32_t pba_size = ((uint32_t(nentries) + 63) / 64) * 8;
    // The table in the lower half of a 4 KiB BAR and the pending bits in the upper, while they fit.
    uint32_t bar_pba_offset = 4096 / 2;
    // For 128 vectors the table takes 2048 bytes and still fits the lower half. For 129 it takes
    // 2064, so the pending bits start at 2064 instead. For 2048 vectors, 32768 + 256 bytes are
    // rounded up to a 64 KiB BAR, as BAR sizes are powers of two.
    if (table_size > bar_pba_offset) {
        bar_pba_offset = table_size;
    }
    uint32_t bar_size = 4096;
    if (bar_pba_offset + pba_size > 4096) {
        bar_size = bar_pba_offset + pba_size;
    }
    bar_size = std::bit_ceil(bar_size);
    const std::string name = dev->name + "-msix";
    memory_region_init_container(&dev->msix_exclusive_bar, dev, name, bar_size);
    const int ret = msix_init(dev, nentries, &dev->msix_exclusive_bar, bar_nr, 0, &dev->msix_exclusive_bar, bar_nr,
                              bar_pba_offset, 0, errp);
    if (ret) {
        return ret;
    }
    pci_register_bar(dev, bar_nr, PCI_BASE_ADDRESS_SPACE_MEMORY, &dev->msix_exclusive_bar);
    return 0;
}

void msix_uninit(PCIDevice* dev, MemoryRegion* table_bar, MemoryRegion* pba_bar) {
    if (!msix_present(dev)) {
        return;
    }
    pci_del_capability(dev, PCI_CAP_ID_MSIX, MSIX_CAP_LENGTH);
    dev->msix_cap = 0;
    // The loop inside is bounded by msix_entries_nr and writes to the arrays, so it must run
    // before the count is zeroed and the arrays are cleared.
    msix_free_irq_entries(dev);
    dev->msix_entries_nr = 0;
    memory_region_del_subregion(pba_bar, &dev->msix_pba_mmio);
    object_unparent(&dev->msix_pba_mmio);
    dev->msix_pba.clear();
    memory_region_del_subregion(table_bar, &dev->msix_table_mmio);
    object_unparent(&dev->msix_table_mmio);
    dev->msix_table.clear();
    dev->msix_entry_used.clear();
    dev->cap_present &= ~ZOVA_PCI_CAP_MSIX;
    dev->msix_prepare_message = nullptr;
}

void msix_uninit_exclusive_bar(PCIDevice* dev) {
    if (msix_present(dev)) {
        msix_uninit(dev, &dev->msix_exclusive_bar, &dev->msix_exclusive_bar);
    }
}

// A vector without a registered user is dropped, not latched. A masked one sets its pending bit,
// which msix_handle_mask_update turns into a message on unmasking.
void msix_notify(PCIDevice* dev, unsigned vector) {
    assert(vector < unsigned(dev->msix_entries_nr));
    if (!dev->msix_entry_used[vector]) {
        return;
    }
    if (msix_is_masked(dev, vector)) {
        msix_set_pending(dev, vector);
        return;
    }
    msi_send_message(dev, msix_get_message(dev, vector));
}

void msix_vector_use(PCIDevice* dev, unsigned vector) {
    assert(vector < unsigned(dev->msix_entries_nr));
    dev->msix_entry_used[vector]++;
}

void msix_vector_unuse(PCIDevice* dev, unsigned vector) {
    assert(vector < unsigned(dev->msix_entries_nr));
    if (!dev->msix_entry_used[vector]) {
        return;
    }
    if (--dev->msix_entry_used[vector]) {
        return;
    }
    msix_clr_pending(dev, int(vector));
}

void msix_unuse_all_vectors(PCIDevice* dev) {
    if (msix_present(dev)) {
        msix_free_irq_entries(dev);
    }
}

void msix_reset(PCIDevice* dev) {
    if (!msix_present(dev)) {
        return;
    }
    msix_clear_all_vectors(dev);
    // Clears the bits the guest may write, enable and mask-all, and keeps the vector count. The
    // cached function mask has to be recomputed after this, and the per-vector mask bits are set
    // last because the fill below zeroes them.
    dev->config[dev->msix_cap + MSIX_CONTROL_OFFSET] &= ~dev->wmask[dev->msix_cap + MSIX_CONTROL_OFFSET];
    std::fill(dev->msix_table.begin(), dev->msix_table.end(), 0);
    std::fill(dev->msix_pba.begin(), dev->msix_pba.end(), 0);
    msix_update_function_masked(dev);
    msix_mask_all(dev, unsigned(dev->msix_entries_nr));
}

void msix_write_config(PCIDevice* dev, uint32_t addr, uint32_t, int len) {
    // The new bytes are already stored when this runs, so the old state comes from the cached
    // flag. With the capability at 0x40 the control byte is at 0x43: a 2-byte write at 0x42
    // matters, one at 0x40 does not.
    const uint32_t enable_pos = dev->msix_cap + MSIX_CONTROL_OFFSET;
    if (!msix_present(dev) || !(addr <= enable_pos && enable_pos < addr + uint32_t(len))) {
        return;
    }
    trace_msix_write_config(dev->name.c_str(), msix_enabled(dev), (dev->config[enable_pos] & MSIX_MASKALL_MASK) != 0);
    const bool was_masked = dev->msix_function_masked;
    msix_update_function_masked(dev);
    if (!msix_enabled(dev)) {
        return;
    }
    pci_device_deassert_intx(dev);
    if (dev->msix_function_masked == was_masked) {
        return;
    }
    for (int vector = 0; vector < dev->msix_entries_nr; ++vector) {
        // Rebuilds the former state from the old function mask and the vector's own bit. If
        // mask-all was lifted, a vector with its bit clear opens and may send a pending interrupt,
        // while one with its bit set sees no change.
        msix_handle_mask_update(dev, unsigned(vector), msix_vector_masked(dev, unsigned(vector), was_masked));
    }
}

int msix_set_vector_notifiers(PCIDevice* dev, int (*use)(PCIDevice*, unsigned, MSIMessage),
                              void (*release)(PCIDevice*, unsigned), void (*poll)(PCIDevice*, unsigned, unsigned)) {
    assert(use && release);
    dev->msix_vector_use_notifier = use;
    dev->msix_vector_release_notifier = release;
    dev->msix_vector_poll_notifier = poll;
    if ((dev->config[dev->msix_cap + MSIX_CONTROL_OFFSET] & (MSIX_ENABLE_MASK | MSIX_MASKALL_MASK)) ==
        MSIX_ENABLE_MASK) {
        for (int vector = 0; vector < dev->msix_entries_nr; vector++) {
            const int ret = msix_set_notifier_for_vector(dev, unsigned(vector));
            if (ret < 0) {
                // The current vector was refused, so unwinding starts at the one before it and
                // releases the vectors already handed over, skipping masked ones.
                while (--vector >= 0) {
                    msix_unset_notifier_for_vector(dev, unsigned(vector));
                }
                dev->msix_vector_use_notifier = nullptr;
                dev->msix_vector_release_notifier = nullptr;
                return ret;
            }
        }
    }
    if (dev->msix_vector_poll_notifier) {
        dev->msix_vector_poll_notifier(dev, 0, unsigned(dev->msix_entries_nr));
    }
    return 0;
}

void msix_unset_vector_notifiers(PCIDevice* dev) {
    assert(dev->msix_vector_use_notifier && dev->msix_vector_release_notifier);
    if ((dev->config[dev->msix_cap + MSIX_CONTROL_OFFSET] & (MSIX_ENABLE_MASK | MSIX_MASKALL_MASK)) ==
        MSIX_ENABLE_MASK) {
        for (int vector = 0; vector < dev->msix_entries_nr; vector++) {
            msix_unset_notifier_for_vector(dev, unsigned(vector));
        }
    }
    dev->msix_vector_use_notifier = nullptr;
    dev->msix_vector_release_notifier = nullptr;
    dev->msix_vector_poll_notifier = nullptr;
}

void msix_save(PCIDevice* dev, ZOVAFile* f) {
    if (!msix_present(dev)) {
        return;
    }
    const unsigned n = unsigned(dev->msix_entries_nr);
    zova_file_put_buffer(f, std::span<const uint8_t>(dev->msix_table.data(), n * PCI_MSIX_ENTRY_SIZE));
    // Sends just the bytes that hold vectors, not the rounded array: 10 vectors send 2 of the 8
    // bytes allocated. msix_load must use the same lengths to stay in step with the stream.
    zova_file_put_buffer(f, std::span<const uint8_t>(dev->msix_pba.data(), (n + 7) / 8));
}

void msix_load(PCIDevice* dev, ZOVAFile* f) {
    if (!msix_present(dev)) {
        return;
    }
    const unsigned n = unsigned(dev->msix_entries_nr);
    msix_clear_all_vectors(dev);
    zova_file_get_buffer(f, std::span<uint8_t>(dev->msix_table.data(), n * PCI_MSIX_ENTRY_SIZE));
    zova_file_get_buffer(f, std::span<uint8_t>(dev->msix_pba.data(), (n + 7) / 8));
    // The function mask is not in this stream. It is derived from the control byte, so
    // configuration space has to be loaded before the MSI-X state.
    msix_update_function_masked(dev);
    for (unsigned vector = 0; vector < n; vector++) {
        // Passing true for the old state makes open vectors count as just unmasked, so their
        // notifiers run and loaded pending bits are sent.
        msix_handle_mask_update(dev, vector, true);
    }
}

namespace {

int get_msix_state(ZOVAFile* f, PCIDevice* dev) {
    msix_load(dev, f);
    return 0;
}

int put_msix_state(ZOVAFile* f, PCIDevice* dev) {
    msix_save(dev, f);
    return 0;
}

}  // namespace

const VMStateInfoFor<PCIDevice> vmstate_info_msix = vmstate_info<get_msix_state, put_msix_state>("msix state");

}  // namespace zova
