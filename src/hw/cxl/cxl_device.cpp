// The CXL device register block and the primary mailbox with its command set.

#include "hw/cxl/cxl_device.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>

#include "base/async/clock.h"
#include "base/util/byte_order.h"
#include "base/util/log.h"
#include "base/util/uuid.h"
#include "machine/memory/host_memory_backend.h"

namespace zova {
namespace {

// Capability ids of the array.
constexpr uint16_t CXL_DEVICE_CAP_HDR1_OFFSET = 0x10;
// cxl_device_register_init_common publishes these three ids, each with the offset and length of
// its register block, so that software can find the blocks.
constexpr uint16_t CXL_DEVICE_STATUS_CAP_ID = 1, CXL_MAILBOX_CAP_ID = 2, CXL_MEMORY_DEVICE_CAP_ID = 0x4000;
constexpr uint8_t CXL_DEVICE_CAP_VERSION = 1;
// Must equal the number of cxl_device_cap_init calls, as software reads this many entries.
constexpr unsigned CXL_DEVICE_CAP_COUNT = 3;
// Media status ready and mailbox interface ready.
constexpr uint64_t CXL_MEMDEV_STATUS_READY = 0x14;

// Mailbox registers, by offset from the mailbox start.
enum MailboxReg : hwaddr {
    // CAP and CTRL are 32-bit registers, CMD and the two status registers 64-bit. The write
    // handlers tell them apart by access size as well as by offset.
    A_CXL_DEV_MAILBOX_CAP = 0x00,
    A_CXL_DEV_MAILBOX_CTRL = 0x04,
    A_CXL_DEV_MAILBOX_CMD = 0x08,
    A_CXL_DEV_MAILBOX_STS = 0x10,
    A_CXL_DEV_BG_CMD_STS = 0x18,
    A_CXL_DEV_CMD_PAYLOAD = 0x20,
};
constexpr uint32_t CXL_DEV_MAILBOX_CTRL_DOORBELL = 1;
constexpr uint64_t CXL_DEV_MAILBOX_CMD_LENGTH_SHIFT = 16;
// The length is 20 bits wide and sits above the 16-bit opcode, so this mask is 0xFFFFF0000.
constexpr uint64_t CXL_DEV_MAILBOX_CMD_LENGTH_MASK = ((uint64_t{1} << 20) - 1) << CXL_DEV_MAILBOX_CMD_LENGTH_SHIFT;
constexpr uint64_t CXL_DEV_MAILBOX_CMD_OPCODE_MASK = 0xFFFF;
constexpr uint64_t CXL_DEV_MAILBOX_STS_ERRNO_SHIFT = 32;

// cxl_process_mailbox places the handler's code in the status register from bit 32 up.
enum CXLRetCode : uint16_t {
    CXL_MBOX_SUCCESS = 0x0,
    CXL_MBOX_INVALID_INPUT = 0x2,
    CXL_MBOX_UNSUPPORTED = 0x3,
    CXL_MBOX_INTERNAL_ERROR = 0x4,
    CXL_MBOX_INVALID_PAYLOAD_LENGTH = 0x16,
};

// Effects of a command, for the command effects log.
constexpr uint16_t IMMEDIATE_CONFIG_CHANGE = 1u << 1;
constexpr uint16_t IMMEDIATE_DATA_CHANGE = 1u << 2;
constexpr uint16_t IMMEDIATE_POLICY_CHANGE = 1u << 3;
constexpr uint16_t IMMEDIATE_LOG_CHANGE = 1u << 4;

/// The command effects log's UUID, its bytes in the order of the text.
const std::array<uint8_t, 16>& cel_uuid() {
    // Parsed once, on the first call; later calls return a reference to the same bytes, which
    // stays valid for the life of the program.
    static const ZovaUUID uuid = [] {
        ZovaUUID parsed;
        const int rc = zova_uuid_from_text("0da9c0b5-bf41-4b78-8f79-96b1623b3f17", &parsed);
        assert(rc == 0);
        return parsed;
    }();
    return uuid.bytes;
}

// Command sets and commands.
enum CommandSet : uint8_t {
    // The set is the high byte of an opcode and the command the low byte, so LOGS with GET_LOG is
    // 0x0401.
    EVENTS = 0x01,
    FIRMWARE_UPDATE = 0x02,
    TIMESTAMP = 0x03,
    LOGS = 0x04,
    IDENTIFY = 0x40,
    CCLS = 0x41,
};
// Values repeat because each set numbers its commands from its own zero: GET_RECORDS, GET_INFO and
// GET_LSA mean something only together with their set.
enum : uint8_t {
    GET_RECORDS = 0x0,
    CLEAR_RECORDS = 0x1,
    GET_INTERRUPT_POLICY = 0x2,
    SET_INTERRUPT_POLICY = 0x3,
    GET_INFO = 0x0,
    TIMESTAMP_GET = 0x0,
    TIMESTAMP_SET = 0x1,
    GET_SUPPORTED = 0x0,
    GET_LOG = 0x1,
    MEMORY_DEVICE = 0x0,
    GET_PARTITION_INFO = 0x0,
    GET_LSA = 0x2,
    SET_LSA = 0x3,
};

// Turns off the exact length check in cxl_process_mailbox, though the payload size still bounds
// the length. A handler that reads its input under this setting must check `*len` itself, as
// cmd_ccls_set_lsa does.
constexpr uint16_t ANY_LENGTH = UINT16_MAX;

// Declared ahead because the handler type takes a CXLCmd pointer while CXLCmd itself holds a
// handler.
struct CXLCmd;
/// Input and output share the payload; `len` is the input length on entry and the output length on return.
using opcode_handler = CXLRetCode (*)(const CXLCmd* cmd, CXLDeviceState* cxl_dstate, uint16_t* len);

// A null `handler` marks an opcode that is not implemented: the mailbox refuses it and the effects
// log leaves it out.
struct CXLCmd {
    const char* name = nullptr;
    opcode_handler handler = nullptr;
    uint16_t in = 0;  ///< Expected input length, or ANY_LENGTH.
    uint16_t effect = 0;
};

// Because input and output overlap here, a handler has to load its request fields before it clears
// or fills the answer.
uint8_t* payload(CXLDeviceState* cxl_dstate) { return cxl_dstate->mbox_reg_state.data() + A_CXL_DEV_CMD_PAYLOAD; }

// static_cast checks nothing at run time, so `owner` must point to the CXLType3Dev that this state
// belongs to.
CXLType3Dev* owner_of(CXLDeviceState* cxl_dstate) { return static_cast<CXLType3Dev*>(cxl_dstate->owner); }

// The table demands one input byte, but its value does not change the answer.
CXLRetCode cmd_events_get_records(const CXLCmd*, CXLDeviceState* cxl_dstate, uint16_t* len) {
    // An empty event log: no records, nothing more to come.
    std::memset(payload(cxl_dstate), 0, 32);
    *len = 32;
    return CXL_MBOX_SUCCESS;
}

// Four zero bytes, whatever was set before, since cmd_events_accept stores nothing.
CXLRetCode cmd_events_get_interrupt_policy(const CXLCmd*, CXLDeviceState* cxl_dstate, uint16_t* len) {
    std::memset(payload(cxl_dstate), 0, 4);
    *len = 4;
    return CXL_MBOX_SUCCESS;
}

/// Clearing records and setting the interrupt policy are accepted and change nothing.
CXLRetCode cmd_events_accept(const CXLCmd*, CXLDeviceState*, uint16_t*) { return CXL_MBOX_SUCCESS; }

// Needs at least one capacity unit of memory, otherwise the command fails. The 80 bytes are
// cleared first, so unset fields read as zero rather than as leftovers of an earlier command.
CXLRetCode cmd_firmware_update_get_info(const CXLCmd*, CXLDeviceState* cxl_dstate, uint16_t* len) {
    if (cxl_dstate->mem_size < CXL_CAPACITY_MULTIPLIER) {
        return CXL_MBOX_INTERNAL_ERROR;
    }
    uint8_t* out = payload(cxl_dstate);
    std::memset(out, 0, 80);
    out[0] = 2;     // slots supported
    // The active slot is in the low three bits and the staged slot in the next three: 1 | 1 << 3 =
    // 0x09.
    out[1] = 0x09;  // active slot 1, staged slot 1
    out[2] = 0;     // capabilities
    // The text takes 14 characters and its terminator, which fits the 16-byte field.
    std::snprintf(reinterpret_cast<char*>(out + 0x10), 16, "KTRX VERSION 0");
    *len = 80;
    return CXL_MBOX_SUCCESS;
}

// Setting and reading the timestamp must use the same clock, because cmd_timestamp_get subtracts
// one reading from the other.
uint64_t virtual_now_ns() { return uint64_t(zova_clock_now_ns(ZovaClockType::Virtual)); }

// Returns the host's value advanced by the virtual time since it was set: with `host_set` 5000,
// `last_set` 200 and a clock of 350 the answer is 5150. Before the first set it is 0.
CXLRetCode cmd_timestamp_get(const CXLCmd*, CXLDeviceState* cxl_dstate, uint16_t* len) {
    uint64_t final_time = 0;
    if (cxl_dstate->timestamp.set) {
        final_time = cxl_dstate->timestamp.host_set + (virtual_now_ns() - cxl_dstate->timestamp.last_set);
    }
    store_le<uint64_t>(payload(cxl_dstate), final_time);
    *len = 8;
    return CXL_MBOX_SUCCESS;
}

// The table fixes the input at 8 bytes, so the load covers exactly what the guest sent. `*len`
// still holds that 8 on entry and is zeroed because the command returns no data.
CXLRetCode cmd_timestamp_set(const CXLCmd*, CXLDeviceState* cxl_dstate, uint16_t* len) {
    cxl_dstate->timestamp.set = true;
    cxl_dstate->timestamp.last_set = virtual_now_ns();
    cxl_dstate->timestamp.host_set = load_le<uint64_t>(payload(cxl_dstate));
    *len = 0;
    return CXL_MBOX_SUCCESS;
}

// The answer is a header with the log count, then one entry: the UUID in bytes 8-23 and the log's
// size in bytes 24-27. That size follows the entries cxl_initialize_mailbox recorded.
CXLRetCode cmd_logs_get_supported(const CXLCmd*, CXLDeviceState* cxl_dstate, uint16_t* len) {
    uint8_t* out = payload(cxl_dstate);
    std::memset(out, 0, 28);
    store_le<uint16_t>(out, 1);  // one log
    std::copy(cel_uuid().begin(), cel_uuid().end(), out + 8);
    store_le<uint32_t>(out + 24, uint32_t(cxl_dstate->cel_size() * sizeof(CXLCelEntry)));
    *len = 28;
    return CXL_MBOX_SUCCESS;
}

// The request holds the UUID in bytes 0-15, the offset in 16-19 and the length in 20-23. All of it
// is read before the final copy, which writes the answer over the same bytes.
CXLRetCode cmd_logs_get_log(const CXLCmd*, CXLDeviceState* cxl_dstate, uint16_t* len) {
    uint8_t* io = payload(cxl_dstate);
    // Both fields are widened to 64 bits so that their sum cannot wrap: 0xFFFFFFFF + 1 would be 0
    // in 32 bits and pass the range check.
    const uint64_t offset = load_le<uint32_t>(io + 16);
    const uint64_t length = load_le<uint32_t>(io + 20);
    if (offset + length > cxl_dstate->payload_size) {
        return CXL_MBOX_INVALID_INPUT;
    }
    if (!std::equal(cel_uuid().begin(), cel_uuid().end(), io)) {
        return CXL_MBOX_UNSUPPORTED;
    }
    // The log as bytes; whatever lies past its entries reads as zero.
    std::vector<uint8_t> log(cxl_dstate->payload_size, 0);
    // Each entry takes four bytes, opcode then effect, so entry 3 fills bytes 12-15. The second
    // condition stops before an entry that would not fit whole.
    for (size_t i = 0; i < cxl_dstate->cel_size() && (i + 1) * 4 <= log.size(); ++i) {
        store_le<uint16_t>(&log[i * 4], cxl_dstate->cel_log[i].opcode);
        store_le<uint16_t>(&log[i * 4 + 2], cxl_dstate->cel_log[i].effect);
    }
    std::copy_n(log.begin() + ptrdiff_t(offset), length, io);
    *len = uint16_t(length);
    return CXL_MBOX_SUCCESS;
}

// Capacities are reported in units of CXL_CAPACITY_MULTIPLIER, so a size that is not a whole
// number of units is refused instead of being rounded.
CXLRetCode cmd_identify_memory_device(const CXLCmd*, CXLDeviceState* cxl_dstate, uint16_t* len) {
    if (cxl_dstate->mem_size % CXL_CAPACITY_MULTIPLIER != 0) {
        return CXL_MBOX_INTERNAL_ERROR;
    }
    CXLType3Dev* ct3d = owner_of(cxl_dstate);
    uint8_t* out = payload(cxl_dstate);
    std::memset(out, 0, 0x43);
    char revision[17];
    // Printing yields 15 characters and a terminator, so the 16 bytes copied next are all
    // initialised.
    std::snprintf(revision, sizeof revision, "KTRX VERSION %02d", 0);
    std::memcpy(out, revision, 16);
    const uint64_t capacity = cxl_dstate->mem_size / CXL_CAPACITY_MULTIPLIER;
    // Total and persistent capacity are the same number, since all of the memory is reported as
    // persistent; the capacity fields not stored here stay zero.
    store_le<uint64_t>(out + 0x10, capacity);  // total
    store_le<uint64_t>(out + 0x20, capacity);  // persistent only
    store_le<uint32_t>(out + 0x38, uint32_t(CXL_TYPE3_GET_CLASS(ct3d)->get_lsa_size(ct3d)));
    *len = 0x43;
    return CXL_MBOX_SUCCESS;
}

// Applies the same whole-unit rule as the identify command and reports the same capacity, so the
// two answers agree. Every other field stays zero.
CXLRetCode cmd_ccls_get_partition_info(const CXLCmd*, CXLDeviceState* cxl_dstate, uint16_t* len) {
    if (cxl_dstate->mem_size % CXL_CAPACITY_MULTIPLIER != 0) {
        return CXL_MBOX_INTERNAL_ERROR;
    }
    uint8_t* out = payload(cxl_dstate);
    std::memset(out, 0, 32);
    store_le<uint64_t>(out + 8, cxl_dstate->mem_size / CXL_CAPACITY_MULTIPLIER);  // active persistent
    *len = 32;
    return CXL_MBOX_SUCCESS;
}

// The request is a 32-bit offset and a 32-bit length. Both are loaded before get_lsa writes the
// label data over them.
CXLRetCode cmd_ccls_get_lsa(const CXLCmd*, CXLDeviceState* cxl_dstate, uint16_t* len) {
    CXLType3Dev* ct3d = owner_of(cxl_dstate);
    const CXLType3Class* cvc = CXL_TYPE3_GET_CLASS(ct3d);
    uint8_t* io = payload(cxl_dstate);
    const uint64_t offset = load_le<uint32_t>(io);
    const uint64_t length = load_le<uint32_t>(io + 4);
    // The range must lie inside the label area, and the length must also fit the payload that
    // receives it. The operands are 64-bit, so large offsets do not wrap.
    if (offset + length > cvc->get_lsa_size(ct3d) || length > cxl_dstate->payload_size) {
        *len = 0;
        return CXL_MBOX_INVALID_INPUT;
    }
    *len = uint16_t(cvc->get_lsa(ct3d, io, length, offset));
    return CXL_MBOX_SUCCESS;
}

// `*len` covers the 8-byte header and the data after it. It is saved in `plen` and zeroed at once,
// so that no return path reports output.
CXLRetCode cmd_ccls_set_lsa(const CXLCmd*, CXLDeviceState* cxl_dstate, uint16_t* len) {
    constexpr uint16_t hdr_len = 8;  // offset and 4 reserved bytes
    CXLType3Dev* ct3d = owner_of(cxl_dstate);
    const CXLType3Class* cvc = CXL_TYPE3_GET_CLASS(ct3d);
    const uint16_t plen = *len;
    *len = 0;
    // An empty request succeeds and writes nothing.
    if (!plen) {
        return CXL_MBOX_SUCCESS;
    }
    const uint8_t* in = payload(cxl_dstate);
    const uint64_t offset = load_le<uint32_t>(in);
    // `plen` includes the header, so the header is added to the limit as well. For a 1024-byte
    // area, offset 1000 with 24 data bytes gives 1000 + 32 = 1024 + 8 and passes; one byte more is
    // refused. For a `plen` below 8 the offset loaded above may be stale, but the first test
    // refuses the request before it is used.
    if (plen < hdr_len || offset + plen > cvc->get_lsa_size(ct3d) + hdr_len) {
        return CXL_MBOX_INVALID_INPUT;
    }
    // A label area on a mapping that cannot be written keeps what it holds.
    if (host_memory_backend_get_memory(ct3d->lsa)->read_only) {
        return CXL_MBOX_UNSUPPORTED;
    }
    // A request with just the header arrives here with a data length of 0.
    cvc->set_lsa(ct3d, in + hdr_len, plen - hdr_len, offset);
    return CXL_MBOX_SUCCESS;
}

using CommandTable = std::array<std::array<CXLCmd, 256>, 256>;

// The row is the set and the column the command, so an opcode's two bytes index the table
// directly. Slots not assigned keep a null handler. The third value is the input length
// cxl_process_mailbox enforces, which lets fixed-length handlers load their fields without
// checking `*len`.
constexpr CommandTable make_cxl_cmd_set() {
    CommandTable t{};
    t[EVENTS][GET_RECORDS] = {"EVENTS_GET_RECORDS", cmd_events_get_records, 1, 0};
    t[EVENTS][CLEAR_RECORDS] = {"EVENTS_CLEAR_RECORDS", cmd_events_accept, ANY_LENGTH, IMMEDIATE_LOG_CHANGE};
    t[EVENTS][GET_INTERRUPT_POLICY] = {"EVENTS_GET_INTERRUPT_POLICY", cmd_events_get_interrupt_policy, 0, 0};
    t[EVENTS][SET_INTERRUPT_POLICY] = {"EVENTS_SET_INTERRUPT_POLICY", cmd_events_accept, 4, IMMEDIATE_CONFIG_CHANGE};
    t[FIRMWARE_UPDATE][GET_INFO] = {"FIRMWARE_UPDATE_GET_INFO", cmd_firmware_update_get_info, 0, 0};
    t[TIMESTAMP][TIMESTAMP_GET] = {"TIMESTAMP_GET", cmd_timestamp_get, 0, 0};
    t[TIMESTAMP][TIMESTAMP_SET] = {"TIMESTAMP_SET", cmd_timestamp_set, 8, IMMEDIATE_POLICY_CHANGE};
    t[LOGS][GET_SUPPORTED] = {"LOGS_GET_SUPPORTED", cmd_logs_get_supported, 0, 0};
    // 0x18 is the 16-byte UUID plus two 32-bit fields.
    t[LOGS][GET_LOG] = {"LOGS_GET_LOG", cmd_logs_get_log, 0x18, 0};
    t[IDENTIFY][MEMORY_DEVICE] = {"IDENTIFY_MEMORY_DEVICE", cmd_identify_memory_device, 0, 0};
    t[CCLS][GET_PARTITION_INFO] = {"CCLS_GET_PARTITION_INFO", cmd_ccls_get_partition_info, 0, 0};
    t[CCLS][GET_LSA] = {"CCLS_GET_LSA", cmd_ccls_get_lsa, 8, 0};
    // A command can have several effects, joined as bits: here 0x2 | 0x4 = 0x6.
    t[CCLS][SET_LSA] = {"CCLS_SET_LSA", cmd_ccls_set_lsa, ANY_LENGTH, IMMEDIATE_CONFIG_CHANGE | IMMEDIATE_DATA_CHANGE};
    return t;
}

// constinit makes the compiler reject the table unless it can be initialised at compile time, so
// lookups never depend on the order of static constructors.
constinit const CommandTable cxl_cmd_set = make_cxl_cmd_set();

// Registers.

/// Four-byte reads see the 32-bit half at their offset; the others see the whole 64-bit word.
uint64_t caps_reg_read(CXLDeviceState* cxl_dstate, hwaddr offset, unsigned size) {
    // Offset 0x14 falls in word 2, and 0x14 % 8 is 4, so the high half is returned: the block
    // offset of the first capability.
    if (size == 4) {
        const uint64_t word = cxl_dstate->caps_reg_state[offset / 8];
        return uint32_t(offset % 8 ? word >> 32 : word);
    }
    return cxl_dstate->caps_reg_state[offset / 8];
}

// The device status block has no state behind it; reads give 0 at every offset.
uint64_t dev_reg_read(CXLDeviceState*, hwaddr, unsigned) { return 0; }

uint64_t mdev_reg_read(CXLDeviceState*, hwaddr, unsigned) { return CXL_MEMDEV_STATUS_READY; }

// Serves as the write side of the capability, status and memory device blocks, which makes them
// read-only without an error to the guest.
void ignore_write(CXLDeviceState*, hwaddr, uint64_t, unsigned) {}

// Rounds the offset down to a multiple of the access size, which must be a power of two: a 4-byte
// read at 0x0A returns the word at 0x08.
uint64_t mailbox_reg_read(CXLDeviceState* cxl_dstate, hwaddr offset, unsigned size) {
    // Accesses are aligned to their size.
    return load_le_sized(cxl_dstate->mbox_reg_state.data() + (offset & ~hwaddr(size - 1)), size);
}

// Storing CTRL is what records the doorbell; mailbox_reg_write looks at the stored register
// afterwards and runs the command. Other offsets are logged and left unchanged.
void mailbox_mem_writel(CXLDeviceState* cxl_dstate, hwaddr offset, uint64_t value) {
    switch (offset) {
    case A_CXL_DEV_MAILBOX_CAP:
    case A_CXL_DEV_MAILBOX_CTRL: break;
    default: log_unimp("mailbox_mem_writel Unexpected 32-bit access to 0x%lx (WI)\n", offset); return;
    }
    store_le<uint32_t>(cxl_dstate->mbox_reg_state.data() + offset, uint32_t(value));
}

// Of the 64-bit registers just CMD takes a value from the guest. The two status registers drop
// writes silently, and anything else is logged.
void mailbox_mem_writeq(CXLDeviceState* cxl_dstate, hwaddr offset, uint64_t value) {
    switch (offset) {
    case A_CXL_DEV_MAILBOX_CMD: break;
    case A_CXL_DEV_BG_CMD_STS:
    case A_CXL_DEV_MAILBOX_STS: return;  // read-only
    default: log_unimp("mailbox_mem_writeq Unexpected 64-bit access to 0x%lx (WI)\n", offset); return;
    }
    store_le<uint64_t>(cxl_dstate->mbox_reg_state.data() + offset, value);
}

// The guest is expected to fill the payload and CMD first and to ring the doorbell in CTRL last,
// because the command runs from within that last write.
void mailbox_reg_write(CXLDeviceState* cxl_dstate, hwaddr offset, uint64_t value, unsigned size) {
    // Payload bytes accept every access size and return early, so filling the payload never starts
    // a command.
    if (offset >= A_CXL_DEV_CMD_PAYLOAD) {
        store_le_sized(cxl_dstate->mbox_reg_state.data() + offset, size, value);
        return;
    }
    switch (size) {
    case 4: mailbox_mem_writel(cxl_dstate, offset, value); break;
    case 8: mailbox_mem_writeq(cxl_dstate, offset, value); break;
    default:
        // The registers are written whole.
        log_guest_error("cxl mailbox: %u-byte write to 0x%lx ignored\n", size, offset);
        return;
    }
    // This must follow the store above, as it reads the doorbell back from the register state.
    // cxl_process_mailbox clears the bit before it returns, so the command is complete when the
    // guest's write ends and later writes do not run it again.
    const uint32_t ctrl = load_le<uint32_t>(cxl_dstate->mbox_reg_state.data() + A_CXL_DEV_MAILBOX_CTRL);
    if (ctrl & CXL_DEV_MAILBOX_CTRL_DOORBELL) {
        cxl_process_mailbox(cxl_dstate);
    }
}

constexpr MemoryRegionOps caps_ops{
    .read = hook<caps_reg_read>,
    .write = hook<ignore_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 8},
    .impl = {.min_access_size = 1, .max_access_size = 8},
};

constexpr MemoryRegionOps dev_ops{
    .read = hook<dev_reg_read>,
    .write = hook<ignore_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 8},
    .impl = {.min_access_size = 1, .max_access_size = 8},
};

// mailbox_reg_write chooses the register handler by access size, so changing the implementation
// sizes here would change which register writes it accepts.
constexpr MemoryRegionOps mailbox_ops{
    .read = hook<mailbox_reg_read>,
    .write = hook<mailbox_reg_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 8},
    .impl = {.min_access_size = 1, .max_access_size = 8},
};

// The implementation size is fixed at 8 because mdev_reg_read returns a whole 64-bit status word
// and ignores offset and size.
constexpr MemoryRegionOps mdev_ops{
    .read = hook<mdev_reg_read>,
    .write = hook<ignore_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 8},
    .impl = {.min_access_size = 8, .max_access_size = 8},
};

// `index` counts from 1, as the array header comes first: entry 1 begins at byte 0x10, which is
// word 2. The first word holds id, version and, in its high half, the block's offset; the next
// word holds the length. For the mailbox the low half is 0x00010002.
void cxl_device_cap_init(CXLDeviceState* cxl_dstate, unsigned index, uint16_t id, uint32_t offset, uint32_t length) {
    const size_t at = (CXL_DEVICE_CAP_HDR1_OFFSET + CXL_DEVICE_CAP_REG_SIZE * (index - 1)) / 8;
    cxl_dstate->caps_reg_state[at] = uint64_t(id) | uint64_t(CXL_DEVICE_CAP_VERSION) << 16 | uint64_t(offset) << 32;
    cxl_dstate->caps_reg_state[at + 1] = length;
}

}  // namespace

// Creates the regions but no contents, which cxl_device_register_init_common supplies. All four
// use `cxl_dstate` as their opaque pointer, so it must not move while they exist.
void cxl_device_register_block_init(Object* owner, CXLDeviceState* cxl_dstate) {
    memory_region_init_container(&cxl_dstate->device_registers, owner, "device-registers", CXL_DEVICE_REGISTERS_SIZE);
    memory_region_init_with_ops(&cxl_dstate->caps, owner, &caps_ops, cxl_dstate, "cap-array", CXL_CAPS_SIZE);
    memory_region_init_with_ops(&cxl_dstate->device, owner, &dev_ops, cxl_dstate, "device-status",
                                CXL_DEVICE_STATUS_REGISTERS_LENGTH);
    memory_region_init_with_ops(&cxl_dstate->mailbox, owner, &mailbox_ops, cxl_dstate, "mailbox",
                                CXL_MAILBOX_REGISTERS_LENGTH);
    memory_region_init_with_ops(&cxl_dstate->memory_device, owner, &mdev_ops, cxl_dstate, "memory device caps",
                                CXL_MEMORY_DEVICE_REGISTERS_LENGTH);
    // The blocks are attached at the same offsets that the capability entries advertise; changing
    // one side alone would send software to the wrong registers.
    memory_region_attach_subregion(&cxl_dstate->device_registers, 0, &cxl_dstate->caps);
    memory_region_attach_subregion(&cxl_dstate->device_registers, CXL_DEVICE_STATUS_REGISTERS_OFFSET,
                                   &cxl_dstate->device);
    memory_region_attach_subregion(&cxl_dstate->device_registers, CXL_MAILBOX_REGISTERS_OFFSET, &cxl_dstate->mailbox);
    memory_region_attach_subregion(&cxl_dstate->device_registers, CXL_MEMORY_DEVICE_REGISTERS_OFFSET,
                                   &cxl_dstate->memory_device);
}

// Rebuilds the capability array and clears the mailbox, including its payload and any command in
// it. The timestamp and the memory size are left as they are.
void cxl_device_register_init_common(CXLDeviceState* cxl_dstate) {
    cxl_dstate->caps_reg_state.fill(0);
    // The capabilities array register: id 0, version 1, three capabilities.
    cxl_dstate->caps_reg_state[0] = uint64_t(1) << 16 | uint64_t(CXL_DEVICE_CAP_COUNT) << 32;
    cxl_device_cap_init(cxl_dstate, 1, CXL_DEVICE_STATUS_CAP_ID, CXL_DEVICE_STATUS_REGISTERS_OFFSET,
                        CXL_DEVICE_STATUS_REGISTERS_LENGTH);
    cxl_device_cap_init(cxl_dstate, 2, CXL_MAILBOX_CAP_ID, CXL_MAILBOX_REGISTERS_OFFSET, CXL_MAILBOX_REGISTERS_LENGTH);
    cxl_device_cap_init(cxl_dstate, 3, CXL_MEMORY_DEVICE_CAP_ID, CXL_MEMORY_DEVICE_REGISTERS_OFFSET,
                        CXL_MEMORY_DEVICE_REGISTERS_LENGTH);

    cxl_dstate->mbox_reg_state.fill(0);
    // Software learns the payload size from this shift, while the handlers check against
    // `payload_size`. The two constants must describe the same size, or requests that look valid
    // to software would be refused.
    store_le<uint32_t>(cxl_dstate->mbox_reg_state.data() + A_CXL_DEV_MAILBOX_CAP, CXL_MAILBOX_PAYLOAD_SHIFT);
    cxl_dstate->payload_size = CXL_MAILBOX_MAX_PAYLOAD_SIZE;
    cxl_initialize_mailbox(cxl_dstate);
}

// Derives the effects log from the command table, so a new table entry shows up in the log by
// itself. Clearing first prevents duplicates when the device is initialised again.
void cxl_initialize_mailbox(CXLDeviceState* cxl_dstate) {
    cxl_dstate->cel_log.clear();
    for (unsigned set = 0; set < 256; ++set) {
        for (unsigned cmd = 0; cmd < 256; ++cmd) {
            // Entries come out in rising opcode order, and those past CXL_CEL_MAX_ENTRIES are left
            // out. CCLS with SET_LSA becomes opcode 0x4103 with effect 0x6.
            if (cxl_cmd_set[set][cmd].handler && cxl_dstate->cel_log.size() < CXL_CEL_MAX_ENTRIES) {
                cxl_dstate->cel_log.push_back({uint16_t(set << 8 | cmd), cxl_cmd_set[set][cmd].effect});
            }
        }
    }
}

// Runs one command to its end: decode CMD, check the length, call the handler, then publish the
// result in CTRL, STS and CMD. Every outcome passes through the same ending, so a refused command
// also clears the doorbell and reports a status.
void cxl_process_mailbox(CXLDeviceState* cxl_dstate) {
    uint8_t* regs = cxl_dstate->mbox_reg_state.data();
    uint64_t command_reg = load_le<uint64_t>(regs + A_CXL_DEV_MAILBOX_CMD);
    // A command register of 0x84102 splits into set 0x41, command 0x02 and length 8, which is
    // GET_LSA with its exact input length.
    const uint8_t set = uint8_t(command_reg >> 8);
    const uint8_t cmd = uint8_t(command_reg);
    const uint64_t length = (command_reg & CXL_DEV_MAILBOX_CMD_LENGTH_MASK) >> CXL_DEV_MAILBOX_CMD_LENGTH_SHIFT;
    const CXLCmd* cxl_cmd = &cxl_cmd_set[set][cmd];
    uint16_t len = 0;
    CXLRetCode ret;
    if (cxl_cmd->handler) {
        // The handlers read their input from the payload, which a longer length would overrun.
        if (length <= cxl_dstate->payload_size && (length == cxl_cmd->in || cxl_cmd->in == ANY_LENGTH)) {
            // The narrowing to 16 bits comes after the length check, so an oversized 20-bit length
            // is refused before its upper bits could be lost.
            len = uint16_t(length);
            ret = cxl_cmd->handler(cxl_cmd, cxl_dstate, &len);
        } else {
            ret = CXL_MBOX_INVALID_PAYLOAD_LENGTH;
        }
    } else {
        log_unimp("Command %04xh not implemented\n", unsigned(set) << 8 | cmd);
        ret = CXL_MBOX_UNSUPPORTED;
    }

    // A refused command has no output: the input it was given is not an answer.
    if (ret != CXL_MBOX_SUCCESS) {
        len = 0;
    }

    uint32_t ctrl = load_le<uint32_t>(regs + A_CXL_DEV_MAILBOX_CTRL);
    // Just the doorbell bit is cleared; the other control bits keep what the guest wrote.
    store_le<uint32_t>(regs + A_CXL_DEV_MAILBOX_CTRL, ctrl & ~CXL_DEV_MAILBOX_CTRL_DOORBELL);
    // The whole status register is replaced, so nothing of the previous command's result remains.
    // A return code of 0x16 is stored as 0x1600000000.
    store_le<uint64_t>(regs + A_CXL_DEV_MAILBOX_STS, uint64_t(ret) << CXL_DEV_MAILBOX_STS_ERRNO_SHIFT);
    // The opcode is cleared and the length field now carries the output length: a successful
    // TIMESTAMP_GET turns 0x300 into 0x80000. Bits above the length field are kept.
    command_reg &= ~(CXL_DEV_MAILBOX_CMD_OPCODE_MASK | CXL_DEV_MAILBOX_CMD_LENGTH_MASK);
    command_reg |= uint64_t(len) << CXL_DEV_MAILBOX_CMD_LENGTH_SHIFT;
    store_le<uint64_t>(regs + A_CXL_DEV_MAILBOX_CMD, command_reg);
}

}  // namespace zova
