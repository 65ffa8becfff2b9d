// "arm-gicv3-its": the interrupt translation service, which turns a device's write of an EventID into an LPI
// (or, on a GICv4, a virtual LPI) of the linked GICv3. The tables are in guest memory and the ITS keeps no copy of
// them: every command and translation reads what it needs and writes back what it changes. The guest changes the
// tables only through commands in a queue in its memory.

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/intc/arm_gicv3.h"
#include "hw/pci/msi.h"

namespace zova {
namespace {

// Guest accesses arrive through two 64 KiB frames, one of control registers and one where a
// device's store becomes an interrupt. Setting the enable bit decodes GITS_BASER and GITS_CBASER
// into the table and queue descriptors, and writes to those registers are ignored while the bit is
// set. process_cmdq then runs 32-byte commands from CREADR to CWRITER through its_dispatch. Device
// writes share do_process_its_cmd with INT, CLEAR and DISCARD: device entry, translation entry,
// collection or vPE entry, then a call on the redistributor. A handler that meets a bad command
// skips it, and one whose memory access fails stalls the queue.
ZOVA_TRACE_EVENT(gicv3_its_read, "GICv3 ITS read: offset 0x%lx data 0x%lx size %u");
ZOVA_TRACE_EVENT(gicv3_its_write, "GICv3 ITS write: offset 0x%lx data 0x%lx size %u");
ZOVA_TRACE_EVENT(gicv3_its_badread, "GICv3 ITS read: offset 0x%lx size %u: error");
ZOVA_TRACE_EVENT(gicv3_its_badwrite, "GICv3 ITS write: offset 0x%lx data 0x%lx size %u: error");
ZOVA_TRACE_EVENT(gicv3_its_translation_write, "GICv3 ITS TRANSLATER write: offset 0x%lx data 0x%lx size %u "
                                              "requester_id 0x%x");
// The offset traced here is the slot number, not a byte offset: slot 3 lies at byte 96 of the
// queue.
ZOVA_TRACE_EVENT(gicv3_its_process_command, "GICv3 ITS: processing command at offset 0x%x: 0x%x");
ZOVA_TRACE_EVENT(gicv3_its_cmd_unknown, "GICv3 ITS: unknown command 0x%x");
ZOVA_TRACE_EVENT(gicv3_its_cmd_int, "GICv3 ITS: command INT DeviceID 0x%x EventID 0x%x");
ZOVA_TRACE_EVENT(gicv3_its_cmd_clear, "GICv3 ITS: command CLEAR DeviceID 0x%x EventID 0x%x");
ZOVA_TRACE_EVENT(gicv3_its_cmd_discard, "GICv3 ITS: command DISCARD DeviceID 0x%x EventID 0x%x");
ZOVA_TRACE_EVENT(gicv3_its_cmd_sync, "GICv3 ITS: command SYNC");
// The ITT address is traced shifted right by 8, so a table at 0x80001200 appears as 0x800012.
ZOVA_TRACE_EVENT(gicv3_its_cmd_mapd, "GICv3 ITS: command MAPD DeviceID 0x%x Size 0x%x ITT_addr 0x%lx V %d");
ZOVA_TRACE_EVENT(gicv3_its_cmd_mapc, "GICv3 ITS: command MAPC ICID 0x%x RDbase 0x%lx V %d");
ZOVA_TRACE_EVENT(gicv3_its_cmd_mapi, "GICv3 ITS: command MAPI DeviceID 0x%x EventID 0x%x ICID 0x%x");
ZOVA_TRACE_EVENT(gicv3_its_cmd_mapti, "GICv3 ITS: command MAPTI DeviceID 0x%x EventID 0x%x ICID 0x%x pINTID 0x%x");
ZOVA_TRACE_EVENT(gicv3_its_cmd_inv, "GICv3 ITS: command INV DeviceID 0x%x EventID 0x%x");
ZOVA_TRACE_EVENT(gicv3_its_cmd_invall, "GICv3 ITS: command INVALL");
ZOVA_TRACE_EVENT(gicv3_its_cmd_movall, "GICv3 ITS: command MOVALL RDbase1 0x%lx RDbase2 0x%lx");
ZOVA_TRACE_EVENT(gicv3_its_cmd_movi, "GICv3 ITS: command MOVI DeviceID 0x%x EventID 0x%x ICID 0x%x");
ZOVA_TRACE_EVENT(gicv3_its_cmd_vmapi, "GICv3 ITS: command VMAPI DeviceID 0x%x EventID 0x%x "
                                      "vPEID 0x%x Dbell_pINTID 0x%x");
ZOVA_TRACE_EVENT(gicv3_its_cmd_vmapti, "GICv3 ITS: command VMAPTI DeviceID 0x%x EventID 0x%x "
                                       "vPEID 0x%x vINTID 0x%x Dbell_pINTID 0x%x");
ZOVA_TRACE_EVENT(gicv3_its_cmd_vmapp, "GICv3 ITS: command VMAPP vPEID 0x%x RDbase 0x%lx V %d "
                                      "VPT_addr 0x%lx VPT_size 0x%x");
ZOVA_TRACE_EVENT(gicv3_its_cmd_vmovp, "GICv3 ITS: command VMOVP vPEID 0x%x RDbase 0x%lx");
ZOVA_TRACE_EVENT(gicv3_its_cmd_vsync, "GICv3 ITS: command VSYNC");
ZOVA_TRACE_EVENT(gicv3_its_cmd_vmovi, "GICv3 ITS: command VMOVI DeviceID 0x%x EventID 0x%x "
                                      "vPEID 0x%x D %d Dbell_pINTID 0x%x");
ZOVA_TRACE_EVENT(gicv3_its_cmd_vinvall, "GICv3 ITS: command VINVALL vPEID 0x%x");
ZOVA_TRACE_EVENT(gicv3_its_dte_read, "GICv3 ITS: Device Table read for DeviceID 0x%x: valid %d size 0x%x "
                                     "ITTaddr 0x%lx");
ZOVA_TRACE_EVENT(gicv3_its_dte_read_fault, "GICv3 ITS: Device Table read for DeviceID 0x%x: faulted");
// ITTaddr is traced shifted right by 8, as for MAPD, while the Device Table read event carries the
// whole address. Shift one of them before comparing the two.
ZOVA_TRACE_EVENT(gicv3_its_dte_write, "GICv3 ITS: Device Table write for DeviceID 0x%x: valid "
                                      "%d size 0x%x ITTaddr 0x%lx");
ZOVA_TRACE_EVENT(gicv3_its_cte_read, "GICv3 ITS: Collection Table read for ICID 0x%x: valid %d RDBase 0x%x");
ZOVA_TRACE_EVENT(gicv3_its_cte_read_fault, "GICv3 ITS: Collection Table read for ICID 0x%x: faulted");
ZOVA_TRACE_EVENT(gicv3_its_cte_write, "GICv3 ITS: Collection Table write for ICID 0x%x: valid %d RDBase 0x%x");
// VPTaddr is address bits 51:16 as held in the entry; shift it left by 16 to get the guest
// address.
ZOVA_TRACE_EVENT(gicv3_its_vte_read, "GICv3 ITS: vPE Table read for vPEID 0x%x: valid %d "
                                     "VPTsize 0x%x VPTaddr 0x%lx RDbase 0x%x");
ZOVA_TRACE_EVENT(gicv3_its_vte_read_fault, "GICv3 ITS: vPE Table read for vPEID 0x%x: faulted");
ZOVA_TRACE_EVENT(gicv3_its_vte_write, "GICv3 ITS: vPE Table write for vPEID 0x%x: valid %d "
                                      "VPTsize 0x%x VPTaddr 0x%lx RDbase 0x%x");
ZOVA_TRACE_EVENT(gicv3_its_ite_read, "GICv3 ITS: Interrupt Table read for ITTaddr 0x%lx "
                                     "EventID 0x%x: valid %d inttype %d intid 0x%x icid 0x%x vpeid 0x%x "
                                     "doorbell 0x%x");
ZOVA_TRACE_EVENT(gicv3_its_ite_read_fault, "GICv3 ITS: Interrupt Table read for ITTaddr 0x%lx EventID 0x%x: faulted");
ZOVA_TRACE_EVENT(gicv3_its_ite_write, "GICv3 ITS: Interrupt Table write for ITTaddr 0x%lx "
                                      "EventID 0x%x: valid %d inttype %d intid 0x%x icid 0x%x vpeid 0x%x "
                                      "doorbell 0x%x");

constexpr char TYPE_ARM_GICV3_ITS_COMMON[] = "arm-gicv3-its-common";
constexpr char TYPE_ARM_GICV3_ITS[] = "arm-gicv3-its";

// These are offsets within a 64 KiB frame. GITS_TRANSLATER belongs to the translation frame, and
// the others are decoded by the control frame's handlers.
enum ItsReg : hwaddr {
    GITS_CTLR = 0x0000,
    GITS_IIDR = 0x0004,
    GITS_TYPER = 0x0008,
    GITS_CBASER = 0x0080,
    GITS_CWRITER = 0x0088,
    GITS_CREADR = 0x0090,
    GITS_BASER = 0x0100,
    GITS_IDREGS = 0xffd0,
    GITS_TRANSLATER = 0x0040,
};

constexpr uint32_t GITS_CTLR_ENABLED = 1u << 0;
constexpr uint32_t GITS_CTLR_QUIESCENT = 1u << 31;
constexpr uint64_t GITS_CREADR_STALLED = 1u << 0;
// Bits 19:5 of CREADR and CWRITER. Since a command is 32 bytes, the field read as a number is the
// slot index: 0x60 is slot 3.
constexpr uint64_t GITS_CQ_OFFSET_MASK = 0x7fffu << 5;
// Bits 58:56 (table type) and 52:48 (entry size minus one). The guest can't change these, so
// extract_table_params finds the type and entry size that reset gave the register.
constexpr uint64_t GITS_BASER_RO_MASK = 0x071f000000000000;
constexpr uint64_t GITS_BASER_VALID = 1ull << 63;
constexpr uint64_t GITS_BASER_INDIRECT = 1ull << 62;
constexpr uint32_t GITS_ITT_TYPE_PHYSICAL = 1;
constexpr uint32_t GITS_ITT_TYPE_VIRTUAL = 0;
// The three widths are held as bits minus one, the form GITS_TYPER reports: 15 stands for 16 bits.
// ITS_IDBITS is also the largest size that MAPD and VMAPP accept.
constexpr int ITS_IDBITS = 15;
constexpr int ITS_DEVBITS = 15;
constexpr int ITS_CIDBITS = 15;
// One 8-byte word plus one 4-byte word, as its_read_ite and its_write_ite lay them out. The guest
// sizes its tables from the value reported in GITS_TYPER, so the layout and this number must
// change together.
constexpr int ITS_ITT_ENTRY_SIZE = 12;
// A doorbell field with this value means that no doorbell is wanted; it lies below the LPI range,
// so it can't clash with a real one.
constexpr uint32_t INTID_NO_DOORBELL = 1023;
constexpr int GITS_CMDQ_ENTRY_SIZE = 32;

// Values of GITS_BASER bits 58:56, compared directly in extract_table_params.
enum GitsBaserType : uint32_t { GITS_BASER_TYPE_DEVICE = 1, GITS_BASER_TYPE_VPE = 2, GITS_BASER_TYPE_COLLECTION = 4 };

// The command number is the low byte of a packet's first 64-bit word.
enum ItsCmd : uint8_t {
    GITS_CMD_MOVI = 0x01,
    GITS_CMD_INT = 0x03,
    GITS_CMD_CLEAR = 0x04,
    GITS_CMD_SYNC = 0x05,
    GITS_CMD_MAPD = 0x08,
    GITS_CMD_MAPC = 0x09,
    GITS_CMD_MAPTI = 0x0a,
    GITS_CMD_MAPI = 0x0b,
    GITS_CMD_INV = 0x0c,
    GITS_CMD_INVALL = 0x0d,
    GITS_CMD_MOVALL = 0x0e,
    GITS_CMD_DISCARD = 0x0f,
    GITS_CMD_VMOVI = 0x21,
    GITS_CMD_VMOVP = 0x22,
    GITS_CMD_VSYNC = 0x25,
    GITS_CMD_VMAPP = 0x29,
    GITS_CMD_VMAPTI = 0x2a,
    GITS_CMD_VMAPI = 0x2b,
    GITS_CMD_VINVALL = 0x2d,
};

// STALL means that guest memory could not be read or written; the queue stops with the command
// still at its head. CONTINUE means that the command was rejected and is skipped. DONE means
// success. The queue treats the last two alike, but handlers use DONE to decide whether to go on
// to their next step.
enum ItsCmdResult { ITS_CMD_STALL = 0, ITS_CMD_CONTINUE = 1, ITS_CMD_DONE = 2 };
// NONE marks a device's write to the translation frame, as opposed to a queued command; it raises
// the interrupt just as INTERRUPT does.
enum ItsCmdType { NONE = 0, CLEAR = 1, DISCARD = 2, INTERRUPT = 3 };

// The decoded form of one GITS_BASER register. It is refreshed when the guest writes GITS_CTLR
// with the enable bit set and after a migration load, not when the register is written.
struct ItsTableDesc {
    bool indirect = false;
    // Held as the true size in bytes, 1 to 32, after adding one to the register field, so
    // divisions by it in a filled descriptor can't be by zero.
    uint16_t entry_size = 0;
    uint32_t page_size = 0;
    uint32_t num_ids = 0;  ///< 0: the table is unusable.
    uint64_t base_addr = 0;
};

// Stays at zero slots while CBASER lacks its valid bit. process_cmdq then finds even offset 0 out
// of range and runs nothing.
struct ItsCmdQueueDesc {
    uint32_t num_slots = 0;
    uint64_t base_addr = 0;
};

// The registers are the state that counts: the descriptors below them can be rebuilt from baser,
// cbaser and typer at any time, and so they are not migrated.
struct GICv3ITSState : SysBusDevice {
    MemoryRegion iomem_container;
    MemoryRegion iomem_control;
    MemoryRegion iomem_translation;
    // Set through the "parent-gicv3" link before realize, which fails without it. The ITS also
    // borrows this GIC's address space for its table and queue accesses.
    GICv3State* gicv3 = nullptr;

    uint32_t ctlr = 0;
    uint32_t iidr = 0;
    // Computed once in realize from the GIC's revision. Reset leaves it alone and migration does
    // not carry it.
    uint64_t typer = 0;
    uint64_t cbaser = 0;
    uint64_t cwriter = 0;
    // Holds the read slot in bits 19:5 and the stalled flag in bit 0.
    uint64_t creadr = 0;
    // A register that is zero is one this ITS does not implement, and writes to it are dropped.
    // The implemented ones can't become zero, because their read-only type bits survive each guest
    // write.
    uint64_t baser[8] = {};

    ItsTableDesc device_table;
    ItsTableDesc collection_table;
    ItsTableDesc vpe_table;
    ItsCmdQueueDesc cmd_queue;

    /// The queue is being run: a table store aimed at our own registers must not start it again.
    bool cmdq_running = false;
};

// Hooks that a concrete type may fill in. A null pre_save or post_load is skipped, and a null
// deliver_msi counts as -ENOSYS.
struct ARMGICv3ITSCommonClass : SysBusDeviceClass {
    // Returns a positive number on success. Zero or a negative errno is logged as a failure by
    // gicv3_its_trans_write.
    int (*deliver_msi)(GICv3ITSState* s, uint32_t data, uint16_t requester_id) = nullptr;
    void (*pre_save)(GICv3ITSState* s) = nullptr;
    void (*post_load)(GICv3ITSState* s) = nullptr;
};

struct ARMGICv3ITSClass : ARMGICv3ITSCommonClass {
    // The common type's reset, kept because its_device_reset replaces it in the class and still
    // has to run it first.
    DeviceReset parent_reset = nullptr;
};

constexpr ObjectCast<GICv3ITSState> ARM_GICV3_ITS_COMMON{TYPE_ARM_GICV3_ITS_COMMON};
constexpr ClassOf<ARMGICv3ITSCommonClass> ARM_GICV3_ITS_COMMON_GET_CLASS{TYPE_ARM_GICV3_ITS_COMMON};
constexpr ClassOf<ARMGICv3ITSClass> ARM_GICV3_ITS_GET_CLASS{TYPE_ARM_GICV3_ITS};

// Decoded table entries.

struct ItsDeviceEntry {
    bool valid = false;
    // Number of EventID bits minus one: 4 gives 32 events.
    uint32_t size = 0;
    // Byte address of the device's interrupt translation table, a multiple of 256 because the
    // entry stores it without its low 8 bits.
    uint64_t ittaddr = 0;
};

struct ItsCollectionEntry {
    bool valid = false;
    // Index of the target redistributor in gicv3->cpu, not an address.
    uint32_t rdbase = 0;
};

struct ItsVpeEntry {
    bool valid = false;
    // Number of virtual INTID bits minus one: 13 allows INTIDs below 16384.
    uint32_t vptsize = 0;
    uint64_t vptaddr = 0;  ///< Address bits 51:16, as stored.
    uint32_t rdbase = 0;
};

struct ItsTranslationEntry {
    bool valid = false;
    // Selects which of the fields below count: a physical entry is routed by icid, a virtual one
    // by vpeid and doorbell.
    uint32_t inttype = 0;
    uint32_t intid = 0;
    uint32_t doorbell = 0;
    uint32_t icid = 0;
    uint32_t vpeid = 0;
};

// Extracts `length` bits starting at `shift`: field(0x8003, 2, 24) is 0x2000. The length must stay
// below 64, since a shift by the full width is undefined.
constexpr uint64_t field(uint64_t value, int shift, int length) { return (value >> shift) & ((1ull << length) - 1); }

// Bit 1 of GITS_TYPER, which realize sets for a GIC revision above 3. It gates the vPE commands
// and the use of virtual translation entries.
bool its_feature_virtual(const GICv3ITSState* s) { return s->typer & (1u << 1); }

// The upper bound is exclusive. The check matters because INTIDs come from the guest, both in
// commands and in table entries that it can overwrite.
bool intid_in_lpi_range(uint32_t id) { return id >= GICV3_LPI_INTID_START && id < (1u << (GICD_TYPER_IDBITS + 1)); }

bool valid_doorbell(uint32_t id) { return id == INTID_NO_DOORBELL || intid_in_lpi_range(id); }

// Turns the address field of a GITS_BASER value into a byte address. With 64 KiB pages, a low word
// of 0x80003200 gives 0x0003000080000000: bits 15:12 hold 3, which moves to bits 51:48. With
// smaller pages those bits are ordinary address bits and stay in place.
uint64_t baser_base_addr(uint64_t value, uint32_t page_size) {
    if (page_size == 0x10000) {
        // 64 KiB pages carry address bits 51:48 in bits 15:12.
        return (value & 0x0000ffffffff0000) | (field(value, 12, 4) << 48);
    }
    return value & 0x0000fffffffff000;
}

AddressSpace* its_as(GICv3ITSState* s) { return &s->gicv3->sysmem_as; }

// Reads a little-endian word whatever the host's byte order. Failure is kept apart from the value
// because zero is a legal result, an invalid entry, whereas a failed access has to stall the
// queue.
std::optional<uint64_t> load_u64(GICv3ITSState* s, hwaddr addr) {
    MemTxResult res = MEMTX_OK;
    const uint64_t value = address_space_load_u64_le(its_as(s), addr, MEMTXATTRS_UNSPECIFIED, &res);
    return res == MEMTX_OK ? std::optional(value) : std::nullopt;
}

std::optional<uint32_t> load_u32(GICv3ITSState* s, hwaddr addr) {
    MemTxResult res = MEMTX_OK;
    const uint32_t value = address_space_load_u32_le(its_as(s), addr, MEMTXATTRS_UNSPECIFIED, &res);
    return res == MEMTX_OK ? std::optional(value) : std::nullopt;
}

// False means that the bus refused the store, which the command handlers turn into ITS_CMD_STALL.
bool store_u64(GICv3ITSState* s, hwaddr addr, uint64_t value) {
    MemTxResult res = MEMTX_OK;
    address_space_store_u64_le(its_as(s), addr, value, MEMTXATTRS_UNSPECIFIED, &res);
    return res == MEMTX_OK;
}

bool store_u32(GICv3ITSState* s, hwaddr addr, uint32_t value) {
    MemTxResult res = MEMTX_OK;
    address_space_store_u32_le(its_as(s), addr, value, MEMTXATTRS_UNSPECIFIED, &res);
    return res == MEMTX_OK;
}

// ABSENT and FAULT must stay distinct: an absent level-2 page behaves like a page of invalid
// entries and lets the queue go on, while a fault stalls it.
enum class EntryAddr { FOUND, ABSENT, FAULT };

// Finds where entry `idx` lives, reading guest memory only for a two-level table. `addr` is set
// only with FOUND. The index is not checked here; callers compare it with num_ids first.
EntryAddr its_table_entry_addr(GICv3ITSState* s, const ItsTableDesc* td, uint32_t idx, hwaddr* addr) {
    if (!td->indirect) {
        *addr = td->base_addr + uint64_t(idx) * td->entry_size;
        return EntryAddr::FOUND;
    }
    // With 64 KiB pages and 8-byte entries a level-2 page holds 8192 entries. Index 10000 then
    // uses level-1 word 1, at base + 8, and entry 1808 of that page, at byte 0x3880.
    const uint32_t l2_entries = td->page_size / td->entry_size;
    const uint32_t l1idx = idx / l2_entries;
    const std::optional<uint64_t> l1 = load_u64(s, td->base_addr + uint64_t(l1idx) * 8);
    if (!l1) {
        return EntryAddr::FAULT;
    }
    // Bit 63 of a level-1 word is its valid bit; without it the address in the word means nothing.
    if (!(*l1 & (1ull << 63))) {
        return EntryAddr::ABSENT;
    }
    *addr = (*l1 & ((1ull << 51) - 1)) + uint64_t(idx % l2_entries) * td->entry_size;
    return EntryAddr::FOUND;
}

/// The entry `idx` of a table, 0 where its level-2 page is absent; none where the memory fails.
std::optional<uint64_t> its_read_entry(GICv3ITSState* s, const ItsTableDesc* td, uint32_t idx) {
    hwaddr addr;
    switch (its_table_entry_addr(s, td, idx, &addr)) {
    case EntryAddr::FAULT: return std::nullopt;
    // Zero has its valid bit clear, so the decoders below report an invalid entry without a
    // special case.
    case EntryAddr::ABSENT: return 0;
    case EntryAddr::FOUND: break;
    }
    return load_u64(s, addr);
}

// True means that the command may go on, not that memory changed.
bool its_write_entry(GICv3ITSState* s, const ItsTableDesc* td, uint32_t idx, uint64_t entry) {
    hwaddr addr;
    switch (its_table_entry_addr(s, td, idx, &addr)) {
    case EntryAddr::FAULT: return false;
    case EntryAddr::ABSENT: return true;  // No level-2 page: nothing to write.
    case EntryAddr::FOUND: break;
    }
    return store_u64(s, addr, entry);
}

// Fills `dte` only when the read succeeds, and true says nothing about validity: the caller still
// has to test dte->valid.
bool its_read_dte(GICv3ITSState* s, uint32_t devid, ItsDeviceEntry* dte) {
    const std::optional<uint64_t> entry = its_read_entry(s, &s->device_table, devid);
    if (!entry) {
        trace_gicv3_its_dte_read_fault(devid);
        return false;
    }
    const uint64_t e = *entry;
    dte->valid = e & 1;
    dte->size = uint32_t(field(e, 1, 5));
    // The entry keeps address bits 51:8 in its bits 49:6. The shift by 8 restores the byte
    // address.
    dte->ittaddr = field(e, 6, 44) << 8;
    trace_gicv3_its_dte_read(devid, dte->valid, dte->size, dte->ittaddr);
    return true;
}

// Packs valid in bit 0, size in bits 5:1 and the address from bit 6, the mirror of its_read_dte.
// Size 4 with a table at 0x80001200 gives 0x20000489. An invalid entry is written as plain zero,
// which is how MAPD unmaps a device.
bool its_write_dte(GICv3ITSState* s, uint32_t devid, const ItsDeviceEntry* dte) {
    uint64_t e = 0;
    if (dte->valid) {
        e = 1 | uint64_t(dte->size & 0x1f) << 1 | ((dte->ittaddr >> 8) & ((1ull << 44) - 1)) << 6;
    }
    trace_gicv3_its_dte_write(devid, dte->valid, dte->size, dte->ittaddr >> 8);
    return its_write_entry(s, &s->device_table, devid, e);
}

bool its_read_cte(GICv3ITSState* s, uint32_t icid, ItsCollectionEntry* cte) {
    const std::optional<uint64_t> entry = its_read_entry(s, &s->collection_table, icid);
    if (!entry) {
        trace_gicv3_its_cte_read_fault(icid);
        return false;
    }
    const uint64_t e = *entry;
    cte->valid = e & 1;
    // Valid sits in bit 0 and the redistributor index in bits 16:1, so a valid entry for
    // redistributor 3 is 7.
    cte->rdbase = uint32_t(field(e, 1, 16));
    trace_gicv3_its_cte_read(icid, cte->valid, cte->rdbase);
    return true;
}

// The index is cut to 16 bits here; process_mapc has already checked it against the number of
// CPUs.
bool its_write_cte(GICv3ITSState* s, uint32_t icid, const ItsCollectionEntry* cte) {
    uint64_t e = 0;
    if (cte->valid) {
        e = 1 | uint64_t(cte->rdbase & 0xffff) << 1;
    }
    trace_gicv3_its_cte_write(icid, cte->valid, cte->rdbase);
    return its_write_entry(s, &s->collection_table, icid, e);
}

bool its_read_vte(GICv3ITSState* s, uint32_t vpeid, ItsVpeEntry* vte) {
    const std::optional<uint64_t> entry = its_read_entry(s, &s->vpe_table, vpeid);
    if (!entry) {
        trace_gicv3_its_vte_read_fault(vpeid);
        return false;
    }
    const uint64_t e = *entry;
    // Layout: valid in bit 0, VPT size in 5:1, VPT address bits 51:16 in 41:6, redistributor index
    // in 57:42. its_write_vte must use the same positions.
    vte->valid = e & 1;
    vte->vptsize = uint32_t(field(e, 1, 5));
    vte->vptaddr = field(e, 6, 36);
    vte->rdbase = uint32_t(field(e, 42, 16));
    trace_gicv3_its_vte_read(vpeid, vte->valid, vte->vptsize, vte->vptaddr, vte->rdbase);
    return true;
}

// Masks each field to its width so that an oversized one can't spill into its neighbour. The range
// checks belong to the callers.
bool its_write_vte(GICv3ITSState* s, uint32_t vpeid, const ItsVpeEntry* vte) {
    uint64_t e = 0;
    if (vte->valid) {
        e = 1 | uint64_t(vte->vptsize & 0x1f) << 1 | (vte->vptaddr & ((1ull << 36) - 1)) << 6 |
            uint64_t(vte->rdbase & 0xffff) << 42;
    }
    trace_gicv3_its_vte_write(vpeid, vte->valid, vte->vptsize, vte->vptaddr, vte->rdbase);
    return its_write_entry(s, &s->vpe_table, vpeid, e);
}

// `dte` must be valid and `eventid` below its limit, since the address is computed from both
// without a check. Event 5 sits 60 bytes into the table.
bool its_read_ite(GICv3ITSState* s, const ItsDeviceEntry* dte, uint32_t eventid, ItsTranslationEntry* ite) {
    const hwaddr addr = dte->ittaddr + uint64_t(eventid) * ITS_ITT_ENTRY_SIZE;
    const std::optional<uint64_t> low = load_u64(s, addr);
    // The second load is skipped when the first one failed, so testing `high` alone covers both.
    const std::optional<uint32_t> high = low ? load_u32(s, addr + 8) : std::nullopt;
    if (!high) {
        trace_gicv3_its_ite_read_fault(dte->ittaddr, eventid);
        return false;
    }
    const uint64_t w0 = *low;
    const uint32_t w1 = *high;
    ite->valid = w0 & 1;
    ite->inttype = uint32_t(field(w0, 1, 1));
    ite->intid = uint32_t(field(w0, 2, 24));
    ite->icid = uint32_t(field(w0, 32, 16));
    ite->vpeid = uint32_t(field(w0, 48, 16));
    ite->doorbell = uint32_t(field(w1, 0, 24));
    trace_gicv3_its_ite_read(dte->ittaddr, eventid, ite->valid, ite->inttype, ite->intid, ite->icid, ite->vpeid,
                             ite->doorbell);
    return true;
}

// Writing an invalid entry stores zero in both words, which is how DISCARD removes a mapping.
bool its_write_ite(GICv3ITSState* s, uint32_t eventid, const ItsDeviceEntry* dte, const ItsTranslationEntry* ite) {
    const hwaddr addr = dte->ittaddr + uint64_t(eventid) * ITS_ITT_ENTRY_SIZE;
    uint64_t w0 = 0;
    uint32_t w1 = 0;
    trace_gicv3_its_ite_write(dte->ittaddr, eventid, ite->valid, ite->inttype, ite->intid, ite->icid, ite->vpeid,
                              ite->doorbell);
    if (ite->valid) {
        // A physical entry for INTID 8192 in collection 3 packs to 0x300008003, and the second
        // word holds its doorbell, 0x3ff for none.
        w0 = 1 | uint64_t(ite->inttype & 1) << 1 | uint64_t(ite->intid & 0xffffff) << 2 |
             uint64_t(ite->icid & 0xffff) << 32 | uint64_t(ite->vpeid & 0xffff) << 48;
        w1 = ite->doorbell & 0xffffff;
    }
    return store_u64(s, addr, w0) && store_u32(s, addr + 8, w1);
}

// The walk shared by translation, INT, CLEAR, DISCARD, INV, MOVI and VMOVI. `ite` and `dte` may be
// relied on only after ITS_CMD_DONE; a caller needs `dte` as well to write the entry back. `who`
// names the caller in the guest error log.
ItsCmdResult its_find_ite(GICv3ITSState* s, const char* who, uint32_t devid, uint32_t eventid, ItsTranslationEntry* ite,
                          ItsDeviceEntry* dte) {
    if (devid >= s->device_table.num_ids) {
        log_guest_error("%s: invalid command attributes: devid %d>=%d\n", who, devid, s->device_table.num_ids);
        return ITS_CMD_CONTINUE;
    }
    if (!its_read_dte(s, devid, dte)) {
        return ITS_CMD_STALL;
    }
    if (!dte->valid) {
        log_guest_error("%s: invalid command attributes: invalid dte for %d\n", who, devid);
        return ITS_CMD_CONTINUE;
    }
    // The size field read from memory can be as large as 31, giving 2^32 events, so the shift has
    // to be done in 64 bits.
    const uint64_t num_eventids = uint64_t{1} << (dte->size + 1);
    if (eventid >= num_eventids) {
        log_guest_error("%s: invalid command attributes: eventid %d >= %ld\n", who, eventid, long(num_eventids));
        return ITS_CMD_CONTINUE;
    }
    if (!its_read_ite(s, dte, eventid, ite)) {
        return ITS_CMD_STALL;
    }
    if (!ite->valid) {
        log_guest_error("%s: invalid command attributes: invalid ITE\n", who);
        return ITS_CMD_CONTINUE;
    }
    return ITS_CMD_DONE;
}

// DONE promises a valid entry whose redistributor index is below num_cpu, which is what makes the
// later its_cpu call legal.
ItsCmdResult its_find_cte(GICv3ITSState* s, const char* who, uint32_t icid, ItsCollectionEntry* cte) {
    if (icid >= s->collection_table.num_ids) {
        log_guest_error("%s: invalid ICID 0x%x\n", who, icid);
        return ITS_CMD_CONTINUE;
    }
    if (!its_read_cte(s, icid, cte)) {
        return ITS_CMD_STALL;
    }
    if (!cte->valid) {
        log_guest_error("%s: invalid CTE\n", who);
        return ITS_CMD_CONTINUE;
    }
    // The table is in guest memory, so the entry may hold a number that MAPC never accepted.
    // Without this test its_cpu would index past the CPU array.
    if (cte->rdbase >= s->gicv3->num_cpu) {
        return ITS_CMD_CONTINUE;
    }
    return ITS_CMD_DONE;
}

// The vPE counterpart of its_find_cte, with the same promise about the redistributor index. An ITS
// without a vPE table has num_ids 0, so each lookup there ends at the range check.
ItsCmdResult its_find_vte(GICv3ITSState* s, const char* who, uint32_t vpeid, ItsVpeEntry* vte) {
    if (vpeid >= s->vpe_table.num_ids) {
        log_guest_error("%s: invalid VPEID 0x%x\n", who, vpeid);
        return ITS_CMD_CONTINUE;
    }
    if (!its_read_vte(s, vpeid, vte)) {
        return ITS_CMD_STALL;
    }
    if (!vte->valid) {
        log_guest_error("%s: invalid VTE for VPEID 0x%x\n", who, vpeid);
        return ITS_CMD_CONTINUE;
    }
    if (vte->rdbase >= s->gicv3->num_cpu) {
        return ITS_CMD_CONTINUE;
    }
    return ITS_CMD_DONE;
}

// Does no bounds check; `rdbase` must already have been compared with num_cpu, as its_find_cte,
// its_find_vte and process_movall do.
GICv3CPUState* its_cpu(GICv3ITSState* s, uint32_t rdbase) { return &s->gicv3->cpu[rdbase]; }

// Turns the stored bits 51:16 back into a byte address: 0x8000 becomes 0x80000000.
uint64_t vpt_address(const ItsVpeEntry* vte) { return vte->vptaddr << 16; }

// Translation, and the commands that raise, clear and discard.

ItsCmdResult do_process_its_cmd(GICv3ITSState* s, uint32_t devid, uint32_t eventid, ItsCmdType cmd) {
    ItsTranslationEntry ite;
    ItsDeviceEntry dte;
    // Both the queue and the translation frame come through here, so nothing below may assume that
    // a command is running. Each lookup has to succeed before the next starts, and the first other
    // result is returned as it is.
    ItsCmdResult r = its_find_ite(s, "do_process_its_cmd", devid, eventid, &ite, &dte);
    if (r != ITS_CMD_DONE) {
        return r;
    }
    // Pending is set for a device write or INT and cleared for CLEAR and DISCARD; the
    // redistributor call is the same in both cases.
    const int level = cmd == NONE || cmd == INTERRUPT;
    if (ite.inttype == GITS_ITT_TYPE_PHYSICAL) {
        ItsCollectionEntry cte;
        r = its_find_cte(s, "process_its_cmd_phys", ite.icid, &cte);
        if (r == ITS_CMD_DONE) {
            gicv3_redist_signal_lpi(its_cpu(s, cte.rdbase), int(ite.intid), level);
        }
    } else {
        // An ITS without virtual support never writes such an entry, yet memory may contain one.
        // Type 0 is the virtual type, which is why the message prints a constant 0.
        if (!its_feature_virtual(s)) {
            log_guest_error("do_process_its_cmd: invalid type %d in ITE (table corrupted?)\n", 0);
            return ITS_CMD_CONTINUE;
        }
        ItsVpeEntry vte;
        r = its_find_vte(s, "process_its_cmd_virt", ite.vpeid, &vte);
        if (r == ITS_CMD_DONE) {
            // The INTID must be an LPI and fit this vPE's tables: with vptsize 13 the limit is
            // 16384, so 16384 itself is refused. The redistributor is given the table address but
            // not its size, so the check has to happen here.
            if (!intid_in_lpi_range(ite.intid) || ite.intid >= (uint64_t{1} << (vte.vptsize + 1))) {
                log_guest_error("process_its_cmd_virt: intid 0x%x out of range\n", ite.intid);
                r = ITS_CMD_CONTINUE;
            } else {
                gicv3_redist_signal_vlpi(its_cpu(s, vte.rdbase), int(ite.intid), vpt_address(&vte), int(ite.doorbell),
                                         level);
            }
        }
    }
    // The entry is erased only after its pending state has been cleared. If the collection or vPE
    // lookup did not succeed, the mapping stays.
    if (cmd == DISCARD && r == ITS_CMD_DONE) {
        const ItsTranslationEntry invalid{};
        return its_write_ite(s, eventid, &dte, &invalid) ? ITS_CMD_DONE : ITS_CMD_STALL;
    }
    return r;
}

// Unpacks a queued command: DeviceID from the upper half of word 0, EventID from the lower half of
// word 1. A word 0 of 0x50000000a means command 0x0a for device 5.
ItsCmdResult process_its_cmd(GICv3ITSState* s, const uint64_t* cmdpkt, ItsCmdType cmd) {
    const uint32_t devid = uint32_t(cmdpkt[0] >> 32);
    const uint32_t eventid = uint32_t(cmdpkt[1]);
    switch (cmd) {
    case INTERRUPT: trace_gicv3_its_cmd_int(devid, eventid); break;
    case CLEAR: trace_gicv3_its_cmd_clear(devid, eventid); break;
    case DISCARD: trace_gicv3_its_cmd_discard(devid, eventid); break;
    default: break;
    }
    return do_process_its_cmd(s, devid, eventid, cmd);
}

// The mapping commands.

ItsCmdResult process_mapd(GICv3ITSState* s, const uint64_t* cmdpkt) {
    // MAPD ties a device to its translation table. The table's contents are neither read nor
    // cleared here.
    const uint32_t devid = uint32_t(cmdpkt[0] >> 32);
    ItsDeviceEntry dte;
    dte.size = uint32_t(field(cmdpkt[1], 0, 5));
    dte.ittaddr = field(cmdpkt[2], 8, 44) << 8;
    dte.valid = cmdpkt[2] >> 63;
    trace_gicv3_its_cmd_mapd(devid, dte.size, dte.ittaddr >> 8, dte.valid);
    if (devid >= s->device_table.num_ids) {
        log_guest_error("ITS MAPD: invalid device ID field 0x%x >= 0x%x\n", devid, s->device_table.num_ids);
        return ITS_CMD_CONTINUE;
    }
    // The 5-bit field can hold up to 31 but 15 is the limit. The check applies to an unmap as
    // well, though the size is not stored then.
    if (dte.size > uint32_t(ITS_IDBITS)) {
        log_guest_error("ITS MAPD: invalid size %d\n", dte.size);
        return ITS_CMD_CONTINUE;
    }
    return its_write_dte(s, devid, &dte) ? ITS_CMD_DONE : ITS_CMD_STALL;
}

// Points a collection at a redistributor. Translation entries name the collection, so this one
// write redirects the interrupts mapped through it; pending state is not moved.
ItsCmdResult process_mapc(GICv3ITSState* s, const uint64_t* cmdpkt) {
    const uint32_t icid = uint32_t(field(cmdpkt[2], 0, 16));
    ItsCollectionEntry cte;
    cte.valid = cmdpkt[2] >> 63;
    // The field is ignored when unmapping, so a stray redistributor number there can't get the
    // command rejected.
    cte.rdbase = cte.valid ? uint32_t(field(cmdpkt[2], 16, 16)) : 0;
    trace_gicv3_its_cmd_mapc(icid, uint64_t(cte.rdbase), cte.valid);
    if (icid >= s->collection_table.num_ids) {
        log_guest_error("ITS MAPC: invalid ICID 0x%x\n", icid);
        return ITS_CMD_CONTINUE;
    }
    if (cte.valid && cte.rdbase >= s->gicv3->num_cpu) {
        log_guest_error("ITS MAPC: invalid RDBASE %u\n", cte.rdbase);
        return ITS_CMD_CONTINUE;
    }
    return its_write_cte(s, icid, &cte) ? ITS_CMD_DONE : ITS_CMD_STALL;
}

// Serves MAPTI and MAPI, which differ only in where the INTID comes from. It writes a physical
// entry, replacing whatever the event had before.
ItsCmdResult process_mapti(GICv3ITSState* s, const uint64_t* cmdpkt, bool ignore_pintid) {
    const uint32_t devid = uint32_t(cmdpkt[0] >> 32);
    const uint32_t eventid = uint32_t(cmdpkt[1]);
    const uint32_t icid = uint32_t(field(cmdpkt[2], 0, 16));
    // For MAPI the EventID doubles as the INTID, so it has to lie in the LPI range itself. EventID
    // 8192 needs a device size of at least 13, since 1 << 14 is 16384.
    const uint32_t pintid = ignore_pintid ? eventid : uint32_t(cmdpkt[1] >> 32);
    if (ignore_pintid) {
        trace_gicv3_its_cmd_mapi(devid, eventid, icid);
    } else {
        trace_gicv3_its_cmd_mapti(devid, eventid, icid, pintid);
    }
    if (devid >= s->device_table.num_ids) {
        log_guest_error("process_mapti: invalid command attributes: devid %d>=%d\n", devid, s->device_table.num_ids);
        return ITS_CMD_CONTINUE;
    }
    ItsDeviceEntry dte;
    if (!its_read_dte(s, devid, &dte)) {
        return ITS_CMD_STALL;
    }
    // Only the range is checked. The collection need not be mapped yet: its_find_cte tests that
    // when an interrupt is translated.
    if (icid >= s->collection_table.num_ids) {
        log_guest_error("process_mapti: invalid ICID 0x%x >= 0x%x\n", icid, s->collection_table.num_ids);
        return ITS_CMD_CONTINUE;
    }
    if (!dte.valid) {
        log_guest_error("process_mapti: no valid DTE for devid 0x%x\n", devid);
        return ITS_CMD_CONTINUE;
    }
    const uint64_t num_eventids = uint64_t{1} << (dte.size + 1);
    if (eventid >= num_eventids) {
        log_guest_error("process_mapti: invalid event ID 0x%x >= 0x%lx\n", eventid,
                        static_cast<unsigned long>(num_eventids));
        return ITS_CMD_CONTINUE;
    }
    if (!intid_in_lpi_range(pintid)) {
        log_guest_error("process_mapti: invalid interrupt ID 0x%x\n", pintid);
        return ITS_CMD_CONTINUE;
    }
    // The entry has to name the physical type, for that is what sends later translations to the
    // collection table.
    const ItsTranslationEntry ite{.valid = true,
                                  .inttype = GITS_ITT_TYPE_PHYSICAL,
                                  .intid = pintid,
                                  .doorbell = INTID_NO_DOORBELL,
                                  .icid = icid,
                                  .vpeid = 0};
    return its_write_ite(s, eventid, &dte, &ite) ? ITS_CMD_DONE : ITS_CMD_STALL;
}

// The virtual form of process_mapti, for VMAPTI and VMAPI. The event is tied to a vPE and a
// virtual INTID, with a doorbell INTID kept beside them.
ItsCmdResult process_vmapti(GICv3ITSState* s, const uint64_t* cmdpkt, bool ignore_vintid) {
    if (!its_feature_virtual(s)) {
        return ITS_CMD_CONTINUE;
    }
    const uint32_t devid = uint32_t(cmdpkt[0] >> 32);
    const uint32_t eventid = uint32_t(cmdpkt[1]);
    const uint32_t vpeid = uint32_t(field(cmdpkt[1], 32, 16));
    const uint32_t doorbell = uint32_t(cmdpkt[2] >> 32);
    const uint32_t vintid = ignore_vintid ? eventid : uint32_t(cmdpkt[2]);
    if (ignore_vintid) {
        trace_gicv3_its_cmd_vmapi(devid, eventid, vpeid, doorbell);
    } else {
        trace_gicv3_its_cmd_vmapti(devid, eventid, vpeid, vintid, doorbell);
    }
    if (devid >= s->device_table.num_ids) {
        log_guest_error("process_vmapti: invalid DeviceID 0x%x (must be less than 0x%x)\n", devid,
                        s->device_table.num_ids);
        return ITS_CMD_CONTINUE;
    }
    ItsDeviceEntry dte;
    if (!its_read_dte(s, devid, &dte)) {
        return ITS_CMD_STALL;
    }
    if (!dte.valid) {
        log_guest_error("process_vmapti: no entry in device table for DeviceID 0x%x\n", devid);
        return ITS_CMD_CONTINUE;
    }
    const uint64_t num_eventids = uint64_t{1} << (dte.size + 1);
    if (eventid >= num_eventids) {
        log_guest_error("process_vmapti: EventID 0x%x too large for DeviceID 0x%x (must be less than 0x%x)\n", eventid,
                        devid, uint32_t(num_eventids));
        return ITS_CMD_CONTINUE;
    }
    if (!intid_in_lpi_range(vintid)) {
        log_guest_error("process_vmapti: VIntID 0x%x not a valid LPI\n", vintid);
        return ITS_CMD_CONTINUE;
    }
    // 1023 passes as "no doorbell"; any other value has to be a physical LPI, because the
    // redistributor is later given it as one.
    if (!valid_doorbell(doorbell)) {
        log_guest_error("process_vmapti: Doorbell %d not 1023 and not a valid LPI\n", doorbell);
        return ITS_CMD_CONTINUE;
    }
    // As with collections, only the range is tested; whether the vPE is mapped, and whether the
    // INTID fits its tables, is found out when the event is used.
    if (vpeid >= s->vpe_table.num_ids) {
        log_guest_error("process_vmapti: VPEID 0x%x out of range (must be less than 0x%x)\n", vpeid,
                        s->vpe_table.num_ids);
        return ITS_CMD_CONTINUE;
    }
    const ItsTranslationEntry ite{.valid = true,
                                  .inttype = GITS_ITT_TYPE_VIRTUAL,
                                  .intid = vintid,
                                  .doorbell = doorbell,
                                  .icid = 0,
                                  .vpeid = vpeid};
    return its_write_ite(s, eventid, &dte, &ite) ? ITS_CMD_DONE : ITS_CMD_STALL;
}

// Maps a vPE to a redistributor and a virtual pending table, or unmaps it when the valid bit is
// clear.
ItsCmdResult process_vmapp(GICv3ITSState* s, const uint64_t* cmdpkt) {
    if (!its_feature_virtual(s)) {
        return ITS_CMD_CONTINUE;
    }
    const uint32_t vpeid = uint32_t(field(cmdpkt[1], 32, 16));
    ItsVpeEntry vte;
    // 32 bits are taken from the packet although the entry keeps 16. The comparison with num_cpu
    // below sees the whole number, so a large one is refused, not cut down to a small valid one.
    vte.rdbase = uint32_t(field(cmdpkt[2], 16, 32));
    vte.valid = cmdpkt[2] >> 63;
    vte.vptsize = uint32_t(field(cmdpkt[3], 0, 8));
    vte.vptaddr = field(cmdpkt[3], 16, 36);
    trace_gicv3_its_cmd_vmapp(vpeid, uint64_t(vte.rdbase), vte.valid, vte.vptaddr, vte.vptsize);
    // The packet field has 8 bits and the entry 5; this test keeps a size such as 33 from being
    // stored as 1.
    if (vte.vptsize > uint32_t(ITS_IDBITS)) {
        log_guest_error("process_vmapp: invalid VPT_size 0x%x\n", vte.vptsize);
        return ITS_CMD_CONTINUE;
    }
    if (vte.valid && vte.rdbase >= s->gicv3->num_cpu) {
        log_guest_error("process_vmapp: invalid rdbase 0x%x\n", vte.rdbase);
        return ITS_CMD_CONTINUE;
    }
    if (vpeid >= s->vpe_table.num_ids) {
        log_guest_error("process_vmapp: VPEID 0x%x out of range (must be less than 0x%x)\n", vpeid,
                        s->vpe_table.num_ids);
        return ITS_CMD_CONTINUE;
    }
    // An unmap writes an empty entry; clearing the fields also keeps leftovers of the packet out
    // of the trace.
    if (!vte.valid) {
        vte = {};
    }
    return its_write_vte(s, vpeid, &vte) ? ITS_CMD_DONE : ITS_CMD_STALL;
}

// Invalidation, moves and synchronisation.

ItsCmdResult process_inv(GICv3ITSState* s, const uint64_t* cmdpkt) {
    // INV makes a redistributor take up a changed configuration for one event. The tables are read
    // but not altered; they only tell which redistributor and INTID to invalidate.
    const uint32_t devid = uint32_t(cmdpkt[0] >> 32);
    const uint32_t eventid = uint32_t(cmdpkt[1]);
    trace_gicv3_its_cmd_inv(devid, eventid);
    ItsTranslationEntry ite;
    ItsDeviceEntry dte;
    ItsCmdResult r = its_find_ite(s, "process_inv", devid, eventid, &ite, &dte);
    if (r != ITS_CMD_DONE) {
        return r;
    }
    if (ite.inttype == GITS_ITT_TYPE_PHYSICAL) {
        ItsCollectionEntry cte;
        r = its_find_cte(s, "process_inv", ite.icid, &cte);
        if (r != ITS_CMD_DONE) {
            return r;
        }
        gicv3_redist_invalidate_lpi(its_cpu(s, cte.rdbase), int(ite.intid));
        return ITS_CMD_DONE;
    }
    if (!its_feature_virtual(s)) {
        log_guest_error("process_inv: invalid type %d in ITE (table corrupted?)\n", 0);
        return ITS_CMD_CONTINUE;
    }
    // From here the entry is virtual, and the vPE entry supplies both the redistributor and the
    // pending table address that the call needs.
    ItsVpeEntry vte;
    r = its_find_vte(s, "process_inv", ite.vpeid, &vte);
    if (r != ITS_CMD_DONE) {
        return r;
    }
    // The same limit as in do_process_its_cmd: the INTID must fit the vPE's tables before the
    // redistributor may use it as an index.
    if (!intid_in_lpi_range(ite.intid) || ite.intid >= (uint64_t{1} << (vte.vptsize + 1))) {
        log_guest_error("process_inv: intid 0x%x out of range\n", ite.intid);
        return ITS_CMD_CONTINUE;
    }
    gicv3_redist_invalidate_vlpi(its_cpu(s, vte.rdbase), int(ite.intid), vpt_address(&vte));
    return ITS_CMD_DONE;
}

// Moves one physical event to another collection: pending state first, then the entry. Both
// collections must be valid before anything changes, so a rejected command leaves the mapping as
// it was.
ItsCmdResult process_movi(GICv3ITSState* s, const uint64_t* cmdpkt) {
    const uint32_t devid = uint32_t(cmdpkt[0] >> 32);
    const uint32_t eventid = uint32_t(cmdpkt[1]);
    const uint32_t new_icid = uint32_t(field(cmdpkt[2], 0, 16));
    trace_gicv3_its_cmd_movi(devid, eventid, new_icid);
    ItsTranslationEntry ite;
    ItsDeviceEntry dte;
    ItsCmdResult r = its_find_ite(s, "process_movi", devid, eventid, &ite, &dte);
    if (r != ITS_CMD_DONE) {
        return r;
    }
    // A virtual entry has no collection; its counterpart for moving between vPEs is VMOVI.
    if (ite.inttype != GITS_ITT_TYPE_PHYSICAL) {
        log_guest_error("process_movi: invalid command attributes: invalid ITE\n");
        return ITS_CMD_CONTINUE;
    }
    ItsCollectionEntry old_cte, new_cte;
    r = its_find_cte(s, "process_movi", ite.icid, &old_cte);
    if (r != ITS_CMD_DONE) {
        return r;
    }
    r = its_find_cte(s, "process_movi", new_icid, &new_cte);
    if (r != ITS_CMD_DONE) {
        return r;
    }
    // Two collections may share a redistributor. The pending state is then already in the right
    // place and only the ICID in the entry changes.
    if (old_cte.rdbase != new_cte.rdbase) {
        gicv3_redist_move_lpi(its_cpu(s, old_cte.rdbase), its_cpu(s, new_cte.rdbase), int(ite.intid));
    }
    ite.icid = new_icid;
    return its_write_ite(s, eventid, &dte, &ite) ? ITS_CMD_DONE : ITS_CMD_STALL;
}

// Moves the pending physical LPIs of one redistributor to another. No table is touched, so
// collections keep their targets until MAPC changes them.
ItsCmdResult process_movall(GICv3ITSState* s, const uint64_t* cmdpkt) {
    const uint64_t rd1 = field(cmdpkt[2], 16, 36);
    const uint64_t rd2 = field(cmdpkt[3], 16, 36);
    trace_gicv3_its_cmd_movall(rd1, rd2);
    // Compared as a 64-bit number before the cast to 32 bits below; cast first, 0x100000001 would
    // pass as redistributor 1.
    if (rd1 >= s->gicv3->num_cpu) {
        log_guest_error("process_movall: RDBASE1 %ld out of range (must be less than %d)\n", long(rd1),
                        int(s->gicv3->num_cpu));
        return ITS_CMD_CONTINUE;
    }
    if (rd2 >= s->gicv3->num_cpu) {
        log_guest_error("process_movall: RDBASE2 %ld out of range (must be less than %d)\n", long(rd2),
                        int(s->gicv3->num_cpu));
        return ITS_CMD_CONTINUE;
    }
    if (rd1 != rd2) {
        gicv3_redist_move_all_lpis(its_cpu(s, uint32_t(rd1)), its_cpu(s, uint32_t(rd2)));
    }
    return ITS_CMD_DONE;
}

// Moves a virtual event to another vPE. The D bit says whether the packet's doorbell replaces the
// one in the entry; with D clear the old doorbell is kept.
ItsCmdResult process_vmovi(GICv3ITSState* s, const uint64_t* cmdpkt) {
    const uint32_t devid = uint32_t(cmdpkt[0] >> 32);
    const uint32_t eventid = uint32_t(cmdpkt[1]);
    const uint32_t vpeid = uint32_t(field(cmdpkt[1], 32, 16));
    const bool d = cmdpkt[2] & 1;
    const uint32_t doorbell = uint32_t(cmdpkt[2] >> 32);
    trace_gicv3_its_cmd_vmovi(devid, eventid, vpeid, d, doorbell);
    // With D clear the doorbell field is ignored, so it may hold any value.
    if (d && !valid_doorbell(doorbell)) {
        log_guest_error("process_vmovi: invalid doorbell 0x%x\n", doorbell);
        return ITS_CMD_CONTINUE;
    }
    ItsTranslationEntry ite;
    ItsDeviceEntry dte;
    ItsCmdResult r = its_find_ite(s, "process_vmovi", devid, eventid, &ite, &dte);
    if (r != ITS_CMD_DONE) {
        return r;
    }
    if (ite.inttype != GITS_ITT_TYPE_VIRTUAL) {
        log_guest_error("process_vmovi: ITE is not for virtual interrupt\n");
        return ITS_CMD_CONTINUE;
    }
    ItsVpeEntry old_vte, new_vte;
    r = its_find_vte(s, "process_vmovi", ite.vpeid, &old_vte);
    if (r != ITS_CMD_DONE) {
        return r;
    }
    r = its_find_vte(s, "process_vmovi", vpeid, &new_vte);
    if (r != ITS_CMD_DONE) {
        return r;
    }
    // The INTID stays the same across the move, so it must fit both vPEs. With sizes 14 and 13,
    // INTID 20000 fits the old vPE (below 32768) but not the new one (below 16384), and the
    // command is skipped.
    if (!intid_in_lpi_range(ite.intid) || ite.intid >= (uint64_t{1} << (old_vte.vptsize + 1)) ||
        ite.intid >= (uint64_t{1} << (new_vte.vptsize + 1))) {
        log_guest_error("process_vmovi: ITE intid 0x%x out of range\n", ite.intid);
        return ITS_CMD_CONTINUE;
    }
    // The entry is updated in memory of our own before the move below, so that the move is given
    // the new doorbell when D is set.
    ite.vpeid = vpeid;
    if (d) {
        ite.doorbell = doorbell;
    }
    // Pending state is kept in the vPE's table. When both vPEs use the same table there is nothing
    // to carry over, even if their redistributors differ.
    if (old_vte.vptaddr != new_vte.vptaddr) {
        gicv3_redist_move_vlpi(its_cpu(s, old_vte.rdbase), vpt_address(&old_vte), its_cpu(s, new_vte.rdbase),
                               vpt_address(&new_vte), int(ite.intid), int(ite.doorbell));
    }
    return its_write_ite(s, eventid, &dte, &ite) ? ITS_CMD_DONE : ITS_CMD_STALL;
}

// Carried from one ITS to the next by process_vmovp, gathering a single result for them all.
struct VmovpRequest {
    uint64_t rdbase;
    uint32_t vpeid;
    ItsCmdResult result;
};

// Applies the move to one ITS, in that ITS's own vPE table. Reports only problems: success leaves
// the result as earlier calls set it.
void vmovp_callback(GICv3ITSState* s, VmovpRequest* req) {
    ItsVpeEntry vte;
    const ItsCmdResult r = its_find_vte(s, "vmovp_callback", req->vpeid, &vte);
    if (r == ITS_CMD_STALL) {
        req->result = ITS_CMD_STALL;
        return;
    }
    if (r == ITS_CMD_CONTINUE) {
        // A stall outranks a rejection, so a later ITS that lacks the vPE can't hide an earlier
        // memory failure.
        if (req->result != ITS_CMD_STALL) {
            req->result = ITS_CMD_CONTINUE;
        }
        return;
    }
    // Only the redistributor changes; size and pending table address are written back as read.
    vte.rdbase = uint32_t(req->rdbase);
    if (!its_write_vte(s, req->vpeid, &vte)) {
        req->result = ITS_CMD_STALL;
    }
}

// Checks the target once and then visits the ITSes in turn. It does not stop at a failure, so the
// others are still updated when one of them reports a stall.
ItsCmdResult process_vmovp(GICv3ITSState* s, const uint64_t* cmdpkt) {
    VmovpRequest req{
        .rdbase = field(cmdpkt[2], 16, 36), .vpeid = uint32_t(field(cmdpkt[1], 32, 16)), .result = ITS_CMD_DONE};
    trace_gicv3_its_cmd_vmovp(req.vpeid, req.rdbase);
    if (req.rdbase >= s->gicv3->num_cpu) {
        return ITS_CMD_CONTINUE;
    }
    // The change must reach every ITS of the GIC, this one included.
    for (Object* its : s->gicv3->its_list) {
        vmovp_callback(ARM_GICV3_ITS_COMMON(its), &req);
    }
    return req.result;
}

// Refreshes the configuration of a vPE's virtual LPIs on the redistributor where it is mapped.
ItsCmdResult process_vinvall(GICv3ITSState* s, const uint64_t* cmdpkt) {
    const uint32_t vpeid = uint32_t(field(cmdpkt[1], 32, 16));
    trace_gicv3_its_cmd_vinvall(vpeid);
    ItsVpeEntry vte;
    const ItsCmdResult r = its_find_vte(s, "process_vinvall", vpeid, &vte);
    if (r != ITS_CMD_DONE) {
        return r;
    }
    gicv3_redist_invalidate_all_vlpis(its_cpu(s, vte.rdbase), vpt_address(&vte));
    return ITS_CMD_DONE;
}

// The command queue.

ItsCmdResult its_dispatch(GICv3ITSState* s, const uint64_t* cmdpkt, uint8_t cmd) {
    // The vPE commands are refused on an ITS without virtual support. They give CONTINUE, not a
    // stall, so the queue moves past them.
    const bool v4 = its_feature_virtual(s);
    switch (cmd) {
    case GITS_CMD_INT: return process_its_cmd(s, cmdpkt, INTERRUPT);
    case GITS_CMD_CLEAR: return process_its_cmd(s, cmdpkt, CLEAR);
    case GITS_CMD_DISCARD: return process_its_cmd(s, cmdpkt, DISCARD);
    // A command has taken full effect by the time its handler returns, so there is nothing left to
    // wait for here; the same holds for VSYNC.
    case GITS_CMD_SYNC: trace_gicv3_its_cmd_sync(); return ITS_CMD_DONE;
    case GITS_CMD_MAPD: return process_mapd(s, cmdpkt);
    case GITS_CMD_MAPC: return process_mapc(s, cmdpkt);
    case GITS_CMD_MAPTI: return process_mapti(s, cmdpkt, false);
    case GITS_CMD_MAPI: return process_mapti(s, cmdpkt, true);
    case GITS_CMD_INV: return process_inv(s, cmdpkt);
    case GITS_CMD_INVALL:
        // Configuration is not cached per collection: re-read it on every redistributor.
        trace_gicv3_its_cmd_invall();
        for (GICv3CPUState& cs : s->gicv3->cpu) {
            gicv3_redist_refresh_lpis(&cs);
        }
        return ITS_CMD_DONE;
    case GITS_CMD_MOVI: return process_movi(s, cmdpkt);
    case GITS_CMD_MOVALL: return process_movall(s, cmdpkt);
    case GITS_CMD_VMOVI: return v4 ? process_vmovi(s, cmdpkt) : ITS_CMD_CONTINUE;
    case GITS_CMD_VMOVP: return v4 ? process_vmovp(s, cmdpkt) : ITS_CMD_CONTINUE;
    case GITS_CMD_VSYNC:
        if (!v4) {
            return ITS_CMD_CONTINUE;
        }
        trace_gicv3_its_cmd_vsync();
        return ITS_CMD_DONE;
    case GITS_CMD_VMAPP: return v4 ? process_vmapp(s, cmdpkt) : ITS_CMD_CONTINUE;
    case GITS_CMD_VMAPTI: return v4 ? process_vmapti(s, cmdpkt, false) : ITS_CMD_CONTINUE;
    case GITS_CMD_VMAPI: return v4 ? process_vmapti(s, cmdpkt, true) : ITS_CMD_CONTINUE;
    case GITS_CMD_VINVALL: return v4 ? process_vinvall(s, cmdpkt) : ITS_CMD_CONTINUE;
    default: trace_gicv3_its_cmd_unknown(cmd); return ITS_CMD_CONTINUE;
    }
}

// Runs queued commands in order, within the guest's register write. It is called on enabling and
// on a CWRITER write. One made while the ITS is disabled is only remembered, and enabling picks it
// up.
void process_cmdq(GICv3ITSState* s) {
    if (!(s->ctlr & GITS_CTLR_ENABLED) || s->cmdq_running) {
        return;
    }
    // The run ends at the write offset it starts with: a command that stores into our own registers
    // neither starts another run nor extends this one.
    const uint32_t wr = uint32_t(field(s->cwriter, 5, 15));
    // Also the exit for a queue without a valid CBASER. The loop needs both offsets in range: `rd`
    // wraps at num_slots and would never meet a larger `wr`.
    if (wr >= s->cmd_queue.num_slots) {
        log_guest_error("process_cmdq: invalid write offset %d\n", wr);
        return;
    }
    uint32_t rd = uint32_t(field(s->creadr, 5, 15));
    if (rd >= s->cmd_queue.num_slots) {
        log_guest_error("process_cmdq: invalid read offset %d\n", rd);
        return;
    }
    s->cmdq_running = true;
    while (rd != wr) {
        const hwaddr cq_offset = uint64_t(rd) * GITS_CMDQ_ENTRY_SIZE;
        const hwaddr addr = s->cmd_queue.base_addr + cq_offset;
        std::span<uint8_t> mapped =
            address_space_map_range(its_as(s), addr, GITS_CMDQ_ENTRY_SIZE, false, MEMTXATTRS_UNSPECIFIED);
        // The mapping may come back short or empty, for instance where the address is not plain
        // memory. A short one still has to be unmapped, an empty one must not be.
        if (mapped.size() < size_t(GITS_CMDQ_ENTRY_SIZE)) {
            if (mapped.data()) {
                address_space_unmap(its_as(s), mapped.data(), false, 0);
            }
            // CREADR's offset still names this slot, so a later run starts again with the same
            // command.
            s->creadr |= GITS_CREADR_STALLED;
            log_guest_error("process_cmdq: could not read command at 0x%lx\n", static_cast<unsigned long>(addr));
            break;
        }
        // The packet is copied and its mapping released before dispatch, so the handler works on a
        // private copy whatever it writes to guest memory.
        uint64_t cmdpkt[4];
        for (int i = 0; i < 4; i++) {
            cmdpkt[i] = 0;
            // Builds the word from its highest byte down, so little-endian guest data reads
            // correctly on any host: bytes 0a 00 00 00 05 00 00 00 give 0x50000000a.
            for (int b = 7; b >= 0; b--) {
                cmdpkt[i] = cmdpkt[i] << 8 | mapped[8 * i + b];
            }
        }
        address_space_unmap(its_as(s), mapped.data(), false, 0);
        const uint8_t cmd = uint8_t(cmdpkt[0]);
        trace_gicv3_its_process_command(rd, cmd);
        if (its_dispatch(s, cmdpkt, cmd) == ITS_CMD_STALL) {
            s->creadr |= GITS_CREADR_STALLED;
            log_guest_error("process_cmdq: 0x%x cmd processing failed, stalling\n", cmd);
            break;
        }
        // Wraps at the end of the queue: with one 4 KiB page, slot 127 is followed by slot 0. A
        // rejected command is stepped over in the same way as a completed one.
        rd = (rd + 1) % s->cmd_queue.num_slots;
        // Published after each command, so a stall leaves CREADR at the command that failed and
        // the ones before it count as done. Bits outside the offset, the stalled flag among them,
        // are kept.
        s->creadr = (s->creadr & ~GITS_CQ_OFFSET_MASK) | (uint64_t(rd) << 5);
    }
    // The error paths in the loop use break, not return, so that this line is reached; a flag left
    // set would block later runs.
    s->cmdq_running = false;
}

// Rebuilds the table descriptors from GITS_BASER. It has to run before the queue is processed or
// an event translated, because the range checks rely on num_ids.
void extract_table_params(GICv3ITSState* s) {
    for (uint64_t value : s->baser) {
        if (!value) {
            continue;
        }
        uint32_t page_size;
        switch (field(value, 8, 2)) {
        case 0: page_size = 0x1000; break;
        case 1: page_size = 0x4000; break;
        default: page_size = 0x10000; break;
        }
        ItsTableDesc* td;
        int idbits;
        switch (field(value, 56, 3)) {
        case GITS_BASER_TYPE_DEVICE:
            td = &s->device_table;
            idbits = int(field(s->typer, 13, 5)) + 1;
            break;
        case GITS_BASER_TYPE_COLLECTION:
            td = &s->collection_table;
            // A set bit 36 says that bits 35:32 hold the collection ID width minus one; otherwise
            // it is 16 bits. With the value that realize builds, both give 16.
            idbits = field(s->typer, 36, 1) ? int(field(s->typer, 32, 4)) + 1 : 16;
            break;
        case GITS_BASER_TYPE_VPE:
            td = &s->vpe_table;
            idbits = 16;
            break;
        default:
            // Only a migration stream can carry another type; such a register describes no table.
            continue;
        }
        *td = {};
        if (!(value & GITS_BASER_VALID)) {
            continue;
        }
        td->indirect = value & GITS_BASER_INDIRECT;
        td->page_size = page_size;
        td->entry_size = uint16_t(field(value, 48, 5) + 1);
        td->base_addr = baser_base_addr(value, page_size);
        // The size field counts pages minus one, so 0 stands for one page and 255 for 256.
        const uint64_t pages = field(value, 0, 8) + 1;
        uint64_t num_ids;
        if (!td->indirect) {
            num_ids = pages * page_size / td->entry_size;
        } else {
            // Each 8-byte level-1 word covers a whole level-2 page. One 64 KiB page with 8-byte
            // entries covers 8192 * 8192 IDs, against 8192 for a flat table of that size.
            num_ids = (pages * page_size / 8) * (page_size / td->entry_size);
        }
        // The 67108864 IDs of that two-level example are cut to 65536 for a 16-bit ID. Callers may
        // thus treat num_ids as the single limit, covering both the memory given and the ID width.
        td->num_ids = uint32_t(std::min<uint64_t>(num_ids, uint64_t{1} << idbits));
    }
}

// Clears the descriptor first, so a CBASER without its valid bit leaves an empty queue and not the
// previous one.
void extract_queue_params(GICv3ITSState* s) {
    s->cmd_queue = {};
    if (s->cbaser >> 63) {
        // Each 4 KiB page holds 128 commands. The largest queue, 256 pages, has 32768 slots, which
        // is just what the 15-bit offset field can address.
        s->cmd_queue.num_slots = uint32_t(field(s->cbaser, 0, 8) + 1) * (0x1000 / GITS_CMDQ_ENTRY_SIZE);
        s->cmd_queue.base_addr = s->cbaser & 0x000ffffffffff000;
    }
}

// The control frame.

/// The GIC's identification words, with the ITS's own part number.
uint32_t its_idreg(const GICv3ITSState* s, int n) { return gicv3_idreg(s->gicv3, n, 0x94); }

// Returns true so that the access counts as handled: the write is logged and dropped, and is not
// reported as a bad offset too.
bool its_ro_write(const char* who, hwaddr offset) {
    log_guest_error("%s: invalid guest write to RO register at offset %016lx\n", who,
                    static_cast<unsigned long>(offset));
    return true;
}

// Bit 2 of the offset picks the word: of 0x1122334455667788, offset 0 gives 0x55667788 and offset
// 4 gives 0x11223344.
uint64_t half(uint64_t reg, hwaddr offset) { return offset & 4 ? reg >> 32 : uint32_t(reg); }

// The inverse of half(): replaces one word and keeps the other, so that a guest can write a 64-bit
// register with two 32-bit stores.
uint64_t with_half(uint64_t reg, hwaddr offset, uint64_t value) {
    return offset & 4 ? (reg & 0xffffffffu) | (value << 32) : (reg & ~uint64_t{0xffffffff}) | uint32_t(value);
}

// Decodes 32-bit reads. False means that no register lives at the offset; gicv3_its_read then logs
// it and returns zero.
bool its_readl(GICv3ITSState* s, hwaddr offset, uint64_t* data) {
    if (offset >= GITS_BASER && offset < GITS_BASER + 0x40) {
        *data = half(s->baser[(offset - GITS_BASER) / 8], offset);
        return true;
    }
    if (offset >= GITS_IDREGS && offset < GITS_IDREGS + 0x30) {
        *data = its_idreg(s, int(offset - GITS_IDREGS) / 4);
        return true;
    }
    switch (offset) {
    case GITS_CTLR: *data = s->ctlr; return true;
    case GITS_IIDR: *data = 0x43b; return true;
    case GITS_TYPER:
    case GITS_TYPER + 4: *data = half(s->typer, offset); return true;
    case GITS_CBASER:
    case GITS_CBASER + 4: *data = half(s->cbaser, offset); return true;
    case GITS_CWRITER:
    case GITS_CWRITER + 4: *data = half(s->cwriter, offset); return true;
    case GITS_CREADR:
    case GITS_CREADR + 4: *data = half(s->creadr, offset); return true;
    }
    return false;
}

// Decodes 64-bit reads, for the 64-bit registers only. CTLR, IIDR and the identification words are
// 32 bits wide and fail here.
bool its_readll(GICv3ITSState* s, hwaddr offset, uint64_t* data) {
    if (offset >= GITS_BASER && offset < GITS_BASER + 0x40 && offset % 8 == 0) {
        *data = s->baser[(offset - GITS_BASER) / 8];
        return true;
    }
    switch (offset) {
    case GITS_TYPER: *data = s->typer; return true;
    case GITS_CBASER: *data = s->cbaser; return true;
    case GITS_CWRITER: *data = s->cwriter; return true;
    case GITS_CREADR: *data = s->creadr; return true;
    }
    return false;
}

// `whole` tells a 64-bit store from one that replaces a single half. The descriptors are left
// alone; they follow at the next enable.
void its_write_baser(GICv3ITSState* s, hwaddr offset, uint64_t value, bool whole) {
    uint64_t& baser = s->baser[(offset - GITS_BASER) / 8];
    // While the ITS is enabled its descriptors are in use, so the register must not move away from
    // them. A zero register is unimplemented and stays zero.
    if ((s->ctlr & GITS_CTLR_ENABLED) || !baser) {
        return;
    }
    const uint64_t merged = whole ? value : with_half(baser, offset, value);
    // Type and entry size come from the old value and the rest from the guest. Writing all ones to
    // GITS_BASER0, for example, still leaves type 1 and 8-byte entries.
    baser = (baser & GITS_BASER_RO_MASK) | (merged & ~GITS_BASER_RO_MASK);
}

void its_write_cbaser(GICv3ITSState* s, hwaddr offset, uint64_t value, bool whole) {
    if (s->ctlr & GITS_CTLR_ENABLED) {
        return;
    }
    s->cbaser = whole ? value : with_half(s->cbaser, offset, value);
    // A new queue starts at slot 0, and the stalled flag goes with the old offset. CWRITER keeps
    // its value.
    s->creadr = 0;
}

bool its_writel(GICv3ITSState* s, hwaddr offset, uint64_t value) {
    if (offset >= GITS_BASER && offset < GITS_BASER + 0x40) {
        its_write_baser(s, offset, value, false);
        return true;
    }
    if (offset >= GITS_IDREGS && offset < GITS_IDREGS + 0x30) {
        return its_ro_write("its_writel", offset);
    }
    switch (offset) {
    case GITS_CTLR:
        // The order matters: process_cmdq tests the enable bit and needs the descriptors, so it
        // has to come last. Commands queued while the ITS was off run now, before the guest's
        // store completes.
        if (value & GITS_CTLR_ENABLED) {
            s->ctlr |= GITS_CTLR_ENABLED;
            extract_table_params(s);
            extract_queue_params(s);
            process_cmdq(s);
        } else {
            // Descriptors and offsets stay as they are; the cleared bit is enough to stop
            // translations and new queue runs.
            s->ctlr &= ~GITS_CTLR_ENABLED;
        }
        return true;
    case GITS_IIDR: return its_ro_write("its_writel", offset);
    case GITS_CBASER:
    case GITS_CBASER + 4: its_write_cbaser(s, offset, value, false); return true;
    case GITS_CWRITER:
        // Bit 0 is no part of the offset and is dropped. A stalled CREADR has its bit 0 set, so
        // the comparison below differs even at equal offsets; process_cmdq then finds no slot to
        // run.
        s->cwriter = with_half(s->cwriter, offset, value & ~uint64_t{1});
        if (s->cwriter != s->creadr) {
            process_cmdq(s);
        }
        return true;
    // The offset lies in the low word, so a store to the high word has no queue to start.
    case GITS_CWRITER + 4: s->cwriter = with_half(s->cwriter, offset, value); return true;
    case GITS_CREADR:
    case GITS_CREADR + 4:
        // CREADR is read-only unless the distributor has its DS bit set. Bit 0 is masked from the
        // low word, so such a write also clears the stalled flag and can't set it.
        if (!(s->gicv3->gicd_ctlr & GICD_CTLR_DS)) {
            return its_ro_write("its_writel", offset);
        }
        s->creadr = with_half(s->creadr, offset, offset & 4 ? value : value & ~uint64_t{1});
        return true;
    }
    return false;
}

// The 64-bit form of its_writel, with the same effects. CTLR takes 32-bit writes only, so the ITS
// can't be enabled through here.
bool its_writell(GICv3ITSState* s, hwaddr offset, uint64_t value) {
    if (offset >= GITS_BASER && offset < GITS_BASER + 0x40 && offset % 8 == 0) {
        its_write_baser(s, offset, value, true);
        return true;
    }
    switch (offset) {
    case GITS_TYPER: return its_ro_write("its_writell", offset);
    case GITS_CBASER: its_write_cbaser(s, offset, value, true); return true;
    case GITS_CWRITER:
        s->cwriter = value & ~uint64_t{1};
        if (s->cwriter != s->creadr) {
            process_cmdq(s);
        }
        return true;
    case GITS_CREADR:
        if (!(s->gicv3->gicd_ctlr & GICD_CTLR_DS)) {
            return its_ro_write("its_writell", offset);
        }
        s->creadr = value & ~uint64_t{1};
        return true;
    }
    return false;
}

// A bad offset or size is logged and reads as zero, yet the bus sees success, so the guest gets no
// abort from it.
MemTxResult gicv3_its_read(GICv3ITSState* s, hwaddr offset, uint64_t* data, unsigned size, MemTxAttrs) {
    bool good = false;
    *data = 0;
    if (size == 4) {
        good = its_readl(s, offset, data);
    } else if (size == 8) {
        good = its_readll(s, offset, data);
    }
    if (!good) {
        log_guest_error("gicv3_its_read: invalid guest read at offset %016lx size %u\n",
                        static_cast<unsigned long>(offset), size);
        trace_gicv3_its_badread(offset, size);
        *data = 0;
    } else {
        trace_gicv3_its_read(offset, *data, size);
    }
    return MEMTX_OK;
}

// As for reads, a bad access is only logged. Enabling or moving CWRITER runs the queue inside this
// call, so the write is traced after the commands it started.
MemTxResult gicv3_its_write(GICv3ITSState* s, hwaddr offset, uint64_t data, unsigned size, MemTxAttrs) {
    bool good = false;
    if (size == 4) {
        good = its_writel(s, offset, data);
    } else if (size == 8) {
        good = its_writell(s, offset, data);
    }
    if (!good) {
        log_guest_error("gicv3_its_write: invalid guest write at offset %016lx size %u\n",
                        static_cast<unsigned long>(offset), size);
        trace_gicv3_its_badwrite(offset, data, size);
    } else {
        trace_gicv3_its_write(offset, data, size);
    }
    return MEMTX_OK;
}

// The translation frame.

MemTxResult gicv3_its_translation_read(GICv3ITSState*, hwaddr, uint64_t* data, unsigned, MemTxAttrs) {
    *data = 0;
    return MEMTX_OK;
}

MemTxResult gicv3_its_translation_write(GICv3ITSState* s, hwaddr offset, uint64_t data, unsigned size,
                                        MemTxAttrs attrs) {
    trace_gicv3_its_translation_write(offset, data, size, attrs.requester_id);
    // Writes to other offsets, or while the ITS is disabled, are dropped without an error: a
    // device can't tell that its interrupt was lost.
    if (offset == GITS_TRANSLATER && (s->ctlr & GITS_CTLR_ENABLED)) {
        // The device is identified by the requester ID of the bus transaction, not by the data,
        // which carries only the EventID. An unmapped event is ignored; only a failed table access
        // comes back as a bus error.
        if (do_process_its_cmd(s, attrs.requester_id, uint32_t(data), NONE) == ITS_CMD_STALL) {
            return MEMTX_ERROR;
        }
    }
    return MEMTX_OK;
}

// The common type's translation frame, for a subtype that brings none.

MemTxResult gicv3_its_trans_read(GICv3ITSState*, hwaddr offset, uint64_t* data, unsigned, MemTxAttrs) {
    log_guest_error("ITS read at offset 0x%lx\n", static_cast<unsigned long>(offset));
    *data = 0;
    return MEMTX_OK;
}

MemTxResult gicv3_its_trans_write(GICv3ITSState* s, hwaddr offset, uint64_t data, unsigned size, MemTxAttrs attrs) {
    // 0x40 is the offset of GITS_TRANSLATER. Delivery is left to the type's hook, so no tables are
    // consulted here.
    if (offset == 0x40 && (size == 2 || size == 4)) {
        const auto deliver = ARM_GICV3_ITS_COMMON_GET_CLASS(s)->deliver_msi;
        const int ret = deliver ? deliver(s, uint32_t(data), uint16_t(attrs.requester_id)) : -ENOSYS;
        // Zero counts as a failure too. The device is not told: the write succeeds on the bus
        // whatever the hook returned.
        if (ret <= 0) {
            log_guest_error("ITS: Error sending MSI: %s\n", strerror(-ret));
        }
    } else {
        log_guest_error("ITS write at bad offset 0x%lx\n", static_cast<unsigned long>(offset));
    }
    return MEMTX_OK;
}

constexpr MemoryRegionOps gicv3_its_trans_ops{
    .read_with_attrs = hook<gicv3_its_trans_read>,
    .write_with_attrs = hook<gicv3_its_trans_write>,
};

// The handlers are given the access in the size the guest used and choose the 32-bit or 64-bit
// decoder by it.
constexpr MemoryRegionOps gicv3_its_control_ops{
    .read_with_attrs = hook<gicv3_its_read>,
    .write_with_attrs = hook<gicv3_its_write>,
    .valid = {.min_access_size = 4, .max_access_size = 8},
    .impl = {.min_access_size = 4, .max_access_size = 8},
};

// An EventID can be written as 16 or 32 bits; 64-bit writes are not allowed on this frame.
constexpr MemoryRegionOps gicv3_its_translation_ops{
    .read_with_attrs = hook<gicv3_its_translation_read>,
    .write_with_attrs = hook<gicv3_its_translation_write>,
    .valid = {.min_access_size = 2, .max_access_size = 4},
    .impl = {.min_access_size = 2, .max_access_size = 4},
};

// Lays the two frames side by side in one 128 KiB region, control at 0 and translation at 0x10000,
// so a board maps both with a single address. With a null `tops` the common translation frame is
// used.
void its_create_regions(GICv3ITSState* s, const MemoryRegionOps* ops, const MemoryRegionOps* tops) {
    memory_region_init_container(&s->iomem_container, s, "gicv3_its", 0x20000);
    memory_region_init_with_ops(&s->iomem_control, s, ops, s, "control", 0x10000);
    memory_region_init_with_ops(&s->iomem_translation, s, tops ? tops : &gicv3_its_trans_ops, s, "translation",
                                0x10000);
    memory_region_attach_subregion(&s->iomem_container, 0, &s->iomem_control);
    memory_region_attach_subregion(&s->iomem_container, 0x10000, &s->iomem_translation);
    sysbus_init_mmio(s, &s->iomem_container);
    // A global flag that tells the PCI code that this machine can deliver MSIs.
    msi_nonbroken = true;
}

// The types.

int its_pre_save(GICv3ITSState* s) {
    if (auto hook = ARM_GICV3_ITS_COMMON_GET_CLASS(s)->pre_save) {
        hook(s);
    }
    return 0;
}

int its_post_load(GICv3ITSState* s, int) {
    if (auto hook = ARM_GICV3_ITS_COMMON_GET_CLASS(s)->post_load) {
        hook(s);
    }
    return 0;
}

// Only guest-visible registers travel. typer is recomputed by realize on the destination, and the
// descriptors by the post_load hook.
constexpr VMStateField its_fields[] = {
    VMSTATE(GICv3ITSState, ctlr),    VMSTATE(GICv3ITSState, iidr),   VMSTATE(GICv3ITSState, cbaser),
    VMSTATE(GICv3ITSState, cwriter), VMSTATE(GICv3ITSState, creadr), VMSTATE(GICv3ITSState, baser),
};
constexpr VMStateDescription its_vmstate{
    .name = "arm_gicv3_its",
    .version_id = 0,
    .minimum_version_id = 0,
    .priority = MIG_PRI_GICV3_ITS,
    .post_load = hook<its_post_load>,
    .pre_save = hook<its_pre_save>,
    .fields = its_fields,
};

// Clears the register file, GITS_BASER included. A concrete type has to run this before it puts
// its own reset values in.
void its_common_reset(GICv3ITSState* s) {
    s->ctlr = 0;
    s->cbaser = 0;
    s->cwriter = 0;
    s->creadr = 0;
    s->iidr = 0;
    for (uint64_t& baser : s->baser) {
        baser = 0;
    }
}

void its_common_class_init(DeviceClass* dc) {
    dc->reset = hook<its_common_reset>;
    dc->vmsd = &its_vmstate;
}

const TypeRegistration<GICv3ITSState, ARMGICv3ITSCommonClass> its_common_type{{
    .name = TYPE_ARM_GICV3_ITS_COMMON,
    .parent = TYPE_SYS_BUS_DEVICE,
    .abstract = true,
    .class_init = hook<its_common_class_init>,
}};

// Registers the ITS with its GIC, creates the frames and fixes GITS_TYPER. The checks come first,
// so a failed realize leaves no entry in the GIC's list.
void gicv3_arm_its_realize(GICv3ITSState* s, Error** errp) {
    if (!s->gicv3) {
        error_set_msg(errp, "Property 'parent-gicv3' is not set");
        return;
    }
    // Each redistributor has to support physical LPIs, since a collection may be pointed at any of
    // them.
    for (uint32_t i = 0; i < s->gicv3->num_cpu; i++) {
        if (!(s->gicv3->cpu[i].gicr_typer & GICR_TYPER_PLPIS)) {
            error_set_msg(errp, "Physical LPI not supported by CPU %d", int(i));
            return;
        }
    }
    // Makes this ITS visible to VMOVP issued on any ITS of the same GIC. gicv3_its_finalize takes
    // the entry out again.
    s->gicv3->its_list.push_back(s);
    its_create_regions(s, &gicv3_its_control_ops, &gicv3_its_translation_ops);
    const bool v4 = s->gicv3->revision > 3;
    // For a GICv3 this gives 0x1f0001efb1: bit 0 for physical LPIs, 11 (entry size minus one) from
    // bit 4, 15 from each of bits 8, 13 and 32, and bit 36 to validate the last. A GICv4 adds bits
    // 1 and 37, giving 0x3f0001efb3.
    s->typer = 1 | uint64_t(v4) << 1 | uint64_t(ITS_ITT_ENTRY_SIZE - 1) << 4 | uint64_t(ITS_IDBITS) << 8 |
               uint64_t(ITS_DEVBITS) << 13 | uint64_t(ITS_CIDBITS) << 32 | 1ull << 36 | uint64_t(v4) << 37;
}

void its_device_reset(GICv3ITSState* s) {
    // Must come first: it zeroes ctlr and baser, and would wipe the values set below.
    ARM_GICV3_ITS_GET_CLASS(s)->parent_reset(s);
    s->ctlr |= GITS_CTLR_QUIESCENT;
    // Device and collection tables, and on a GICv4 the vPE table, of 8-byte entries in 64 KiB pages.
    s->baser[0] = 0x0107000000000200;
    // Bits 58:56 hold type 4, bits 52:48 hold 7 for 8-byte entries, and bits 9:8 hold 2 for 64 KiB
    // pages. The valid bit is clear, so the table has no IDs until the guest supplies an address.
    s->baser[1] = 0x0407000000000200;
    if (its_feature_virtual(s)) {
        s->baser[2] = 0x0207000000000200;
    }
}

// The loaded registers are decoded directly, without passing through the GITS_CTLR write that
// normally does it. A disabled ITS needs nothing here, because enabling it decodes them. The queue
// is not run.
void its_after_load(GICv3ITSState* s) {
    if (s->ctlr & GITS_CTLR_ENABLED) {
        extract_table_params(s);
        extract_queue_params(s);
    }
}

// Removes the pointer left in the GIC's list, which would otherwise dangle and be followed by the
// next VMOVP. It does no harm if realize never added it.
void gicv3_its_finalize(GICv3ITSState* s) {
    if (s->gicv3) {
        std::erase(s->gicv3->its_list, static_cast<Object*>(s));
    }
}

constexpr Property gicv3_its_properties[] = {
    PROPERTY_LINK(GICv3ITSState, gicv3, "parent-gicv3", TYPE_ARM_GICV3),
};

void gicv3_its_class_init(ObjectClass* klass) {
    DeviceClass* dc = DEVICE_CLASS(klass);
    auto* ic = static_cast<ARMGICv3ITSClass*>(klass);
    dc->realize = hook<gicv3_arm_its_realize>;
    device_class_set_props(dc, gicv3_its_properties);
    // Installs its_device_reset and saves the reset it replaces, which that function then calls as
    // its first step.
    device_class_set_parent_reset(dc, hook<its_device_reset>, &ic->parent_reset);
    ic->post_load = its_after_load;
}

const TypeRegistration<GICv3ITSState, ARMGICv3ITSClass> its_type{{
    .name = TYPE_ARM_GICV3_ITS,
    .parent = TYPE_ARM_GICV3_ITS_COMMON,
    .instance_finalize = hook<gicv3_its_finalize>,
    .class_init = hook<gicv3_its_class_init>,
}};

}  // namespace
}  // namespace zova
