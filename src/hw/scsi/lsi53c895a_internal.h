// The state of the LSI53C895A that its register file and its SCRIPTS processor share. Everything runs in the
// main loop with the global lock held.

#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "hw/pci/pci.h"
#include "hw/scsi/scsi.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct IRQ;

inline constexpr unsigned LSI_MAX_MSGIN_LEN = 8;
inline constexpr unsigned LSI_SCRIPT_RAM_SIZE = 8192;

// Bus phases, as SSTAT1 bits 0-2 hold them.
enum LsiPhase : uint8_t {
    PHASE_DO = 0,
    PHASE_DI = 1,
    PHASE_CMD = 2,
    PHASE_ST = 3,
    PHASE_RSVOUT = 4,
    PHASE_RSVIN = 5,
    PHASE_MO = 6,
    PHASE_MI = 7,
    PHASE_MASK = 7,
};

// What follows the message-in bytes.
enum LsiMsgAction : int {
    LSI_MSG_ACTION_COMMAND = 0,
    LSI_MSG_ACTION_DISCONNECT = 1,
    LSI_MSG_ACTION_DOUT = 2,
    LSI_MSG_ACTION_DIN = 3,
    LSI_MSG_ACTION_STATUS = 4,  ///< A command that ended while disconnected, reselected for its status.
};

enum LsiWaiting : int { LSI_NOWAIT = 0, LSI_WAIT_RESELECT = 1, LSI_DMA_SCRIPTS = 2, LSI_DMA_IN_PROGRESS = 3 };

enum LsiCompletion : int { LSI_COMMAND_NOT_STARTED = 0, LSI_DATA_OFFERED = 1, LSI_COMMAND_COMPLETE = 2 };

// Register bits.
inline constexpr uint8_t LSI_SCNTL0_START = 0x20;
inline constexpr uint8_t LSI_SCNTL1_SST = 0x01;
inline constexpr uint8_t LSI_SCNTL1_IARB = 0x02;
inline constexpr uint8_t LSI_SCNTL1_RST = 0x08;
inline constexpr uint8_t LSI_SCNTL1_CON = 0x10;
inline constexpr uint8_t LSI_SCNTL2_WSR = 0x01;
inline constexpr uint8_t LSI_SCNTL2_WSS = 0x08;
inline constexpr uint8_t LSI_SOCL_ATN = 0x08;
inline constexpr uint8_t LSI_SBCL_ATN = 0x08;
inline constexpr uint8_t LSI_SBCL_BSY = 0x20;
inline constexpr uint8_t LSI_SBCL_ACK = 0x40;
inline constexpr uint8_t LSI_SBCL_REQ = 0x80;
inline constexpr uint8_t LSI_SSID_VAL = 0x80;
inline constexpr uint8_t LSI_SSTAT0_RST = 0x02;
inline constexpr uint8_t LSI_SSTAT0_WOA = 0x04;
inline constexpr uint8_t LSI_ISTAT0_DIP = 0x01;
inline constexpr uint8_t LSI_ISTAT0_SIP = 0x02;
inline constexpr uint8_t LSI_ISTAT0_INTF = 0x04;
inline constexpr uint8_t LSI_ISTAT0_SIGP = 0x20;
inline constexpr uint8_t LSI_ISTAT0_SRST = 0x40;
inline constexpr uint8_t LSI_ISTAT0_ABRT = 0x80;
inline constexpr uint8_t LSI_ISTAT1_SRUN = 0x02;
inline constexpr uint8_t LSI_DSTAT_IID = 0x01;
inline constexpr uint8_t LSI_DSTAT_SIR = 0x04;
inline constexpr uint8_t LSI_DSTAT_SSI = 0x08;
inline constexpr uint8_t LSI_DSTAT_ABRT = 0x10;
inline constexpr uint8_t LSI_DSTAT_DFE = 0x80;
inline constexpr uint8_t LSI_SIST0_RST = 0x02;
inline constexpr uint8_t LSI_SIST0_UDC = 0x04;
inline constexpr uint8_t LSI_SIST0_RSL = 0x10;
inline constexpr uint8_t LSI_SIST0_SEL = 0x20;
inline constexpr uint8_t LSI_SIST0_CMP = 0x40;
inline constexpr uint8_t LSI_SIST0_MA = 0x80;
inline constexpr uint8_t LSI_SIST1_HTH = 0x01;
inline constexpr uint8_t LSI_SIST1_GEN = 0x02;
inline constexpr uint8_t LSI_SIST1_STO = 0x04;
inline constexpr uint8_t LSI_DMODE_MAN = 0x01;
inline constexpr uint8_t LSI_DMODE_DIOM = 0x10;
inline constexpr uint8_t LSI_DMODE_SIOM = 0x20;
inline constexpr uint8_t LSI_DCNTL_COM = 0x01;
inline constexpr uint8_t LSI_DCNTL_STD = 0x04;
inline constexpr uint8_t LSI_DCNTL_SSM = 0x10;
inline constexpr uint8_t LSI_DCNTL_IRQD = 0x40;
inline constexpr uint8_t LSI_CCNTL0_ENPMJ = 0x80;
inline constexpr uint8_t LSI_CCNTL0_PMJCTL = 0x40;
inline constexpr uint8_t LSI_CCNTL1_EN64DBMV = 0x01;
inline constexpr uint8_t LSI_CCNTL1_EN64TIBMV = 0x02;
inline constexpr uint8_t LSI_CCNTL1_64TIMOD = 0x04;
inline constexpr uint8_t LSI_CCNTL1_40BIT = LSI_CCNTL1_EN64TIBMV | LSI_CCNTL1_64TIMOD;

/// One command that reached the adapter. Its request's hba_private points here.
struct LSIRequest {
    SCSIRequest* req = nullptr;
    uint32_t tag = 0;
    /// The LUN it was sent to, which with the target id in `tag` names the task set it belongs to.
    int lun = 0;
    uint32_t dma_len = 0;
    uint8_t* dma_buf = nullptr;
    uint32_t pending_len = 0;
    bool data_out = false;
    /// Ended while disconnected: `req` is gone, and `status` waits for the reselection that delivers it.
    bool complete = false;
    uint32_t status = 0;
};

struct LSI53C895AState : PCIDevice {
    IRQ* external_irq = nullptr;
    MemoryRegion mmio_io;
    MemoryRegion ram_io;
    MemoryRegion io_io;
    AddressSpace pci_io_as;

    int carry = 0;
    int status = 0;
    int msg_action = 0;
    int msg_len = 0;
    uint8_t msg[LSI_MAX_MSGIN_LEN] = {};
    int waiting = 0;
    SCSIBus bus;
    int selected_lun = 0;
    uint32_t selection_tag = 0;
    int completion_state = 0;
    /// The disconnected commands, and the connected one: the adapter owns their records.
    std::deque<std::unique_ptr<LSIRequest>> queue;
    std::unique_ptr<LSIRequest> current;

    uint32_t dsa = 0;
    uint32_t temp = 0;
    uint32_t dnad = 0;
    uint32_t dbc = 0;
    uint8_t istat0 = 0;
    uint8_t istat1 = 0;
    uint8_t dcmd = 0;
    uint8_t dstat = 0;
    uint8_t dien = 0;
    uint8_t sist0 = 0;
    uint8_t sist1 = 0;
    uint8_t sien0 = 0;
    uint8_t sien1 = 0;
    uint8_t mbox0 = 0;
    uint8_t mbox1 = 0;
    uint8_t dfifo = 0;
    uint8_t ctest2 = 0;
    uint8_t ctest3 = 0;
    uint8_t ctest4 = 0;
    uint8_t ctest5 = 0;
    uint8_t ccntl0 = 0;
    uint8_t ccntl1 = 0;
    uint32_t dsp = 0;
    uint32_t dsps = 0;
    uint8_t dmode = 0;
    uint8_t dcntl = 0;
    uint8_t scntl0 = 0;
    uint8_t scntl1 = 0;
    uint8_t scntl2 = 0;
    uint8_t scntl3 = 0;
    uint8_t sstat0 = 0;
    uint8_t sstat1 = 0;
    uint8_t scid = 0;
    uint8_t sxfer = 0;
    uint8_t socl = 0;
    uint8_t sdid = 0;
    uint8_t ssid = 0;
    uint8_t sfbr = 0;
    uint8_t sbcl = 0;
    uint8_t stest1 = 0;
    uint8_t stest2 = 0;
    uint8_t stest3 = 0;
    uint8_t sidl = 0;
    uint8_t stime0 = 0;
    uint8_t respid0 = 0;
    uint8_t respid1 = 0;
    uint32_t mmrs = 0;
    uint32_t mmws = 0;
    uint32_t sfs = 0;
    uint32_t drs = 0;
    uint32_t sbms = 0;
    uint32_t dbms = 0;
    uint32_t dnad64 = 0;
    uint32_t pmjad1 = 0;
    uint32_t pmjad2 = 0;
    uint32_t rbc = 0;
    uint32_t ua = 0;
    uint32_t ia = 0;
    uint32_t sbc = 0;
    uint32_t csbc = 0;
    uint32_t scratch[18] = {};  ///< SCRATCHA, then SCRATCHB to SCRATCHR.
    uint8_t sbr = 0;
    uint32_t adder = 0;
    uint8_t script_ram[LSI_SCRIPT_RAM_SIZE] = {};

    int last_level = 0;           ///< The interrupt level last traced.
    bool script_active = false;   ///< The processor is inside lsi_execute_script.
    uint64_t run_map_start = 0;   ///< The memory map's generation when the current run began.
    uint32_t run_bytes_left = 0;  ///< What the current run's memory moves and message-out bytes may still take.
};

/// How many times one run may have the memory map rebuilt before it is taken for a runaway. A driver's scripts never
/// change the map; a guest whose every moved word switches a flash's mode would rebuild it half a million times within
/// one register write, for most of a minute.
inline constexpr uint64_t LSI_MAX_MAP_CHANGES = 4096;

inline bool lsi_map_budget_spent(const LSI53C895AState* s) {
    return memory_map_generation() - s->run_map_start > LSI_MAX_MAP_CHANGES;
}

// The register file.
uint8_t lsi_reg_readb(LSI53C895AState* s, int offset);
void lsi_reg_store(LSI53C895AState* s, int offset, uint8_t val);

// Interrupts and the bus, for the SCRIPTS processor.
void lsi_irq_update(LSI53C895AState* s);
void lsi_scsi_interrupt(LSI53C895AState* s, int stat0, int stat1);
void lsi_dma_interrupt(LSI53C895AState* s, int stat);
void lsi_halt_script(LSI53C895AState* s);
void lsi_set_phase(LSI53C895AState* s, int phase);
void lsi_disconnect(LSI53C895AState* s);
void lsi_bad_selection(LSI53C895AState* s, uint32_t id);
void lsi_reselect(LSI53C895AState* s, LSIRequest* p);
/// Reselects the first queued request that has a chunk waiting; true when one was.
bool lsi_queue_reselect_pending(LSI53C895AState* s);
bool lsi_irq_on_rsl(const LSI53C895AState* s);
void lsi_add_msg_byte(LSI53C895AState* s, uint8_t data);
void lsi_queue_command(LSI53C895AState* s);
/// Forgets the commands that finished while disconnected and wait to deliver their status.
void lsi_drop_finished(LSI53C895AState* s);
void lsi_do_dma(LSI53C895AState* s, bool out);
void lsi_memcpy(LSI53C895AState* s, uint32_t dest, uint32_t src, uint32_t count);
void lsi_mem_read(LSI53C895AState* s, uint64_t addr, void* buf, uint32_t len);
void lsi_mem_write(LSI53C895AState* s, uint64_t addr, const void* buf, uint32_t len);
const char* lsi_phase_name(int phase);

// The SCRIPTS processor.
void lsi_execute_script(LSI53C895AState* s);
/// Ends a run taken for a runaway with an unexpected disconnect, which stops the processor.
void lsi_script_runaway(LSI53C895AState* s);
void lsi_continue_script(LSI53C895AState* s);

}  // namespace zova
