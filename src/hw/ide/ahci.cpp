// The AHCI core: host and port registers and interrupts, the command list and FIS processing of each port as
// the DMA provider of its IDE bus, and native command queuing with its Set Device Bits completions.

#include "hw/ide/ahci.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/error_report.h"
#include "base/util/log.h"
#include "base/util/reentrancy_guard.h"
#include "base/vmstate/vmstate.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/dma_block.h"
#include "hw/pci/msi.h"
#include "hw/pci/pci.h"
#include "machine/memory/address_space.h"

namespace zova {
namespace {

// Turns guest register accesses into ATA commands and reports their results through FISes in guest
// memory and interrupts. A write that issues slots or starts a port leads to ahci_scan_slots,
// which maps each issued slot's command table and passes its FIS to the IDE core or to the queued
// command path. The IDE core calls back through ahci_dma_ops to move data by the slot's PRD table
// and to signal the end. Completions set port interrupt bits, which ahci_check_irq folds into the
// global status and a pin or an MSI. Slots depend on the mapped command list, so the engines are
// mapped before any scan, also after a state load.
ZOVA_TRACE_EVENT(ahci_reset, "ahci(%p): HBA reset");
ZOVA_TRACE_EVENT(ahci_reset_port, "ahci(%p)[%d]: reset port");
ZOVA_TRACE_EVENT(
    ahci_set_signature,
    "ahci(%p)[%d]: set signature sector:0x%02x nsector:0x%02x lcyl:0x%02x hcyl:0x%02x (cumulatively: 0x%08x)");
ZOVA_TRACE_EVENT(ahci_check_irq, "ahci(%p): global register IS: 0x%08x --> 0x%08x");
ZOVA_TRACE_EVENT(ahci_irq_raise, "ahci(%p): raise irq");
ZOVA_TRACE_EVENT(ahci_irq_lower, "ahci(%p): lower irq");
ZOVA_TRACE_EVENT(ahci_trigger_irq,
                 "ahci(%p)[%d]: trigger irq +%s (0x%08x); irqstat: 0x%08x --> 0x%08x; effective: 0x%08x");
ZOVA_TRACE_EVENT(ahci_mem_read, "ahci(%p): read%u @ 0x%lx: 0x%016lx");
ZOVA_TRACE_EVENT(ahci_mem_read_32, "ahci(%p): read32 @ 0x%lx: 0x%08x");
ZOVA_TRACE_EVENT(ahci_mem_read_32_default, "ahci(%p): read32 @ 0x%lx: 0x%08x");
ZOVA_TRACE_EVENT(ahci_mem_read_32_host, "ahci(%p): mem read [reg:%s] @ 0x%x: 0x%08x");
ZOVA_TRACE_EVENT(ahci_mem_read_32_host_default, "ahci(%p): mem read [reg:%s] @ 0x%x");
ZOVA_TRACE_EVENT(ahci_port_read, "ahci(%p)[%d]: port read [reg:%s] @ 0x%x: 0x%08x");
ZOVA_TRACE_EVENT(ahci_port_read_default, "ahci(%p)[%d]: unimplemented port read [reg:%s] @ 0x%x");
ZOVA_TRACE_EVENT(ahci_mem_write, "ahci(%p): write%u @ 0x%lx: 0x%016lx");
ZOVA_TRACE_EVENT(ahci_mem_write_host, "ahci(%p) write%u [reg:%s] @ 0x%lx: 0x%016lx");
ZOVA_TRACE_EVENT(ahci_mem_write_host_unimpl, "ahci(%p) unimplemented write%u [reg:%s] @ 0x%lx: 0x%016lx");
ZOVA_TRACE_EVENT(ahci_mem_write_unimpl, "ahci(%p): write%u to unknown register 0x%lx: 0x%016lx");
ZOVA_TRACE_EVENT(ahci_port_write, "ahci(%p)[%d]: port write [reg:%s] @ 0x%x: 0x%08x");
ZOVA_TRACE_EVENT(ahci_port_write_unimpl, "ahci(%p)[%d]: unimplemented port write [reg:%s] @ 0x%x: 0x%08x");
ZOVA_TRACE_EVENT(ahci_unmap_clb_address_null, "ahci(%p)[%d]: Attempt to unmap NULL CLB address");
ZOVA_TRACE_EVENT(ahci_unmap_fis_address_null, "ahci(%p)[%d]: Attempt to unmap NULL RFIS address");
ZOVA_TRACE_EVENT(ahci_start_dma, "ahci(%p)[%d]: start dma");
// The text is put together from fragments: "writ" or "read" before "ing", and an empty string or
// "o" after "w/", so a read without a table prints as "reading ... w/o sglist".
ZOVA_TRACE_EVENT(ahci_pio_transfer, "ahci(%p)[%d]: %sing %d bytes on %s w/%s sglist");
ZOVA_TRACE_EVENT(ahci_dma_prepare_buf, "ahci(%p)[%d]: prepare buf limit=%d prepared=%d");
ZOVA_TRACE_EVENT(ahci_dma_prepare_buf_fail, "ahci(%p)[%d]: sglist population failed");
ZOVA_TRACE_EVENT(ahci_dma_rw_buf, "ahci(%p)[%d] len=0x%x");
ZOVA_TRACE_EVENT(ahci_cmd_done, "ahci(%p)[%d]: cmd done");
ZOVA_TRACE_EVENT(ahci_populate_sglist, "ahci(%p)[%d]");
ZOVA_TRACE_EVENT(ahci_populate_sglist_no_prdtl, "ahci(%p)[%d]: no sg list given by guest: 0x%04x");
ZOVA_TRACE_EVENT(ahci_populate_sglist_no_map, "ahci(%p)[%d]: DMA mapping failed");
ZOVA_TRACE_EVENT(ahci_populate_sglist_short_map, "ahci(%p)[%d]: mapped less than expected");
ZOVA_TRACE_EVENT(ahci_populate_sglist_bad_offset, "ahci(%p)[%d]: Incorrect offset! off_idx: %d, off_pos: %ld");
ZOVA_TRACE_EVENT(handle_cmd_busy, "ahci(%p)[%d]: engine busy");
ZOVA_TRACE_EVENT(handle_cmd_nolist, "ahci(%p)[%d]: handle_cmd called without s->dev[port].lst");
ZOVA_TRACE_EVENT(handle_cmd_badport, "ahci(%p)[%d]: guest accessed unused port");
ZOVA_TRACE_EVENT(handle_cmd_badfis, "ahci(%p)[%d]: guest provided an invalid cmd FIS");
ZOVA_TRACE_EVENT(handle_cmd_badmap, "ahci(%p)[%d]: dma map failed, 0x%x < 0x80");
ZOVA_TRACE_EVENT(handle_cmd_fis_dump, "ahci(%p)[%d]: %s");
ZOVA_TRACE_EVENT(handle_cmd_unhandled_fis, "ahci(%p)[%d]: unhandled FIS type. cmd_fis: 0x%02x-%02x-%02x");
ZOVA_TRACE_EVENT(handle_reg_h2d_fis_pmp, "ahci(%p)[%d]: Port Multiplier not supported, FIS: 0x%02x-%02x-%02x");
ZOVA_TRACE_EVENT(handle_reg_h2d_fis_res, "ahci(%p)[%d]: Reserved flags set in H2D Register FIS, FIS: 0x%02x-%02x-%02x");
ZOVA_TRACE_EVENT(handle_reg_h2d_fis_dump, "ahci(%p)[%d]: %s");
ZOVA_TRACE_EVENT(process_ncq_command, "ahci(%p)[%d]: NCQ: tag %d cmd 0x%02x lba %lu..%lu");
ZOVA_TRACE_EVENT(process_ncq_command_mismatch, "ahci(%p)[%d]: Warning: NCQ slot (%d) did not match the given tag (%d)");
ZOVA_TRACE_EVENT(process_ncq_command_aux, "ahci(%p)[%d][tag:%d]: Warn: Attempt to use NCQ auxiliary fields");
ZOVA_TRACE_EVENT(process_ncq_command_prioicc, "ahci(%p)[%d][tag:%d]: Warn: Unsupported attempt to use PRIO/ICC fields");
ZOVA_TRACE_EVENT(process_ncq_command_fua, "ahci(%p)[%d][tag:%d]: Warn: Unsupported attempt to use Force Unit Access");
ZOVA_TRACE_EVENT(process_ncq_command_rarc, "ahci(%p)[%d][tag:%d]: Warn: Unsupported attempt to use Rebuild Assist");
ZOVA_TRACE_EVENT(process_ncq_command_large, "ahci(%p)[%d][tag:%d]: prdtl (%lu) > ncq size (%zu)");
// Used for queued writes as well as reads, so the direction cannot be told from this line of the
// trace.
ZOVA_TRACE_EVENT(execute_ncq_command_read, "ahci(%p)[%d][tag:%d]: NCQ reading/writing %d sectors at LBA %lu");
ZOVA_TRACE_EVENT(execute_ncq_command_unsup, "ahci(%p)[%d][tag:%d]: error: unsupported NCQ command (0x%02x) received");
ZOVA_TRACE_EVENT(ncq_finish, "ahci(%p)[%d][tag:%d]: NCQ transfer finished");

// Host registers.
enum HostReg : uint32_t {
    // These are byte offsets. The register switches divide them by four, and ahci_host_reg_names
    // is indexed by the same quotient.
    HOST_CAP = 0x00,
    HOST_CTL = 0x04,
    HOST_IRQ_STAT = 0x08,
    HOST_PORTS_IMPL = 0x0c,
    HOST_VERSION = 0x10,
    HOST_CCC_CTL = 0x14,
    HOST_CCC_PORTS = 0x18,
    HOST_EM_LOC = 0x1c,
    HOST_EM_CTL = 0x20,
    HOST_CAP2 = 0x24,
    HOST_BOHC = 0x28,
    // Exclusive end of the host registers: 0x2c / 4 gives 11 words, the exact length of
    // ahci_host_reg_names, so an address below it cannot index past the names.
    AHCI_HOST_REG_END = 0x2c,
};

// Port registers, as word indexes.
enum PortReg : uint32_t {
    // An index is the offset within the port's 0x80 byte block divided by four: offset 0x18 is
    // word 6, PORT_CMD.
    PORT_LST_ADDR = 0,
    PORT_LST_ADDR_HI = 1,
    PORT_FIS_ADDR = 2,
    PORT_FIS_ADDR_HI = 3,
    PORT_IRQ_STAT = 4,
    PORT_IRQ_MASK = 5,
    PORT_CMD = 6,
    PORT_RESERVED = 7,
    PORT_TFDATA = 8,
    PORT_SIG = 9,
    PORT_SCR_STAT = 10,
    PORT_SCR_CTL = 11,
    PORT_SCR_ERR = 12,
    PORT_SCR_ACT = 13,
    PORT_CMD_ISSUE = 14,
    PORT_SCR_NOTIF = 15,
    PORT_FIS_BASE_CTL = 16,
    PORT_DEVSLP = 17,
    PORT_VENDOR_1 = 28,
};

constexpr uint32_t HOST_CTL_RESET = 1 << 0;
constexpr uint32_t HOST_CTL_IRQ_EN = 1 << 1;
constexpr uint32_t HOST_CTL_AHCI_EN = 1u << 31;

// The guest sets START and FIS_RX to ask for an engine. LIST_ON and FIS_ON are the controller's
// answer and mean that the matching guest area is mapped; ahci_map_engines brings the two pairs
// into line.
constexpr uint32_t PORT_CMD_START = 1 << 0;
constexpr uint32_t PORT_CMD_SPIN_UP = 1 << 1;
constexpr uint32_t PORT_CMD_POWER_ON = 1 << 2;
constexpr uint32_t PORT_CMD_FIS_RX = 1 << 4;
constexpr uint32_t PORT_CMD_FIS_ON = 1 << 14;
constexpr uint32_t PORT_CMD_LIST_ON = 1 << 15;
// Bits that a guest write to PxCMD leaves as they are, among them FIS_ON and LIST_ON. The mask
// shares no bit with PORT_CMD_WR_MASK, and bits 28 to 31 are in neither, so they become zero on a
// write.
constexpr uint32_t PORT_CMD_RO_MASK = 0x007dffe0;
constexpr uint32_t PORT_CMD_WR_MASK = 0x0f82001f;
// Bits the guest may enable: 0 to 7, 22 to 24 and 26 to 31. They are the positions whose entry in
// ahci_irq_names is not RESERVED.
constexpr uint32_t PORT_IRQ_MASK_VALID = 0xfdc000ff;

enum PortIrq : int {
    AHCI_PORT_IRQ_BIT_DHRS = 0,
    AHCI_PORT_IRQ_BIT_PSS = 1,
    AHCI_PORT_IRQ_BIT_SDBS = 3,
    AHCI_PORT_IRQ_BIT_OFS = 24,
    AHCI_PORT_IRQ_BIT_HBFS = 29,
    AHCI_PORT_IRQ_BIT_TFES = 30,
};

// Indexed by interrupt bit number, so the position of each name matters: entry 30 is TFES, as in
// AHCI_PORT_IRQ_BIT_TFES.
constexpr const char* ahci_irq_names[32] = {
    "DHRS",     "PSS",      "DSS",      "SDBS",     "UFS",      "DPS",      "PCS",      "DMPS",
    "RESERVED", "RESERVED", "RESERVED", "RESERVED", "RESERVED", "RESERVED", "RESERVED", "RESERVED",
    "RESERVED", "RESERVED", "RESERVED", "RESERVED", "RESERVED", "RESERVED", "PRCS",     "IPMS",
    "OFS",      "RESERVED", "INFS",     "IFS",      "HBDS",     "HBFS",     "TFES",     "CPDS",
};

// One name for each of the 32 words in a port's 0x80 bytes. Words without a case in the register
// switches still need an entry, since the traces look the name up for them too.
constexpr const char* ahci_port_reg_names[32] = {
    "PxCLB",    "PxCLBU",   "PxFB",     "PxFBU",    "PxIS",     "PXIE",     "PxCMD",    "Reserved",
    "PxTFD",    "PxSIG",    "PxSSTS",   "PxSCTL",   "PxSERR",   "PxSACT",   "PxCI",     "PxSNTF",
    "PxFBS",    "PxDEVSLP", "Reserved", "Reserved", "Reserved", "Reserved", "Reserved", "Reserved",
    "Reserved", "Reserved", "Reserved", "Reserved", "PxVS",     "PxVS",     "PxVS",     "PxVS",
};

constexpr const char* ahci_host_reg_names[11] = {"CAP",       "GHC",    "IS",     "PI",   "VS",  "CCC_CTL",
                                                 "CCC_PORTS", "EM_LOC", "EM_CTL", "CAP2", "BOHC"};

constexpr uint8_t SATA_FIS_TYPE_REGISTER_H2D = 0x27;
constexpr uint8_t SATA_FIS_TYPE_REGISTER_D2H = 0x34;
constexpr uint8_t SATA_FIS_TYPE_PIO_SETUP = 0x5f;
constexpr uint8_t SATA_FIS_TYPE_SDB = 0xa1;
constexpr uint8_t SATA_FIS_REG_H2D_UPDATE_COMMAND_REGISTER = 0x80;
constexpr uint8_t ATA_SRST = 1 << 2;

// Offsets in the 256 byte receive area. The register and PIO setup FISes take 20 bytes each and
// end at 0x54 and 0x34, so none runs into the next.
constexpr int RES_FIS_PSFIS = 0x20;
constexpr int RES_FIS_RFIS = 0x40;
constexpr int RES_FIS_SDBFIS = 0x58;

constexpr uint16_t AHCI_CMD_ATAPI = 1 << 5;
constexpr uint16_t AHCI_CMD_WRITE = 1 << 6;

// The packet of an ATAPI command lies at 0x40 in the command table. The PRD table starts at 0x80,
// right behind the part that ahci_run_slot maps.
constexpr int AHCI_COMMAND_TABLE_ACMD = 0x40;
constexpr int AHCI_COMMAND_TABLE_SIZE = 0x80;
// The low 22 bits of an entry's last word hold the byte count minus one, so a single entry
// describes 1 byte to 4 MiB.
constexpr uint32_t AHCI_PRDT_SIZE_MASK = 0x003fffff;

constexpr uint8_t READ_FPDMA_QUEUED = 0x60;
constexpr uint8_t WRITE_FPDMA_QUEUED = 0x61;
constexpr uint8_t NCQ_NON_DATA = 0x63;
constexpr uint8_t SEND_FPDMA_QUEUED = 0x64;
constexpr uint8_t RECEIVE_FPDMA_QUEUED = 0x65;

// One byte for each task file register, from the low end: sector count, sector, cylinder low,
// cylinder high. ahci_set_signature takes the value apart and ahci_send_initial_d2h puts it
// together again.
constexpr uint32_t SATA_SIGNATURE_CDROM = 0xeb140101;
constexpr uint32_t SATA_SIGNATURE_DISK = 0x00000101;

// The guest's layout of a PRD entry. ahci_populate_sglist uses it for its size and loads the
// fields itself, little endian, from offsets 0 and 12, so a change here must be made there too.
struct AHCI_SG {
    uint64_t addr;
    uint32_t reserved;
    uint32_t flags_size;
};
static_assert(sizeof(AHCI_SG) == 16);

// Decides which path a command takes: true leads to process_ncq_command, false to ide_exec_cmd. It
// also accepts the three queued commands that execute_ncq_command then aborts, so that they never
// reach the IDE core.
bool is_ncq(uint8_t cmd) {
    switch (cmd) {
    case READ_FPDMA_QUEUED:
    case WRITE_FPDMA_QUEUED:
    case NCQ_NON_DATA:
    case SEND_FPDMA_QUEUED:
    case RECEIVE_FPDMA_QUEUED: return true;
    default: return false;
    }
}

// The cast holds just as long as the IDEDMA is the first member of AHCIPort. Moving it would make
// every DMA callback work on a wrong address.
AHCIPort* port_of_dma(IDEDMA* dma) { return reinterpret_cast<AHCIPort*>(dma); }
// Each port has a single drive: ahci_create_ports makes its bus with room for one unit, so the
// first entry is the only one used.
IDEState* drive_of(AHCIPort* ad) { return &ad->port.ifs[0]; }

/// The guard of the device whose registers these are, held while the port's DMA runs outside its handlers.
MemReentrancyGuard* controller_guard(AHCIState* s) { return s->owner ? &s->owner->mem_reentrancy_guard : nullptr; }

// Returns the device when interrupts are to go out as messages, and null for a device that is not
// PCI or has MSI turned off, which then uses the pin. It is asked at each check because the guest
// can switch MSI on or off at any time.
PCIDevice* msi_owner(AHCIState* s) {
    auto* pci = object_dynamic_cast<PCIDevice>(s->owner, TYPE_PCI_DEVICE);
    return pci && msi_enabled(pci) ? pci : nullptr;
}

// Rebuilds the global status from the ports rather than updating it: a port's bit is set while any
// of its pending causes is enabled. Call it after each change to a port's irq_stat or irq_mask, or
// to the global enable bit. With port 2 pending and enabled and the others quiet, the status
// becomes 0x4.
void ahci_check_irq(AHCIState* s) {
    const uint32_t old = s->control_regs.irqstatus;
    s->control_regs.irqstatus = 0;
    for (int i = 0; i < s->ports; i++) {
        const AHCIPortRegs& pr = s->dev[i].port_regs;
        if (pr.irq_stat & pr.irq_mask) {
            s->control_regs.irqstatus |= 1u << i;
        }
    }
    trace_ahci_check_irq(static_cast<void*>(s), old, s->control_regs.irqstatus);
    PCIDevice* pci = msi_owner(s);
    if (s->control_regs.irqstatus && (s->control_regs.ghc & HOST_CTL_IRQ_EN)) {
        trace_ahci_irq_raise(static_cast<void*>(s));
        if (pci) {
            // A message has no level, so one goes out at each check that finds something pending,
            // and the branch below has nothing to lower.
            msi_notify(pci, 0);
        } else {
            zova_irq_raise(s->irq);
        }
    } else {
        trace_ahci_irq_lower(static_cast<void*>(s));
        if (!pci) {
            zova_irq_lower(s->irq);
        }
    }
}

// Bits accumulate in irq_stat until the guest writes them back as ones. A cause is recorded even
// while it is masked, and raises the interrupt once the guest enables it.
void ahci_trigger_irq(AHCIState* s, AHCIPort* d, int bit) {
    const uint32_t irq = 1u << bit;
    const uint32_t old = d->port_regs.irq_stat;
    d->port_regs.irq_stat |= irq;
    trace_ahci_trigger_irq(static_cast<void*>(s), d->port_no, ahci_irq_names[bit], irq, old, d->port_regs.irq_stat,
                           d->port_regs.irq_stat & d->port_regs.irq_mask);
    ahci_check_irq(s);
}

/// A mapping of exactly `wanted` bytes, or null.
uint8_t* map_page(AddressSpace* as, uint8_t** ptr, uint64_t addr, uint32_t wanted) {
    // An earlier mapping can still be here: ahci_reset and ahci_post_load clear the running bits
    // without unmapping. It has to go first, or overwriting the pointer would lose it.
    if (*ptr) {
        address_space_unmap(as, *ptr, true, wanted);
        *ptr = nullptr;
    }
    // An area that is not memory would hold the one bounce buffer for as long as the engine runs.
    if (!address_space_range_valid(as, addr, wanted, true, MEMTXATTRS_UNSPECIFIED)) {
        return nullptr;
    }
    std::span<uint8_t> mapped = address_space_map_range(as, addr, wanted, true, MEMTXATTRS_UNSPECIFIED);
    if (!mapped.data()) {
        return nullptr;
    }
    // A mapping may come back shorter than asked. The users index the whole area without further
    // checks, so a partial one is given back and counts as a failure.
    if (mapped.size() < wanted) {
        address_space_unmap(as, mapped.data(), true, mapped.size());
        return nullptr;
    }
    *ptr = mapped.data();
    return *ptr;
}

// The length must be the one passed to map_page, 1024 for the command list and 256 for the FIS
// area, so that the whole mapping is released.
void ahci_unmap_area(AddressSpace* as, uint8_t** ptr, uint32_t len) {
    address_space_unmap(as, *ptr, true, len);
    *ptr = nullptr;
}

// Compares what the guest asked for with what is running and maps or unmaps the difference, so a
// call without a change does nothing. Returns -1 when an area cannot be mapped, with the request
// bit cleared again, which the guest sees when it reads PxCMD. A state load treats that as a
// failed load, while a register write carries on.
int ahci_map_engines(AHCIPort* ad) {
    AHCIState* s = ad->controller;
    AHCIPortRegs& pr = ad->port_regs;
    if ((pr.cmd & PORT_CMD_START) && !(pr.cmd & PORT_CMD_LIST_ON)) {
        // The header pointer leads into the previous list mapping, which map_page is about to
        // release.
        ad->current_header = nullptr;
        const uint64_t addr = (uint64_t(pr.lst_addr_hi) << 32) | pr.lst_addr;
        // The list holds 32 headers of 32 bytes, which makes 1024 bytes.
        if (map_page(s->as, &ad->lst, addr, 1024)) {
            pr.cmd |= PORT_CMD_LIST_ON;
        } else {
            // Clearing START as well keeps ahci_scan_slots from looking for slots in a list that
            // is not there.
            pr.cmd &= ~(PORT_CMD_START | PORT_CMD_LIST_ON);
            log_guest_error("AHCI: Failed to start DMA engine: bad command list buffer address\n");
            return -1;
        }
    }
    if (!(pr.cmd & PORT_CMD_START) && (pr.cmd & PORT_CMD_LIST_ON)) {
        if (ad->lst) {
            pr.cmd &= ~PORT_CMD_LIST_ON;
            // The header lay in the list: a transfer still in flight finds none from here on.
            ad->current_header = nullptr;
            ahci_unmap_area(s->as, &ad->lst, 1024);
        } else {
            trace_ahci_unmap_clb_address_null(static_cast<void*>(s), ad->port_no);
        }
    }
    if ((pr.cmd & PORT_CMD_FIS_RX) && !(pr.cmd & PORT_CMD_FIS_ON)) {
        const uint64_t addr = (uint64_t(pr.fis_addr_hi) << 32) | pr.fis_addr;
        if (map_page(s->as, &ad->fis_area, addr, 256)) {
            pr.cmd |= PORT_CMD_FIS_ON;
        } else {
            pr.cmd &= ~(PORT_CMD_FIS_RX | PORT_CMD_FIS_ON);
            log_guest_error("AHCI: Failed to start FIS receive engine: bad FIS receive buffer address\n");
            return -1;
        }
    }
    if (!(pr.cmd & PORT_CMD_FIS_RX) && (pr.cmd & PORT_CMD_FIS_ON)) {
        if (ad->fis_area) {
            pr.cmd &= ~PORT_CMD_FIS_ON;
            ahci_unmap_area(s->as, &ad->fis_area, 256);
        } else {
            trace_ahci_unmap_fis_address_null(static_cast<void*>(s), ad->port_no);
        }
    }
    return 0;
}

// ---- FIS ----

bool ahci_write_d2h_fis(AHCIPort* ad) {
    AHCIState* s = ad->controller;
    IDEState* ide = drive_of(ad);
    // Without a mapped receive area nothing changes, neither the task file register nor the
    // interrupts, and the caller learns it from the result. ahci_send_initial_d2h relies on this
    // to try again later.
    if (!ad->fis_area || !(ad->port_regs.cmd & PORT_CMD_FIS_RX)) {
        return false;
    }
    uint8_t* d2h = ad->fis_area + RES_FIS_RFIS;
    d2h[0] = SATA_FIS_TYPE_REGISTER_D2H;
    d2h[1] = 1 << 6;  // Interrupt bit.
    d2h[2] = ide->status;
    d2h[3] = ide->error;
    d2h[4] = ide->sector;
    d2h[5] = ide->lcyl;
    d2h[6] = ide->hcyl;
    d2h[7] = ide->select;
    d2h[8] = ide->hob_sector;
    d2h[9] = ide->hob_lcyl;
    d2h[10] = ide->hob_hcyl;
    d2h[11] = 0;
    d2h[12] = uint8_t(ide->nsector);
    d2h[13] = uint8_t(ide->nsector >> 8);
    std::memset(d2h + 14, 0, 6);
    // The register mirrors the FIS, with the error in bits 8 to 15 and the status in bits 0 to 7:
    // error 0x04 and status 0x41 give 0x0441.
    ad->port_regs.tfdata = (uint32_t(ide->error) << 8) | ide->status;
    // The error cause is raised in addition to the normal one, after the FIS and the task file
    // register are in place, so a guest that reacts to it finds both up to date.
    if (ide->status & ERR_STAT) {
        ahci_trigger_irq(s, ad, AHCI_PORT_IRQ_BIT_TFES);
    }
    ahci_trigger_irq(s, ad, AHCI_PORT_IRQ_BIT_DHRS);
    return true;
}

// Sends the FIS by which a drive announces itself after a reset, once per reset. If the receive
// engine is off, init_d2h_sent stays false, and the PxCMD write that turns the engine on calls
// this again.
void ahci_send_initial_d2h(AHCIPort* ad) {
    if (ad->init_d2h_sent) {
        return;
    }
    if (ahci_write_d2h_fis(ad)) {
        IDEState* ide = drive_of(ad);
        ad->init_d2h_sent = true;
        // The signature is read back from the task file, so it has to be sent before a command
        // overwrites those registers. For a disk the bytes 0x00, 0x00, 0x01 and 0x01 give
        // 0x00000101.
        ad->port_regs.sig = (uint32_t(ide->hcyl) << 24) | (uint32_t(ide->lcyl) << 16) | (uint32_t(ide->sector) << 8) |
                            (ide->nsector & 0xff);
    }
}

// Announces a PIO data block of len bytes. The interrupt bit in the FIS follows pio_fis_i, but the
// interrupt itself is not raised here: ahci_pio_transfer does that after the data has moved.
void ahci_write_pio_setup_fis(AHCIPort* ad, uint16_t len, bool pio_fis_i) {
    AHCIState* s = ad->controller;
    IDEState* ide = drive_of(ad);
    if (!ad->fis_area || !(ad->port_regs.cmd & PORT_CMD_FIS_RX)) {
        return;
    }
    uint8_t* pio = ad->fis_area + RES_FIS_PSFIS;
    pio[0] = SATA_FIS_TYPE_PIO_SETUP;
    pio[1] = pio_fis_i ? (1 << 6) : 0;
    pio[2] = ide->status;
    pio[3] = ide->error;
    pio[4] = ide->sector;
    pio[5] = ide->lcyl;
    pio[6] = ide->hcyl;
    pio[7] = ide->select;
    pio[8] = ide->hob_sector;
    pio[9] = ide->hob_lcyl;
    pio[10] = ide->hob_hcyl;
    pio[11] = 0;
    pio[12] = uint8_t(ide->nsector);
    pio[13] = uint8_t(ide->nsector >> 8);
    pio[14] = 0;
    pio[15] = ide->status;
    pio[16] = uint8_t(len);
    // The transfer count is split into a low and a high byte: 512 is stored as 0x00, 0x02.
    pio[17] = uint8_t(len >> 8);
    pio[18] = 0;
    pio[19] = 0;
    ad->port_regs.tfdata = (uint32_t(ide->error) << 8) | ide->status;
    if (ide->status & ERR_STAT) {
        ahci_trigger_irq(s, ad, AHCI_PORT_IRQ_BIT_TFES);
    }
}

// Reports the tags collected in ad->finished, which need not be that of the record passed in. If
// the receive area is missing the set is kept, and the next FIS reports those tags too.
void ahci_write_sdb_fis(AHCIState* s, NCQState* ncq_tfs) {
    AHCIPort* ad = ncq_tfs->drive;
    IDEState* ide = drive_of(ad);
    if (!ad->fis_area || !(ad->port_regs.cmd & PORT_CMD_FIS_RX)) {
        return;
    }
    uint8_t* sdb = ad->fis_area + RES_FIS_SDBFIS;
    sdb[0] = SATA_FIS_TYPE_SDB;
    sdb[1] = 1 << 6;  // Interrupt bit, always set.
    sdb[2] = ide->status & 0x77;
    sdb[3] = ide->error;
    // One bit for each tag that ended: tags 1 and 4 give 0x12.
    store_le<uint32_t>(sdb + 4, ad->finished);
    // A Set Device Bits FIS does not carry bits 7 and 3 of the status, BSY and DRQ, so they keep
    // the value they had in the register.
    ad->port_regs.tfdata = (uint32_t(ide->error) << 8) | (ide->status & 0x77) | (ad->port_regs.tfdata & 0x88);
    // This is how the guest sees a queued command end. The same bits must be cleared in PxSACT as
    // were put in the FIS, before the set is emptied and the interrupt goes out.
    ad->port_regs.scr_act &= ~ad->finished;
    ad->finished = 0;
    // As with the other FISes that update the task file, an error in it is a task file error.
    if (ide->status & ERR_STAT) {
        ahci_trigger_irq(s, ad, AHCI_PORT_IRQ_BIT_TFES);
    }
    ahci_trigger_irq(s, ad, AHCI_PORT_IRQ_BIT_SDBS);
}

// ---- Scatter lists from the PRD table ----

int ahci_populate_sglist(AHCIPort* ad, SgList* sglist, AHCICmdHdr* cmd, int64_t limit, uint64_t offset) {
    // Builds a list of at most limit bytes that starts offset bytes into the data described by the
    // PRD table. Returns 0 on success and -1 when there is no header, no table or no entry at that
    // offset. A table that is too short is not an error: the list is then smaller than limit, so
    // callers must look at its size.
    AHCIState* s = ad->controller;
    if (!cmd) {
        // The command list was unmapped under a transfer in flight.
        return -1;
    }
    const uint16_t opts = cmd->opts;
    const uint16_t prdtl = cmd->prdtl;
    const uint64_t cfis_addr = cmd->tbl_addr;
    const uint64_t prdt_addr = cfis_addr + AHCI_COMMAND_TABLE_SIZE;
    // Computed in 64 bits. The entry count has 16 bits, so the table can reach 65535 * 16 =
    // 1048560 bytes.
    const uint64_t prdt_len = uint64_t(prdtl) * sizeof(AHCI_SG);
    trace_ahci_populate_sglist(static_cast<void*>(s), ad->port_no);
    if (!prdtl) {
        trace_ahci_populate_sglist_no_prdtl(static_cast<void*>(s), ad->port_no, opts);
        return -1;
    }
    std::span<uint8_t> mapped = address_space_map_range(s->as, prdt_addr, prdt_len, false, MEMTXATTRS_UNSPECIFIED);
    if (!mapped.data()) {
        trace_ahci_populate_sglist_no_map(static_cast<void*>(s), ad->port_no);
        return -1;
    }
    int r = 0;
    if (mapped.size() < prdt_len) {
        trace_ahci_populate_sglist_short_map(static_cast<void*>(s), ad->port_no);
        r = -1;
    } else {
        const uint8_t* prdt = mapped.data();
        auto entry_addr = [&](int i) { return load_le<uint64_t>(prdt + size_t(i) * 16); };
        auto entry_size = [&](int i) {
            // The stored count is one less than the length: 0x1ff means 512 bytes, and zero means
            // one byte.
            return uint64_t((load_le<uint32_t>(prdt + size_t(i) * 16 + 12) & AHCI_PRDT_SIZE_MASK) + 1);
        };
        int off_idx = -1;
        int64_t off_pos = -1;
        uint64_t sum = 0;
        for (int i = 0; i < prdtl; i++) {
            const uint64_t tbl_entry_size = entry_size(i);
            // Finds the entry that holds the offset. With two entries of 4096 bytes and an offset
            // of 5000, the first is passed over, sum becomes 4096, and the result is entry 1 at
            // position 904.
            if (offset < sum + tbl_entry_size) {
                off_idx = i;
                off_pos = int64_t(offset - sum);
                break;
            }
            sum += tbl_entry_size;
        }
        // The offset lies at or behind the end of all entries, so no data is left for it.
        if (off_idx == -1 || off_pos < 0) {
            trace_ahci_populate_sglist_bad_offset(static_cast<void*>(s), ad->port_no, off_idx, off_pos);
            r = -1;
        } else {
            sglist_init(sglist, ad->port.parent, prdtl - off_idx, s->as);
            // The list carries the controller's guard along for the DMA that is done with it after
            // this call has returned.
            sglist->guard = controller_guard(s);
            // The first piece starts inside its entry, so it is shortened by the position as well
            // as by the limit. In the example above, 4096 - 904 = 3192 bytes are left in it.
            sglist_append(sglist, entry_addr(off_idx) + uint64_t(off_pos),
                          std::min<uint64_t>(entry_size(off_idx) - uint64_t(off_pos), uint64_t(limit)));
            // Stops once limit is reached. The last entry taken is cut, so the list never grows
            // beyond what the caller has room for.
            for (int i = off_idx + 1; i < prdtl && sglist->size < uint64_t(limit); i++) {
                sglist_append(sglist, entry_addr(i), std::min<uint64_t>(entry_size(i), uint64_t(limit) - sglist->size));
            }
        }
    }
    // Reached on the failing paths too, including the short mapping, so the table is never left
    // mapped. The length is what was actually mapped.
    address_space_unmap(s->as, mapped.data(), false, mapped.size());
    return r;
}

// ---- NCQ ----

void ncq_fail(NCQState* ncq_tfs) {
    IDEState* ide = drive_of(ncq_tfs->drive);
    ide->error = ABRT_ERR;
    ide->status = READY_STAT | ERR_STAT;
    ncq_tfs->drive->port_regs.scr_err |= 1u << ncq_tfs->tag;
    sglist_destroy(&ncq_tfs->sglist);
    ncq_tfs->used = false;
}

// Ends a queued command. The FIS goes out first and the record is released last, since the trace
// and the accounting still read it in between.
void ncq_finish(NCQState* ncq_tfs) {
    AHCIPort* ad = ncq_tfs->drive;
    // An error leaves the tag out: the guest sees it in PxSERR.
    if (!(ad->port_regs.scr_err & (1u << ncq_tfs->tag))) {
        ad->finished |= 1u << ncq_tfs->tag;
    }
    ahci_write_sdb_fis(ad->controller, ncq_tfs);
    trace_ncq_finish(static_cast<void*>(ad->controller), ad->port_no, ncq_tfs->tag);
    block_acct_done(blk_get_stats(drive_of(ad)->backend), &ncq_tfs->acct);
    sglist_destroy(&ncq_tfs->sglist);
    ncq_tfs->used = false;
}

// Completion of a queued read or write. A negative result is handled by the policy of the block
// backend: stopping keeps the record for a later retry, reporting aborts the command, and
// otherwise it finishes without an error of its own.
void ncq_done(NCQState* ncq_tfs, int ret) {
    IDEState* ide = drive_of(ncq_tfs->drive);
    // A completion comes from outside the controller's handlers: its DMA may not reach the registers.
    const ReentrancyScope dma(controller_guard(ncq_tfs->drive->controller));
    // The request is over. ahci_cancel_ncq takes a pointer that is set to mean that there is
    // something to cancel.
    ncq_tfs->aiocb = nullptr;
    if (ret < 0) {
        const bool is_read = ncq_tfs->cmd == READ_FPDMA_QUEUED;
        const BlockErrorAction action = blk_get_error_action(ide->backend, is_read, -ret);
        if (action == BlockErrorAction::BLOCK_ERROR_ACTION_STOP) {
            // A halted record stays in use with its scatter list intact, so ahci_restart_ncq can
            // issue the same transfer again and a saved state can carry it.
            ncq_tfs->halt = true;
            ide->bus->error_status = IDE_RETRY_HBA;
        } else if (action == BlockErrorAction::BLOCK_ERROR_ACTION_REPORT) {
            ncq_fail(ncq_tfs);
        }
        blk_error_action(ide->backend, action, is_read, -ret);
    } else {
        ide->status = READY_STAT | SEEK_STAT;
    }
    // A halted command sends no FIS, so to the guest it is still running and its bit in PxSACT
    // stays set.
    if (!ncq_tfs->halt) {
        ncq_finish(ncq_tfs);
    }
}

// Starts the transfer of a filled record, for a new command and for a retry alike. The scatter
// list must already be built.
void execute_ncq_command(NCQState* ncq_tfs) {
    AHCIPort* ad = ncq_tfs->drive;
    IDEState* ide = drive_of(ad);
    const int port = ad->port_no;
    assert(is_ncq(ncq_tfs->cmd));
    // Cleared before the start because a halt left over from an earlier attempt would keep
    // ncq_done from finishing the command.
    ncq_tfs->halt = false;
    switch (ncq_tfs->cmd) {
    case READ_FPDMA_QUEUED:
        trace_execute_ncq_command_read(static_cast<void*>(ad->controller), port, ncq_tfs->tag,
                                       int(ncq_tfs->sector_count), ncq_tfs->lba);
        dma_sglist_acct_start(ide->backend, &ncq_tfs->acct, &ncq_tfs->sglist, BLOCK_IO_READ);
        ncq_tfs->aiocb =
            dma_blk_read_sglist(ide->backend, &ncq_tfs->sglist, ncq_tfs->lba << 9, 512, {ncq_done, ncq_tfs});
        break;
    case WRITE_FPDMA_QUEUED:
        trace_execute_ncq_command_read(static_cast<void*>(ad->controller), port, ncq_tfs->tag,
                                       int(ncq_tfs->sector_count), ncq_tfs->lba);
        dma_sglist_acct_start(ide->backend, &ncq_tfs->acct, &ncq_tfs->sglist, BLOCK_IO_WRITE);
        ncq_tfs->aiocb =
            dma_blk_write_sglist(ide->backend, &ncq_tfs->sglist, ncq_tfs->lba << 9, 512, {ncq_done, ncq_tfs});
        break;
    default:
        trace_execute_ncq_command_unsup(static_cast<void*>(ad->controller), port, ncq_tfs->tag, ncq_tfs->cmd);
        // The drive aborts it at once, and says so in a Set Device Bits FIS: no completion would ever come.
        ncq_fail(ncq_tfs);
        ahci_write_sdb_fis(ad->controller, ncq_tfs);
        break;
    }
}

// Fills the record chosen by the tag in the FIS, builds its scatter list and starts it. The drive
// does not become busy, so ahci_run_slot returns 0 and the bit in PxCI is cleared at once, while
// PxSACT keeps the tag until the Set Device Bits FIS. That is what lets several queued commands
// overlap.
void process_ncq_command(AHCIState* s, int port, const uint8_t* cmd_fis, uint8_t slot) {
    AHCIPort* ad = &s->dev[port];
    // The tag is in the upper five bits, so it ranges from 0 to 31: a byte of 0x28 is tag 5.
    const uint8_t tag = cmd_fis[12] >> 3;
    NCQState* ncq_tfs = &ad->ncq_tfs[tag];
    // The record belongs to a command still in flight, whose completion will use it. Filling it
    // again would mix the two, so the new command is dropped.
    if (ncq_tfs->used) {
        log_guest_error("process_ncq_command: tag %d already used\n", tag);
        return;
    }
    ncq_tfs->used = true;
    ncq_tfs->drive = ad;
    ncq_tfs->slot = slot;
    // The header is found by the slot, while the record and the completion go by the tag. The two
    // are kept apart because a guest may let them differ.
    ncq_tfs->cmdh = &reinterpret_cast<AHCICmdHdr*>(ad->lst)[slot];
    ncq_tfs->cmd = cmd_fis[2];
    // The 48 bit address lies in two groups of three bytes, 4 to 6 for the low half and 8 to 10
    // for the high half. Byte 7 sits between them and is no part of it.
    ncq_tfs->lba = (uint64_t(cmd_fis[10]) << 40) | (uint64_t(cmd_fis[9]) << 32) | (uint64_t(cmd_fis[8]) << 24) |
                   (uint64_t(cmd_fis[6]) << 16) | (uint64_t(cmd_fis[5]) << 8) | cmd_fis[4];
    ncq_tfs->tag = tag;
    if (tag != slot) {
        trace_process_ncq_command_mismatch(static_cast<void*>(s), port, tag, slot);
    }
    if (cmd_fis[16] || cmd_fis[17] || cmd_fis[18] || cmd_fis[19]) {
        trace_process_ncq_command_aux(static_cast<void*>(s), port, tag);
    }
    if (cmd_fis[13] || cmd_fis[14]) {
        trace_process_ncq_command_prioicc(static_cast<void*>(s), port, tag);
    }
    if (cmd_fis[7] & 0x80) {
        trace_process_ncq_command_fua(static_cast<void*>(s), port, tag);
    }
    if (cmd_fis[12] & 0x01) {
        trace_process_ncq_command_rarc(static_cast<void*>(s), port, tag);
    }
    // Queued commands carry the count in the feature bytes, 3 and 11, because byte 12 holds the
    // tag.
    ncq_tfs->sector_count = (uint32_t(cmd_fis[11]) << 8) | cmd_fis[3];
    if (!ncq_tfs->sector_count) {
        // A count of zero stands for 65536 sectors, or 32 MiB. Without this the command would be
        // taken as empty.
        ncq_tfs->sector_count = 0x10000;
    }
    const size_t size = size_t(ncq_tfs->sector_count) * 512;
    ahci_populate_sglist(ad, &ncq_tfs->sglist, ncq_tfs->cmdh, int64_t(size), 0);
    // A table that describes less than the command asks for ends it with an overflow interrupt
    // before any I/O starts. A list longer than needed cannot arise, as the size was also the
    // limit.
    if (ncq_tfs->sglist.size < size) {
        log_guest_error("ahci: PRDT length for NCQ command (0x%lx) is smaller than the requested size (0x%zx)\n",
                        ncq_tfs->sglist.size, size);
        ncq_fail(ncq_tfs);
        ahci_trigger_irq(s, ad, AHCI_PORT_IRQ_BIT_OFS);
        return;
    }
    if (ncq_tfs->sglist.size != size) {
        trace_process_ncq_command_large(static_cast<void*>(s), port, tag, ncq_tfs->sglist.size, size);
    }
    trace_process_ncq_command(static_cast<void*>(s), port, tag, cmd_fis[2], ncq_tfs->lba,
                              ncq_tfs->lba + ncq_tfs->sector_count - 1);
    execute_ncq_command(ncq_tfs);
}

// ---- Command slots ----

void ahci_reset_port(AHCIState* s, int port);

// Runs after ahci_run_slot has set current_header and mapped the whole command part of the table,
// so both can be read without checks. A FIS that is refused here leaves the drive idle, and its
// slot is then cleared like that of a finished command.
void ahci_take_h2d_fis(AHCIState* s, int port, uint8_t slot, const uint8_t* cmd_fis) {
    AHCIPort* ad = &s->dev[port];
    IDEState* ide = drive_of(ad);
    AHCICmdHdr* cmd = ad->current_header;
    const uint16_t opts = cmd->opts;
    if (cmd_fis[1] & 0x0f) {
        trace_handle_reg_h2d_fis_pmp(static_cast<void*>(s), port, cmd_fis[1], cmd_fis[2], cmd_fis[3]);
        return;
    }
    if (cmd_fis[1] & 0x70) {
        trace_handle_reg_h2d_fis_res(static_cast<void*>(s), port, cmd_fis[1], cmd_fis[2], cmd_fis[3]);
        return;
    }
    if (!(cmd_fis[1] & SATA_FIS_REG_H2D_UPDATE_COMMAND_REGISTER)) {
        // A control FIS: SRST set and then cleared resets the port.
        if (ad->port_state == 0 && (cmd_fis[15] & ATA_SRST)) {
            ad->port_state = 1;
        } else if (ad->port_state == 1 && !(cmd_fis[15] & ATA_SRST)) {
            ahci_reset_port(s, port);
        }
        return;
    }
    // Has to come before the task file is loaded: a queued command lays out its FIS differently
    // and keeps its values in its own record.
    if (is_ncq(cmd_fis[2])) {
        process_ncq_command(s, port, cmd_fis, slot);
        return;
    }
    ide->feature = cmd_fis[3];
    ide->sector = cmd_fis[4];
    ide->lcyl = cmd_fis[5];
    ide->hcyl = cmd_fis[6];
    ide->select = cmd_fis[7];
    ide->hob_sector = cmd_fis[8];
    ide->hob_lcyl = cmd_fis[9];
    ide->hob_hcyl = cmd_fis[10];
    ide->hob_feature = cmd_fis[11];
    // The count has 16 bits: bytes 12 and 13 of 0x08 and 0x01 give 0x108.
    ide->nsector = (uint32_t(cmd_fis[13]) << 8) | cmd_fis[12];
    if (opts & AHCI_CMD_ATAPI) {
        // The packet comes with the command table, so it is put in the drive's buffer now.
        // ahci_pio_transfer then moves no data for the first block of an ATAPI command, in which
        // the drive would fetch it.
        std::memcpy(ide->io_buffer.data(), cmd_fis + AHCI_COMMAND_TABLE_ACMD, 0x10);
        if (trace_handle_reg_h2d_fis_dump_enabled()) {
            std::string text;
            char group[8];
            for (int i = 0; i < 0x10; i++) {
                std::snprintf(group, sizeof(group), "%02x ", ide->io_buffer[i]);
                text += group;
            }
            trace_handle_reg_h2d_fis_dump(static_cast<void*>(s), port, text.c_str());
        }
    }
    ide->error = 0;
    // These are per command and must be set before it starts: the first data block is treated
    // differently, and ahci_add_transferred adds to the byte count in the header, which would
    // otherwise continue from the last command.
    ad->done_first_drq = false;
    cmd->status = 0;
    ide_exec_cmd(&ad->port, cmd_fis[2]);
}

// Returns 0 when the slot is done with and its bit in PxCI may be cleared, and -1 when it has to
// stay issued, either because it could not start or because it is now running.
int ahci_run_slot(AHCIState* s, int port, uint8_t slot) {
    AHCIPort* ad = &s->dev[port];
    IDEState* ide = drive_of(ad);
    // The drive runs one command of this kind at a time. A slot refused here stays issued, and the
    // scan that ahci_cmd_done schedules picks it up.
    if (ide->status & (BUSY_STAT | DRQ_STAT)) {
        trace_handle_cmd_busy(static_cast<void*>(s), port);
        return -1;
    }
    if (!ad->lst) {
        trace_handle_cmd_nolist(static_cast<void*>(s), port);
        return -1;
    }
    AHCICmdHdr* cmd = &reinterpret_cast<AHCICmdHdr*>(ad->lst)[slot];
    ad->current_header = cmd;
    if (!ide->backend) {
        trace_handle_cmd_badport(static_cast<void*>(s), port);
        return -1;
    }
    const uint64_t tbl_addr = cmd->tbl_addr;
    std::span<uint8_t> mapped =
        address_space_map_range(s->as, tbl_addr, AHCI_COMMAND_TABLE_SIZE, false, MEMTXATTRS_UNSPECIFIED);
    if (!mapped.data()) {
        trace_handle_cmd_badfis(static_cast<void*>(s), port);
        return -1;
    }
    // The FIS and the packet are read at fixed offsets up to 0x50, so a shorter mapping is not
    // looked at. The guest gets a host bus fatal error instead.
    if (mapped.size() < size_t(AHCI_COMMAND_TABLE_SIZE)) {
        ahci_trigger_irq(s, ad, AHCI_PORT_IRQ_BIT_HBFS);
        trace_handle_cmd_badmap(static_cast<void*>(s), port, unsigned(mapped.size()));
    } else {
        const uint8_t* cmd_fis = mapped.data();
        if (trace_handle_cmd_fis_dump_enabled()) {
            std::string text = "FIS:";
            char group[16];
            for (int i = 0; i < AHCI_COMMAND_TABLE_SIZE; i++) {
                if ((i & 0xf) == 0) {
                    std::snprintf(group, sizeof(group), "\n0x%02x: ", i);
                    text += group;
                }
                std::snprintf(group, sizeof(group), "%02x ", cmd_fis[i]);
                text += group;
            }
            text += "\n";
            trace_handle_cmd_fis_dump(static_cast<void*>(s), port, text.c_str());
        }
        if (cmd_fis[0] == SATA_FIS_TYPE_REGISTER_H2D) {
            ahci_take_h2d_fis(s, port, slot, cmd_fis);
        } else {
            trace_handle_cmd_unhandled_fis(static_cast<void*>(s), port, cmd_fis[0], cmd_fis[1], cmd_fis[2]);
        }
    }
    address_space_unmap(s->as, mapped.data(), false, mapped.size());
    // Asked after the command was handed over, since it may have ended before ide_exec_cmd
    // returned. In that case the drive is idle again, busy_slot stays -1 and the caller clears the
    // bit.
    if (ide->status & (BUSY_STAT | DRQ_STAT)) {
        // The command is running: its slot stays issued until it completes.
        ad->busy_slot = slot;
        return -1;
    }
    return 0;
}

// Starts issued slots in ascending order. It does nothing while the list engine is stopped, so
// slots that the guest issues early wait for START.
void ahci_scan_slots(AHCIState* s, int port) {
    AHCIPortRegs& pr = s->dev[port].port_regs;
    if (!(pr.cmd & PORT_CMD_START) || !pr.cmd_issue) {
        return;
    }
    // The issue bits are read again on each round, because running a slot can change them.
    for (int slot = 0; pr.cmd_issue && slot < 32; slot++) {
        if ((pr.cmd_issue & (1u << slot)) && !ahci_run_slot(s, port, uint8_t(slot))) {
            pr.cmd_issue &= ~(1u << slot);
        }
    }
}

void ahci_check_cmd_bh(AHCIPort* ad) {
    // Dropped before the scan: a command that ends during it finds scan_bh empty and can schedule
    // another scan, where otherwise its request would be lost.
    ad->scan_bh.reset();
    ahci_scan_slots(ad->controller, ad->port_no);
}

// ---- The port as the DMA provider of its bus ----

void ahci_start_dma(IDEDMA* dma, IDEState* s, void (*cb)(IDEState* s, int ret)) {
    AHCIPort* ad = port_of_dma(dma);
    const ReentrancyScope guard(controller_guard(ad->controller));
    trace_ahci_start_dma(static_cast<void*>(ad->controller), ad->port_no);
    s->dma_offset = 0;
    cb(s, 0);
}

// The drive calls these from its completions too, outside the controller's handlers: the DMA that they do may not
// reach the controller's registers.
int32_t ahci_dma_prepare_buf(IDEDMA* dma, int32_t limit) {
    AHCIPort* ad = port_of_dma(dma);
    const ReentrancyScope guard(controller_guard(ad->controller));
    IDEState* s = drive_of(ad);
    // Starts at dma_offset, so a command that moves its data in several parts goes on in the PRD
    // table where the last part ended.
    if (ahci_populate_sglist(ad, &s->sg, ad->current_header, limit, s->dma_offset) == -1) {
        trace_ahci_dma_prepare_buf_fail(static_cast<void*>(ad->controller), ad->port_no);
        return -1;
    }
    // The list is never larger than limit, a 32 bit value, so the conversion loses nothing. It can
    // be smaller, and callers go by the returned count.
    s->dma_prepared_bytes = int32_t(s->sg.size);
    trace_ahci_dma_prepare_buf(static_cast<void*>(ad->controller), ad->port_no, limit, s->dma_prepared_bytes);
    return s->dma_prepared_bytes;
}

// Adds to the byte count in the command header, which the guest reads from its own memory. The
// header is gone if the guest stopped the list during the transfer, and then there is nowhere to
// count.
void ahci_add_transferred(IDEDMA* dma, uint32_t tx_bytes) {
    AHCIPort* ad = port_of_dma(dma);
    if (!ad->current_header) {
        return;
    }
    ad->current_header->status += tx_bytes;
}

// Moves a whole PIO block at once through the PRD table, in the order the guest expects: setup
// FIS, data, interrupt. Here is_write means that the guest writes to the drive, so data goes from
// the list into the buffer; in ahci_dma_rw_buf the same word means writing to guest memory.
void ahci_pio_transfer(IDEDMA* dma) {
    AHCIPort* ad = port_of_dma(dma);
    const ReentrancyScope guard(controller_guard(ad->controller));
    IDEState* s = drive_of(ad);
    const uint32_t size = uint32_t(s->pio_end - s->pio_cursor);
    const uint16_t opts = ad->current_header ? ad->current_header->opts.get() : 0;
    const bool is_write = opts & AHCI_CMD_WRITE;
    const bool is_atapi = opts & AHCI_CMD_ATAPI;
    // The first block raises an interrupt just for a plain ATA read. For an ATA write it asks for
    // data and for ATAPI it takes the packet, so in both cases interrupts begin with the second
    // block.
    const bool pio_fis_i = ad->done_first_drq || (!is_atapi && !is_write);
    ahci_write_pio_setup_fis(ad, uint16_t(size), pio_fis_i);
    // The packet was already copied by ahci_take_h2d_fis. Using the PRD table for it would consume
    // room that is meant for the data.
    if (!(is_atapi && !ad->done_first_drq)) {
        const bool has_sglist = ad->current_header && ahci_dma_prepare_buf(dma, int32_t(size)) >= 0;
        trace_ahci_pio_transfer(static_cast<void*>(ad->controller), ad->port_no, is_write ? "writ" : "read", int(size),
                                is_atapi ? "atapi" : "ata", has_sglist ? "" : "o");
        if (has_sglist && size) {
            uint64_t residual = 0;
            if (is_write) {
                sglist_copy_to_buffer(s->pio_cursor, size, &residual, &s->sg, MEMTXATTRS_UNSPECIFIED);
            } else {
                sglist_fill_from_buffer(s->pio_cursor, size, &residual, &s->sg, MEMTXATTRS_UNSPECIFIED);
            }
        }
        // The count is what the PRD table took of the block: all of it, part of it, or nothing without a table.
        ide_commit_dma_buffer(s, has_sglist ? uint32_t(std::min<uint64_t>(size, s->sg.size)) : 0);
    }
    // The block counts as finished even if the table took less or was missing, so the drive goes
    // on instead of waiting for bytes that will not come.
    s->pio_cursor = s->pio_end;
    ad->done_first_drq = true;
    if (pio_fis_i) {
        ahci_trigger_irq(ad->controller, ad, AHCI_PORT_IRQ_BIT_PSS);
    }
}

// Copies the rest of the prepared bytes between the drive's buffer and guest memory, into guest
// memory when is_write is set. Returns 0 when nothing is left or no list can be built, and 1 after
// a copy.
int ahci_dma_rw_buf(IDEDMA* dma, bool is_write) {
    AHCIPort* ad = port_of_dma(dma);
    const ReentrancyScope guard(controller_guard(ad->controller));
    IDEState* s = drive_of(ad);
    uint8_t* p = s->io_buffer.data() + s->io_buffer_index;
    // With 4096 bytes prepared and 1024 already used, 3072 are left. A result of zero or less must
    // stop here, as it would turn into a huge length when made unsigned.
    const int32_t l = s->dma_prepared_bytes - s->io_buffer_index;
    if (l <= 0 || ahci_populate_sglist(ad, &s->sg, ad->current_header, l, s->dma_offset)) {
        return 0;
    }
    uint64_t residual = 0;
    if (is_write) {
        sglist_fill_from_buffer(p, uint64_t(l), &residual, &s->sg, MEMTXATTRS_UNSPECIFIED);
    } else {
        sglist_copy_to_buffer(p, uint64_t(l), &residual, &s->sg, MEMTXATTRS_UNSPECIFIED);
    }
    // A PRD table shorter than the data takes only what it describes, and the guest's count says so.
    ide_commit_dma_buffer(s, uint32_t(std::min<uint64_t>(uint64_t(l), s->sg.size)));
    s->io_buffer_index += l;
    trace_ahci_dma_rw_buf(static_cast<void*>(ad->controller), ad->port_no, unsigned(l));
    return 1;
}

// Called when the drive has finished a command. The slot's bit is cleared before the FIS is
// written, so a guest that reacts to the interrupt already sees the slot as free.
void ahci_cmd_done(IDEDMA* dma) {
    AHCIPort* ad = port_of_dma(dma);
    const ReentrancyScope guard(controller_guard(ad->controller));
    trace_ahci_cmd_done(static_cast<void*>(ad->controller), ad->port_no);
    // It is -1 when the command ended before ahci_run_slot could note it as running.
    // ahci_scan_slots clears the bit in that case.
    if (ad->busy_slot != -1) {
        ad->port_regs.cmd_issue &= ~(1u << ad->busy_slot);
        ad->busy_slot = -1;
    }
    ahci_write_d2h_fis(ad);
    // Further slots start from a bottom half and not from within this completion. One that is
    // already pending is enough, as it looks at all the slots.
    if (ad->port_regs.cmd_issue && !ad->scan_bh) {
        ad->scan_bh =
            main_loop_bh_create({ahci_check_cmd_bh, ad}, "ahci_check_cmd_bh", controller_guard(ad->controller));
        bh_schedule(ad->scan_bh);
    }
}

void ahci_restart_dma(IDEDMA*) {
    // Nothing to do: the command header and the offset are still in place.
}

// Issues the halted commands again, each with the record and scatter list it kept. Commands that
// did not halt are left alone.
void ahci_restart_ncq(IDEDMA* dma) {
    AHCIPort* ad = port_of_dma(dma);
    const ReentrancyScope guard(controller_guard(ad->controller));
    for (NCQState& ncq : ad->ncq_tfs) {
        if (ncq.halt) {
            execute_ncq_command(&ncq);
        }
    }
}

// The IDE core reaches the port through this table. The name restart stands for queued commands
// and restart_dma for the others.
constexpr IDEDMAOps ahci_dma_ops{
    .start_dma = ahci_start_dma,
    .pio_transfer = ahci_pio_transfer,
    .prepare_buf = ahci_dma_prepare_buf,
    .commit_buf = ahci_add_transferred,
    .rw_buf = ahci_dma_rw_buf,
    .restart = ahci_restart_ncq,
    .restart_dma = ahci_restart_dma,
    .cmd_done = ahci_cmd_done,
};

// ---- Resets ----

void ahci_set_signature(AHCIPort* ad, uint32_t sig) {
    IDEState* s = drive_of(ad);
    s->nsector = sig & 0xff;
    s->sector = uint8_t(sig >> 8);
    s->lcyl = uint8_t(sig >> 16);
    s->hcyl = uint8_t(sig >> 24);
    trace_ahci_set_signature(static_cast<void*>(ad->controller), ad->port_no, s->sector, s->nsector, s->lcyl, s->hcyl,
                             sig);
}

/// Cancels the port's queued commands and waits for them; the records are free afterwards.
void ahci_cancel_ncq(AHCIPort* d) {
    for (NCQState& ncq : d->ncq_tfs) {
        // Cleared also in records without a request, so that a halted command is not started again
        // by a restart after the reset.
        ncq.halt = false;
        if (!ncq.used) {
            continue;
        }
        if (ncq.aiocb) {
            ide_cancel_request_sync(&d->port, ncq.aiocb);
            ncq.aiocb = nullptr;
        }
        // The cancelled request may have finished the record already.
        if (!ncq.used) {
            continue;
        }
        sglist_destroy(&ncq.sglist);
        ncq.used = false;
    }
}

// Serves the controller reset, a software reset by FIS and a reset through PxSCTL. It leaves the
// interrupt registers and PxCMD alone; ahci_reset sets those itself before calling it.
void ahci_reset_port(AHCIState* s, int port) {
    AHCIPort* d = &s->dev[port];
    AHCIPortRegs& pr = d->port_regs;
    IDEState* ide = drive_of(d);
    trace_ahci_reset_port(static_cast<void*>(s), port);
    ide_reset_bus(&d->port);
    ide->ncq_depth = AHCI_MAX_CMDS;
    pr.scr_stat = 0;
    pr.scr_err = 0;
    pr.scr_act = 0;
    pr.tfdata = 0x7f;
    // Stays until the initial FIS has been delivered, which replaces it with the drive's
    // signature.
    pr.sig = 0xffffffff;
    d->busy_slot = -1;
    d->init_d2h_sent = false;
    // A port without a drive ends here: it has no signature to announce and sends no FIS.
    if (!ide->backend) {
        return;
    }
    ahci_cancel_ncq(d);
    d->port_state = 0;
    if (ide->drive_kind == IDE_CD) {
        ahci_set_signature(d, SATA_SIGNATURE_CDROM);
        ide->status = SEEK_STAT | WRERR_STAT | READY_STAT;
    } else {
        ahci_set_signature(d, SATA_SIGNATURE_DISK);
        ide->status = SEEK_STAT | WRERR_STAT;
    }
    // The task file set above is what the initial FIS carries, so it must be complete before the
    // call below.
    ide->error = 1;
    ahci_send_initial_d2h(d);
}

// ---- Registers ----

uint32_t ahci_port_read(AHCIState* s, int port, uint32_t offset) {
    AHCIPort* ad = &s->dev[port];
    AHCIPortRegs& pr = ad->port_regs;
    const uint32_t regnum = offset / sizeof(uint32_t);
    uint32_t val;
    switch (regnum) {
    case PORT_LST_ADDR: val = pr.lst_addr; break;
    case PORT_LST_ADDR_HI: val = pr.lst_addr_hi; break;
    case PORT_FIS_ADDR: val = pr.fis_addr; break;
    case PORT_FIS_ADDR_HI: val = pr.fis_addr_hi; break;
    case PORT_IRQ_STAT: val = pr.irq_stat; break;
    case PORT_IRQ_MASK: val = pr.irq_mask; break;
    case PORT_CMD: val = pr.cmd; break;
    case PORT_TFDATA: val = pr.tfdata; break;
    case PORT_SIG: val = pr.sig; break;
    // Worked out from the presence of a drive and not from the stored field, so it follows the
    // drive and not the last reset.
    case PORT_SCR_STAT: val = drive_of(ad)->backend ? 0x113 : 0; break;
    case PORT_SCR_CTL: val = pr.scr_ctl; break;
    case PORT_SCR_ERR: val = pr.scr_err; break;
    case PORT_SCR_ACT: val = pr.scr_act; break;
    case PORT_CMD_ISSUE: val = pr.cmd_issue; break;
    default:
        trace_ahci_port_read_default(static_cast<void*>(s), port, ahci_port_reg_names[regnum & 31], offset);
        val = 0;
        break;
    }
    trace_ahci_port_read(static_cast<void*>(s), port, ahci_port_reg_names[regnum & 31], offset, val);
    return val;
}

void ahci_port_write(AHCIState* s, int port, uint32_t offset, uint32_t val) {
    AHCIPort* ad = &s->dev[port];
    AHCIPortRegs& pr = ad->port_regs;
    const uint32_t regnum = offset / sizeof(uint32_t);
    trace_ahci_port_write(static_cast<void*>(s), port, ahci_port_reg_names[regnum & 31], offset, val);
    switch (regnum) {
    case PORT_LST_ADDR: pr.lst_addr = val; break;
    case PORT_LST_ADDR_HI: pr.lst_addr_hi = val; break;
    case PORT_FIS_ADDR: pr.fis_addr = val; break;
    case PORT_FIS_ADDR_HI: pr.fis_addr_hi = val; break;
    case PORT_IRQ_STAT:
        // Writing a one clears a bit: with 0x5 pending, a write of 0x1 leaves 0x4.
        pr.irq_stat &= ~val;
        ahci_check_irq(s);
        break;
    case PORT_IRQ_MASK:
        pr.irq_mask = val & PORT_IRQ_MASK_VALID;
        ahci_check_irq(s);
        break;
    case PORT_CMD: {
        // Taken from the old value before it is overwritten, because just the change from running
        // to stopped drops the issued slots.
        const bool stopped = (pr.cmd & PORT_CMD_START) && !(val & PORT_CMD_START);
        pr.cmd = (pr.cmd & PORT_CMD_RO_MASK) | (val & PORT_CMD_WR_MASK);
        if (stopped) {
            // Stopping the command list ends what was issued: a port started again runs none of it.
            pr.cmd_issue = 0;
            pr.scr_act = 0;
        }
        // The order matters: the engines must be mapped before the initial FIS can be written and
        // before the scan reads the list. If mapping failed, START is clear again and the scan
        // does nothing.
        ahci_map_engines(ad);
        if ((pr.cmd & PORT_CMD_FIS_ON) && !ad->init_d2h_sent) {
            ahci_send_initial_d2h(ad);
        }
        ahci_scan_slots(s, port);
        break;
    }
    case PORT_TFDATA:
    case PORT_SIG:
    case PORT_SCR_STAT: break;  // Read-only.
    case PORT_SCR_CTL:
        // The port resets when the guest takes the request back, not when it makes it: a write of
        // 0x301 followed by 0x300 resets once, on the second write.
        if ((pr.scr_ctl & 0xf) == 1 && (val & 0xf) == 0) {
            ahci_reset_port(s, port);
        }
        pr.scr_ctl = val;
        break;
    case PORT_SCR_ERR: pr.scr_err &= ~val; break;
    // The guest can only set bits here. They go when the command is reported as finished, when the
    // list is stopped or when the port is reset.
    case PORT_SCR_ACT: pr.scr_act |= val; break;
    case PORT_CMD_ISSUE:
        pr.cmd_issue |= val;
        ahci_scan_slots(s, port);
        break;
    default:
        trace_ahci_port_write_unimpl(static_cast<void*>(s), port, ahci_port_reg_names[regnum & 31], offset, val);
        log_unimp("Attempted write to unimplemented register: AHCI port %d register %s, offset 0x%x: 0x%x", port,
                  ahci_port_reg_names[regnum & 31], offset, val);
        break;
    }
}

// Expects an address that is a multiple of four. Anything that is no known register reads as zero.
uint32_t ahci_mem_read_32(AHCIState* s, hwaddr addr) {
    uint32_t val = 0;
    if (addr < AHCI_HOST_REG_END) {
        const uint32_t regnum = uint32_t(addr / 4);
        switch (regnum) {
        case HOST_CAP / 4: val = s->control_regs.cap; break;
        case HOST_CTL / 4: val = s->control_regs.ghc; break;
        case HOST_IRQ_STAT / 4: val = s->control_regs.irqstatus; break;
        case HOST_PORTS_IMPL / 4: val = s->control_regs.impl; break;
        case HOST_VERSION / 4: val = s->control_regs.version; break;
        default:
            trace_ahci_mem_read_32_host_default(static_cast<void*>(s), ahci_host_reg_names[regnum], unsigned(addr));
            trace_ahci_mem_read_32(static_cast<void*>(s), addr, val);
            return 0;
        }
        trace_ahci_mem_read_32_host(static_cast<void*>(s), ahci_host_reg_names[regnum], unsigned(addr), val);
    } else if (addr >= 0x100 && addr < 0x100 + uint64_t(s->ports) * 0x80) {
        // Each port takes 0x80 bytes from 0x100 on: 0x198 minus 0x100 is 0x98, which is port 1 at
        // offset 0x18, its PxCMD.
        val = ahci_port_read(s, int((addr - 0x100) >> 7), uint32_t(addr & 0x7f));
    } else {
        trace_ahci_mem_read_32_default(static_cast<void*>(s), addr, val);
    }
    trace_ahci_mem_read_32(static_cast<void*>(s), addr, val);
    return val;
}

// A second way to the registers, by an index and a data register next to each other. The data
// register does an access at the index written last; other addresses in the window read as zero
// and ignore writes.
uint64_t ahci_index_data_read(AHCIState* s, hwaddr addr, unsigned size) {
    if (addr == s->index_register_offset) {
        return s->idp_index;
    }
    if (addr == s->index_register_offset + 4) {
        return ahci_mem_read(s, s->idp_index, size);
    }
    return 0;
}

void ahci_index_data_write(AHCIState* s, hwaddr addr, uint64_t val, unsigned size) {
    if (addr == s->index_register_offset) {
        // Keeps the index a multiple of four and inside the 4 KiB window: 0x123 becomes 0x120.
        s->idp_index = uint32_t(val) & 0xffc;  // A register index.
    } else if (addr == s->index_register_offset + 4) {
        ahci_mem_write(s, s->idp_index, val, size);
    }
}

constexpr MemoryRegionOps ahci_mem_ops{
    .read = hook<ahci_mem_read>,
    .write = hook<ahci_mem_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
};

constexpr MemoryRegionOps ahci_idp_ops{
    .read = hook<ahci_index_data_read>,
    .write = hook<ahci_index_data_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
};

// The drives need a line each, but the controller takes its interrupts from the FISes it writes,
// so a change on these lines is just logged.
void ahci_irq_set(int n, int level) { log_unimp("ahci: IRQ#%d level:%d\n", n, level); }

// ---- Saved state ----

int ahci_post_load(AHCIState* s, int) {
    for (int i = 0; i < s->ports; i++) {
        AHCIPort* ad = &s->dev[i];
        AHCIPortRegs& pr = ad->port_regs;
        // A running bit without its request would make ahci_map_engines unmap an area that was
        // never mapped on this side.
        if (!(pr.cmd & PORT_CMD_START) && (pr.cmd & PORT_CMD_LIST_ON)) {
            error_report_msg("AHCI: DMA engine should be off, but status bit indicates it is still running.");
            return -1;
        }
        if (!(pr.cmd & PORT_CMD_FIS_RX) && (pr.cmd & PORT_CMD_FIS_ON)) {
            error_report_msg("AHCI: FIS RX engine should be off, but status bit indicates it is still running.");
            return -1;
        }
        // Remap from the saved addresses.
        pr.cmd &= ~(PORT_CMD_LIST_ON | PORT_CMD_FIS_ON);
        if (ahci_map_engines(ad) != 0) {
            return -1;
        }
        for (NCQState& ncq : ad->ncq_tfs) {
            ncq.drive = ad;
            // The request behind a record is not saved, so a command can be taken over only if it
            // had halted and can be issued again.
            if (ncq.used != ncq.halt) {
                return -1;
            }
            if (!ncq.halt) {
                continue;
            }
            // These values come from the saved state and select a header in the 1024 byte list, so
            // they are checked before the pointer is formed.
            if (!is_ncq(ncq.cmd) || ncq.slot != ncq.tag || ncq.slot >= AHCI_MAX_CMDS || !ad->lst) {
                return -1;
            }
            ncq.cmdh = &reinterpret_cast<AHCICmdHdr*>(ad->lst)[ncq.slot];
            const uint64_t size = uint64_t(ncq.sector_count) * 512;
            ahci_populate_sglist(ad, &ncq.sglist, ncq.cmdh, int64_t(size), 0);
            // The PRD table is read anew from guest memory and must still describe the whole
            // transfer: 8 sectors need exactly 4096 bytes.
            if (ncq.sglist.size != size) {
                return -1;
            }
        }
        // A pending scan_bh is not part of the state, so slots that were issued but not running
        // are started here. With a command in progress its header is found again instead, and its
        // completion leads to the next scan.
        if (ad->busy_slot == -1) {
            ahci_scan_slots(s, i);
        } else {
            if (ad->busy_slot < 0 || ad->busy_slot >= AHCI_MAX_CMDS || !ad->lst) {
                return -1;
            }
            ad->current_header = &reinterpret_cast<AHCICmdHdr*>(ad->lst)[ad->busy_slot];
        }
    }
    return 0;
}

// The request, the header pointer and the scatter list are left out. ahci_post_load restores the
// latter two for halted commands.
constexpr VMStateField ncq_tfs_fields[] = {
    VMSTATE(NCQState, sector_count), VMSTATE(NCQState, lba),  VMSTATE(NCQState, tag),  VMSTATE(NCQState, cmd),
    VMSTATE(NCQState, slot),         VMSTATE(NCQState, used), VMSTATE(NCQState, halt),
};
constexpr VMStateDescription vmstate_ncq_tfs{
    .name = "ncq state", .version_id = 1, .minimum_version_id = 0, .fields = ncq_tfs_fields};

// The mapped pointers and current_header are host addresses and have no place here; the guest
// addresses, PxCMD and busy_slot are enough to find them again.
constexpr VMStateField ahci_port_fields[] = {
    VMSTATE_STRUCT(AHCIPort, port, vmstate_ide_bus).since(1),
    VMSTATE_STRUCT(AHCIPort, port.ifs[0], vmstate_ide_drive).since(1),
    VMSTATE(AHCIPort, port_state),
    VMSTATE(AHCIPort, finished),
    VMSTATE(AHCIPort, port_regs.lst_addr),
    VMSTATE(AHCIPort, port_regs.lst_addr_hi),
    VMSTATE(AHCIPort, port_regs.fis_addr),
    VMSTATE(AHCIPort, port_regs.fis_addr_hi),
    VMSTATE(AHCIPort, port_regs.irq_stat),
    VMSTATE(AHCIPort, port_regs.irq_mask),
    VMSTATE(AHCIPort, port_regs.cmd),
    VMSTATE(AHCIPort, port_regs.tfdata),
    VMSTATE(AHCIPort, port_regs.sig),
    VMSTATE(AHCIPort, port_regs.scr_stat),
    VMSTATE(AHCIPort, port_regs.scr_ctl),
    VMSTATE(AHCIPort, port_regs.scr_err),
    VMSTATE(AHCIPort, port_regs.scr_act),
    VMSTATE(AHCIPort, port_regs.cmd_issue),
    VMSTATE(AHCIPort, done_first_drq),
    VMSTATE(AHCIPort, busy_slot),
    VMSTATE(AHCIPort, init_d2h_sent),
    VMSTATE_STRUCT(AHCIPort, ncq_tfs, vmstate_ncq_tfs).since(1),
};
constexpr VMStateDescription vmstate_ahci_port{
    .name = "ahci port", .version_id = 1, .minimum_version_id = 0, .fields = ahci_port_fields};

}  // namespace

// VMSTATE_EQUAL makes the port count a condition of the load and not a value to restore, because
// the ports already exist by then.
constexpr VMStateField ahci_fields[] = {
    VMSTATE_STRUCT_VARRAY(AHCIState, dev, ports, vmstate_ahci_port),
    VMSTATE(AHCIState, control_regs.cap),
    VMSTATE(AHCIState, control_regs.ghc),
    VMSTATE(AHCIState, control_regs.irqstatus),
    VMSTATE(AHCIState, control_regs.impl),
    VMSTATE(AHCIState, control_regs.version),
    VMSTATE(AHCIState, idp_index),
    VMSTATE_EQUAL(AHCIState, ports),
};

const VMStateDescription vmstate_ahci{
    .name = "ahci",
    .version_id = 1,
    .minimum_version_id = 0,
    .post_load = hook<ahci_post_load>,
    .fields = ahci_fields,
};

// Builds an access of up to eight bytes from whole registers. An unaligned one is shifted into
// place: two bytes at offset 2 are bits 16 to 31 of the first word.
uint64_t ahci_mem_read(AHCIState* s, hwaddr addr, unsigned size) {
    const hwaddr aligned = addr & ~hwaddr(3);
    const int ofst = int(addr - aligned);
    uint64_t lo = ahci_mem_read_32(s, aligned);
    uint64_t val;
    if (ofst + int(size) <= 4) {
        val = lo >> (ofst * 8);
    } else {
        // The access crosses into the next register.
        const uint64_t hi = ahci_mem_read_32(s, aligned + 4);
        val = ((hi << 32) | lo) >> (ofst * 8);
    }
    // An eight byte read needs no mask, and shifting a 64 bit one by 64 would be undefined.
    if (size < 8) {
        val &= (uint64_t(1) << (size * 8)) - 1;
    }
    trace_ahci_mem_read(static_cast<void*>(s), size, addr, val);
    return val;
}

void ahci_mem_write(AHCIState* s, hwaddr addr, uint64_t val, unsigned size) {
    trace_ahci_mem_write(static_cast<void*>(s), size, addr, val);
    // Unlike reads, writes must start at a register. Others are logged and dropped.
    if (addr & 3) {
        log_guest_error("ahci: Mis-aligned write to addr 0x%03lX\n", addr);
        return;
    }
    if (addr < AHCI_HOST_REG_END) {
        const uint32_t regnum = uint32_t(addr / 4);
        trace_ahci_mem_write_host(static_cast<void*>(s), size, ahci_host_reg_names[regnum], addr, val);
        switch (regnum) {
        case HOST_CAP / 4: break;  // Read-only.
        case HOST_CTL / 4:
            // The reset is complete when the write returns. It sets ghc anew, so the guest reads
            // the reset bit as zero straight away.
            if (val & HOST_CTL_RESET) {
                ahci_reset(s);
            } else {
                // Bit 0 is known to be clear in this branch, so of the two bits kept only the
                // interrupt enable can be set.
                s->control_regs.ghc = (uint32_t(val) & 0x3) | HOST_CTL_AHCI_EN;
                ahci_check_irq(s);
            }
            break;
        case HOST_IRQ_STAT / 4:
            // A cleared bit stays clear only if the port has no enabled cause left, since the
            // check sets it again from the port registers. The guest therefore has to clear PxIS
            // first.
            s->control_regs.irqstatus &= ~uint32_t(val);
            ahci_check_irq(s);
            break;
        case HOST_PORTS_IMPL / 4:
        case HOST_VERSION / 4: break;  // Read-only.
        default:
            trace_ahci_mem_write_host_unimpl(static_cast<void*>(s), size, ahci_host_reg_names[regnum], addr, val);
            log_unimp("Attempted write to unimplemented register: AHCI host register %s, offset 0x%lx: 0x%lx",
                      ahci_host_reg_names[regnum], addr, val);
            break;
        }
        return;
    }
    if (addr >= 0x100 && addr < 0x100 + uint64_t(s->ports) * 0x80) {
        ahci_port_write(s, int((addr - 0x100) >> 7), uint32_t(addr & 0x7f), uint32_t(val));
        return;
    }
    trace_ahci_mem_write_unimpl(static_cast<void*>(s), size, addr, val);
    log_unimp("Attempted write to unimplemented register: AHCI global register at offset 0x%lx: 0x%lx", addr, val);
}

void ahci_init_regions(AHCIState* s, Device* owner) {
    s->owner = owner;
    // The window is 4 KiB; the registers of a controller with 32 ports would reach beyond it.
    memory_region_init_with_ops(&s->mem, owner, &ahci_mem_ops, s, "ahci", 0x1000);
    memory_region_init_with_ops(&s->idp, owner, &ahci_idp_ops, s, "ahci-idp", 32);
}

// Builds the ports and wires each to its bus. The count has to be between 1 and 32, as the
// capability register holds it minus one and the implemented ports are a 32 bit map.
void ahci_create_ports(AHCIState* s, Device* owner, AddressSpace* as, int ports) {
    s->as = as;
    s->ports = ports;
    s->port_storage = std::make_unique<AHCIPort[]>(size_t(ports));
    s->dev = {s->port_storage.get(), size_t(ports)};
    s->control_regs.cap = uint32_t(ports - 1) | 0xc0141f00;
    // One bit for each port: six ports give 0x3f. The shift is done in 64 bits so that 32 ports
    // give all ones.
    s->control_regs.impl = uint32_t((1ull << ports) - 1);
    s->control_regs.version = 0x00010000;
    s->port_irqs = zova_allocate_irqs(IRQHandler(ahci_irq_set), ports);
    for (int i = 0; i < ports; i++) {
        AHCIPort* ad = &s->dev[i];
        ide_bus_create(&ad->port, sizeof(ad->port), owner, i, 1);
        ide_bus_init_drives(&ad->port, s->port_irqs[size_t(i)]);
        ad->controller = s;
        ad->port_no = i;
        ad->port_state = 0;
        ad->dma.ops = &ahci_dma_ops;
        // The IDE core hands this pointer back to the callbacks, where port_of_dma turns it into
        // the port again.
        ad->port.dma = &ad->dma;
        ide_bus_watch_run_state(&ad->port);
    }
}

void ahci_free_ports(AHCIState* s) {
    for (int i = 0; i < s->ports; i++) {
        AHCIPort* ad = &s->dev[i];
        // What the drive still has in flight ends first: its completion (a TRIM's bottom half, a DMA's callback, a
        // queued command's) goes to the drive's state and the port's records, which go next.
        if (ad->port.dma->aiocb) {
            ide_cancel_request_sync(&ad->port, ad->port.dma->aiocb);
            ad->port.dma->aiocb = nullptr;
        }
        for (IDEState& ifs : ad->port.ifs) {
            // A PIO transfer's request or a cache flush, as a reset of the drive cancels them.
            if (ifs.pio_request) {
                ide_cancel_request_sync(&ad->port, ifs.pio_request);
                ifs.pio_request = nullptr;
            }
            ide_cancel_dma_sync(&ifs);
        }
        // Comes before the drives are released, since finishing a queued command touches the
        // drive's task file and its backend's statistics.
        ahci_cancel_ncq(ad);
        for (IDEState& ifs : ad->port.ifs) {
            ide_release_drive(&ifs);
        }
        object_unparent(&ad->port);
    }
    zova_free_irqs(&s->port_irqs);
    // The span refers to the storage freed on the next line, so it is emptied first.
    s->dev = {};
    s->port_storage.reset();
}

void ahci_reset(AHCIState* s) {
    trace_ahci_reset(static_cast<void*>(s));
    s->control_regs.irqstatus = 0;
    // AHCI only: the enable bit always reads as set.
    s->control_regs.ghc = HOST_CTL_AHCI_EN;
    for (int i = 0; i < s->ports; i++) {
        AHCIPortRegs& pr = s->dev[i].port_regs;
        pr.irq_stat = 0;
        pr.irq_mask = 0;
        pr.scr_ctl = 0;
        // Both engines count as stopped from here on, though their areas may still be mapped.
        // map_page releases such a mapping when the engine starts again.
        pr.cmd = PORT_CMD_SPIN_UP | PORT_CMD_POWER_ON;
        ahci_reset_port(s, i);
    }
}

}  // namespace zova
