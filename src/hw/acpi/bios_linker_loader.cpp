// The table loader's command blob.

#include "hw/acpi/bios_linker_loader.h"

#include <cassert>
#include <cstring>
#include <span>

#include "base/util/byte_order.h"
#include "hw/nvram/fw_cfg.h"

namespace zova {
namespace {

// Serializes loader commands for the guest firmware into one byte blob and keeps a list of the
// files they may name. A caller allocates a file first; the checksum and pointer functions then
// look it up, check the ranges against its blob and add a command. Commands other than allocations
// stand in the order of the calls, so a checksum over bytes that a pointer patches belongs after
// that pointer. Some calls also change the file's own blob, so the blobs and the commands have to
// reach the firmware together.
struct FileName {
    char text[BIOS_LINKER_LOADER_FILESZ];
};

/// A name cut to what its field holds, always with its zero byte.
FileName file_name_field(const char* name) {
    // The braces zero all 56 bytes and at most 55 are copied, so a name of 60 characters is stored
    // as its first 55 and a zero byte.
    FileName field{};
    strncpy(field.text, name, sizeof field.text - 1);
    return field;
}

// The pad fills the command up: 4 + 56 + 4 + 1 + 63 = 128 bytes.
struct AllocateEntry {
    le32 command;
    FileName file;
    le32 align;
    uint8_t zone;
    uint8_t pad[63];
};
struct AddPointerEntry {
    le32 command;
    FileName dest_file;
    FileName src_file;
    le32 offset;
    uint8_t size;
    uint8_t pad[7];
};
struct AddChecksumEntry {
    le32 command;
    FileName file;
    le32 offset;
    le32 start;
    le32 length;
    uint8_t pad[56];
};
struct WritePointerEntry {
    le32 command;
    FileName dest_file;
    FileName src_file;
    le32 dst_offset;
    le32 src_offset;
    uint8_t size;
    uint8_t pad[3];
};
// Entries are copied out as raw memory, so one of another size would shift each command behind it.
static_assert(sizeof(AllocateEntry) == BIOS_LINKER_LOADER_ENTRY_SIZE);
static_assert(sizeof(AddPointerEntry) == BIOS_LINKER_LOADER_ENTRY_SIZE);
static_assert(sizeof(AddChecksumEntry) == BIOS_LINKER_LOADER_ENTRY_SIZE);
static_assert(sizeof(WritePointerEntry) == BIOS_LINKER_LOADER_ENTRY_SIZE);

// A view of the entry's memory, not a copy: it holds only while the entry lives.
template <class Entry>
std::span<const uint8_t> entry_bytes(const Entry& entry) {
    const auto bytes = std::as_bytes(std::span(&entry, 1));
    return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

template <class Entry>
void append_entry(BIOSLinker* linker, const Entry& entry) {
    const auto bytes = entry_bytes(entry);
    linker->cmd_blob.insert(linker->cmd_blob.end(), bytes.begin(), bytes.end());
}

const BiosLinkerFileEntry* find_allocated(const BIOSLinker* linker, const char* name) {
    const BiosLinkerFileEntry* file = bios_linker_find_file(linker, name);
    assert(file && "the linker names a file that it has not allocated");
    return file;
}

bool valid_pointer_size(uint8_t size) { return size == 1 || size == 2 || size == 4 || size == 8; }

}  // namespace

std::unique_ptr<BIOSLinker> bios_linker_loader_init() { return std::make_unique<BIOSLinker>(); }

void bios_linker_loader_cleanup(std::unique_ptr<BIOSLinker> linker) { linker.reset(); }

// Compares whole, uncut names and gives null for an unknown one. The result points into file_list,
// so a later allocation may leave it dangling.
const BiosLinkerFileEntry* bios_linker_find_file(const BIOSLinker* linker, const char* name) {
    for (const BiosLinkerFileEntry& file : linker->file_list) {
        if (file.name == name) {
            return &file;
        }
    }
    return nullptr;
}

void bios_linker_loader_alloc(BIOSLinker* linker, const char* file_name, std::vector<uint8_t>* file_blob,
                              uint32_t alloc_align, bool alloc_fseg) {
    // Clearing the lowest set bit must leave nothing: 64 & 63 is 0, but 48 & 47 is 32. Zero would
    // pass that test and is refused by the first one.
    assert(alloc_align && !(alloc_align & (alloc_align - 1)) && "alignment is a power of two");
    assert(!bios_linker_find_file(linker, file_name) && "a file is allocated once");
    // Only the pointer is kept, so the vector object must outlive its use here; its bytes may
    // still grow, as later calls read the size afresh.
    linker->file_list.push_back({file_name, file_blob});

    AllocateEntry entry{};
    entry.command = BIOS_LINKER_LOADER_COMMAND_ALLOCATE;
    entry.file = file_name_field(file_name);
    entry.align = alloc_align;
    entry.zone = alloc_fseg ? BIOS_LINKER_LOADER_ALLOC_ZONE_FSEG : BIOS_LINKER_LOADER_ALLOC_ZONE_HIGH;
    // Allocations go first, so that every file is in place before anything points into it.
    const auto bytes = entry_bytes(entry);
    // This moves the commands already there back by 128 bytes, so an offset into cmd_blob does not
    // hold across an allocation.
    linker->cmd_blob.insert(linker->cmd_blob.begin(), bytes.begin(), bytes.end());
}

void bios_linker_loader_add_checksum(BIOSLinker* linker, const char* file_name, unsigned start_offset, unsigned size,
                                     unsigned checksum_offset) {
    const BiosLinkerFileEntry* file = find_allocated(linker, file_name);
    const size_t length = file->blob->size();
    assert(start_offset < length && start_offset + size <= length);
    // The checksum byte must lie inside the summed range, which also rules out a size of 0.
    assert(checksum_offset >= start_offset && checksum_offset + 1 <= start_offset + size);
    // The firmware sums the range with this byte at zero.
    (*file->blob)[checksum_offset] = 0;

    AddChecksumEntry entry{};
    entry.command = BIOS_LINKER_LOADER_COMMAND_ADD_CHECKSUM;
    entry.file = file_name_field(file_name);
    entry.offset = checksum_offset;
    entry.start = start_offset;
    entry.length = size;
    append_entry(linker, entry);
}

// The command has no field for src_offset, so the offset travels in the destination blob, low byte
// first. An offset of 0x1234 with size 4 leaves 34 12 00 00 there; with the source file loaded at
// 0x7FFE0000 the firmware turns that into 0x7FFE1234.
void bios_linker_loader_add_pointer(BIOSLinker* linker, const char* dest_file, uint32_t dst_patched_offset,
                                    uint8_t dst_patched_size, const char* src_file, uint32_t src_offset) {
    const BiosLinkerFileEntry* dest = find_allocated(linker, dest_file);
    const BiosLinkerFileEntry* source = find_allocated(linker, src_file);
    assert(valid_pointer_size(dst_patched_size));
    assert(dst_patched_offset < dest->blob->size() && dst_patched_offset + dst_patched_size <= dest->blob->size());
    // Strictly below the size, so the pointer names a byte that exists and an empty source file is
    // refused.
    assert(src_offset < source->blob->size());

    AddPointerEntry entry{};
    entry.command = BIOS_LINKER_LOADER_COMMAND_ADD_POINTER;
    entry.dest_file = file_name_field(dest_file);
    entry.src_file = file_name_field(src_file);
    entry.offset = dst_patched_offset;
    entry.size = dst_patched_size;
    append_entry(linker, entry);

    // The firmware adds the file's address to what is there, which makes it the address of that spot.
    for (unsigned i = 0; i < dst_patched_size; ++i) {
        (*dest->blob)[dst_patched_offset + i] = uint8_t(uint64_t(src_offset) >> (8 * i));
    }
}

// Here src_offset has a field of its own and no blob is changed. The destination is not looked up,
// as it is not in file_list, so its offset is not checked against a size.
void bios_linker_loader_write_pointer(BIOSLinker* linker, const char* dest_file, uint32_t dst_patched_offset,
                                      uint8_t dst_patched_size, const char* src_file, uint32_t src_offset) {
    const BiosLinkerFileEntry* source = find_allocated(linker, src_file);
    assert(valid_pointer_size(dst_patched_size));
    assert(src_offset < source->blob->size());

    WritePointerEntry entry{};
    entry.command = BIOS_LINKER_LOADER_COMMAND_WRITE_POINTER;
    entry.dest_file = file_name_field(dest_file);
    entry.src_file = file_name_field(src_file);
    entry.dst_offset = dst_patched_offset;
    entry.src_offset = src_offset;
    entry.size = dst_patched_size;
    append_entry(linker, entry);
}

bool bios_linker_loader_can_write_pointer() {
    FwCfg* fw_cfg = fw_cfg_lookup();
    // The firmware writes to configuration files through the DMA interface, so the device alone is
    // not enough.
    return fw_cfg && fw_cfg_has_dma(fw_cfg);
}

}  // namespace zova
