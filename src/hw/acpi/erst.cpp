// The error record serialization device: the guest stores error records in a host memory back end through an
// action register, a value register and an exchange buffer of one record, and reads them back after a crash or
// a reboot. The storage begins with a header and a map from slot to record id; each following slot of one
// record size holds one record.

#include "hw/acpi/erst.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "hw/acpi/acpi_tables.h"
#include "hw/pci/pci.h"
#include "machine/device/properties.h"
#include "machine/memory/host_memory_backend.h"

namespace zova {
namespace {

// Carries out the guest's register writes on a record store in host memory. A write to the action
// register either notes a parameter, leaves a result in the value register or runs the operation
// chosen before, which moves a record between the exchange buffer and a slot. Realize checks or
// creates the store's header and derives from it the slot range that the storage functions rely
// on. The map and the record count live in the store itself and have to change together. The ACPI
// table built at the end spells out the same register protocol, so it and the register handlers
// must agree.
ZOVA_TRACE_EVENT(acpi_erst_reg_write, "addr: 0x%04lx <== 0x%016lx (size: %u)");
ZOVA_TRACE_EVENT(acpi_erst_reg_read, "addr: 0x%04lx ==> 0x%016lx (size: %u)");
ZOVA_TRACE_EVENT(acpi_erst_reset_in, "");
ZOVA_TRACE_EVENT(acpi_erst_reset_out, "record_count %u");
ZOVA_TRACE_EVENT(acpi_erst_realizefn_out, "total nvram size %u bytes");
ZOVA_TRACE_EVENT(acpi_erst_post_load, "header: 0x%p slot_size %u");
ZOVA_TRACE_EVENT(acpi_erst_pci_bar_0, "BAR0: 0x%016lx");

constexpr uint16_t PCI_DEVICE_ID_ZOVA_ACPI_ERST = 0x0012;

// The register pair in BAR 0.
enum ErstReg : hwaddr { ERST_ACTION_OFFSET = 0, ERST_VALUE_OFFSET = 8, ERST_REG_SIZE = 16 };

// These numbers appear in the table and come back as writes to the action register. The values of
// the BEGIN and END actions also serve as the `operation` state.
enum ErstAction : uint64_t {
    ACTION_BEGIN_WRITE_OPERATION = 0x0,
    ACTION_BEGIN_READ_OPERATION = 0x1,
    ACTION_BEGIN_CLEAR_OPERATION = 0x2,
    ACTION_END_OPERATION = 0x3,
    ACTION_SET_RECORD_OFFSET = 0x4,
    ACTION_EXECUTE_OPERATION = 0x5,
    ACTION_CHECK_BUSY_STATUS = 0x6,
    ACTION_GET_COMMAND_STATUS = 0x7,
    ACTION_GET_RECORD_IDENTIFIER = 0x8,
    ACTION_SET_RECORD_IDENTIFIER = 0x9,
    ACTION_GET_RECORD_COUNT = 0xA,
    ACTION_BEGIN_DUMMY_WRITE_OPERATION = 0xB,
    ACTION_GET_ERROR_LOG_ADDRESS_RANGE = 0xD,
    ACTION_GET_ERROR_LOG_ADDRESS_LENGTH = 0xE,
    ACTION_GET_ERROR_LOG_ADDRESS_RANGE_ATTRIBUTES = 0xF,
    ACTION_GET_EXECUTE_OPERATION_TIMINGS = 0x10,
};

// The outcome of the last executed operation, which the guest fetches with GET_COMMAND_STATUS.
enum ErstStatus : uint8_t {
    STATUS_SUCCESS = 0x00,
    STATUS_NOT_ENOUGH_SPACE = 0x01,
    STATUS_FAILED = 0x03,
    STATUS_RECORD_STORE_EMPTY = 0x04,
    STATUS_RECORD_NOT_FOUND = 0x05,
};

// The plain forms pass a value between the register and the guest; the VALUE forms write, or
// compare with, the constant in the table entry.
enum ErstInstruction : uint8_t {
    INST_READ_REGISTER = 0x00,
    INST_READ_REGISTER_VALUE = 0x01,
    INST_WRITE_REGISTER = 0x02,
    INST_WRITE_REGISTER_VALUE = 0x03,
};

// An execute action does nothing unless the low byte of the value register holds this.
constexpr uint8_t ERST_EXECUTE_OPERATION_MAGIC = 0x9C;
// Marks a free slot in the map and, as the identifier for a read, asks for the first record. No
// record may carry it as its id.
constexpr uint64_t ERST_UNSPECIFIED_RECORD_ID = 0;
// Tells the guest that a walk over the ids is over, so it cannot be a record's id either.
constexpr uint64_t ERST_EMPTY_END_RECORD_ID = ~uint64_t{0};
// Maximum 100 us in the high half, nominal 10 us in the low half.
constexpr uint64_t ERST_EXECUTE_OPERATION_TIMINGS = (uint64_t{100} << 32) | 10;
// This floor also keeps the exchange buffer larger than a record header, so the subtractions of
// that header's size below cannot wrap.
constexpr uint32_t ERST_RECORD_SIZE_MIN = 4096;

// A record is a common platform error record: its length and id are in its header, which is 128 bytes long.
constexpr uint32_t UEFI_CPER_RECORD_MIN_SIZE = 128;
constexpr uint32_t UEFI_CPER_RECORD_LENGTH_OFFSET = 20;
// The id ends at byte 104, inside the 128-byte header, so one check for room for the header covers
// both the length and the id.
constexpr uint32_t UEFI_CPER_RECORD_ID_OFFSET = 96;

// Stored little-endian, so the storage begins with these letters in reading order.
constexpr uint64_t ERST_STORE_MAGIC = 0x524F545354535245;  // "ERSTSTOR"
constexpr uint16_t ERST_STORE_VERSION = 0x0100;

/// The header at the start of the storage, followed by the map of record ids, one per slot.
struct ErstStorageHeader {
    le64 magic;
    le32 record_size;
    // The byte offset of the first slot, a multiple of record_size.
    le32 storage_offset;
    le16 version;
    le16 reserved;
    // The number of non-zero map entries. Lookups stop after that many, so a count that is too low
    // would hide records.
    le32 record_count;
};
// The map starts right behind the header, so a change of this size would move it in existing
// stores.
static_assert(sizeof(ErstStorageHeader) == 24);

struct ERSTDeviceState : PCIDevice {
    HostMemoryBackend* hostmem = nullptr;
    MemoryRegion* hostmem_mr = nullptr;
    uint32_t storage_size = 0;
    // Used only when the storage has no header yet; otherwise the record size in the header
    // counts.
    uint32_t default_record_size = 0x2000;

    MemoryRegion iomem_mr;
    MemoryRegion exchange_mr;

    // What the next execute action does. It is 0 after a reset, which is the write operation.
    uint8_t operation = 0;
    // Set only while an operation runs inside the register write that started it.
    uint8_t busy_status = 0;
    uint8_t command_status = 0;
    // Taken from the guest unchecked; the read and write operations check it when they use it.
    uint32_t record_offset = 0;
    uint64_t reg_action = 0;
    uint64_t reg_value = 0;
    uint64_t record_identifier = 0;
    // Points into the storage, so a change through it is a change to the store.
    ErstStorageHeader* header = nullptr;
    // Slots are numbered from the start of the storage in units of the record size, and the header
    // and map take up the first ones. The valid range is first to last, with last excluded; it may
    // be empty.
    uint32_t first_record_index = 0;
    uint32_t last_record_index = 0;
    // Where the walk over the ids goes on; equal to last_record_index when the walk has passed the
    // last slot.
    uint32_t next_record_index = 0;
};

uint8_t* storage_base(ERSTDeviceState* s) { return memory_region_get_ram_ptr(s->hostmem_mr); }

uint32_t record_size(const ERSTDeviceState* s) { return s->header->record_size; }

uint8_t* exchange_buffer(ERSTDeviceState* s) { return memory_region_get_ram_ptr(&s->exchange_mr); }

uint32_t exchange_size(const ERSTDeviceState* s) { return uint32_t(memory_region_size(&s->exchange_mr)); }

/// The map entry of a slot; the slot range comes from the storage size, so it lies inside the map.
uint8_t* map_entry(ERSTDeviceState* s, uint32_t index) {
    assert(index < s->last_record_index);
    return storage_base(s) + sizeof(ErstStorageHeader) + sizeof(uint64_t) * index;
}

uint64_t map_id(ERSTDeviceState* s, uint32_t index) { return load_le<uint64_t>(map_entry(s, index)); }

// Changing the entry through the pointer leaves no trace for migration, so the same eight bytes
// are marked dirty.
void set_map_id(ERSTDeviceState* s, uint32_t index, uint64_t id) {
    store_le<uint64_t>(map_entry(s, index), id);
    memory_region_set_dirty(s->hostmem_mr, sizeof(ErstStorageHeader) + sizeof(uint64_t) * index, sizeof(uint64_t));
}

// The index counts from the start of the storage, not from the first slot: with records of 8 KiB,
// slot 3 begins at byte 24576.
uint8_t* slot(ERSTDeviceState* s, uint32_t index) {
    assert(index >= s->first_record_index && index < s->last_record_index);
    return storage_base(s) + uint64_t(index) * record_size(s);
}

void set_record_count(ERSTDeviceState* s, uint32_t count) {
    s->header->record_count = count;
    memory_region_set_dirty(s->hostmem_mr, 0, sizeof(ErstStorageHeader));
}

// Storage.

bool check_erst_backend_storage(ERSTDeviceState* s, Error** errp) {
    auto* header = reinterpret_cast<ErstStorageHeader*>(storage_base(s));
    s->header = header;

    // Copies, because a fresh store has no usable values here until the header is written at the
    // end.
    uint32_t size = header->record_size;
    uint32_t offset = header->storage_offset;
    // A zero magic means that no header was ever written. Any other unknown value is refused below
    // and not overwritten.
    const bool fresh = header->magic.get() == 0;
    if (fresh) {
        // The header goes in only once the settings are known to be good, so that a refused start-up leaves
        // the back end as it found it.
        size = s->default_record_size;
    }
    // Has to come before the divisions by size, which a header with a record size of 0 would
    // otherwise reach.
    if (size < ERST_RECORD_SIZE_MIN || !std::has_single_bit(size)) {
        error_set_msg(errp, "ERST record_size %u is invalid", size);
        return false;
    }
    if (fresh) {
        // The map has an entry for each record-sized unit of the storage, those under the header
        // and map included. With 64 KiB of storage and records of 8 KiB it ends at 24 + 8 * 8 =
        // 88, which rounds up to an offset of 8192: slots 1 to 7 hold records.
        const uint64_t map_end = sizeof(ErstStorageHeader) + sizeof(uint64_t) * uint64_t(s->storage_size / size);
        offset = uint32_t((map_end + size - 1) / size * size);
    } else if (header->magic.get() != ERST_STORE_MAGIC || offset % size != 0 ||
               header->version.get() != ERST_STORE_VERSION || header->reserved.get() != 0) {
        error_set_msg(errp, "ERST backend storage header is invalid");
        return false;
    }
    if (s->storage_size < size || s->storage_size % size != 0) {
        error_set_msg(errp, "ACPI ERST requires storage size be multiple of record size (%uKiB)", size / 1024);
        return false;
    }
    // The slots must lie after the map, which the guest's records would otherwise overwrite.
    const uint64_t map_end = sizeof(ErstStorageHeader) + sizeof(uint64_t) * uint64_t(s->storage_size / size);
    // A freshly computed offset needs no such test: each unit of at least 4096 bytes adds 8 bytes
    // of map, so the map fits. An offset equal to the storage size passes and leaves no slots.
    if (!fresh && (offset < map_end || offset > s->storage_size)) {
        error_set_msg(errp, "ERST backend storage header is invalid");
        return false;
    }
    if (fresh && s->hostmem_mr->read_only) {
        error_set_msg(errp, "ERST backend storage is read-only and has no header yet");
        return false;
    }
    if (fresh) {
        header->magic = ERST_STORE_MAGIC;
        header->record_size = size;
        header->storage_offset = offset;
        header->version = ERST_STORE_VERSION;
        header->reserved = 0;
        header->record_count = 0;
        memory_region_set_dirty(s->hostmem_mr, 0, sizeof(ErstStorageHeader));
    }
    s->first_record_index = offset / size;
    s->last_record_index = s->storage_size / size;
    return true;
}

/// The slot that holds `record_identifier`, or 0, which is never a slot (the header is there).
uint32_t lookup_erst_record(ERSTDeviceState* s, uint64_t record_identifier) {
    const uint32_t record_count = s->header->record_count;
    uint32_t seen = 0;
    // `seen` counts the occupied slots passed over, so a miss need not scan the whole map. With
    // two records, in slots 1 and 3, the search ends after slot 3.
    for (uint32_t index = s->first_record_index; index < s->last_record_index && seen < record_count; ++index) {
        const uint64_t id = map_id(s, index);
        // Skipped before the comparison, so a search for id 0 does not match a free slot.
        if (id == ERST_UNSPECIFIED_RECORD_ID) {
            continue;
        }
        if (id == record_identifier) {
            return index;
        }
        ++seen;
    }
    return 0;
}

// Takes the lowest free slot, so cleared slots are used again. 0 means that the store is full.
uint32_t find_free_slot(ERSTDeviceState* s) {
    for (uint32_t index = s->first_record_index; index < s->last_record_index; ++index) {
        if (map_id(s, index) == ERST_UNSPECIFIED_RECORD_ID) {
            return index;
        }
    }
    return 0;
}

/// The next stored record id from next_record_index on, all ones at the end (which restarts the walk).
uint64_t get_next_record_identifier(ERSTDeviceState* s) {
    // With records A in slot 1 and B in slot 3, successive calls give A, B, all ones and then A
    // again.
    if (s->header->record_count != 0 && s->next_record_index < s->last_record_index) {
        for (uint32_t index = s->next_record_index; index < s->last_record_index; ++index) {
            const uint64_t id = map_id(s, index);
            if (id != ERST_UNSPECIFIED_RECORD_ID) {
                // May become last_record_index; the next call then reports the end.
                s->next_record_index = index + 1;
                return id;
            }
        }
    }
    s->next_record_index = s->first_record_index;
    return ERST_EMPTY_END_RECORD_ID;
}

// Besides giving the first id this moves the shared walk, so the guest's next
// GET_RECORD_IDENTIFIER goes on from the second record.
uint64_t first_record_identifier(ERSTDeviceState* s) {
    s->next_record_index = s->first_record_index;
    return get_next_record_identifier(s);
}

/// Copies `length` bytes of a record into slot `index` and fills the rest of the slot with 0xFF.
void store_record(ERSTDeviceState* s, uint32_t index, const uint8_t* record, uint32_t length) {
    uint8_t* dest = slot(s, index);
    std::memcpy(dest, record, length);
    // `length` must not exceed the record size, or this count would wrap. The caller's check
    // against the exchange buffer, which is one record long, ensures that.
    std::memset(dest + length, 0xFF, record_size(s) - length);
    memory_region_set_dirty(s->hostmem_mr, uint64_t(index) * record_size(s), record_size(s));
}

ErstStatus write_erst_record(ERSTDeviceState* s) {
    const uint32_t e = exchange_size(s);
    // With a buffer of 8192 bytes the highest offset is 8064, where just the 128-byte header fits.
    if (s->record_offset > e - UEFI_CPER_RECORD_MIN_SIZE) {
        return STATUS_FAILED;
    }
    const uint8_t* record = exchange_buffer(s) + s->record_offset;
    // Length and id are each loaded once, because the guest can change the buffer at any time; the
    // value that was checked is the value used.
    const uint32_t length = load_le<uint32_t>(record + UEFI_CPER_RECORD_LENGTH_OFFSET);
    if (length < UEFI_CPER_RECORD_MIN_SIZE || length > e - s->record_offset) {
        return STATUS_FAILED;
    }
    const uint64_t id = load_le<uint64_t>(record + UEFI_CPER_RECORD_ID_OFFSET);
    if (id == ERST_UNSPECIFIED_RECORD_ID || id == ERST_EMPTY_END_RECORD_ID) {
        return STATUS_FAILED;
    }
    // A record with a known id keeps its slot and leaves the count alone, so it can be rewritten
    // even in a full store.
    uint32_t index = lookup_erst_record(s, id);
    if (index) {
        store_record(s, index, record, length);  // replaced in place
    } else {
        index = find_free_slot(s);
        if (!index) {
            return STATUS_NOT_ENOUGH_SPACE;
        }
        store_record(s, index, record, length);
        set_record_count(s, s->header->record_count + 1);
    }
    // Comes last, so the map names a new record only when its bytes are in the slot.
    set_map_id(s, index, id);
    return STATUS_SUCCESS;
}

ErstStatus read_erst_record(ERSTDeviceState* s) {
    if (s->header->record_count == 0) {
        return STATUS_RECORD_STORE_EMPTY;
    }
    const uint32_t e = exchange_size(s);
    // The id found here stays in record_identifier, so a repeated read gets the same record and
    // not the next one.
    if (s->record_identifier == ERST_UNSPECIFIED_RECORD_ID) {
        s->record_identifier = first_record_identifier(s);
    }
    // The all-ones id can come from the guest or from the search above, when the map holds no
    // record in spite of the count.
    if (s->record_identifier == ERST_EMPTY_END_RECORD_ID || s->record_offset > e - UEFI_CPER_RECORD_MIN_SIZE) {
        return STATUS_FAILED;
    }
    const uint32_t index = lookup_erst_record(s, s->record_identifier);
    if (!index) {
        // Tells the guest where a walk can begin.
        s->record_identifier = first_record_identifier(s);
        return STATUS_RECORD_NOT_FOUND;
    }
    const uint8_t* stored = slot(s, index);
    const uint32_t length = load_le<uint32_t>(stored + UEFI_CPER_RECORD_LENGTH_OFFSET);
    // The length is checked again because it comes from the storage, and because the offset may
    // differ from the one used for writing: a record of 8192 bytes does not fit behind an offset
    // of 4096.
    if (length < UEFI_CPER_RECORD_MIN_SIZE || length > e - s->record_offset) {
        return STATUS_FAILED;
    }
    // Copies the record without the 0xFF filling of its slot.
    std::memcpy(exchange_buffer(s) + s->record_offset, stored, length);
    memory_region_set_dirty(&s->exchange_mr, s->record_offset, length);
    return STATUS_SUCCESS;
}

ErstStatus clear_erst_record(ERSTDeviceState* s) {
    // Unlike a read, a clear does not take id 0 to mean the first record.
    if (s->record_identifier == ERST_UNSPECIFIED_RECORD_ID || s->record_identifier == ERST_EMPTY_END_RECORD_ID) {
        return STATUS_FAILED;
    }
    const uint32_t index = lookup_erst_record(s, s->record_identifier);
    if (!index) {
        return STATUS_RECORD_NOT_FOUND;
    }
    // The slot's bytes stay; only the map forgets them.
    set_map_id(s, index, ERST_UNSPECIFIED_RECORD_ID);
    // Lowered together with the map entry, which keeps the early stop in lookup_erst_record right.
    set_record_count(s, s->header->record_count - 1);
    return STATUS_SUCCESS;
}

uint8_t execute_operation(ERSTDeviceState* s) {
    // Storage mapped read-only keeps the records it holds.
    const bool changes_storage =
        s->operation == ACTION_BEGIN_WRITE_OPERATION || s->operation == ACTION_BEGIN_CLEAR_OPERATION;
    if (changes_storage && s->hostmem_mr->read_only) {
        return STATUS_FAILED;
    }
    switch (s->operation) {
    case ACTION_BEGIN_WRITE_OPERATION: return write_erst_record(s);
    case ACTION_BEGIN_READ_OPERATION: return read_erst_record(s);
    case ACTION_BEGIN_CLEAR_OPERATION: return clear_erst_record(s);
    // Both succeed without touching the storage.
    case ACTION_BEGIN_DUMMY_WRITE_OPERATION:
    case ACTION_END_OPERATION: return STATUS_SUCCESS;
    default: return STATUS_FAILED;
    }
}

// Registers.

void erst_perform_action(ERSTDeviceState* s, uint64_t action) {
    // Arguments are taken from reg_value and results are left there, so the guest writes the value
    // register before the action and reads it afterwards. Unknown actions are ignored.
    switch (action) {
    case ACTION_BEGIN_WRITE_OPERATION:
    case ACTION_BEGIN_READ_OPERATION:
    case ACTION_BEGIN_CLEAR_OPERATION:
    case ACTION_END_OPERATION:
    // Only notes the choice; no record moves before the execute action.
    case ACTION_BEGIN_DUMMY_WRITE_OPERATION: s->operation = uint8_t(action); break;
    case ACTION_SET_RECORD_OFFSET: s->record_offset = uint32_t(s->reg_value); break;
    case ACTION_EXECUTE_OPERATION:
        // Without the magic byte nothing runs and the status of the previous operation stays.
        if (uint8_t(s->reg_value) == ERST_EXECUTE_OPERATION_MAGIC) {
            s->busy_status = 1;
            s->command_status = execute_operation(s);
            s->busy_status = 0;
        }
        break;
    case ACTION_CHECK_BUSY_STATUS: s->reg_value = s->busy_status; break;
    case ACTION_GET_COMMAND_STATUS: s->reg_value = s->command_status; break;
    case ACTION_GET_RECORD_IDENTIFIER:
        // Each call moves the walk on, so asking twice gives two different ids.
        s->reg_value = get_next_record_identifier(s);
        s->command_status = STATUS_SUCCESS;
        break;
    case ACTION_SET_RECORD_IDENTIFIER: s->record_identifier = s->reg_value; break;
    case ACTION_GET_RECORD_COUNT: s->reg_value = s->header->record_count; break;
    // The address is asked for each time, because the guest can move the BAR.
    case ACTION_GET_ERROR_LOG_ADDRESS_RANGE: s->reg_value = pci_get_bar_addr(s, 1); break;
    case ACTION_GET_ERROR_LOG_ADDRESS_LENGTH: s->reg_value = exchange_size(s); break;
    case ACTION_GET_ERROR_LOG_ADDRESS_RANGE_ATTRIBUTES: s->reg_value = 0; break;
    case ACTION_GET_EXECUTE_OPERATION_TIMINGS: s->reg_value = ERST_EXECUTE_OPERATION_TIMINGS; break;
    default: break;
    }
}

void erst_reg_write(ERSTDeviceState* s, hwaddr addr, uint64_t val, unsigned size) {
    trace_acpi_erst_reg_write(addr, val, size);
    switch (addr) {
    case ERST_VALUE_OFFSET:
        // A 4-byte write replaces the low half and keeps the high one. Writing 0x11223344 at
        // offset 8 and 1 at offset 12 gives 0x111223344.
        if (size == 4) {
            s->reg_value = (s->reg_value & 0xFFFFFFFF00000000ULL) | uint32_t(val);
        } else {
            s->reg_value = val;
        }
        break;
    case ERST_VALUE_OFFSET + 4:
        // An 8-byte access here would run past the register and is ignored.
        if (size == 4) {
            s->reg_value = (s->reg_value & 0xFFFFFFFFULL) | (val << 32);
        }
        break;
    // Acts at once, so both halves of the value must already be in place. A write to the upper
    // half of this register falls to the default case.
    case ERST_ACTION_OFFSET: erst_perform_action(s, val); break;
    default: break;
    }
}

uint64_t erst_reg_read(ERSTDeviceState* s, hwaddr addr, unsigned size) {
    uint64_t val = 0;
    switch (addr) {
    case ERST_ACTION_OFFSET:
    case ERST_VALUE_OFFSET: val = addr == ERST_ACTION_OFFSET ? s->reg_action : s->reg_value; break;
    case ERST_ACTION_OFFSET + 4:
    case ERST_VALUE_OFFSET + 4:
        if (size == 4) {
            val = (addr == ERST_ACTION_OFFSET + 4 ? s->reg_action : s->reg_value) >> 32;
        }
        break;
    default: break;
    }
    // A 4-byte read of a register's low half has picked up all 64 bits; the upper ones are cut
    // here.
    if (size == 4) {
        val = uint32_t(val);
    }
    trace_acpi_erst_reg_read(addr, val, size);
    return val;
}

// Accesses are declared valid from 4 to 8 bytes, so the handlers need to tell only these two sizes
// apart.
constexpr MemoryRegionOps erst_reg_ops{
    .read = hook<erst_reg_read>,
    .write = hook<erst_reg_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 8},
    .impl = {.min_access_size = 4, .max_access_size = 8},
};

// Life cycle.

void erst_realizefn(ERSTDeviceState* s, Error** errp) {
    if (!s->hostmem) {
        error_set_msg(errp, "'memdev' property is not set");
        return;
    }
    // A backend serves one user at a time: a second one would write over the records of the first.
    if (host_memory_backend_is_mapped(s->hostmem)) {
        error_set_msg(errp, "can't use already busy memdev: %s", object_get_canonical_path_component(s->hostmem));
        return;
    }
    s->hostmem_mr = host_memory_backend_get_memory(s->hostmem);
    // The header's offsets and the slot indexes are 32 bits: a bigger store cannot be described, and cut to its
    // low bits it would be taken for a small one.
    const uint64_t storage_size = object_property_get_uint(s->hostmem, "size", &error_abort);
    if (storage_size > UINT32_MAX) {
        error_set_msg(errp, "ERST backend storage size %" PRIu64 " is too large, it must be below 4 GiB", storage_size);
        return;
    }
    s->storage_size = uint32_t(storage_size);
    // Sets the header pointer and the slot range, so it must run before record_size() is used for
    // the exchange buffer below.
    if (!check_erst_backend_storage(s, errp)) {
        return;
    }
    memory_region_init_with_ops(&s->iomem_mr, s, &erst_reg_ops, s, TYPE_ACPI_ERST, ERST_REG_SIZE);
    pci_register_bar(s, 0, PCI_BASE_ADDRESS_SPACE_MEMORY, &s->iomem_mr);
    // Sized by the record size in the store's header, which can differ from the property.
    if (!memory_region_init_ram_migratable(&s->exchange_mr, s, "erst.exchange", record_size(s), errp)) {
        return;
    }
    pci_register_bar(s, 1, PCI_BASE_ADDRESS_SPACE_MEMORY, &s->exchange_mr);
    // Claimed after the last step that can fail, so a failed realize leaves the backend free for
    // another device.
    host_memory_backend_set_mapped(s->hostmem, true);
    vmstate_register_ram_region(s->hostmem_mr, s);
    trace_acpi_erst_realizefn_out(s->storage_size);
}

// The storage leaves the device's migration state with it, so that a later realize can take it again.
void erst_exit(ERSTDeviceState* s) {
    if (s->hostmem) {
        // Undoes the last steps of realize in reverse order.
        vmstate_unregister_ram_region(s->hostmem_mr);
        host_memory_backend_set_mapped(s->hostmem, false);
    }
}

void erst_reset(ERSTDeviceState* s) {
    trace_acpi_erst_reset_in();
    // Clears the state of the operation in hand and restarts the walk; the records and their count
    // stay, as they must outlast a reboot.
    s->operation = 0;
    s->busy_status = 0;
    s->command_status = STATUS_SUCCESS;
    s->record_offset = 0;
    s->record_identifier = 0;
    s->next_record_index = s->first_record_index;
    trace_acpi_erst_reset_out(uint32_t(s->header->record_count));
}

int erst_post_load(ERSTDeviceState* s, int) {
    // Everything below reads the storage as it is after loading, through this pointer.
    s->header = reinterpret_cast<ErstStorageHeader*>(storage_base(s));
    trace_acpi_erst_post_load(static_cast<void*>(s->header), record_size(s));
    // The slot range was derived from the storage at realize; storage from the stream must agree with it, and an
    // index from the stream must lie in it.
    const uint32_t size = record_size(s);
    // The comparison with the exchange buffer comes first, so a record size of 0 is refused before
    // the division. A next index equal to the last one is valid: the walk stands at its end.
    if (size != exchange_size(s) || s->header->storage_offset.get() / size != s->first_record_index ||
        s->next_record_index < s->first_record_index || s->next_record_index > s->last_record_index) {
        return -EINVAL;
    }
    return 0;
}

constexpr Property erst_properties[] = {
    PROPERTY_LINK(ERSTDeviceState, hostmem, "memdev", TYPE_MEMORY_BACKEND),
    PROPERTY(ERSTDeviceState, default_record_size, "record_size", uint32_t(0x2000)),
};

// The slot range is not sent, since realize derives it on the receiving side; erst_post_load
// checks that it fits.
constexpr VMStateField erst_fields[] = {
    VMSTATE_PARENT(ERSTDeviceState, PCIDevice, vmstate_pci_device),
    VMSTATE(ERSTDeviceState, operation),
    VMSTATE(ERSTDeviceState, busy_status),
    VMSTATE(ERSTDeviceState, command_status),
    VMSTATE(ERSTDeviceState, record_offset),
    VMSTATE(ERSTDeviceState, reg_action),
    VMSTATE(ERSTDeviceState, reg_value),
    VMSTATE(ERSTDeviceState, record_identifier),
    VMSTATE(ERSTDeviceState, next_record_index),
};
constexpr VMStateDescription erst_vmstate{.name = "acpi-erst",
                                          .version_id = 1,
                                          .minimum_version_id = 1,
                                          .post_load = hook<erst_post_load>,
                                          .fields = erst_fields};

void erst_class_init(PCIDeviceClass* k) {
    k->realize = hook<erst_realizefn>;
    k->exit = hook<erst_exit>;
    k->vendor_id = PCI_VENDOR_ID_ZOVA;
    k->device_id = PCI_DEVICE_ID_ZOVA_ACPI_ERST;
    k->revision = 0;
    k->class_id = PCI_CLASS_OTHERS;
    k->reset = hook<erst_reset>;
    k->vmsd = &erst_vmstate;
    k->user_creatable = true;
    k->hotpluggable = false;
    k->categories |= DEVICE_CATEGORY_MISC;
    k->desc = "ACPI Error Record Serialization Table (ERST) device";
    device_class_set_props(k, erst_properties);
}

const TypeRegistration<ERSTDeviceState> erst_type{{
    .name = TYPE_ACPI_ERST,
    .parent = TYPE_PCI_DEVICE,
    .class_init = hook<erst_class_init>,
    .interfaces = {INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

// The table: for each action, the register accesses that carry it out.

struct ErstTableBuilder {
    AcpiByteArray& table;
    uint64_t bar0;
    // Counts the entries as they are written, because the table's header has to state their
    // number.
    uint32_t count = 0;

    // Appends one instruction entry of 32 bytes: four single bytes, a 12-byte register address,
    // the value and the mask.
    void entry(uint8_t action, uint8_t instruction, hwaddr reg, uint8_t width, uint64_t value) {
        build_append_int_le(table, action, 1);
        build_append_int_le(table, instruction, 1);
        build_append_int_le(table, 0, 1);  // flags
        build_append_int_le(table, 0, 1);  // reserved
        build_append_generic_address(table, AML_AS_SYSTEM_MEMORY, width, 0, width == 32 ? AML_AS_DWORD : AML_AS_QWORD,
                                     bar0 + reg);
        build_append_int_le(table, value, 8);
        // A shift by 64 bits is undefined in C++, so the full mask is written out; a width of 32
        // gives 0xFFFFFFFF.
        build_append_int_le(table, width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1, 8);
        ++count;
    }
    /// Writes the action into the action register.
    void action(uint8_t action) { entry(action, INST_WRITE_REGISTER_VALUE, ERST_ACTION_OFFSET, 32, action); }
    /// The action, then the result from the value register.
    void action_then_read(uint8_t action, uint8_t width) {
        // The parameter hides the method of the same name, hence `this->`.
        this->action(action);
        entry(action, INST_READ_REGISTER, ERST_VALUE_OFFSET, width, 0);
    }
};

}  // namespace

void build_erst(AcpiByteArray& table_data, BIOSLinker* linker, Object* erst_dev, const char* oem_id,
                const char* oem_table_id) {
    // This address goes into each entry, so the table fits the BAR only where it lies at this
    // moment.
    const uint64_t bar0 = pci_get_bar_addr(PCI_DEVICE(erst_dev), 0);
    trace_acpi_erst_pci_bar_0(bar0);

    AcpiTable table{.sig = "ERST", .rev = 1, .oem_id = oem_id, .oem_table_id = oem_table_id};
    acpi_table_begin(&table, &table_data);
    // The 36 bytes of the common table header and the three 4-byte fields from here on.
    build_append_int_le(table_data, 48, 4);  // serialization header length
    build_append_int_le(table_data, 0, 4);   // reserved
    // An offset and not a pointer, because appending entries can move the vector's memory.
    const size_t count_offset = table_data.size();
    build_append_int_le(table_data, 0, 4);  // instruction entry count, known at the end

    ErstTableBuilder b{table_data, bar0};
    for (uint8_t action : {ACTION_BEGIN_WRITE_OPERATION, ACTION_BEGIN_READ_OPERATION, ACTION_BEGIN_CLEAR_OPERATION,
                           ACTION_END_OPERATION}) {
        b.action(action);
    }
    // The guest's offset must be in the value register before the action is written, because the
    // device picks it up at that moment.
    b.entry(ACTION_SET_RECORD_OFFSET, INST_WRITE_REGISTER, ERST_VALUE_OFFSET, 32, 0);
    b.action(ACTION_SET_RECORD_OFFSET);
    // The magic value goes in first, or the device would ignore the execute action.
    b.entry(ACTION_EXECUTE_OPERATION, INST_WRITE_REGISTER_VALUE, ERST_VALUE_OFFSET, 32, ERST_EXECUTE_OPERATION_MAGIC);
    b.action(ACTION_EXECUTE_OPERATION);
    b.action(ACTION_CHECK_BUSY_STATUS);
    // A comparison and not a plain read: the guest gets true while the register reads 1, which
    // means busy.
    b.entry(ACTION_CHECK_BUSY_STATUS, INST_READ_REGISTER_VALUE, ERST_VALUE_OFFSET, 32, 0x01);
    b.action_then_read(ACTION_GET_COMMAND_STATUS, 32);
    // Read with 64 bits, as a record id fills the whole value register.
    b.action_then_read(ACTION_GET_RECORD_IDENTIFIER, 64);
    b.entry(ACTION_SET_RECORD_IDENTIFIER, INST_WRITE_REGISTER, ERST_VALUE_OFFSET, 64, 0);
    b.action(ACTION_SET_RECORD_IDENTIFIER);
    b.action_then_read(ACTION_GET_RECORD_COUNT, 32);
    b.action(ACTION_BEGIN_DUMMY_WRITE_OPERATION);
    b.action_then_read(ACTION_GET_ERROR_LOG_ADDRESS_RANGE, 64);
    b.action_then_read(ACTION_GET_ERROR_LOG_ADDRESS_LENGTH, 64);
    b.action_then_read(ACTION_GET_ERROR_LOG_ADDRESS_RANGE_ATTRIBUTES, 32);
    b.action_then_read(ACTION_GET_EXECUTE_OPERATION_TIMINGS, 64);
    // Fills in the placeholder now that the 27 entries are written; with 32 bytes each the table
    // comes to 48 + 864 = 912 bytes.
    store_le<uint32_t>(table_data.data() + count_offset, b.count);

    acpi_table_end(linker, &table);
}

}  // namespace zova
