// The nRF51 non-volatile memory: the code flash with NOR rules (a write only clears bits, an erase sets a
// 1024-byte page or all of it to ones), the NVMC registers that allow writing and erasing, the factory
// information (FICR) and the user information (UICR). The flash keeps its contents across a reset.

#include <algorithm>
#include <array>
#include <cstring>

#include "base/util/byte_order.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Models the memory as four regions over one device state: registers, factory words, user words
// and a ROM-style flash. The guest sets the write or erase enable in config, and flash_write and
// the page erase test it before they change the flash. Flash reads come straight from storage, so
// code that changes storage must flush the same range afterwards. The first three regions are made
// at init, while the flash waits for realize because its size is a property.
constexpr uint32_t NRF51_PAGE_SIZE = 1024;
constexpr int NRF51_UICR_WORDS = 64;

enum Reg : hwaddr {
    NVMC_READY = 0x400,
    NVMC_CONFIG = 0x504,
    NVMC_ERASEPCR1 = 0x508,
    NVMC_ERASEALL = 0x50c,
    NVMC_ERASEPCR0 = 0x510,
    NVMC_ERASEUICR = 0x514,
};

constexpr uint32_t CONFIG_WEN = 1u << 0;
constexpr uint32_t CONFIG_EEN = 1u << 1;

// The factory information: the page size and count, and identifiers.
constexpr std::array<uint32_t, 64> nrf51_ficr = [] {
    std::array<uint32_t, 64> words{};
    // Words that are not listed below read as all ones, like erased memory. The size entries agree
    // with the default flash: 0x400 bytes times 0x100 pages is 0x40000.
    words.fill(0xffffffff);
    words[0x10 / 4] = 0x00000400;
    words[0x14 / 4] = 0x00000100;
    words[0x20 / 4] = 0x00000002;
    words[0x24 / 4] = 0x00002000;
    words[0x28 / 4] = 0x00002000;
    words[0x2c / 4] = 0x00002000;
    words[0x60 / 4] = 0x00000003;
    words[0x64 / 4] = 0x12345678;
    words[0x68 / 4] = 0x9abcdef1;
    return words;
}();

struct Nrf51Nvm : SysBusDevice {
    MemoryRegion mmio;
    MemoryRegion ficr;
    MemoryRegion uicr;
    MemoryRegion flash;
    uint32_t uicr_content[NRF51_UICR_WORDS] = {};
    // Set through the flash-size property before realize, which fixes the size of the region.
    // Erases are bounded by it.
    uint32_t flash_size = 0x40000;
    // Points into the memory owned by the flash region. It is null until realize has made that
    // region, so nothing may touch the flash earlier.
    uint8_t* storage = nullptr;
    // Holds just the WEN and EEN bits. Zero, the state after a reset, forbids flash writes and
    // page erases.
    uint32_t config = 0;
};

// ---- FICR and UICR ----

uint64_t ficr_read(Nrf51Nvm*, hwaddr offset, unsigned) { return nrf51_ficr[offset / 4]; }
void ficr_write(Nrf51Nvm*, hwaddr, uint64_t, unsigned) {}  // read-only

constexpr MemoryRegionOps ficr_ops{
    .read = hook<ficr_read>,
    .write = hook<ficr_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

uint64_t uicr_read(Nrf51Nvm* s, hwaddr offset, unsigned) { return s->uicr_content[offset / 4]; }
void uicr_write(Nrf51Nvm* s, hwaddr offset, uint64_t value, unsigned) { s->uicr_content[offset / 4] = uint32_t(value); }

constexpr MemoryRegionOps uicr_ops{
    .read = hook<uicr_read>,
    .write = hook<uicr_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

void nrf51_nvm_erase_uicr(Nrf51Nvm* s) {
    std::fill(std::begin(s->uicr_content), std::end(s->uicr_content), 0xffffffff);
}

// ---- NVMC ----

void nrf51_nvm_erase(Nrf51Nvm* s, hwaddr offset, uint32_t size) {
    // Storage is changed directly, so the flush has to follow with the same offset and size.
    // Otherwise the memory system could go on using what it derived from the old bytes.
    std::memset(s->storage + offset, 0xff, size);
    memory_region_flush_rom_device(&s->flash, offset, size);
}

uint64_t io_read(Nrf51Nvm* s, hwaddr offset, unsigned) {
    switch (offset) {
    // Writes and erases finish within the access that starts them, so a guest that polls for ready
    // sees it at once.
    case NVMC_READY: return 1;
    case NVMC_CONFIG: return s->config;
    default: log_guest_error("io_read: bad read offset 0x%lx\n", uint64_t(offset)); return 0;
    }
}

void io_write(Nrf51Nvm* s, hwaddr offset, uint64_t value, unsigned) {
    switch (offset) {
    // Other bits are dropped, so a read gives back at most 3. The two enables are independent: the
    // value 2 permits erasing but not writing.
    case NVMC_CONFIG: s->config = uint32_t(value) & (CONFIG_WEN | CONFIG_EEN); break;
    case NVMC_ERASEPCR0:
    case NVMC_ERASEPCR1: {
        if (!(s->config & CONFIG_EEN)) {
            log_guest_error("io_write: Flash erase at 0x%lx while flash not erasable.\n", uint64_t(offset));
            break;
        }
        // Any address within a page selects it: 0x1734 is rounded down to 0x1400. The test on the
        // page end admits 0x3fc00 as the last page of a 0x40000-byte flash, and a page beyond the
        // end is ignored without a log entry.
        const uint64_t page = value & ~uint64_t(NRF51_PAGE_SIZE - 1);
        if (page + NRF51_PAGE_SIZE <= s->flash_size) {
            nrf51_nvm_erase(s, page, NRF51_PAGE_SIZE);
        }
        break;
    }
    case NVMC_ERASEALL:
        // Only the exact value 1 starts the erase, which takes the user information along with the
        // flash.
        if (value == 1) {
            if (!(s->config & CONFIG_EEN)) {
                log_guest_error("io_write: Flash not erasable.\n");
                break;
            }
            nrf51_nvm_erase(s, 0, s->flash_size);
            nrf51_nvm_erase_uicr(s);
        }
        break;
    case NVMC_ERASEUICR:
        if (value == 1) {
            nrf51_nvm_erase_uicr(s);
        }
        break;
    default: log_guest_error("io_write: bad write offset 0x%lx\n", uint64_t(offset)); break;
    }
}

constexpr MemoryRegionOps io_ops{
    .read = hook<io_read>,
    .write = hook<io_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

// ---- Flash ----

// Reads go straight to the storage; only writes come here.
uint64_t flash_read(Nrf51Nvm* s, hwaddr offset, unsigned) { return load_le<uint32_t>(s->storage + offset); }

void flash_write(Nrf51Nvm* s, hwaddr offset, uint64_t value, unsigned) {
    if (!(s->config & CONFIG_WEN)) {
        log_guest_error("flash_write: Flash write 0x%lx while flash not writable.\n", uint64_t(offset));
        return;
    }
    // NOR flash: a write can only take bits from 1 to 0.
    const uint32_t stored = load_le<uint32_t>(s->storage + offset);
    // Programming 0x1234ffff over 0xffff00ff stores 0x123400ff. Getting a zero bit back to one
    // takes an erase.
    store_le<uint32_t>(s->storage + offset, stored & uint32_t(value));
    memory_region_flush_rom_device(&s->flash, offset, 4);
}

// The valid limits admit only 4-byte accesses, so flash_write can work on one whole word.
constexpr MemoryRegionOps flash_ops{
    .read = hook<flash_read>,
    .write = hook<flash_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

// ---- Life cycle ----

void nrf51_nvm_init(Nrf51Nvm* s) {
    // The regions are registered as NVMC, FICR, UICR and, at realize, flash. Keep that order, as
    // it is how the regions of a sysbus device are told apart.
    memory_region_init_with_ops(&s->mmio, s, &io_ops, s, "nrf51_soc.nvmc", 0x1000);
    sysbus_init_mmio(s, &s->mmio);
    memory_region_init_with_ops(&s->ficr, s, &ficr_ops, s, "nrf51_soc.ficr", sizeof(nrf51_ficr));
    sysbus_init_mmio(s, &s->ficr);
    memory_region_init_with_ops(&s->uicr, s, &uicr_ops, s, "nrf51_soc.uicr", sizeof(s->uicr_content));
    sysbus_init_mmio(s, &s->uicr);
}

void nrf51_nvm_realize(Nrf51Nvm* s, Error** errp) {
    // The size property has its final value only now, which is why this region is not made at
    // init. On failure the error goes out through errp and storage stays null.
    if (!memory_region_init_rom_device_migratable(&s->flash, s, &flash_ops, s, "nrf51_soc.flash", s->flash_size,
                                                  errp)) {
        return;
    }
    s->storage = memory_region_get_ram_ptr(&s->flash);
    sysbus_init_mmio(s, &s->flash);
}

void nrf51_nvm_reset(Nrf51Nvm* s) {
    s->config = 0;
    // This is also the first fill: the user words start as zeros in the struct and become all ones
    // here.
    nrf51_nvm_erase_uicr(s);
}

constexpr Property nrf51_nvm_properties[] = {
    PROPERTY(Nrf51Nvm, flash_size, "flash-size", uint32_t(0x40000)),
};

// The flash bytes are not listed because their region is created as migratable. The size and the
// storage pointer come from the property and from realize.
constexpr VMStateField nrf51_nvm_fields[] = {
    VMSTATE(Nrf51Nvm, uicr_content),
    VMSTATE(Nrf51Nvm, config),
};

constexpr VMStateDescription nrf51_nvm_vmstate{
    .name = "nrf51_soc.nvm",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = nrf51_nvm_fields,
};

void nrf51_nvm_class_init(DeviceClass* dc, void*) {
    dc->realize = hook<nrf51_nvm_realize>;
    dc->reset = hook<nrf51_nvm_reset>;
    dc->vmsd = &nrf51_nvm_vmstate;
    device_class_set_props(dc, nrf51_nvm_properties);
}

const TypeRegistration<Nrf51Nvm> nrf51_nvm_type{{
    .name = "nrf51_soc.nvm",
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<nrf51_nvm_init>,
    .class_init = hook<nrf51_nvm_class_init>,
}};

}  // namespace
}  // namespace zova
