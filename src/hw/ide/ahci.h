// The AHCI core embedded by the AHCI controllers: the host and port registers, the command list and FIS
// processing of each port, and native command queuing. Each port owns a one-unit IDE bus and is that bus's DMA
// provider. Main loop, big lock.

#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/util/byte_order.h"
#include "hw/ide/ide.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct AHCIState;
struct AHCIPort;
struct PCIDevice;
struct SysBusDevice;

inline constexpr int AHCI_MAX_CMDS = 32;

/// A slot of the command list, in guest memory, which the guest may place at any address.
struct AHCICmdHdr {
    le16 opts;
    le16 prdtl;
    le32 status;
    le64 tbl_addr;
    le32 reserved[4];
};
static_assert(sizeof(AHCICmdHdr) == 32);

struct AHCIPortRegs {
    uint32_t lst_addr = 0;
    uint32_t lst_addr_hi = 0;
    uint32_t fis_addr = 0;
    uint32_t fis_addr_hi = 0;
    uint32_t irq_stat = 0;
    uint32_t irq_mask = 0;
    uint32_t cmd = 0;
    uint32_t unused0 = 0;
    uint32_t tfdata = 0;
    uint32_t sig = 0;
    uint32_t scr_stat = 0;
    uint32_t scr_ctl = 0;
    uint32_t scr_err = 0;
    uint32_t scr_act = 0;
    uint32_t cmd_issue = 0;
};

struct AHCIControlRegs {
    uint32_t cap = 0;
    uint32_t ghc = 0;
    uint32_t irqstatus = 0;
    uint32_t impl = 0;
    uint32_t version = 0;
};

/// One queued command, by tag.
struct NCQState {
    AHCIPort* drive = nullptr;
    Aiocb* aiocb = nullptr;
    AHCICmdHdr* cmdh = nullptr;
    SgList sglist;
    BlockAcctCookie acct;
    uint32_t sector_count = 0;
    uint64_t lba = 0;
    uint8_t tag = 0;
    uint8_t cmd = 0;
    uint8_t slot = 0;
    bool used = false;
    bool halt = false;
};

struct AHCIPort {
    IDEDMA dma;  ///< First: the provider and the port are one record.
    IDEBus port;
    int32_t port_no = 0;
    uint32_t port_state = 0;
    uint32_t finished = 0;
    AHCIPortRegs port_regs;
    AHCIState* controller = nullptr;
    BottomHalfPtr scan_bh;
    uint8_t* lst = nullptr;
    uint8_t* fis_area = nullptr;
    bool done_first_drq = false;
    int32_t busy_slot = -1;
    bool init_d2h_sent = false;
    AHCICmdHdr* current_header = nullptr;
    NCQState ncq_tfs[AHCI_MAX_CMDS];
};

struct AHCIState {
    Device* owner = nullptr;
    std::unique_ptr<AHCIPort[]> port_storage;
    std::span<AHCIPort> dev;  ///< The ports in `port_storage`, as saved state sees them.
    AHCIControlRegs control_regs;
    MemoryRegion mem;
    MemoryRegion idp;
    uint32_t index_register_offset = 0;
    uint32_t idp_index = 0;
    int32_t ports = 0;
    IRQ* irq = nullptr;
    AddressSpace* as = nullptr;
    std::vector<IRQ*> port_irqs;
};

extern const VMStateDescription vmstate_ahci;

void ahci_init_regions(AHCIState* s, Device* owner);
void ahci_create_ports(AHCIState* s, Device* owner, AddressSpace* as, int ports);
void ahci_free_ports(AHCIState* s);
void ahci_reset(AHCIState* s);
/// For boards with an "ich9-ahci": its number of ports, and the legacy drives to put on unit 0 of each.
int32_t ahci_port_count(PCIDevice* dev);
void ahci_add_drives(PCIDevice* dev, DriveInfo** hd);
/// The same for a "sysbus-ahci": `hd` holds a drive or null for each of its "num-ports" ports.
void sysbus_ahci_add_drives(SysBusDevice* dev, DriveInfo** hd);

uint64_t ahci_mem_read(AHCIState* s, hwaddr addr, unsigned size);
void ahci_mem_write(AHCIState* s, hwaddr addr, uint64_t val, unsigned size);

}  // namespace zova
