// The firmware configuration device: numbered items and a directory of named files that the board, the boot
// loader and devices hand to the guest's firmware. The guest selects an item with a 16-bit key and reads it
// through a data register or moves it with one DMA request.
//
// A machine has at most one, which producers find with fw_cfg_lookup and fill while the machine is built. The
// store either owns an item's bytes (the std::vector forms) or refers to the producer's, which must then live
// as long as the machine (the std::span forms). Main thread during machine creation; afterwards guest accesses
// under the big lock.

#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/util/notifier.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct AddressSpace;
struct PCIBus;

inline constexpr char TYPE_FW_CFG[] = "fw_cfg";
inline constexpr char TYPE_FW_CFG_MEM[] = "fw_cfg_mem";
inline constexpr char TYPE_FW_CFG_IO[] = "fw_cfg_io";

enum FwCfgKey : uint16_t {
    FW_CFG_SIGNATURE = 0x00,
    FW_CFG_ID = 0x01,
    FW_CFG_UUID = 0x02,
    FW_CFG_RAM_SIZE = 0x03,
    FW_CFG_NOGRAPHIC = 0x04,
    FW_CFG_NB_CPUS = 0x05,
    FW_CFG_MACHINE_ID = 0x06,
    FW_CFG_KERNEL_ADDR = 0x07,
    FW_CFG_KERNEL_SIZE = 0x08,
    FW_CFG_KERNEL_CMDLINE = 0x09,
    FW_CFG_INITRD_ADDR = 0x0a,
    FW_CFG_INITRD_SIZE = 0x0b,
    FW_CFG_BOOT_DEVICE = 0x0c,
    FW_CFG_NUMA = 0x0d,
    FW_CFG_BOOT_MENU = 0x0e,
    FW_CFG_MAX_CPUS = 0x0f,
    FW_CFG_KERNEL_ENTRY = 0x10,
    FW_CFG_KERNEL_DATA = 0x11,
    FW_CFG_INITRD_DATA = 0x12,
    FW_CFG_CMDLINE_ADDR = 0x13,
    FW_CFG_CMDLINE_SIZE = 0x14,
    FW_CFG_CMDLINE_DATA = 0x15,
    FW_CFG_SETUP_ADDR = 0x16,
    FW_CFG_SETUP_SIZE = 0x17,
    FW_CFG_SETUP_DATA = 0x18,
    FW_CFG_FILE_DIR = 0x19,
    FW_CFG_FILE_FIRST = 0x20,
    FW_CFG_FILE_SLOTS_MIN = 0x10,
    FW_CFG_WRITE_CHANNEL = 0x4000,
    FW_CFG_ARCH_LOCAL = 0x8000,
    FW_CFG_ENTRY_MASK = 0x3fff,
    FW_CFG_INVALID = 0xffff,
};

/// The longest file name, with its zero byte.
inline constexpr size_t FW_CFG_MAX_FILE_PATH = 56;

using FWCfgSelectCallback = void (*)(void* opaque);
using FWCfgWriteCallback = void (*)(void* opaque, uint64_t offset, uint64_t length);

struct FwCfgEntry {
    uint32_t length = 0;
    bool writable = false;
    uint8_t* data = nullptr;
    std::vector<uint8_t> owned;  ///< Where `data` points when the store owns the bytes.
    void* cb_opaque = nullptr;
    FWCfgSelectCallback on_select = nullptr;
    FWCfgWriteCallback on_write = nullptr;
};

struct FwCfg : SysBusDevice {
    uint16_t file_slots = 0x20;
    std::vector<FwCfgEntry> entries[2];
    std::vector<int> slot_order;
    std::vector<uint8_t>* files = nullptr;  ///< The directory, owned by its entry.
    uint16_t cur_entry = FW_CFG_INVALID;
    uint32_t cur_offset = 0;
    Notifier init_done_notifier;
    int fw_cfg_order_override = 0;
    bool dma_enabled = true;
    uint64_t dma_addr = 0;
    AddressSpace* dma_space = nullptr;
    MemoryRegion dma_region;
    bool acpi_mr_restore = true;
    uint64_t table_mr_size = 0;
    uint64_t linker_mr_size = 0;
    uint64_t rsdp_mr_size = 0;
    bool dma_running = false;
};

struct FwCfgMem : FwCfg {
    MemoryRegion ctl_region;
    MemoryRegion data_region;
    uint32_t data_width = 0xffffffff;
    MemoryRegionOps wide_ops;
};

struct FwCfgIo : FwCfg {
    MemoryRegion port_region;
};

inline constexpr ObjectCast<FwCfg> FW_CFG{TYPE_FW_CFG};
inline constexpr ObjectCast<FwCfgMem> FW_CFG_MEM{TYPE_FW_CFG_MEM};
inline constexpr ObjectCast<FwCfgIo> FW_CFG_IO{TYPE_FW_CFG_IO};

// Creation by the board: each adds the device to the machine as "fw_cfg" and maps it. A null DMA address space
// or a DMA address of 0 leaves DMA off.
FwCfg* fw_cfg_create_mem(hwaddr ctl_addr, hwaddr data_addr, uint32_t data_width, hwaddr dma_addr,
                         AddressSpace* dma_space);
FwCfg* fw_cfg_create_mem_nodma(hwaddr ctl_addr, hwaddr data_addr);
FwCfg* fw_cfg_create_io(uint32_t iobase, uint32_t dma_iobase, AddressSpace* dma_space);
FwCfg* fw_cfg_create_io_nodma(uint32_t iobase);

/// The machine's device, or null when it has none (or, wrongly, several).
FwCfg* fw_cfg_lookup();
bool fw_cfg_has_dma(const FwCfg* s);

// Numbered items. A key is added once; the modify forms replace it later and hand back what the store owned.
void fw_cfg_add_bytes(FwCfg* s, uint16_t key, std::vector<uint8_t> data);
void fw_cfg_add_string(FwCfg* s, uint16_t key, const char* value);
void fw_cfg_add_i16(FwCfg* s, uint16_t key, uint16_t value);
void fw_cfg_add_i32(FwCfg* s, uint16_t key, uint32_t value);
void fw_cfg_add_i64(FwCfg* s, uint16_t key, uint64_t value);
/// `data` stays the caller's.
void fw_cfg_add_bytes_callback(FwCfg* s, uint16_t key, FWCfgSelectCallback on_select, FWCfgWriteCallback on_write,
                               void* callback_opaque, std::span<uint8_t> data, bool read_only);
std::vector<uint8_t> fw_cfg_modify_bytes_read(FwCfg* s, uint16_t key, std::vector<uint8_t> data);
void fw_cfg_modify_string(FwCfg* s, uint16_t key, const char* value);
void fw_cfg_modify_i16(FwCfg* s, uint16_t key, uint16_t value);
void fw_cfg_modify_i32(FwCfg* s, uint16_t key, uint32_t value);
void fw_cfg_modify_i64(FwCfg* s, uint16_t key, uint64_t value);

// Named files. The directory is kept sorted, so a file added later may move the keys of those after it.
/// `data` stays the caller's. A duplicate name ends the program.
void fw_cfg_add_file_callback(FwCfg* s, const char* filename, FWCfgSelectCallback on_select,
                              FWCfgWriteCallback on_write, void* callback_opaque, std::span<uint8_t> data,
                              bool read_only);
void fw_cfg_add_file_readonly(FwCfg* s, const char* filename, std::vector<uint8_t> data);
/// Adds the file when it is missing.
std::vector<uint8_t> fw_cfg_modify_file(FwCfg* s, const char* filename, std::vector<uint8_t> data);
bool fw_cfg_has_file(const FwCfg* s, const char* filename);
/// Takes a file out, for a producer that goes before the machine does; the files after it move down one key,
/// and a selection of any of them is dropped. Returns whether there was such a file.
bool fw_cfg_remove_file(FwCfg* s, const char* filename);
/// A file whose bytes come from the user-created object `gen_id`, which implements "fw_cfg-data-generator".
bool fw_cfg_add_from_generator(FwCfg* s, const char* filename, const char* gen_id, Error** errp);

/// Brackets a group of files added under one order value, in the boards that order files the old way.
void fw_cfg_set_order_override(FwCfg* s, int order);
void fw_cfg_reset_order_override(FwCfg* s);

/// Tells the firmware how many extra root buses hang off `bus`.
void fw_cfg_publish_extra_pci_roots(PCIBus* bus, FwCfg* s);
/// Whether a file can become one item, whose length is 32 bits: false when it is known to hold 0xffffffff bytes
/// or more, so that the caller refuses it before reading it. A file whose size is not known beforehand (a pipe)
/// passes, and what was read must be checked against `FW_CFG_MAX_ITEM_LENGTH` again.
bool fw_cfg_file_fits_item(const char* path);
inline constexpr uint64_t FW_CFG_MAX_ITEM_LENGTH = UINT32_MAX - 1;
/// Loads a file into a size item and a data item, gunzipping it first if asked and possible. Exits when the
/// file cannot be read or is 0xffffffff bytes or more, which the items cannot describe. A null path does nothing.
void fw_cfg_load_image_item(FwCfg* s, uint16_t size_key, uint16_t data_key, const char* image_name,
                            bool try_decompress);

}  // namespace zova
