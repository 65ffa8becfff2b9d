// The firmware configuration device: the item store, the selector, data and DMA registers, and the memory and
// port variants.

#include "hw/nvram/fw_cfg.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <glib.h>

#include "base/trace/trace.h"
#include "base/util/bitfield.h"
#include "base/util/byte_order.h"
#include "base/util/bytes.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/util/hook.h"
#include "base/util/host_memory.h"
#include "base/util/uuid.h"
#include "base/vmstate/stream.h"
#include "base/vmstate/vmstate.h"
#include "base/zom/object.h"
#include "hw/pci/pci.h"
#include "machine/board/boot_order.h"
#include "machine/board/machine.h"
#include "machine/device/interfaces.h"
#include "machine/device/properties.h"
#include "machine/device/reset.h"
#include "machine/dma/dma.h"
#include "machine/loader/loader.h"
#include "machine/loader/rom.h"
#include "machine/memory/address_space.h"
#include "machine/runstate/data_dirs.h"
#include "machine/runstate/settings.h"
#include "schema/machine.h"

namespace zova {
namespace {

constexpr uint16_t FW_CFG_FILE_SLOTS_DFLT = 0x20;
constexpr uint16_t FW_CFG_FILE_SLOTS_MAX = 0x4000 - FW_CFG_FILE_FIRST;

constexpr uint32_t FW_CFG_VERSION = 0x01;
constexpr uint32_t FW_CFG_VERSION_DMA = 0x02;

constexpr char FW_CFG_SIG[] = "ZOVA";
constexpr uint64_t FW_CFG_DMA_SIGNATURE = 0x5a4f564120434647ull;  // "ZOVA CFG"

enum FwCfgDmaControl : uint32_t {
    FW_CFG_DMA_CTL_ERROR = 0x01,
    FW_CFG_DMA_CTL_READ = 0x02,
    FW_CFG_DMA_CTL_SKIP = 0x04,
    FW_CFG_DMA_CTL_SELECT = 0x08,
    FW_CFG_DMA_CTL_WRITE = 0x10,
};

/// One directory entry as the guest reads it.
struct FwCfgFile {
    be32 size;
    be16 select;
    be16 reserved;
    char name[FW_CFG_MAX_FILE_PATH];
};
static_assert(sizeof(FwCfgFile) == 64);

/// The control block of a DMA request, in guest memory.
struct FwCfgDmaAccess {
    be32 control;
    be32 length;
    be64 address;
};
static_assert(sizeof(FwCfgDmaAccess) == 16);

ZOVA_TRACE_EVENT(fw_cfg_select, "%p key 0x%04x '%s', ret: %d");
ZOVA_TRACE_EVENT(fw_cfg_read, "%p = 0x%lx");
ZOVA_TRACE_EVENT(fw_cfg_add_bytes, "key 0x%04x '%s', %zu bytes");
ZOVA_TRACE_EVENT(fw_cfg_add_string, "key 0x%04x '%s', value '%s'");
ZOVA_TRACE_EVENT(fw_cfg_add_i16, "key 0x%04x '%s', value 0x%x");
ZOVA_TRACE_EVENT(fw_cfg_add_i32, "key 0x%04x '%s', value 0x%x");
ZOVA_TRACE_EVENT(fw_cfg_add_i64, "key 0x%04x '%s', value 0x%lx");
ZOVA_TRACE_EVENT(fw_cfg_add_file, "%p #%d: %s (%zd bytes)");

const char* key_name(uint16_t key) {
    static constexpr const char* fw_cfg_wellknown_keys[FW_CFG_FILE_FIRST] = {
        "signature",    "id",          "uuid",           "ram_size",    "nographic",   "nb_cpus",      "machine_id",
        "kernel_addr",  "kernel_size", "kernel_cmdline", "initrd_addr", "initdr_size", "boot_device",  "numa",
        "boot_menu",    "max_cpus",    "kernel_entry",   "kernel_data", "initrd_data", "cmdline_addr", "cmdline_size",
        "cmdline_data", "setup_addr",  "setup_size",     "setup_data",  "file_dir",
    };
    if (key & FW_CFG_ARCH_LOCAL) {
        return "unknown";
    }
    const uint16_t index = key & FW_CFG_ENTRY_MASK;
    if (index < FW_CFG_FILE_FIRST && fw_cfg_wellknown_keys[index]) {
        return fw_cfg_wellknown_keys[index];
    }
    return "unknown";
}

/// The files of the boards that order them the old way, with the gaps that -fw_cfg and devices fill.
struct LegacyOrder {
    const char* name;
    int order;
};
constexpr LegacyOrder fw_cfg_legacy_order_table[] = {
    {"etc/boot-menu-wait", 10},
    {"bootsplash.jpg", 11},
    {"bootsplash.bmp", 12},
    {"etc/boot-fail-wait", 15},
    {"etc/smbios/smbios-tables", 20},
    {"etc/smbios/smbios-anchor", 30},
    {"etc/e820", 40},
    {"etc/reserved-memory-end", 50},
    {"genroms/kvmvapic.bin", 55},
    {"genroms/linuxboot.bin", 60},
    {nullptr, 0},  // -fw_cfg items
    {nullptr, 0},  // devices
    {"etc/system-states", 90},
    {nullptr, 0},
    {nullptr, 0},
    {"etc/extra-pci-roots", 120},
    {"etc/acpi/tables", 130},
    {"etc/table-loader", 140},
    {"etc/tpm/log", 150},
    {"etc/acpi/rsdp", 160},
    {"bootorder", 170},
    {"etc/msr_feature_control", 180},
};

int fw_cfg_max_entry(const FwCfg* s) { return FW_CFG_FILE_FIRST + s->file_slots; }

bool fw_cfg_legacy_order(const FwCfg*) {
    return current_machine && MACHINE_GET_CLASS(current_machine)->legacy_fw_cfg_order;
}

FwCfgEntry& entry_of(FwCfg* s, uint16_t key) {
    return s->entries[(key & FW_CFG_ARCH_LOCAL) ? 1 : 0][key & FW_CFG_ENTRY_MASK];
}

FwCfgFile dir_entry(const FwCfg* s, int index) {
    FwCfgFile f;
    memcpy(&f, s->files->data() + 4 + sizeof(FwCfgFile) * size_t(index), sizeof f);
    return f;
}

void dir_set_entry(FwCfg* s, int index, const FwCfgFile& f) {
    memcpy(s->files->data() + 4 + sizeof(FwCfgFile) * size_t(index), &f, sizeof f);
}

uint32_t dir_count(const FwCfg* s) {
    be32 count;
    memcpy(&count, s->files->data(), 4);
    return count;
}

void dir_set_count(FwCfg* s, uint32_t count) {
    const be32 value = count;
    memcpy(s->files->data(), &value, 4);
}

bool fw_cfg_select(FwCfg* s, uint16_t key) {
    s->cur_offset = 0;
    bool ret;
    if ((key & FW_CFG_ENTRY_MASK) >= fw_cfg_max_entry(s)) {
        s->cur_entry = FW_CFG_INVALID;
        ret = false;
    } else {
        s->cur_entry = key;
        ret = true;
        const FwCfgEntry& e = entry_of(s, key);
        if (e.on_select) {
            e.on_select(e.cb_opaque);
        }
    }
    trace_fw_cfg_select(static_cast<void*>(s), key, key_name(key), ret);
    return ret;
}

uint64_t fw_cfg_data_read(FwCfg* s, hwaddr, unsigned size) {
    uint64_t value = 0;
    assert(size > 0 && size <= sizeof(value));
    if (s->cur_entry != FW_CFG_INVALID) {
        const FwCfgEntry& e = entry_of(s, s->cur_entry);
        if (e.data && s->cur_offset < e.length) {
            // The first byte of the item lands at the lowest guest address; what lies beyond the item reads 0.
            do {
                value = (value << 8) | e.data[s->cur_offset++];
            } while (--size && s->cur_offset < e.length);
            value <<= 8 * size;
        }
    }
    trace_fw_cfg_read(static_cast<void*>(s), value);
    return value;
}

void fw_cfg_data_mem_write(FwCfg*, hwaddr, uint64_t, unsigned) {
    // Writes to the data register are accepted and have no effect.
}

void fw_cfg_dma_execute(FwCfg* s) {
    const hwaddr dma_addr = s->dma_addr;
    s->dma_addr = 0;

    FwCfgDmaAccess dma;
    if (address_space_read_bytes(s->dma_space, dma_addr, MEMTXATTRS_UNSPECIFIED, bytes_of(dma)) != MEMTX_OK) {
        const be32 error = FW_CFG_DMA_CTL_ERROR;
        address_space_write(s->dma_space, dma_addr, MEMTXATTRS_UNSPECIFIED, bytes_of(error));
        return;
    }
    const uint32_t control = dma.control;
    uint32_t length = dma.length;
    uint64_t address = dma.address;

    if (control & FW_CFG_DMA_CTL_SELECT) {
        fw_cfg_select(s, uint16_t(control >> 16));
    }
    uint32_t mode;
    if (control & FW_CFG_DMA_CTL_READ) {
        mode = FW_CFG_DMA_CTL_READ;
    } else if (control & FW_CFG_DMA_CTL_WRITE) {
        mode = FW_CFG_DMA_CTL_WRITE;
    } else if (control & FW_CFG_DMA_CTL_SKIP) {
        mode = FW_CFG_DMA_CTL_SKIP;
    } else {
        const be32 done = 0;
        address_space_write(s->dma_space, dma_addr, MEMTXATTRS_UNSPECIFIED, bytes_of(done));
        return;
    }

    FwCfgEntry* e = s->cur_entry == FW_CFG_INVALID ? nullptr : &entry_of(s, s->cur_entry);
    uint32_t status = 0;
    while (length > 0 && !(status & FW_CFG_DMA_CTL_ERROR)) {
        uint32_t len;
        if (!e || !e->data || s->cur_offset >= e->length) {
            len = length;
            // Past the end of the item reads as zeros, and nothing can be written there.
            if (mode == FW_CFG_DMA_CTL_READ) {
                if (dma_memory_fill(s->dma_space, address, 0, len, MEMTXATTRS_UNSPECIFIED) != MEMTX_OK) {
                    status |= FW_CFG_DMA_CTL_ERROR;
                }
            } else if (mode == FW_CFG_DMA_CTL_WRITE) {
                status |= FW_CFG_DMA_CTL_ERROR;
            }
        } else {
            len = std::min(length, e->length - s->cur_offset);
            const std::span<uint8_t> item(e->data + s->cur_offset, len);
            if (mode == FW_CFG_DMA_CTL_READ) {
                if (address_space_write(s->dma_space, address, MEMTXATTRS_UNSPECIFIED, item) != MEMTX_OK) {
                    status |= FW_CFG_DMA_CTL_ERROR;
                }
            } else if (mode == FW_CFG_DMA_CTL_WRITE) {
                // The write must fit inside the item.
                if (!e->writable || len != length) {
                    status |= FW_CFG_DMA_CTL_ERROR;
                } else if (address_space_read_bytes(s->dma_space, address, MEMTXATTRS_UNSPECIFIED, item) != MEMTX_OK) {
                    status |= FW_CFG_DMA_CTL_ERROR;
                } else if (e->on_write) {
                    e->on_write(e->cb_opaque, s->cur_offset, len);
                }
            }
            s->cur_offset += len;
        }
        address += len;
        length -= len;
    }
    const be32 result = status;
    address_space_write(s->dma_space, dma_addr, MEMTXATTRS_UNSPECIFIED, bytes_of(result));
    trace_fw_cfg_read(static_cast<void*>(s), uint64_t{0});
}

/// A request may name the DMA register as its own target; a write that arrives while one runs is dropped,
/// so that the guest cannot nest requests without bound.
void fw_cfg_dma_run(FwCfg* s) {
    s->dma_running = true;
    fw_cfg_dma_execute(s);
    s->dma_running = false;
}

uint64_t fw_cfg_dma_mem_read(FwCfg*, hwaddr addr, unsigned size) {
    // The signature, big-endian, so that 'Z' is at the lowest address.
    return extract64(FW_CFG_DMA_SIGNATURE, int(64 - size * 8 - addr * 8), int(size * 8));
}

void fw_cfg_dma_mem_write(FwCfg* s, hwaddr addr, uint64_t value, unsigned size) {
    if (s->dma_running) {
        return;
    }
    if (size == 4) {
        if (addr == 0) {
            // The high half; the request starts with the low one.
            s->dma_addr = value << 32;
        } else if (addr == 4) {
            s->dma_addr |= value;
            fw_cfg_dma_run(s);
        }
    } else if (size == 8 && addr == 0) {
        s->dma_addr = value;
        fw_cfg_dma_run(s);
    }
}

bool fw_cfg_dma_mem_valid(void*, hwaddr addr, unsigned size, bool is_write, MemTxAttrs) {
    return !is_write || ((size == 4 && (addr == 0 || addr == 4)) || (size == 8 && addr == 0));
}

bool fw_cfg_data_mem_valid(FwCfgMem* s, hwaddr addr, unsigned size, bool, MemTxAttrs) {
    return addr == 0 && size <= s->data_width;
}

void fw_cfg_ctl_mem_write(FwCfg* s, hwaddr, uint64_t value, unsigned) { fw_cfg_select(s, uint16_t(value)); }

bool fw_cfg_ctl_mem_valid(void*, hwaddr, unsigned size, bool is_write, MemTxAttrs) { return is_write && size == 2; }

uint64_t fw_cfg_comb_read(FwCfg* s, hwaddr addr, unsigned size) { return fw_cfg_data_read(s, addr, size); }

void fw_cfg_comb_write(FwCfg* s, hwaddr, uint64_t value, unsigned size) {
    if (size == 2) {
        fw_cfg_select(s, uint16_t(value));
    }
    // A 1-byte write does nothing.
}

bool fw_cfg_comb_valid(void*, hwaddr, unsigned size, bool is_write, MemTxAttrs) {
    return size == 1 || (is_write && size == 2);
}

constexpr MemoryRegionOps fw_cfg_ctl_mem_ops{
    .write = hook<fw_cfg_ctl_mem_write>,
    .endianness = DEVICE_ENDIAN_BIG,
    .valid = {.accepts = fw_cfg_ctl_mem_valid},
};

constexpr MemoryRegionOps fw_cfg_data_mem_ops{
    .read = hook<fw_cfg_data_read>,
    .write = hook<fw_cfg_data_mem_write>,
    .endianness = DEVICE_ENDIAN_BIG,
    .valid = {.min_access_size = 1, .max_access_size = 1, .accepts = hook<fw_cfg_data_mem_valid>},
};

constexpr MemoryRegionOps fw_cfg_comb_mem_ops{
    .read = hook<fw_cfg_comb_read>,
    .write = hook<fw_cfg_comb_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 2, .accepts = fw_cfg_comb_valid},
};

constexpr MemoryRegionOps fw_cfg_dma_mem_ops{
    .read = hook<fw_cfg_dma_mem_read>,
    .write = hook<fw_cfg_dma_mem_write>,
    .endianness = DEVICE_ENDIAN_BIG,
    .valid = {.min_access_size = 1, .max_access_size = 8, .accepts = fw_cfg_dma_mem_valid},
    .impl = {.max_access_size = 8},
};

void fw_cfg_reset(FwCfg* s) { fw_cfg_select(s, FW_CFG_SIGNATURE); }

// ---- Saved state ----

/// Streams of version 1 carry the offset as 16 bits. Never written.
int get_uint32_as_uint16(ZOVAFile* f, void* element, size_t, const VMStateField*) {
    *static_cast<uint32_t*>(element) = zova_file_get_be16(f);
    return 0;
}

int put_unused(ZOVAFile*, void*, size_t, const VMStateField*, JsonWriter*) {
    error_print_fmt("uint32_as_uint16 is only used for backward compatibility.\n");
    error_print_fmt("This functions shouldn't be called.\n");
    return 0;
}

const VMStateInfoFor<uint32_t> vmstate_hack_uint32_as_uint16{{"int32_as_uint16", get_uint32_as_uint16, put_unused}};

bool is_version_1(void*, int version_id) { return version_id == 1; }
bool not_version_1(void*, int version_id) { return version_id != 1; }

bool fw_cfg_dma_enabled(FwCfg* s) { return s->dma_enabled; }

bool fw_cfg_acpi_mr_restore(FwCfg* s) {
    const uint64_t page = zova_real_host_page_size();
    return s->acpi_mr_restore && (s->table_mr_size % page || s->linker_mr_size % page || s->rsdp_mr_size % page);
}

/// The size comes from a migration stream; a region that cannot take it fails the load.
bool fw_cfg_update_mr(FwCfg* s, const char* name, uint64_t size, Error** errp) {
    if (!s->files) {
        return true;
    }
    const uint32_t count = dir_count(s);
    for (uint32_t i = 0; i < count; i++) {
        const FwCfgFile f = dir_entry(s, int(i));
        if (strcmp(f.name, name) != 0) {
            continue;
        }
        ram_addr_t offset = 0;
        MemoryRegion* mr = memory_region_from_host_ptr(s->entries[0][FW_CFG_FILE_FIRST + i].data, &offset);
        return !mr || memory_region_ram_resize(mr, size, errp);
    }
    return true;
}

int fw_cfg_acpi_mr_restore_post_load(FwCfg* s, int) {
    LocalError err;
    if (!fw_cfg_update_mr(s, "etc/acpi/tables", s->table_mr_size, err.out()) ||
        !fw_cfg_update_mr(s, "etc/table-loader", s->linker_mr_size, err.out()) ||
        !fw_cfg_update_mr(s, "etc/acpi/rsdp", s->rsdp_mr_size, err.out())) {
        err.report();
        return -EINVAL;
    }
    return 0;
}

/// A selection from the stream indexes the item tables; only a valid key or none passes.
int fw_cfg_post_load(FwCfg* s, int) {
    if (s->cur_entry != FW_CFG_INVALID && (s->cur_entry & FW_CFG_ENTRY_MASK) >= fw_cfg_max_entry(s)) {
        return -EINVAL;
    }
    return 0;
}

constexpr VMStateField fw_cfg_dma_fields[] = {VMSTATE(FwCfg, dma_addr)};
constexpr VMStateDescription vmstate_fw_cfg_dma{
    .name = "fw_cfg/dma",
    .needed = hook<fw_cfg_dma_enabled>,
    .fields = fw_cfg_dma_fields,
};

constexpr VMStateField fw_cfg_acpi_mr_fields[] = {
    VMSTATE(FwCfg, table_mr_size),
    VMSTATE(FwCfg, linker_mr_size),
    VMSTATE(FwCfg, rsdp_mr_size),
};
constexpr VMStateDescription vmstate_fw_cfg_acpi_mr{
    .name = "fw_cfg/acpi_mr",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<fw_cfg_acpi_mr_restore_post_load>,
    .needed = hook<fw_cfg_acpi_mr_restore>,
    .fields = fw_cfg_acpi_mr_fields,
};

constexpr VMStateField fw_cfg_fields[] = {
    VMSTATE(FwCfg, cur_entry),
    VMSTATE_AS(FwCfg, cur_offset, vmstate_hack_uint32_as_uint16).when(is_version_1),
    VMSTATE(FwCfg, cur_offset).when(not_version_1),
};
constexpr const VMStateDescription* fw_cfg_subsections[] = {&vmstate_fw_cfg_dma, &vmstate_fw_cfg_acpi_mr};
constexpr VMStateDescription vmstate_fw_cfg{
    .name = "fw_cfg",
    .version_id = 2,
    .minimum_version_id = 1,
    .post_load = hook<fw_cfg_post_load>,
    .fields = fw_cfg_fields,
    .subsections = fw_cfg_subsections,
};

// ---- The store ----

void fw_cfg_set_entry(FwCfg* s, uint16_t key, FWCfgSelectCallback on_select, FWCfgWriteCallback on_write,
                      void* callback_opaque, uint8_t* data, size_t len, bool read_only) {
    key &= FW_CFG_ENTRY_MASK | FW_CFG_ARCH_LOCAL;
    assert((key & FW_CFG_ENTRY_MASK) < fw_cfg_max_entry(s) && len < UINT32_MAX);
    FwCfgEntry& e = entry_of(s, key);
    assert(!e.data && "a key is added once");
    e.data = data;
    e.length = uint32_t(len);
    e.on_select = on_select;
    e.on_write = on_write;
    e.cb_opaque = callback_opaque;
    e.writable = !read_only;
}

/// Replaces the bytes of a key; returns what the store owned of the old ones.
std::vector<uint8_t> fw_cfg_modify_entry(FwCfg* s, uint16_t key, std::vector<uint8_t> data) {
    key &= FW_CFG_ENTRY_MASK | FW_CFG_ARCH_LOCAL;
    assert((key & FW_CFG_ENTRY_MASK) < fw_cfg_max_entry(s) && data.size() < UINT32_MAX);
    FwCfgEntry& e = entry_of(s, key);
    std::vector<uint8_t> previous = std::move(e.owned);
    e.owned = std::move(data);
    e.data = e.owned.data();
    e.length = uint32_t(e.owned.size());
    e.cb_opaque = nullptr;
    e.writable = false;
    return previous;
}

template <class T>
std::vector<uint8_t> little_endian_bytes(T value) {
    const OrderedInt<T, std::endian::little> le = value;
    std::vector<uint8_t> bytes(sizeof le);
    memcpy(bytes.data(), &le, sizeof le);
    return bytes;
}

std::vector<uint8_t> string_bytes(const char* value) {
    const size_t len = strlen(value) + 1;
    return std::vector<uint8_t>(value, value + len);
}

void fw_cfg_acpi_mr_save(FwCfg* s, const char* filename, size_t len) {
    if (!strcmp(filename, "etc/acpi/tables")) {
        s->table_mr_size = len;
    } else if (!strcmp(filename, "etc/table-loader")) {
        s->linker_mr_size = len;
    } else if (!strcmp(filename, "etc/acpi/rsdp")) {
        s->rsdp_mr_size = len;
    }
}

int get_fw_cfg_order(FwCfg* s, const char* name) {
    if (s->fw_cfg_order_override > 0) {
        return s->fw_cfg_order_override;
    }
    for (const LegacyOrder& row : fw_cfg_legacy_order_table) {
        if (row.name && !strcmp(name, row.name)) {
            return row.order;
        }
    }
    // Stay after all the known names.
    error_report_msg("Unknown firmware file in legacy mode: %s", name);
    return 200;
}

void fw_cfg_refresh_boot_files(FwCfg* s) {
    const std::string bootorder = boot_devices_list_build();
    fw_cfg_modify_file(s, "bootorder", std::vector<uint8_t>(bootorder.begin(), bootorder.end()));
    if (!fw_cfg_legacy_order(s)) {
        const std::string geometry = boot_devices_lchs_list_build();
        fw_cfg_modify_file(s, "bios-geometry", std::vector<uint8_t>(geometry.begin(), geometry.end()));
    }
}

void fw_cfg_on_machine_ready(FwCfg* s) { zova_register_reset({fw_cfg_refresh_boot_files, s}); }

bool fw_cfg_add_splash(FwCfg* s, const std::string& name) {
    const std::optional<std::string> path = find_data_file(DataFileKind::Firmware, name);
    if (!path) {
        error_report_msg("failed to find file '%s'", name.c_str());
        return false;
    }
    if (!fw_cfg_file_fits_item(path->c_str())) {
        error_report_msg("failed to read splash file '%s': %s", path->c_str(), g_strerror(EFBIG));
        return false;
    }
    gchar* contents = nullptr;
    gsize length = 0;
    GError* gerr = nullptr;
    if (!g_file_get_contents(path->c_str(), &contents, &length, &gerr)) {
        error_report_msg("failed to read splash file '%s': %s", path->c_str(), gerr->message);
        g_error_free(gerr);
        return false;
    }
    if (length > FW_CFG_MAX_ITEM_LENGTH) {
        g_free(contents);
        error_report_msg("failed to read splash file '%s': %s", path->c_str(), g_strerror(EFBIG));
        return false;
    }
    std::vector<uint8_t> data(contents, contents + length);
    g_free(contents);
    const char* file = nullptr;
    if (data.size() >= 30) {
        if (data[0] == 0xff && data[1] == 0xd8) {
            file = "bootsplash.jpg";
        } else if (data[0] == 'B' && data[1] == 'M' && (data[28] | (data[29] << 8)) == 24) {
            file = "bootsplash.bmp";
        }
    }
    if (!file) {
        error_report_msg("splash file '%s' format not recognized; must be JPEG or 24 bit BMP", path->c_str());
        return false;
    }
    fw_cfg_add_file_readonly(s, file, std::move(data));
    return true;
}

void fw_cfg_bootsplash(FwCfg* s) {
    const BootConfiguration& boot = *current_machine->boot_config;
    if (boot.splash_time) {
        const int64_t t = *boot.splash_time;
        if (t < 0 || t > 0xffff) {
            error_report_msg("splash-time is invalid,it should be a value between 0 and 65535");
            exit(1);
        }
        fw_cfg_add_file_readonly(s, "etc/boot-menu-wait", little_endian_bytes(uint16_t(t)));
    }
    if (boot.splash) {
        fw_cfg_add_splash(s, *boot.splash);
    }
}

void fw_cfg_reboot(FwCfg* s) {
    int64_t rt_val = -1;
    if (current_machine && current_machine->boot_config->reboot_timeout) {
        rt_val = *current_machine->boot_config->reboot_timeout;
        if (rt_val < -1 || rt_val > 0xffff) {
            error_report_msg("reboot timeout is invalid,it should be a value between -1 and 65535");
            exit(1);
        }
    }
    fw_cfg_add_file_readonly(s, "etc/boot-fail-wait", little_endian_bytes(uint32_t(int32_t(rt_val))));
}

void fw_cfg_common_realize(FwCfg* s, Error** errp) {
    if (fw_cfg_lookup() != s) {
        error_set_msg(errp, "at most one %s device is permitted", TYPE_FW_CFG);
        return;
    }
    fw_cfg_add_bytes(s, FW_CFG_SIGNATURE, std::vector<uint8_t>(FW_CFG_SIG, FW_CFG_SIG + 4));
    const ZovaUUID uuid = system_settings().uuid.value_or(ZovaUUID{});
    fw_cfg_add_bytes(s, FW_CFG_UUID, std::vector<uint8_t>(uuid.bytes.begin(), uuid.bytes.end()));
    fw_cfg_add_i16(s, FW_CFG_NOGRAPHIC, uint16_t(current_machine && !current_machine->enable_graphics));
    const bool menu = current_machine && current_machine->boot_config->menu.value_or(false);
    fw_cfg_add_i16(s, FW_CFG_BOOT_MENU, uint16_t(menu));
    if (current_machine) {
        fw_cfg_bootsplash(s);
    }
    fw_cfg_reboot(s);
    const uint32_t version = FW_CFG_VERSION | (s->dma_enabled ? FW_CFG_VERSION_DMA : 0);
    fw_cfg_add_i32(s, FW_CFG_ID, version);
    s->init_done_notifier.bind<fw_cfg_on_machine_ready>(s);
    zova_add_machine_init_done_notifier(&s->init_done_notifier);
}

// What realize and machine-ready registered refers to the device, and goes with it.
void fw_cfg_unrealize(FwCfg* s) {
    zova_remove_machine_init_done_notifier(&s->init_done_notifier);
    zova_unregister_reset({fw_cfg_refresh_boot_files, s});
}

bool fw_cfg_file_slots_allocate(FwCfg* s, Error** errp) {
    if (s->file_slots < FW_CFG_FILE_SLOTS_MIN) {
        error_set_msg(errp, "\"file_slots\" must be at least 0x%x", FW_CFG_FILE_SLOTS_MIN);
        return false;
    }
    if (s->file_slots > FW_CFG_FILE_SLOTS_MAX) {
        error_set_msg(errp, "\"file_slots\" must not exceed 0x%x", FW_CFG_FILE_SLOTS_MAX);
        return false;
    }
    for (std::vector<FwCfgEntry>& table : s->entries) {
        table.assign(size_t(fw_cfg_max_entry(s)), FwCfgEntry{});
    }
    s->slot_order.assign(size_t(fw_cfg_max_entry(s)), 0);
    return true;
}

void fw_cfg_mem_device_realize(FwCfgMem* m, Error** errp) {
    FwCfg* s = m;
    // The data register answers in one access of up to eight bytes.
    if (m->data_width != 1 && m->data_width != 2 && m->data_width != 4 && m->data_width != 8) {
        error_set_msg(errp, "\"data_width\" must be 1, 2, 4 or 8, not %u", m->data_width);
        return;
    }
    if (!fw_cfg_file_slots_allocate(s, errp)) {
        return;
    }
    memory_region_init_with_ops(&m->ctl_region, m, &fw_cfg_ctl_mem_ops, s, "fwcfg.ctl", 2);
    sysbus_init_mmio(m, &m->ctl_region);
    if (m->data_width > fw_cfg_data_mem_ops.valid.max_access_size) {
        // A wider register returns up to its width in one access.
        m->wide_ops = fw_cfg_data_mem_ops;
        m->wide_ops.valid.max_access_size = m->data_width;
        m->wide_ops.impl.max_access_size = m->data_width;
        memory_region_init_with_ops(&m->data_region, m, &m->wide_ops, s, "fwcfg.data", m->data_width);
    } else {
        memory_region_init_with_ops(&m->data_region, m, &fw_cfg_data_mem_ops, s, "fwcfg.data", m->data_width);
    }
    sysbus_init_mmio(m, &m->data_region);
    if (s->dma_enabled) {
        memory_region_init_with_ops(&s->dma_region, m, &fw_cfg_dma_mem_ops, s, "fwcfg.dma", sizeof(uint64_t));
        sysbus_init_mmio(m, &s->dma_region);
    }
    fw_cfg_common_realize(s, errp);
}

void fw_cfg_io_device_realize(FwCfgIo* io, Error** errp) {
    FwCfg* s = io;
    if (!fw_cfg_file_slots_allocate(s, errp)) {
        return;
    }
    memory_region_init_with_ops(&io->port_region, io, &fw_cfg_comb_mem_ops, s, "fwcfg", 2);
    if (s->dma_enabled) {
        memory_region_init_with_ops(&s->dma_region, io, &fw_cfg_dma_mem_ops, s, "fwcfg.dma", sizeof(uint64_t));
    }
    fw_cfg_common_realize(s, errp);
}

void fw_cfg_init_mem_mapped(FwCfg* s, hwaddr ctl_addr, hwaddr data_addr, hwaddr dma_addr, AddressSpace* dma_space) {
    sysbus_mmio_map(s, 0, ctl_addr);
    sysbus_mmio_map(s, 1, data_addr);
    if (s->dma_enabled) {
        s->dma_space = dma_space;
        s->dma_addr = 0;
        sysbus_mmio_map(s, 2, dma_addr);
    }
}

void fw_cfg_add_to_machine(FwCfg* s) {
    object_property_add_child(current_machine, TYPE_FW_CFG, s);
    sysbus_realize_and_unref(s, &error_fatal);
}

constexpr Property fw_cfg_properties[] = {
    PROPERTY(FwCfg, acpi_mr_restore, "acpi-mr-restore", true),
};

constexpr Property fw_cfg_mem_properties[] = {
    PROPERTY(FwCfgMem, data_width, "data_width", uint32_t{0xffffffff}),
    PROPERTY(FwCfgMem, dma_enabled, "dma_enabled", true),
    PROPERTY(FwCfgMem, file_slots, "x-file-slots", FW_CFG_FILE_SLOTS_DFLT),
};

constexpr Property fw_cfg_io_properties[] = {
    PROPERTY(FwCfgIo, dma_enabled, "dma_enabled", true),
    PROPERTY(FwCfgIo, file_slots, "x-file-slots", FW_CFG_FILE_SLOTS_DFLT),
};

void fw_cfg_class_init(DeviceClass* dc) {
    dc->reset = hook<fw_cfg_reset>;
    dc->unrealize = hook<fw_cfg_unrealize>;
    // What the board and the machine's completion put in it would not come back with a second realize.
    dc->realized_for_good = true;
    dc->vmsd = &vmstate_fw_cfg;
    device_class_set_props(dc, fw_cfg_properties);
}

void fw_cfg_mem_class_init(DeviceClass* dc) {
    dc->realize = hook<fw_cfg_mem_device_realize>;
    device_class_set_props(dc, fw_cfg_mem_properties);
}

void fw_cfg_io_class_init(DeviceClass* dc) {
    dc->realize = hook<fw_cfg_io_device_realize>;
    device_class_set_props(dc, fw_cfg_io_properties);
}

const TypeRegistration<FwCfg> fw_cfg_type{{
    .name = TYPE_FW_CFG,
    .parent = TYPE_SYS_BUS_DEVICE,
    .abstract = true,
    .class_init = hook<fw_cfg_class_init>,
}};

const TypeRegistration<FwCfgMem> fw_cfg_mem_type{{
    .name = TYPE_FW_CFG_MEM,
    .parent = TYPE_FW_CFG,
    .class_init = hook<fw_cfg_mem_class_init>,
}};

const TypeRegistration<FwCfgIo> fw_cfg_io_type{{
    .name = TYPE_FW_CFG_IO,
    .parent = TYPE_FW_CFG,
    .class_init = hook<fw_cfg_io_class_init>,
}};

/// What the ROM loader hands over: its files and blobs, as read-only or writable files.
void fw_cfg_rom_add_file(Object* device, const char* name, std::span<uint8_t> data, void (*on_select)(void*),
                         void* opaque, bool read_only) {
    fw_cfg_add_file_callback(FW_CFG(device), name, on_select, nullptr, opaque, data, read_only);
}

Object* fw_cfg_rom_lookup() { return fw_cfg_lookup(); }

/// The file whose bytes are at `host` takes the new length of the region behind them.
void fw_cfg_resized(const char*, uint64_t length, void* host) {
    FwCfg* s = fw_cfg_lookup();
    if (!s || !s->files) {
        return;
    }
    const uint32_t count = dir_count(s);
    for (uint32_t i = 0; i < count; i++) {
        FwCfgEntry& e = s->entries[0][FW_CFG_FILE_FIRST + i];
        if (e.data != host) {
            continue;
        }
        e.length = uint32_t(length);
        FwCfgFile f = dir_entry(s, int(i));
        f.size = uint32_t(length);
        dir_set_entry(s, int(i), f);
        fw_cfg_acpi_mr_save(s, f.name, length);
        return;
    }
}

const RomFirmwareConfigHooks fw_cfg_rom_hooks{
    .lookup = fw_cfg_rom_lookup, .add_file = fw_cfg_rom_add_file, .resized = fw_cfg_resized};
[[maybe_unused]] const bool fw_cfg_rom_hooks_installed = (rom_set_firmware_config_hooks(&fw_cfg_rom_hooks), true);

}  // namespace

FwCfg* fw_cfg_create_mem(hwaddr ctl_addr, hwaddr data_addr, uint32_t data_width, hwaddr dma_addr,
                         AddressSpace* dma_space) {
    SysBusDevice* dev = sysbus_new(TYPE_FW_CFG_MEM);
    zdev_prop_set_uint32(dev, "data_width", data_width);
    if (!dma_addr || !dma_space) {
        zdev_prop_set_bit(dev, "dma_enabled", false);
    }
    FwCfg* s = FW_CFG(dev);
    fw_cfg_add_to_machine(s);
    fw_cfg_init_mem_mapped(s, ctl_addr, data_addr, dma_addr, dma_space);
    return s;
}

FwCfg* fw_cfg_create_mem_nodma(hwaddr ctl_addr, hwaddr data_addr) {
    return fw_cfg_create_mem(ctl_addr, data_addr, 1, 0, nullptr);
}

FwCfg* fw_cfg_create_io(uint32_t iobase, uint32_t dma_iobase, AddressSpace* dma_space) {
    SysBusDevice* dev = sysbus_new(TYPE_FW_CFG_IO);
    if (!dma_iobase || !dma_space) {
        zdev_prop_set_bit(dev, "dma_enabled", false);
    }
    FwCfgIo* io = FW_CFG_IO(dev);
    FwCfg* s = io;
    fw_cfg_add_to_machine(s);
    MemoryRegion* ioports = get_system_io_root();
    memory_region_attach_subregion(ioports, iobase, &io->port_region);
    if (s->dma_enabled) {
        s->dma_space = dma_space;
        s->dma_addr = 0;
        memory_region_attach_subregion(ioports, dma_iobase, &s->dma_region);
    }
    return s;
}

FwCfg* fw_cfg_create_io_nodma(uint32_t iobase) { return fw_cfg_create_io(iobase, 0, nullptr); }

FwCfg* fw_cfg_lookup() {
    bool ambiguous = false;
    Object* obj = object_resolve_path_type("", TYPE_FW_CFG, &ambiguous);
    return obj && !ambiguous ? FW_CFG(obj) : nullptr;
}

bool fw_cfg_has_dma(const FwCfg* s) { return s->dma_enabled; }

void fw_cfg_add_bytes(FwCfg* s, uint16_t key, std::vector<uint8_t> data) {
    trace_fw_cfg_add_bytes(key, key_name(key), data.size());
    FwCfgEntry& e = entry_of(s, key & (FW_CFG_ENTRY_MASK | FW_CFG_ARCH_LOCAL));
    assert(!e.data && "a key is added once");
    e.owned = std::move(data);
    fw_cfg_set_entry(s, key, nullptr, nullptr, nullptr, e.owned.data(), e.owned.size(), true);
}

void fw_cfg_add_bytes_callback(FwCfg* s, uint16_t key, FWCfgSelectCallback on_select, FWCfgWriteCallback on_write,
                               void* callback_opaque, std::span<uint8_t> data, bool read_only) {
    fw_cfg_set_entry(s, key, on_select, on_write, callback_opaque, data.data(), data.size(), read_only);
}

void fw_cfg_add_string(FwCfg* s, uint16_t key, const char* value) {
    trace_fw_cfg_add_string(key, key_name(key), value);
    fw_cfg_add_bytes(s, key, string_bytes(value));
}

void fw_cfg_add_i16(FwCfg* s, uint16_t key, uint16_t value) {
    trace_fw_cfg_add_i16(key, key_name(key), value);
    fw_cfg_add_bytes(s, key, little_endian_bytes(value));
}

void fw_cfg_add_i32(FwCfg* s, uint16_t key, uint32_t value) {
    trace_fw_cfg_add_i32(key, key_name(key), value);
    fw_cfg_add_bytes(s, key, little_endian_bytes(value));
}

void fw_cfg_add_i64(FwCfg* s, uint16_t key, uint64_t value) {
    trace_fw_cfg_add_i64(key, key_name(key), value);
    fw_cfg_add_bytes(s, key, little_endian_bytes(value));
}

std::vector<uint8_t> fw_cfg_modify_bytes_read(FwCfg* s, uint16_t key, std::vector<uint8_t> data) {
    return fw_cfg_modify_entry(s, key, std::move(data));
}

void fw_cfg_modify_string(FwCfg* s, uint16_t key, const char* value) {
    fw_cfg_modify_entry(s, key, string_bytes(value));
}
void fw_cfg_modify_i16(FwCfg* s, uint16_t key, uint16_t value) {
    fw_cfg_modify_entry(s, key, little_endian_bytes(value));
}
void fw_cfg_modify_i32(FwCfg* s, uint16_t key, uint32_t value) {
    fw_cfg_modify_entry(s, key, little_endian_bytes(value));
}
void fw_cfg_modify_i64(FwCfg* s, uint16_t key, uint64_t value) {
    fw_cfg_modify_entry(s, key, little_endian_bytes(value));
}

namespace {

/// Adds a file whose bytes are `data`, which the store takes over when `owned` holds them.
void fw_cfg_add_file_entry(FwCfg* s, const char* filename, FWCfgSelectCallback on_select, FWCfgWriteCallback on_write,
                           void* callback_opaque, std::span<uint8_t> data, bool read_only, std::vector<uint8_t> owned) {
    if (!s->files) {
        std::vector<uint8_t> dir(4 + sizeof(FwCfgFile) * s->file_slots);
        FwCfgEntry& e = s->entries[0][FW_CFG_FILE_DIR];
        e.owned = std::move(dir);
        fw_cfg_set_entry(s, FW_CFG_FILE_DIR, nullptr, nullptr, nullptr, e.owned.data(), e.owned.size(), true);
        trace_fw_cfg_add_bytes(FW_CFG_FILE_DIR, key_name(FW_CFG_FILE_DIR), e.owned.size());
        s->files = &e.owned;
    }
    const uint32_t count = dir_count(s);
    // Users add files too (-fw_cfg, boot order, ACPI tables): more than the slots is their error, like a duplicate.
    if (count >= s->file_slots) {
        error_report_msg("fw_cfg file directory is full: no room for %s", filename);
        exit(1);
    }

    // Keep the directory sorted: by name, or by the order value in the boards that order files the old way.
    int index = int(count);
    int order = 0;
    if (fw_cfg_legacy_order(s)) {
        order = get_fw_cfg_order(s, filename);
        while (index > 0 && order < s->slot_order[index - 1]) {
            index--;
        }
    } else {
        while (index > 0 && strcmp(filename, dir_entry(s, index - 1).name) < 0) {
            index--;
        }
    }

    // The files behind the insertion point move up one slot, and so change keys.
    for (int i = int(count); i > index; i--) {
        FwCfgFile f = dir_entry(s, i - 1);
        f.select = uint16_t(FW_CFG_FILE_FIRST + i);
        dir_set_entry(s, i, f);
        s->entries[0][FW_CFG_FILE_FIRST + i] = std::move(s->entries[0][FW_CFG_FILE_FIRST + i - 1]);
        s->slot_order[i] = s->slot_order[i - 1];
    }
    FwCfgFile f{};
    dir_set_entry(s, index, f);
    s->entries[0][FW_CFG_FILE_FIRST + index] = FwCfgEntry{};

    g_strlcpy(f.name, filename, sizeof f.name);
    for (uint32_t i = 0; i <= count; i++) {
        if (int(i) != index && strcmp(f.name, dir_entry(s, int(i)).name) == 0) {
            error_report_msg("duplicate fw_cfg file name: %s", f.name);
            exit(1);
        }
    }

    fw_cfg_set_entry(s, uint16_t(FW_CFG_FILE_FIRST + index), on_select, on_write, callback_opaque, data.data(),
                     data.size(), read_only);
    s->entries[0][FW_CFG_FILE_FIRST + index].owned = std::move(owned);
    f.size = uint32_t(data.size());
    f.select = uint16_t(FW_CFG_FILE_FIRST + index);
    dir_set_entry(s, index, f);
    s->slot_order[index] = order;
    trace_fw_cfg_add_file(static_cast<void*>(s), index, f.name, ssize_t(data.size()));
    dir_set_count(s, count + 1);
    fw_cfg_acpi_mr_save(s, filename, data.size());
}

}  // namespace

void fw_cfg_add_file_callback(FwCfg* s, const char* filename, FWCfgSelectCallback on_select,
                              FWCfgWriteCallback on_write, void* callback_opaque, std::span<uint8_t> data,
                              bool read_only) {
    fw_cfg_add_file_entry(s, filename, on_select, on_write, callback_opaque, data, read_only, {});
}

void fw_cfg_add_file_readonly(FwCfg* s, const char* filename, std::vector<uint8_t> data) {
    // Moving the vector keeps its buffer where it is.
    const std::span<uint8_t> bytes(data);
    fw_cfg_add_file_entry(s, filename, nullptr, nullptr, nullptr, bytes, true, std::move(data));
}

std::vector<uint8_t> fw_cfg_modify_file(FwCfg* s, const char* filename, std::vector<uint8_t> data) {
    assert(s->files);
    const uint32_t count = dir_count(s);
    for (uint32_t i = 0; i < count; i++) {
        FwCfgFile f = dir_entry(s, int(i));
        if (strcmp(f.name, filename) == 0) {
            const size_t len = data.size();
            std::vector<uint8_t> previous = fw_cfg_modify_entry(s, uint16_t(FW_CFG_FILE_FIRST + i), std::move(data));
            f.size = uint32_t(len);
            dir_set_entry(s, int(i), f);
            fw_cfg_acpi_mr_save(s, filename, len);
            return previous;
        }
    }
    fw_cfg_add_file_readonly(s, filename, std::move(data));
    return {};
}

namespace {

/// The slot of the named file in the directory, or -1. A name is compared as the directory holds it, cut short.
int fw_cfg_file_index(const FwCfg* s, const char* filename) {
    if (!s->files) {
        return -1;
    }
    char name[FW_CFG_MAX_FILE_PATH];
    g_strlcpy(name, filename, sizeof name);
    const uint32_t count = dir_count(s);
    for (uint32_t i = 0; i < count; i++) {
        if (strcmp(dir_entry(s, int(i)).name, name) == 0) {
            return int(i);
        }
    }
    return -1;
}

}  // namespace

bool fw_cfg_has_file(const FwCfg* s, const char* filename) { return fw_cfg_file_index(s, filename) >= 0; }

bool fw_cfg_remove_file(FwCfg* s, const char* filename) {
    const int index = fw_cfg_file_index(s, filename);
    if (index < 0) {
        return false;
    }
    const int count = int(dir_count(s));
    // A selected file goes or changes its key: the guest has to select again.
    const uint16_t selected = s->cur_entry & FW_CFG_ENTRY_MASK;
    if (s->cur_entry != FW_CFG_INVALID && !(s->cur_entry & FW_CFG_ARCH_LOCAL) &&
        selected >= FW_CFG_FILE_FIRST + index && selected < FW_CFG_FILE_FIRST + count) {
        s->cur_entry = FW_CFG_INVALID;
        s->cur_offset = 0;
    }
    // The files behind it move down one slot, and so change keys.
    for (int i = index; i + 1 < count; i++) {
        FwCfgFile f = dir_entry(s, i + 1);
        f.select = uint16_t(FW_CFG_FILE_FIRST + i);
        dir_set_entry(s, i, f);
        s->entries[0][FW_CFG_FILE_FIRST + i] = std::move(s->entries[0][FW_CFG_FILE_FIRST + i + 1]);
        s->slot_order[i] = s->slot_order[i + 1];
    }
    dir_set_entry(s, count - 1, FwCfgFile{});
    s->entries[0][FW_CFG_FILE_FIRST + count - 1] = FwCfgEntry{};
    s->slot_order[count - 1] = 0;
    dir_set_count(s, uint32_t(count - 1));
    fw_cfg_acpi_mr_save(s, filename, 0);
    return true;
}

bool fw_cfg_add_from_generator(FwCfg* s, const char* filename, const char* gen_id, Error** errp) {
    Object* obj = object_resolve_path_component(object_get_objects_root(), gen_id);
    if (!obj) {
        error_set_msg(errp, "Cannot find object ID '%s'", gen_id);
        return false;
    }
    if (!object_dynamic_cast(obj, TYPE_FW_CFG_DATA_GENERATOR_INTERFACE)) {
        error_set_msg(errp, "Object ID '%s' is not a '%s' subclass", gen_id, TYPE_FW_CFG_DATA_GENERATOR_INTERFACE);
        return false;
    }
    const FwCfgDataGeneratorClass* klass = FW_CFG_DATA_GENERATOR_GET_CLASS(obj);
    std::optional<std::vector<uint8_t>> data = klass->get_data(obj, errp);
    if (!data) {
        return false;
    }
    fw_cfg_add_file_readonly(s, filename, std::move(*data));
    return true;
}

void fw_cfg_set_order_override(FwCfg* s, int order) {
    assert(s->fw_cfg_order_override == 0);
    s->fw_cfg_order_override = order;
}

void fw_cfg_reset_order_override(FwCfg* s) {
    assert(s->fw_cfg_order_override != 0);
    s->fw_cfg_order_override = 0;
}

void fw_cfg_publish_extra_pci_roots(PCIBus* bus, FwCfg* s) {
    if (!bus) {
        return;
    }
    uint64_t extra_hosts = 0;
    for (PCIBus* child : bus->child) {
        if (pci_bus_is_root(child)) {
            extra_hosts++;
        }
    }
    if (extra_hosts && s) {
        fw_cfg_add_file_readonly(s, "etc/extra-pci-roots", little_endian_bytes(extra_hosts));
    }
}

bool fw_cfg_file_fits_item(const char* path) {
    struct stat st;
    return stat(path, &st) != 0 || uint64_t(st.st_size) <= FW_CFG_MAX_ITEM_LENGTH;
}

void fw_cfg_load_image_item(FwCfg* s, uint16_t size_key, uint16_t data_key, const char* image_name,
                            bool try_decompress) {
    if (!image_name) {
        return;
    }
    // The size item and an item's length are 32 bits: an image that cannot be described is refused.
    if (!fw_cfg_file_fits_item(image_name)) {
        error_report_msg("failed to load \"%s\": file too big", image_name);
        exit(1);
    }
    std::vector<uint8_t> data;
    int64_t size = -1;
    if (try_decompress) {
        size = load_image_gzipped_buffer(image_name, LOAD_IMAGE_MAX_GUNZIP_BYTES, &data);
    }
    if (size < 0) {
        gchar* contents = nullptr;
        gsize length = 0;
        if (!g_file_get_contents(image_name, &contents, &length, nullptr)) {
            error_report_msg("failed to load \"%s\"", image_name);
            exit(1);
        }
        if (length > FW_CFG_MAX_ITEM_LENGTH) {
            g_free(contents);
            error_report_msg("failed to load \"%s\": file too big", image_name);
            exit(1);
        }
        data.assign(contents, contents + length);
        g_free(contents);
    }
    fw_cfg_add_i32(s, size_key, uint32_t(data.size()));
    fw_cfg_add_bytes(s, data_key, std::move(data));
}

}  // namespace zova
