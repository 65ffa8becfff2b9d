// The Intel 8255x Fast Ethernet controllers on PCI. The guest drives the System Control Block: the Command Unit
// walks a list of command blocks (address setup, configure, multicast setup, transmit, ...) and the Receive Unit
// stores frames into a list of receive frame descriptors in simplified mode. A serial EEPROM holds the MAC, and
// the MDI control register reaches the PHY. One implementation serves every model of the family.

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/trace/trace.h"
#include "base/util/bitfield.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/hook.h"
#include "base/util/log.h"
#include "base/vmstate/registry.h"
#include "base/vmstate/vmstate.h"
#include "host/net/eth.h"
#include "host/net/net.h"
#include "host/net/net_prop.h"
#include "hw/nvram/eeprom93xx.h"
#include "hw/pci/pci.h"
#include "machine/board/boot_order.h"
#include "machine/device/properties.h"
#include "machine/device/properties_system.h"
#include "machine/device/reset.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

constexpr uint16_t PCI_VENDOR_ID_INTEL = 0x8086;

constexpr size_t PCI_MEM_SIZE = 4 * 1024;
constexpr size_t PCI_IO_SIZE = 64;
constexpr size_t PCI_FLASH_SIZE = 128 * 1024;
// Counted in 16-bit words, not bytes: e100_pci_reset fills the array by word index, and the last
// word holds the checksum.
constexpr size_t EEPROM_SIZE = 64;
// 1500 bytes of payload plus the 14-byte Ethernet header. nic_receive adds 4 to this, so frames up
// to 1518 bytes pass whatever the configure block says.
constexpr size_t MAX_ETH_FRAME_SIZE = 1514;
constexpr size_t MIN_BUF_SIZE = 60;
// Size of the stack buffer in which a transmit command gathers its pieces. Guest lengths are
// clamped to it, so a longer frame goes out cut to 2600 bytes.
constexpr size_t TX_BUFFER_SIZE = 2600;
// Bounds the work that one register write can cause, because the guest builds the command list and
// may link it into a ring.
constexpr int MAX_COMMANDS_PER_RUN = 16;

enum Model : uint32_t {
    i82550 = 0x82550,
    i82551 = 0x82551,
    i82557A = 0x82557a,
    i82557B = 0x82557b,
    i82557C = 0x82557c,
    i82558A = 0x82558a,
    i82558B = 0x82558b,
    i82559A = 0x82559a,
    i82559B = 0x82559b,
    i82559C = 0x82559c,
    i82559ER = 0x82559e,
    i82562 = 0x82562,
    i82801 = 0x82801,
};

// One row per emulated chip. The PCI identity goes into the class, while the device code and the
// feature flags are read when an instance is realized. The rows are static, so the class can keep
// a pointer to its row.
struct EEPRO100ModelInfo {
    const char* name;
    const char* desc;
    uint16_t device_id;
    uint8_t revision;
    uint16_t subsystem_vendor_id;
    uint16_t subsystem_id;
    uint32_t device;
    bool has_extended_tcb_support;
    bool power_management;
};

constexpr EEPRO100ModelInfo e100_devices[] = {
    {"i82550", "Intel i82550 Ethernet", 0x1209, 0x0e, 0, 0, i82550, true, true},
    {"i82551", "Intel i82551 Ethernet", 0x1209, 0x0f, 0, 0, i82551, true, true},
    {"i82557a", "Intel i82557A Ethernet", 0x1229, 0x01, 0, 0, i82557A, false, false},
    {"i82557b", "Intel i82557B Ethernet", 0x1229, 0x02, 0, 0, i82557B, false, false},
    {"i82557c", "Intel i82557C Ethernet", 0x1229, 0x03, 0, 0, i82557C, false, false},
    {"i82558a", "Intel i82558A Ethernet", 0x1229, 0x04, 0, 0, i82558A, true, true},
    {"i82558b", "Intel i82558B Ethernet", 0x1229, 0x05, 0, 0, i82558B, true, true},
    {"i82559a", "Intel i82559A Ethernet", 0x1229, 0x06, 0, 0, i82559A, true, true},
    {"i82559b", "Intel i82559B Ethernet", 0x1229, 0x07, 0, 0, i82559B, true, true},
    {"i82559c", "Intel i82559C Ethernet", 0x1229, 0x0c, 0x8086, 0x0040, i82559C, true, true},
    {"i82559er", "Intel i82559ER Ethernet", 0x1209, 0x09, 0, 0, i82559ER, true, true},
    {"i82562", "Intel i82562 Ethernet", 0x1209, 0x0e, 0, 0, i82562, true, true},
    {"i82801", "Intel i82801 Ethernet", 0x2449, 0x03, 0, 0, i82801, true, true},
};
constexpr size_t E100_MODEL_COUNT = std::size(e100_devices);

// System Control Block offsets.
enum ScbOffset : uint32_t {
    SCBStatus = 0x00,
    SCBAck = 0x01,
    SCBCmd = 0x02,
    SCBIntmask = 0x03,
    SCBPointer = 0x04,
    SCBPort = 0x08,
    SCBflash = 0x0c,
    SCBeeprom = 0x0e,
    SCBCtrlMDI = 0x10,
    SCBEarlyRx = 0x14,
    SCBFlow = 0x18,
    SCBpmdr = 0x1b,
    SCBgctrl = 0x1c,
    SCBgstat = 0x1d,
};

// Cause bits of STAT/ACK.
constexpr uint8_t STAT_CX = 0x80;
constexpr uint8_t STAT_FR = 0x40;
constexpr uint8_t STAT_CNA = 0x20;
constexpr uint8_t STAT_RNR = 0x10;
constexpr uint8_t STAT_MDI = 0x08;
constexpr uint8_t STAT_SWI = 0x04;

// EEPROM control.
constexpr uint8_t EEPROM_SK = 0x01;
constexpr uint8_t EEPROM_CS = 0x02;
constexpr uint8_t EEPROM_DI = 0x04;
constexpr uint8_t EEPROM_DO = 0x08;

// Command block.
constexpr uint16_t COMMAND_EL = 0x8000;
constexpr uint16_t COMMAND_S = 0x4000;
constexpr uint16_t COMMAND_I = 0x2000;
constexpr uint16_t COMMAND_NC = 0x0010;
constexpr uint16_t COMMAND_CMD = 0x0007;
constexpr uint16_t STATUS_C = 0x8000;
constexpr uint16_t STATUS_OK = 0x2000;

enum CmdCode : uint16_t {
    CmdNOp = 0,
    CmdIASetup = 1,
    CmdConfigure = 2,
    CmdMulticastList = 3,
    CmdTx = 4,
    CmdTDR = 5,  // load microcode
    CmdDump = 6,
    CmdDiagnose = 7,
};

// The command unit's and the receive unit's states in the status byte.
constexpr BitField STAT_CUS{6, 2};
// The receive state takes four bits above bit 2. With the command unit active and the receive unit
// ready, the status byte reads 2 << 6 | 4 << 2 = 0x90.
constexpr BitField STAT_RUS{2, 4};

// The command byte: a command of the command unit in its high nibble and one of the receive unit in its low one.
constexpr BitField CMD_CUC{4, 4};
// The receive command is taken out shifted down to 0..15, whereas the command unit's nibble is
// masked and left in place. That is why CuCommand counts in steps of 0x10 and RuCommand in steps
// of 1.
constexpr BitField CMD_RUC{0, 4};
enum CuCommand : uint8_t {
    CU_NOP = 0x00,
    CU_START = 0x10,
    CU_RESUME = 0x20,
    CU_STATSADDR = 0x40,  // load the counter dump address
    CU_SHOWSTATS = 0x50,  // dump the counters
    CU_CMD_BASE = 0x60,   // load the command unit base
    CU_DUMPSTATS = 0x70,  // dump the counters and reset them
    CU_SRESUME = 0xa0,    // static resume
};
enum RuCommand : uint8_t {
    RU_NOP = 0,
    RX_START = 1,
    RX_RESUME = 2,
    RU_ABORT = 4,
    RX_ADDR_LOAD = 6,  // load the receive unit base
};

enum CuState : uint8_t { cu_idle = 0, cu_suspended = 1, cu_active = 2, cu_lpq_active = 2, cu_hqp_active = 3 };
enum RuState : uint8_t { ru_idle = 0, ru_suspended = 1, ru_no_resources = 2, ru_ready = 4 };

// PORT functions.
enum Port : uint32_t { PORT_SOFTWARE_RESET = 0, PORT_SELFTEST = 1, PORT_SELECTIVE_RESET = 2, PORT_DUMP = 3 };
// PORT takes a 16-byte aligned address on the chip, but here just the two low bits select the
// function and the rest is used as the address.
constexpr uint32_t PORT_SELECTION_MASK = 3;

// MDI control.
constexpr uint32_t MDI_READY = 1u << 28;
constexpr uint32_t MDI_IE = 1u << 29;
constexpr BitField MDI_OPCODE{26, 2};
constexpr BitField MDI_PHY{21, 5};
constexpr BitField MDI_REG{16, 5};
constexpr BitField MDI_DATA{0, 16};
constexpr uint8_t MDI_OP_WRITE = 1;
constexpr uint8_t MDI_OP_READ = 2;
// The PHY's registers and the bits the port acts on.
enum MdiRegister : uint8_t {
    MII_BMCR = 0,  // control
    MII_BMSR = 1,  // status
    MII_PHYID1 = 2,
    MII_PHYID2 = 3,
    MII_ANAR = 4,    // auto-negotiation advertisement
    MII_ANLPAR = 5,  // link partner ability
    MII_ANER = 6,    // auto-negotiation expansion
    MII_LAST_MODELLED = MII_ANER,
};
constexpr uint16_t MII_BMCR_RESET = 0x8000;
constexpr uint16_t MII_BMCR_ANRESTART = 0x0200;
constexpr uint16_t MII_BMSR_AN_COMP = 0x0020;
constexpr uint16_t MII_ANLPAR_VALUE = 0x41fe;
constexpr uint16_t MII_ANER_VALUE = 0x0001;

// The counter block; only the first 64 bytes are dumped.
struct eepro100_stats_t {
    // The first sixteen counters, tx_good_frames to rx_short_frame_errors, make up the 64 bytes
    // that dump_statistics writes out. The order there is spelled out by hand, so a change here
    // does not move the guest's layout by itself.
    uint32_t tx_good_frames = 0, tx_max_collisions = 0, tx_late_collisions = 0, tx_underruns = 0, tx_lost_crs = 0,
             tx_deferred = 0, tx_single_collisions = 0, tx_multiple_collisions = 0, tx_total_collisions = 0;
    uint32_t rx_good_frames = 0, rx_crc_errors = 0, rx_alignment_errors = 0, rx_resource_errors = 0,
             rx_overrun_errors = 0, rx_cdt_errors = 0, rx_short_frame_errors = 0;
    uint32_t fc_xmt_pause = 0, fc_rcv_pause = 0, fc_rcv_unsupported = 0;
    uint16_t xmt_tco_frames = 0, rcv_tco_frames = 0;
    uint32_t reserved[4] = {};
};
// Sixteen 32-bit counters (64 bytes), three more (12), two 16-bit ones (4) and the reserved words
// (16) give 96 with no padding.
static_assert(sizeof(eepro100_stats_t) == 96);

// The head of a command block, as read from guest memory.
struct eepro100_tx_t {
    // The fields follow the 16 bytes that read_cb decodes. Their meaning depends on the command:
    // for a multicast setup, tbd_array_addr holds the byte count and the first two address bytes
    // instead of a pointer.
    uint16_t status = 0;
    uint16_t command = 0;
    uint32_t link = 0;
    uint32_t tbd_array_addr = 0;
    uint16_t tcb_bytes = 0;
    uint8_t tx_threshold = 0;
    uint8_t tbd_count = 0;
};

constexpr uint16_t eepro100_mdi_default[32] = {
    0x3000, 0x780d, 0x02a8, 0x0154, 0x05e1, 0x0000, 0x0000, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0x0003, 0x0000, 0x0001, 0x0000, 0x0000, 0x0000, 0x0000, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};
// Bits that writes leave as they are.
constexpr uint16_t eepro100_mdi_mask[32] = {
    0x0000, 0xffff, 0xffff, 0xffff, 0xc01f, 0xffff, 0xffff, 0,      0,      0,      0, 0, 0, 0, 0, 0,
    0x0fff, 0x0000, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0, 0, 0, 0, 0, 0,
};

ZOVA_TRACE_EVENT(eepro100_cu_command, "CU command 0x%02x");
ZOVA_TRACE_EVENT(eepro100_ru_command, "RU command 0x%02x");
ZOVA_TRACE_EVENT(eepro100_command_block, "CB at 0x%08x: status 0x%04x command 0x%04x link 0x%08x");
ZOVA_TRACE_EVENT(eepro100_transmit, "transmit %u bytes");
ZOVA_TRACE_EVENT(eepro100_receive, "receive %zu bytes into RFD at 0x%08x, status 0x%04x");
ZOVA_TRACE_EVENT(eepro100_mdi, "MDI %s phy %u reg %u data 0x%04x");
ZOVA_TRACE_EVENT(eepro100_port, "PORT 0x%08x");
ZOVA_TRACE_EVENT(eepro100_irq, "interrupt %d status 0x%02x");

// Features the model lacks are reported on standard error, whatever the log says.
void missing(const char* text) { log_unimp("%s", text); }

// The whole device. Guest register writes land in mem first, and the handler for that offset then
// acts on the stored value. The current command and receive blocks lie at base plus offset, with
// 32-bit wraparound, and the offset follows the links found in guest memory. The two unit states
// live in mem's status byte and have no fields of their own.
struct EEPRO100State : PCIDevice {
    // A 64-bit hash filter, one bit per hash value: value 43 is byte 5, bit 3.
    uint8_t mult[8] = {};
    MemoryRegion mmio_bar;
    MemoryRegion io_bar;
    MemoryRegion flash_bar;
    NICState* nic = nullptr;
    NICConfig conf;
    // Pending interrupt causes, kept apart from mem because a guest write to the ACK byte
    // overwrites the copy there before eepro100_acknowledge runs.
    uint8_t scb_stat = 0;
    // 1 while the PCI interrupt line is raised, so that the line is asserted and deasserted once
    // per change.
    uint8_t int_stat = 0;
    // The PHY's registers. The MDI port reaches the first seven, up to MII_LAST_MODELLED.
    uint16_t mdimem[32] = {};
    Eeprom93xxState* eeprom = nullptr;
    uint32_t device = 0;
    uint32_t cu_base = 0;
    uint32_t cu_offset = 0;
    uint32_t ru_base = 0;
    uint32_t ru_offset = 0;
    uint32_t statsaddr = 0;
    // Guest address and decoded head of the command block being run. read_cb refills both users'
    // view for each block, so neither is part of the migration stream.
    uint32_t cb_address = 0;
    eepro100_tx_t tx;
    eepro100_stats_t statistics;
    // Register contents in little-endian byte order, whatever the host uses. Access goes through
    // mem_word, mem_long and their setters, which do no bounds check of their own.
    uint8_t mem[PCI_MEM_SIZE] = {};
    // The bytes of the last configure command. The transmit and receive paths test single bits of
    // it on each frame. Neither reset function clears it.
    uint8_t configuration[22] = {};
    uint16_t stats_size = 0;
    bool has_extended_tcb_support = false;
    // The migration description of this device, named after its type.
    std::string vmstate_name;
    // A copy per device, because its name pointer refers to this device's own vmstate_name string.
    VMStateDescription vmstate;
};

struct EEPRO100Class : PCIDeviceClass {
    const EEPRO100ModelInfo* info = nullptr;
};

const EEPRO100ModelInfo* eepro100_info(EEPRO100State* s) {
    return static_cast<const EEPRO100Class*>(object_get_class(s))->info;
}

// The caller must keep the offset plus the access size within mem. The register handlers do so
// with their check against PCI_MEM_SIZE.
uint16_t mem_word(EEPRO100State* s, uint32_t offset) { return load_le<uint16_t>(s->mem + offset); }
uint32_t mem_long(EEPRO100State* s, uint32_t offset) { return load_le<uint32_t>(s->mem + offset); }
void set_mem_word(EEPRO100State* s, uint32_t offset, uint16_t value) { store_le<uint16_t>(s->mem + offset, value); }
void set_mem_long(EEPRO100State* s, uint32_t offset, uint32_t value) { store_le<uint32_t>(s->mem + offset, value); }

// These four helpers move little-endian values between the device and guest memory through the
// device's own DMA path, independent of host byte order and of the address's alignment.
uint16_t guest_word(EEPRO100State* s, uint32_t addr) {
    uint8_t b[2];
    pci_dma_read(s, addr, b, 2);
    return load_le<uint16_t>(b);
}
uint32_t guest_long(EEPRO100State* s, uint32_t addr) {
    uint8_t b[4];
    pci_dma_read(s, addr, b, 4);
    return load_le<uint32_t>(b);
}
void put_guest_word(EEPRO100State* s, uint32_t addr, uint16_t value) {
    uint8_t b[2];
    store_le<uint16_t>(b, value);
    pci_dma_write(s, addr, b, 2);
}
void put_guest_long(EEPRO100State* s, uint32_t addr, uint32_t value) {
    uint8_t b[4];
    store_le<uint32_t>(b, value);
    pci_dma_write(s, addr, b, 4);
}

// ---- Interrupts ----

void eepro100_interrupt(EEPRO100State* s, uint8_t status) {
    // A set bit in the mask register disables a cause, so the inverse holds the enabled ones. The
    // 0x0f added below keeps the four low causes, MDI and SWI among them, out of reach of the
    // individual mask bits. With a mask of 0x80 and a pending 0x80, 0x80 & 0x7f is 0 and the line
    // stays down; a pending STAT_MDI of 0x08 would still raise it.
    uint8_t mask = ~s->mem[SCBIntmask];
    // Causes add up until the guest acknowledges them. A status of 0 adds none and just brings the
    // line in step with the current mask and causes, which the reset and mask-write paths rely on.
    s->mem[SCBAck] |= status;
    status = s->scb_stat = s->mem[SCBAck];
    status &= (mask | 0x0f);
    // Bit 0 of the mask register is M, which holds the line down for every cause, including those
    // that the other mask bits do not cover.
    if (status && (mask & 0x01)) {
        // The line goes up unless M masks every cause.
        if (!s->int_stat) {
            pci_irq_assert(s);
            s->int_stat = 1;
            trace_eepro100_irq(1, s->scb_stat);
        }
    } else if (s->int_stat) {
        pci_irq_deassert(s);
        s->int_stat = 0;
        trace_eepro100_irq(0, s->scb_stat);
    }
}

void eepro100_cx_interrupt(EEPRO100State* s) { eepro100_interrupt(s, STAT_CX); }
void eepro100_cna_interrupt(EEPRO100State* s) { eepro100_interrupt(s, STAT_CNA); }
void eepro100_fr_interrupt(EEPRO100State* s) { eepro100_interrupt(s, STAT_FR); }
void eepro100_rnr_interrupt(EEPRO100State* s) { eepro100_interrupt(s, STAT_RNR); }
void eepro100_mdi_interrupt(EEPRO100State* s) { eepro100_interrupt(s, STAT_MDI); }
void eepro100_swi_interrupt(EEPRO100State* s) { eepro100_interrupt(s, STAT_SWI); }

// Writing 1 to a cause bit clears it. The caller has already stored the guest's value in the ACK
// byte, so the pending set comes from scb_stat and is then copied back. With 0xa0 pending, writing
// 0x80 leaves 0x20 in both places. Once nothing is pending, the call below lowers the line.
void eepro100_acknowledge(EEPRO100State* s) {
    s->scb_stat &= ~s->mem[SCBAck];
    s->mem[SCBAck] = s->scb_stat;
    if (s->scb_stat == 0) {
        eepro100_interrupt(s, 0);
    }
}

void set_cu_state(EEPRO100State* s, CuState state) { STAT_CUS.set(s->mem[SCBStatus], state); }
RuState get_ru_state(EEPRO100State* s) { return RuState(STAT_RUS.get(s->mem[SCBStatus])); }
void set_ru_state(EEPRO100State* s, RuState state) { STAT_RUS.set(s->mem[SCBStatus], state); }

// ---- Reset ----

void e100_pci_reset(EEPRO100State* s) {
    uint16_t* eeprom_contents = eeprom93xx_contents(s->eeprom);
    const uint8_t* mac = s->conf.macaddr.a.data();
    for (int i = 0; i < 3; i++) {
        // Two address bytes per word, the earlier one in the low half: 52:54 becomes 0x5452.
        eeprom_contents[i] = uint16_t(mac[2 * i] | mac[2 * i + 1] << 8);
    }
    // The compatibility word: the older 82557 steppings have no management port.
    eeprom_contents[5] = (s->device == i82557B || s->device == i82557C) ? 0x0100 : 0x4000;
    eeprom_contents[6] = 0x0001;
    uint16_t sum = 0;
    for (size_t i = 0; i < EEPROM_SIZE - 1; i++) {
        sum = uint16_t(sum + eeprom_contents[i]);
    }
    // Chosen so that the 64 words add up to 0xbaba modulo 0x10000, which drivers check. If the
    // other words sum to 0x1234, this one is 0xa886. It must be computed after the words above are
    // in place.
    eeprom_contents[EEPROM_SIZE - 1] = uint16_t(0xbaba - sum);
}

// Clears the registers, and with them both unit states and the interrupt mask, and restores the
// PHY. The multicast filter survives, which is the difference from nic_reset.
void nic_selective_reset(EEPRO100State* s) {
    e100_pci_reset(s);
    std::memset(s->mem, 0, sizeof s->mem);
    // Puts 1 into the PHY address field, the one address that eepro100_write_mdi accepts.
    set_mem_long(s, SCBCtrlMDI, 1u << 21);
    std::memcpy(s->mdimem, eepro100_mdi_default, sizeof s->mdimem);
    // The causes went with the SCB: the line follows, or a reset through the port would leave it raised.
    eepro100_interrupt(s, 0);
}

void nic_reset(EEPRO100State* s) {
    std::memset(s->mult, 0, sizeof s->mult);
    nic_selective_reset(s);
}

void nic_reset_handler(EEPRO100State* s) { nic_reset(s); }

// ---- Command unit ----

void dump_statistics(EEPRO100State* s) {
    const eepro100_stats_t& st = s->statistics;
    const uint32_t values[16] = {
        st.tx_good_frames,      st.tx_max_collisions, st.tx_late_collisions,   st.tx_underruns,
        st.tx_lost_crs,         st.tx_deferred,       st.tx_single_collisions, st.tx_multiple_collisions,
        st.tx_total_collisions, st.rx_good_frames,    st.rx_crc_errors,        st.rx_alignment_errors,
        st.rx_resource_errors,  st.rx_overrun_errors, st.rx_cdt_errors,        st.rx_short_frame_errors,
    };
    uint8_t block[64];
    for (size_t i = 0; i < 16; i++) {
        store_le<uint32_t>(block + 4 * i, values[i]);
    }
    pci_dma_write(s, s->statsaddr, block, s->stats_size);
}

// Fetches the block head once, so the run loop and the command handlers work from this copy even
// if the guest changes the block meanwhile.
void read_cb(EEPRO100State* s) {
    uint8_t head[16];
    pci_dma_read(s, s->cb_address, head, sizeof head);
    s->tx.status = load_le<uint16_t>(head);
    s->tx.command = load_le<uint16_t>(head + 2);
    s->tx.link = load_le<uint32_t>(head + 4);
    s->tx.tbd_array_addr = load_le<uint32_t>(head + 8);
    s->tx.tcb_bytes = load_le<uint16_t>(head + 12);
    s->tx.tx_threshold = head[14];
    s->tx.tbd_count = head[15];
}

// Appends one guest buffer to the frame and cuts it to the space left: with 2000 bytes gathered, a
// piece of 1000 adds 600, and later pieces add 0. *size must not exceed TX_BUFFER_SIZE on entry,
// or the unsigned subtraction would wrap and lift the limit.
void tx_copy(EEPRO100State* s, uint8_t* buf, uint16_t* size, uint32_t addr, uint16_t length) {
    const uint16_t n = uint16_t(std::min<size_t>(length, TX_BUFFER_SIZE - *size));
    pci_dma_read(s, addr, buf + *size, n);
    *size = uint16_t(*size + n);
}

// Gathers one frame from the data behind the command block head and from the buffers its
// descriptors name, then hands it to the network backend. It relies on read_cb having filled s->tx
// and cb_address for this block.
void eepro100_tx_command(EEPRO100State* s) {
    const uint32_t tbd_array = s->tx.tbd_array_addr;
    // The count is the low 14 bits, so the guest can ask for up to 16383 bytes. The clamp keeps
    // the read below inside buf.
    const uint16_t tcb_bytes = uint16_t(std::min<size_t>(s->tx.tcb_bytes & 0x3fff, TX_BUFFER_SIZE));
    uint8_t buf[TX_BUFFER_SIZE];
    uint16_t size = 0;
    uint32_t tbd_address = s->cb_address + 0x10;
    if (tcb_bytes > 0) {
        pci_dma_read(s, tbd_address, buf, tcb_bytes);
        size = tcb_bytes;
    }
    // An array address of all ones selects simplified mode: the whole frame follows the block head
    // and no descriptors are read.
    if (tbd_array != 0xffffffff) {
        // Flexible mode.
        uint8_t tbd_count = 0;
        // Bit 4 of this byte turns the extended form off. e100_nic_realize sets it, so the form
        // stays off until a configure command clears the bit.
        if (s->has_extended_tcb_support && !(s->configuration[6] & (1 << 4))) {
            // Extended flexible mode: up to two TBDs in the command block itself.
            for (; tbd_count < 2; tbd_count++) {
                // A descriptor is 8 bytes: the buffer address, its length, and a word whose bit 0
                // marks the last one.
                const uint32_t tx_buffer_address = guest_long(s, tbd_address);
                const uint16_t tx_buffer_size = guest_word(s, tbd_address + 4);
                const uint16_t tx_buffer_el = guest_word(s, tbd_address + 6);
                tbd_address += 8;
                tx_copy(s, buf, &size, tx_buffer_address, tx_buffer_size);
                if (tx_buffer_el & 1) {
                    break;
                }
            }
        }
        tbd_address = tbd_array;
        // tbd_count is not started again here, so descriptors used from the block count against
        // the total. With both used and a total of 5, three are read from the array.
        for (; tbd_count < s->tx.tbd_count; tbd_count++) {
            const uint32_t tx_buffer_address = guest_long(s, tbd_address);
            const uint16_t tx_buffer_size = guest_word(s, tbd_address + 4);
            const uint16_t tx_buffer_el = guest_word(s, tbd_address + 6);
            tbd_address += 8;
            tx_copy(s, buf, &size, tx_buffer_address, tx_buffer_size);
            if (tx_buffer_el & 1) {
                break;
            }
        }
    }
    trace_eepro100_transmit(unsigned(size));
    zova_send_packet(zova_get_queue(s->nic), buf, size);
    // Counts the frame once it is handed over, without looking at the result of the send.
    s->statistics.tx_good_frames++;
}

// Replaces the whole hash filter with the addresses in the command block, so an empty list leaves
// it with no bits set. nic_receive looks multicast frames up with the same hash.
void set_multicast_list(EEPRO100State* s) {
    // The byte count is the 16-bit word at offset 8 of the block, which read_cb loaded as the low
    // half of tbd_array_addr. The addresses start right behind it, at offset 10. A count of 12
    // gives two passes, at i = 0 and 6.
    const uint16_t multicast_count = s->tx.tbd_array_addr & 0x3fff;
    std::memset(s->mult, 0, sizeof s->mult);
    for (uint16_t i = 0; i < multicast_count; i += 6) {
        uint8_t multicast_addr[6];
        pci_dma_read(s, s->cb_address + 10 + i, multicast_addr, 6);
        const uint32_t hash = net_crc32(multicast_addr, 6);
        // Bits 2 to 7 of the CRC pick one of 64 filter bits. Index 43 sets bit 3 of byte 5. The
        // multicast test in nic_receive must use the same bits, or accepted groups would be
        // dropped.
        const unsigned index = (hash >> 2) & 0x3f;
        s->mult[index >> 3] |= uint8_t(1 << (index & 7));
    }
}

// Runs the list from cu_base plus cu_offset until a block carries EL or S, or the run limit is
// reached. Each pass reads the block, carries it out, writes its status back and raises the
// interrupts it asks for. It runs to the end inside the guest's register write.
void eepro100_action_command(EEPRO100State* s) {
    for (int executed = 0;; executed++) {
        s->cb_address = s->cu_base + s->cu_offset;
        read_cb(s);
        // A list that links back on itself without an end is cut; the CU stays active at this block.
        if (executed >= MAX_COMMANDS_PER_RUN) {
            // Sixteen blocks have run and the seventeenth has been read but not touched. cu_offset
            // still points to it, so a later resume goes on from there.
            return;
        }
        trace_eepro100_command_block(s->cb_address, s->tx.status, s->tx.command, s->tx.link);
        const bool bit_el = s->tx.command & COMMAND_EL;
        const bool bit_s = s->tx.command & COMMAND_S;
        const bool bit_i = s->tx.command & COMMAND_I;
        const bool bit_nc = s->tx.command & COMMAND_NC;
        uint16_t ok_status = STATUS_OK;
        // Saved before the command runs, so that a resume after a suspended block starts at the
        // next block and does not repeat this one.
        s->cu_offset = s->tx.link;
        switch (s->tx.command & COMMAND_CMD) {
        case CmdNOp: break;
        // nic_receive compares frames with this address from now on, and the next reset copies it
        // into the EEPROM image.
        case CmdIASetup: pci_dma_read(s, s->cb_address + 8, s->conf.macaddr.a.data(), 6); break;
        case CmdConfigure: pci_dma_read(s, s->cb_address + 8, s->configuration, sizeof s->configuration); break;
        case CmdMulticastList: set_multicast_list(s); break;
        case CmdTx:
            if (bit_nc) {
                missing("eepro100: feature is missing in this emulation: CmdTx: NC = 0\n");
                ok_status = 0;
                break;
            }
            eepro100_tx_command(s);
            break;
        case CmdTDR: break;  // microcode is not run
        case CmdDump:
            missing("eepro100: feature is missing in this emulation: undefined command\n");
            ok_status = 0;
            break;
        // Clears the old status bits so that the write-back below reports just complete and OK,
        // 0xa000.
        case CmdDiagnose: s->tx.status = 0; break;
        default: break;
        }
        // The completed status goes to guest memory before any interrupt is raised, so a handler
        // that runs on the interrupt finds the block done. Status bits the guest left set are
        // kept.
        put_guest_word(s, s->cb_address, uint16_t(s->tx.status | ok_status | STATUS_C));
        if (bit_i) {
            eepro100_cx_interrupt(s);
        }
        // EL is tested before S, so a block with both leaves the unit idle rather than suspended.
        if (bit_el) {
            set_cu_state(s, cu_idle);
            eepro100_cna_interrupt(s);
            return;
        }
        if (bit_s) {
            set_cu_state(s, cu_suspended);
            eepro100_cna_interrupt(s);
            return;
        }
    }
}

// val is the command byte with its low nibble cleared, not shifted. Commands that need an argument
// take it from SCBPointer, which the guest must have written beforehand.
void eepro100_cu_command(EEPRO100State* s, uint8_t val) {
    trace_eepro100_cu_command(val);
    switch (val) {
    case CU_NOP: break;
    case CU_START:
        // The state is set before the list runs, because eepro100_action_command sets the final
        // idle or suspended state itself. Setting it afterwards would overwrite that.
        set_cu_state(s, cu_active);
        s->cu_offset = mem_long(s, SCBPointer);
        eepro100_action_command(s);
        break;
    case CU_RESUME:
        // Unlike a start, this leaves cu_offset alone and so follows the link saved from the last
        // block that ran.
        set_cu_state(s, cu_active);
        eepro100_action_command(s);
        break;
    // Rounds down to a 4-byte boundary: 0x1003 becomes 0x1000.
    case CU_STATSADDR: s->statsaddr = mem_long(s, SCBPointer) & ~3u; break;
    case CU_SHOWSTATS:
        dump_statistics(s);
        // The completion word sits right behind the 64 counter bytes and is written after them, so
        // a driver that waits for it finds the counters in place. The dump that also resets writes
        // a different word, 0xa007.
        put_guest_long(s, s->statsaddr + s->stats_size, 0xa005);
        break;
    case CU_CMD_BASE: s->cu_base = mem_long(s, SCBPointer); break;
    case CU_DUMPSTATS:
        dump_statistics(s);
        put_guest_long(s, s->statsaddr + s->stats_size, 0xa007);
        // Reset after the dump, or the guest would read zeros.
        s->statistics = {};
        break;
    case CU_SRESUME: missing("eepro100: feature is missing in this emulation: CU static resume\n"); break;
    default: missing("eepro100: feature is missing in this emulation: Undefined CU command\n"); break;
    }
}

void eepro100_ru_command(EEPRO100State* s, uint8_t val) {
    trace_eepro100_ru_command(val);
    switch (val) {
    case RU_NOP: break;
    case RX_START:
        set_ru_state(s, ru_ready);
        s->ru_offset = mem_long(s, SCBPointer);
        // Flushing can deliver waiting frames to nic_receive at once, so the ready state and the
        // new offset have to be set first.
        zova_flush_queued_packets(zova_get_queue(s->nic));
        break;
    case RX_RESUME: set_ru_state(s, ru_ready); break;
    case RU_ABORT:
        // The interrupt reports the unit leaving the ready state, so aborting a unit that was not
        // ready raises none.
        if (get_ru_state(s) == ru_ready) {
            eepro100_rnr_interrupt(s);
        }
        set_ru_state(s, ru_idle);
        break;
    case RX_ADDR_LOAD: s->ru_base = mem_long(s, SCBPointer); break;
    default: missing("eepro100: feature is missing in this emulation: Undefined SU command\n"); break;
    }
}

// One byte can carry a command for each unit, and the receive unit's runs first. 0x11 starts both,
// and both then read the same SCBPointer value.
void eepro100_write_command(EEPRO100State* s, uint8_t val) {
    eepro100_ru_command(s, uint8_t(CMD_RUC.get(val)));
    eepro100_cu_command(s, uint8_t(val & CMD_CUC.mask()));
    // The command byte reads 0 once taken.
    s->mem[SCBCmd] = 0;
}

// ---- EEPROM, PORT and MDI ----

uint16_t eepro100_read_eeprom(EEPRO100State* s) {
    uint16_t val = mem_word(s, SCBeeprom);
    if (eeprom93xx_data_out(s->eeprom)) {
        val |= EEPROM_DO;
    } else {
        val &= ~EEPROM_DO;
    }
    return val;
}

// Each register write is one step on the serial bus and passes the levels of the three input
// lines. The guest makes a clock edge by writing twice with SK changed.
void eepro100_write_eeprom(Eeprom93xxState* eeprom, uint8_t val) {
    eeprom93xx_wire_step(eeprom, (val & EEPROM_CS) != 0, (val & EEPROM_SK) != 0, (val & EEPROM_DI) != 0);
}

// Carries out one PHY access in full, so the ready bit is set by the time the guest looks. A read
// of register 1 on PHY 1 is 2 << 26 | 1 << 21 | 1 << 16 = 0x08210000. With the reset value 0x780d
// it returns 0x782d, and the register then holds 0x1821782d.
void eepro100_write_mdi(EEPRO100State* s) {
    uint32_t data = mem_long(s, SCBCtrlMDI);
    const bool raiseint = (data & MDI_IE) != 0;
    const auto opcode = uint8_t(MDI_OPCODE.get(data));
    const auto phy = uint8_t(MDI_PHY.get(data));
    const auto reg = uint8_t(MDI_REG.get(data));
    data = MDI_DATA.get(data);
    if (phy != 1 || (opcode != MDI_OP_WRITE && opcode != MDI_OP_READ) || reg > MII_LAST_MODELLED) {
        trace_eepro100_mdi("invalid", phy, reg, data);
        // A refused access leaves the data field at 0, changes no PHY register and raises no
        // interrupt.
        set_mem_long(s, SCBCtrlMDI, mem_long(s, SCBCtrlMDI) & 0xffff0000);
        return;
    }
    if (opcode == MDI_OP_WRITE) {
        trace_eepro100_mdi("write", phy, reg, data);
        switch (reg) {
        case MII_BMCR:
            if (data & MII_BMCR_RESET) {
                // The PHY resets, and the control register takes its reset value.
                s->mdimem[0] = eepro100_mdi_default[0];
                s->mdimem[1] = eepro100_mdi_default[1];
                data = s->mdimem[reg];
            } else {
                data &= ~uint32_t(MII_BMCR_ANRESTART);  // auto-negotiation restarts at once
            }
            break;
        // The message is the one effect: the mask for this register is 0xffff, so the store below
        // keeps its old value. The same holds for the identification and expansion registers.
        case MII_BMSR: missing("eepro100: feature is missing in this emulation: not writable\n"); break;
        case MII_PHYID1:
        case MII_PHYID2:
        case MII_ANER: missing("eepro100: feature is missing in this emulation: not implemented\n"); break;
        default: break;
        }
        // Mask bits set to 1 keep the old value. For the advertisement register with mask 0xc01f,
        // writing 0x0041 over 0x05e1 gives 0x0001 | 0x0040 = 0x0041.
        s->mdimem[reg] = uint16_t((s->mdimem[reg] & eepro100_mdi_mask[reg]) | (data & ~eepro100_mdi_mask[reg]));
    } else {
        switch (reg) {
        case MII_BMCR:
            if (data & MII_BMCR_RESET) {
                s->mdimem[0] = eepro100_mdi_default[0];
                s->mdimem[1] = eepro100_mdi_default[1];
            }
            break;
        // Auto-negotiation is reported complete on each read, so a driver that waits for it goes
        // on at once.
        case MII_BMSR: s->mdimem[reg] |= MII_BMSR_AN_COMP; break;
        case MII_ANLPAR: s->mdimem[reg] = MII_ANLPAR_VALUE; break;
        case MII_ANER: s->mdimem[reg] = MII_ANER_VALUE; break;
        default: break;
        }
        data = s->mdimem[reg];
        trace_eepro100_mdi("read", phy, reg, data);
    }
    s->mem[SCBAck] |= STAT_MDI;
    if (raiseint) {
        eepro100_mdi_interrupt(s);
    }
    // The opcode, PHY and register fields stay as the guest wrote them, while the low half takes
    // the result.
    set_mem_long(s, SCBCtrlMDI, (mem_long(s, SCBCtrlMDI) & 0xffff0000) | MDI_READY | data);
}

// Copies the register to a local first, because a reset clears mem. The low two bits select the
// function and the others form an address: 0x00010001 is a self-test with its result at
// 0x00010000.
void eepro100_write_port(EEPRO100State* s) {
    const uint32_t val = mem_long(s, SCBPort);
    const uint32_t address = val & ~PORT_SELECTION_MASK;
    trace_eepro100_port(val);
    switch (val & PORT_SELECTION_MASK) {
    case PORT_SOFTWARE_RESET: nic_reset(s); break;
    case PORT_SELFTEST: {
        // Signature and result: passed.
        put_guest_long(s, address, 0xffffffff);
        put_guest_long(s, address + 4, 0);
        break;
    }
    case PORT_SELECTIVE_RESET: nic_selective_reset(s); break;
    default: missing("eepro100: feature is missing in this emulation: unknown port selection\n"); break;
    }
}

// ---- Register accesses ----

uint8_t eepro100_read1(EEPRO100State* s, uint32_t addr) {
    if (addr > PCI_MEM_SIZE - 1) {
        missing("eepro100: feature is missing in this emulation: unknown byte read\n");
        return 0;
    }
    switch (addr) {
    case SCBStatus:
    case SCBAck:
    case SCBCmd:
    case SCBIntmask:
    case SCBPort + 3:
    case SCBgctrl: return s->mem[addr];
    case SCBeeprom: return uint8_t(eepro100_read_eeprom(s));
    // Picks one byte of the 32-bit register with the ready bit forced on. That bit is number 28,
    // so it shows up as 0x10 in the byte at offset 3.
    case SCBCtrlMDI ... SCBCtrlMDI + 3: return uint8_t((mem_long(s, SCBCtrlMDI) | MDI_READY) >> (8 * (addr & 3)));
    case SCBpmdr: return 0;
    case SCBgstat: return 0x07;  // full duplex, 100 Mbps, link up
    default: missing("eepro100: feature is missing in this emulation: unknown byte read\n"); return s->mem[addr];
    }
}

uint16_t eepro100_read2(EEPRO100State* s, uint32_t addr) {
    if (addr > PCI_MEM_SIZE - 2) {
        missing("eepro100: feature is missing in this emulation: unknown word read\n");
        return 0;
    }
    switch (addr) {
    case SCBStatus:
    case SCBCmd: return mem_word(s, addr);
    case SCBeeprom: return eepro100_read_eeprom(s);
    case SCBCtrlMDI:
    case SCBCtrlMDI + 2: return uint16_t((mem_long(s, SCBCtrlMDI) | MDI_READY) >> (8 * (addr & 3)));
    default: missing("eepro100: feature is missing in this emulation: unknown word read\n"); return mem_word(s, addr);
    }
}

uint32_t eepro100_read4(EEPRO100State* s, uint32_t addr) {
    if (addr > PCI_MEM_SIZE - 4) {
        missing("eepro100: feature is missing in this emulation: unknown longword read\n");
        return 0;
    }
    switch (addr) {
    case SCBStatus:
    case SCBPointer: return mem_long(s, addr);
    case SCBPort: return 0;
    case SCBflash: return eepro100_read_eeprom(s);
    case SCBCtrlMDI: return mem_long(s, SCBCtrlMDI) | MDI_READY;
    default:
        missing("eepro100: feature is missing in this emulation: unknown longword read\n");
        return mem_long(s, addr);
    }
}

// Stores the byte, then runs the side effect of its offset. Registers wider than a byte act when
// their highest byte is written, so a guest that writes byte by byte must write that one last.
void eepro100_write1(EEPRO100State* s, uint32_t addr, uint8_t val) {
    if (addr > PCI_MEM_SIZE - 1) {
        missing("eepro100: feature is missing in this emulation: unknown byte write\n");
        return;
    }
    // The status byte is read-only.
    if (addr > SCBStatus) {
        s->mem[addr] = val;
    }
    switch (addr) {
    case SCBStatus: break;
    case SCBAck: eepro100_acknowledge(s); break;
    case SCBCmd: eepro100_write_command(s, val); break;
    case SCBIntmask:
        // Bit 1 requests a software interrupt. The call after it runs in either case, because a
        // new mask can raise or lower the line with no new cause.
        if (val & 0x02) {
            eepro100_swi_interrupt(s);
        }
        eepro100_interrupt(s, 0);
        break;
    case SCBPointer ... SCBPointer + 3:
    case SCBPort ... SCBPort + 2:
    case SCBCtrlMDI ... SCBCtrlMDI + 2:
    case SCBFlow ... SCBFlow + 3: break;
    case SCBPort + 3: eepro100_write_port(s); break;
    case SCBeeprom: eepro100_write_eeprom(s->eeprom, val); break;
    case SCBCtrlMDI + 3: eepro100_write_mdi(s); break;
    default: missing("eepro100: feature is missing in this emulation: unknown byte write\n"); break;
    }
}

void eepro100_write2(EEPRO100State* s, uint32_t addr, uint16_t val) {
    if (addr > PCI_MEM_SIZE - 2) {
        missing("eepro100: feature is missing in this emulation: unknown word write\n");
        return;
    }
    if (addr > SCBStatus) {
        set_mem_word(s, addr, val);
    }
    switch (addr) {
    case SCBStatus:
        // The status half of the word is dropped and the acknowledge half stored by hand, since
        // the general store above skips this offset.
        s->mem[SCBAck] = uint8_t(val >> 8);
        eepro100_acknowledge(s);
        break;
    case SCBCmd:
        // Both bytes are already in mem here, so interrupts from the command see the new mask. The
        // mask byte is then written again through the byte handler for its side effects.
        eepro100_write_command(s, uint8_t(val));
        eepro100_write1(s, SCBIntmask, uint8_t(val >> 8));
        break;
    case SCBPointer:
    case SCBPointer + 2:
    case SCBPort:
    case SCBCtrlMDI: break;
    // For word accesses the upper half triggers the action, so the guest has to write the lower
    // half first. The MDI register follows the same rule.
    case SCBPort + 2: eepro100_write_port(s); break;
    case SCBeeprom: eepro100_write_eeprom(s->eeprom, uint8_t(val)); break;
    case SCBCtrlMDI + 2: eepro100_write_mdi(s); break;
    default: missing("eepro100: feature is missing in this emulation: unknown word write\n"); break;
    }
}

void eepro100_write4(EEPRO100State* s, uint32_t addr, uint32_t val) {
    if (addr > PCI_MEM_SIZE - 4) {
        missing("eepro100: feature is missing in this emulation: unknown longword write\n");
        return;
    }
    set_mem_long(s, addr, val);
    switch (addr) {
    case SCBPointer: break;
    case SCBPort: eepro100_write_port(s); break;
    // A 32-bit write here also covers the EEPROM control register at 0x0e, which is the upper half
    // of the value.
    case SCBflash: eepro100_write_eeprom(s->eeprom, uint8_t(val >> 16)); break;
    case SCBCtrlMDI: eepro100_write_mdi(s); break;
    default: missing("eepro100: feature is missing in this emulation: unknown longword write\n"); break;
    }
}

uint64_t eepro100_read(EEPRO100State* s, hwaddr addr, unsigned size) {
    switch (size) {
    case 1: return eepro100_read1(s, uint32_t(addr));
    case 2: return eepro100_read2(s, uint32_t(addr));
    case 4: return eepro100_read4(s, uint32_t(addr));
    default: return 0;
    }
}

void eepro100_write(EEPRO100State* s, hwaddr addr, uint64_t data, unsigned size) {
    switch (size) {
    case 1: eepro100_write1(s, uint32_t(addr), uint8_t(data)); break;
    case 2: eepro100_write2(s, uint32_t(addr), uint16_t(data)); break;
    case 4: eepro100_write4(s, uint32_t(addr), uint32_t(data)); break;
    default: break;
    }
}

constexpr MemoryRegionOps eepro100_ops{
    .read = hook<eepro100_read>,
    .write = hook<eepro100_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

// ---- Receive ----

ssize_t nic_receive(NetClientState* nc, const uint8_t* buf, size_t size) {
    auto* s = static_cast<EEPRO100State*>(zova_get_nic_opaque(nc));
    static constexpr uint8_t broadcast_macaddr[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // STATUS_C and STATUS_OK together. The filter below adds bits that tell the driver how the
    // address matched.
    uint16_t rfd_status = 0xa000;
    uint8_t min_buf[MIN_BUF_SIZE];

    // Short frames are filled with zeros to 60 bytes, the Ethernet minimum without its CRC. A
    // 42-byte ARP request gets 18. This also guarantees that the 6-byte address compares below
    // stay inside the buffer.
    if (size < sizeof min_buf) {
        std::memcpy(min_buf, buf, size);
        std::memset(min_buf + size, 0, sizeof min_buf - size);
        buf = min_buf;
        size = sizeof min_buf;
    }
    if (s->configuration[8] & 0x80) {
        // CSMA is disabled.
        return -1;
    }
    if (size > MAX_ETH_FRAME_SIZE + 4 && !(s->configuration[18] & 0x08)) {
        return -1;
    }

    // The order of these tests matters: broadcast also has the multicast bit set, so it must be
    // matched before the multicast test, or it would go through the hash.
    if (std::memcmp(buf, s->conf.macaddr.a.data(), 6) == 0) {
        // Our own address.
    } else if (std::memcmp(buf, broadcast_macaddr, 6) == 0) {
        rfd_status |= 0x0002;
    } else if (buf[0] & 0x01) {
        const unsigned mcast_idx = (net_crc32(buf, 6) >> 2) & 0x3f;
        if (s->configuration[21] & (1 << 3)) {
            // Every multicast frame.
        } else if (s->mult[mcast_idx >> 3] & (1 << (mcast_idx & 7))) {
            // In the hash.
        } else if (s->configuration[15] & 1) {
            rfd_status |= 0x0004;
        } else {
            return -1;
        }
        rfd_status |= 0x0002;
    } else if (s->configuration[15] & 1) {
        rfd_status |= 0x0004;
    } else if (s->configuration[20] & (1 << 6)) {
        // Individual addresses through the hash.
        const unsigned mcast_idx = net_crc32(buf, 6) >> 26;
        if (!(s->mult[mcast_idx >> 3] & (1 << (mcast_idx & 7)))) {
            return -1;
        }
    } else {
        return ssize_t(size);
    }

    // Tested after the address filter, so frames for other stations neither raise an interrupt nor
    // count as resource errors.
    if (get_ru_state(s) != ru_ready) {
        eepro100_rnr_interrupt(s);
        s->statistics.rx_resource_errors++;
        return -1;
    }

    const uint32_t rfd_address = s->ru_base + s->ru_offset;
    uint8_t head[16];
    pci_dma_read(s, rfd_address, head, sizeof head);
    const uint16_t rfd_command = load_le<uint16_t>(head + 2);
    const uint32_t rfd_link = load_le<uint32_t>(head + 4);
    const uint16_t rfd_size = load_le<uint16_t>(head + 14);
    trace_eepro100_receive(size, rfd_address, rfd_status);
    // The frame is cut to the space the descriptor offers: 1514 bytes into a descriptor of 1000
    // stores 1000 and reports 1000 as the count.
    const uint16_t length = uint16_t(std::min<size_t>(size, rfd_size));
    if (s->configuration[18] & (1 << 2)) {
        put_guest_word(s, rfd_address, rfd_status);
        put_guest_word(s, rfd_address + 12, length);
        missing("eepro100: feature is missing in this emulation: Receive CRC Transfer\n");
        return -1;
    }
    // The frame first, then its count, and the status with its complete bit last, as the chip writes them: a
    // driver that polls the status from another processor takes the frame only once it is all there.
    pci_dma_write(s, rfd_address + 16, buf, length);
    put_guest_word(s, rfd_address + 12, length);
    put_guest_word(s, rfd_address, rfd_status);
    s->statistics.rx_good_frames++;
    eepro100_fr_interrupt(s);
    // Both the link and the command word come from the head read before the frame was stored, so
    // the guest's changes to a finished descriptor do not redirect the unit.
    s->ru_offset = rfd_link;
    // This was the last descriptor. Leaving the ready state makes the next frame fail the check
    // above instead of following the link of a list that has ended.
    if (rfd_command & COMMAND_EL) {
        set_ru_state(s, ru_no_resources);
        eepro100_rnr_interrupt(s);
    }
    if (rfd_command & COMMAND_S) {
        set_ru_state(s, ru_suspended);
    }
    // The frame was taken even when the RFD held none of it: a result of 0 would have the net layer keep it
    // and stop delivering until the next RU start.
    return ssize_t(size);
}

// ---- Migration ----

constexpr VMStateField eepro100_fields[] = {
    VMSTATE_PARENT(EEPRO100State, PCIDevice, vmstate_pci_device),
    VMSTATE_UNUSED(32),
    VMSTATE_BUFFER(EEPRO100State, mult),
    VMSTATE_BUFFER(EEPRO100State, mem),
    VMSTATE(EEPRO100State, scb_stat),
    VMSTATE(EEPRO100State, int_stat),
    VMSTATE_UNUSED(3 * 4),
    VMSTATE_BUFFER(EEPRO100State, conf.macaddr.a),
    VMSTATE_UNUSED(19 * 4),
    VMSTATE(EEPRO100State, mdimem),
    VMSTATE(EEPRO100State, device),
    VMSTATE(EEPRO100State, cu_base),
    VMSTATE(EEPRO100State, cu_offset),
    VMSTATE(EEPRO100State, ru_base),
    VMSTATE(EEPRO100State, ru_offset),
    VMSTATE(EEPRO100State, statsaddr),
    VMSTATE(EEPRO100State, statistics.tx_good_frames),
    VMSTATE(EEPRO100State, statistics.tx_max_collisions),
    VMSTATE(EEPRO100State, statistics.tx_late_collisions),
    VMSTATE(EEPRO100State, statistics.tx_underruns),
    VMSTATE(EEPRO100State, statistics.tx_lost_crs),
    VMSTATE(EEPRO100State, statistics.tx_deferred),
    VMSTATE(EEPRO100State, statistics.tx_single_collisions),
    VMSTATE(EEPRO100State, statistics.tx_multiple_collisions),
    VMSTATE(EEPRO100State, statistics.tx_total_collisions),
    VMSTATE(EEPRO100State, statistics.rx_good_frames),
    VMSTATE(EEPRO100State, statistics.rx_crc_errors),
    VMSTATE(EEPRO100State, statistics.rx_alignment_errors),
    VMSTATE(EEPRO100State, statistics.rx_resource_errors),
    VMSTATE(EEPRO100State, statistics.rx_overrun_errors),
    VMSTATE(EEPRO100State, statistics.rx_cdt_errors),
    VMSTATE(EEPRO100State, statistics.rx_short_frame_errors),
    VMSTATE(EEPRO100State, statistics.fc_xmt_pause),
    VMSTATE(EEPRO100State, statistics.fc_rcv_pause),
    VMSTATE(EEPRO100State, statistics.fc_rcv_unsupported),
    VMSTATE(EEPRO100State, statistics.xmt_tco_frames),
    VMSTATE(EEPRO100State, statistics.rcv_tco_frames),
    VMSTATE_BUFFER(EEPRO100State, configuration),
};

// A template that e100_nic_realize copies for each device. The field order is the stream format,
// so the unused gaps have to keep their sizes. The feature flag and stats_size are absent from the
// fields because realize sets them from the model.
constexpr VMStateDescription vmstate_eepro100{
    .name = "eepro100",
    .version_id = 3,
    .minimum_version_id = 2,
    .fields = eepro100_fields,
};

// ---- Type ----

constexpr NetClientInfo net_eepro100_info{
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = nic_receive,
};

constexpr uint8_t PCI_LATENCY_TIMER = 0x0d;
constexpr uint8_t PCI_MIN_GNT = 0x3e;
constexpr uint8_t PCI_MAX_LAT = 0x3f;
constexpr uint8_t PCI_CAP_ID_PM = 0x01;
// With a size of 8 the capability takes up 0xdc to 0xe3 of configuration space, and its
// capabilities word lies at 0xde.
constexpr uint8_t PM_CAPABILITY_OFFSET = 0xdc;
constexpr uint8_t PCI_PM_SIZEOF = 8;
constexpr uint8_t PCI_PM_PMC = 2;

// Brings up one device. The order counts: the EEPROM and the MAC come before nic_reset, which
// writes one into the other, and the NIC comes before the migration name, which is read from its
// queue.
void e100_nic_realize(EEPRO100State* s, Error** errp) {
    const EEPRO100ModelInfo* info = eepro100_info(s);
    uint8_t* pci_conf = s->config.data();

    s->device = info->device;
    pci_set_word(pci_conf + PCI_STATUS, 0x0280);
    pci_conf[PCI_LATENCY_TIMER] = 0x20;
    pci_conf[PCI_INTERRUPT_PIN] = 1;
    pci_conf[PCI_MIN_GNT] = 0x08;
    pci_conf[PCI_MAX_LAT] = 0x18;
    s->has_extended_tcb_support = info->has_extended_tcb_support;
    // Bit 4 makes eepro100_tx_command use plain flexible mode until the guest configures the chip.
    s->configuration[6] |= (1 << 4) | (1 << 5);
    s->stats_size = 64;
    if (info->power_management) {
        const int cfg_offset = pci_add_capability(s, PCI_CAP_ID_PM, PM_CAPABILITY_OFFSET, PCI_PM_SIZEOF, errp);
        if (cfg_offset < 0) {
            // The error is passed on through errp. Nothing that pci_nic_uninit releases has been
            // created yet at this point.
            return;
        }
        // Power management 1.1, PME from D0, D1, D2 and D3hot, D1 and D2 supported.
        pci_set_word(pci_conf + cfg_offset + PCI_PM_PMC, 0x7e21);
    }

    s->eeprom = eeprom93xx_new(s, EEPROM_SIZE);

    memory_region_init_with_ops(&s->mmio_bar, s, &eepro100_ops, s, "eepro100-mmio", PCI_MEM_SIZE);
    pci_register_bar(s, 0, PCI_BASE_ADDRESS_MEM_PREFETCH, &s->mmio_bar);
    // The I/O window is 64 bytes and uses the same handlers, so an offset means the same register
    // in either window.
    memory_region_init_with_ops(&s->io_bar, s, &eepro100_ops, s, "eepro100-io", PCI_IO_SIZE);
    pci_register_bar(s, 1, PCI_BASE_ADDRESS_SPACE_IO, &s->io_bar);
    memory_region_init_with_ops(&s->flash_bar, s, &eepro100_ops, s, "eepro100-flash", PCI_FLASH_SIZE);
    pci_register_bar(s, 2, PCI_BASE_ADDRESS_SPACE_MEMORY, &s->flash_bar);

    zova_macaddr_default_if_unset(&s->conf.macaddr);
    nic_reset(s);

    s->nic = zova_new_nic<NICState>(&net_eepro100_info, &s->conf, object_get_typename(s), DEVICE(s)->id.c_str(), s);
    zova_format_nic_info_str(zova_get_queue(s->nic), s->conf.macaddr.a.data());

    // The handler and device pair identifies the entry, and pci_nic_uninit must pass the same pair
    // to remove it.
    zova_register_reset({nic_reset_handler, s});

    // Each model migrates under its own name.
    s->vmstate = vmstate_eepro100;
    // The string is stored in the device because vmstate.name is a bare pointer into it and has to
    // stay valid until vmstate_deregister.
    s->vmstate_name = zova_get_queue(s->nic)->model;
    s->vmstate.name = s->vmstate_name.c_str();
    vmstate_register(s, VMSTATE_INSTANCE_ID_ANY, &s->vmstate, s);
}

// Undoes what e100_nic_realize set up beyond the PCI parts. The migration entry goes first, since
// it refers to state in the device, and the pointers are cleared once their objects are released.
void pci_nic_uninit(EEPRO100State* s) {
    vmstate_deregister(s, &s->vmstate, s);
    eeprom93xx_free(s, s->eeprom);
    s->eeprom = nullptr;
    zova_del_nic(s->nic);
    s->nic = nullptr;
    zova_unregister_reset({nic_reset_handler, s});
}

void eepro100_instance_init(EEPRO100State* s) {
    bootindex_property_add(s, &s->conf.bootindex, "bootindex", "/ethernet-phy@0", s);
}

constexpr Property e100_properties[] = {
    PROPERTY_AS(EEPRO100State, conf.macaddr, "mac", zdev_prop_macaddr),
    PROPERTY(EEPRO100State, conf.peers, "netdev"),
};

// Shared by all the models: what differs between them comes from the table row passed in as class
// data. Keeping the row in info lets eepro100_info find it again from an instance.
void eepro100_class_init(EEPRO100Class* k, const EEPRO100ModelInfo* info) {
    k->categories |= DEVICE_CATEGORY_NETWORK;
    device_class_set_props(k, e100_properties);
    k->desc = info->desc;
    k->romfile = "pxe-eepro100.rom";
    k->realize = hook<e100_nic_realize>;
    k->exit = hook<pci_nic_uninit>;
    k->vendor_id = PCI_VENDOR_ID_INTEL;
    k->class_id = PCI_CLASS_NETWORK_ETHERNET;
    k->revision = info->revision;
    k->subsystem_vendor_id = info->subsystem_vendor_id;
    k->subsystem_id = info->subsystem_id;
    k->device_id = info->device_id;
    k->info = info;
}

// Registers one type per table row, so a new model needs a row there and no code here.
void eepro100_register_types() {
    for (const EEPRO100ModelInfo& info : e100_devices) {
        type_register<EEPRO100State, EEPRO100Class>({
            .name = info.name,
            .parent = TYPE_PCI_DEVICE,
            .instance_init = hook<eepro100_instance_init>,
            .class_init = hook<eepro100_class_init>,
            .class_data = &info,
            .interfaces = {INTERFACE_CONVENTIONAL_PCI_DEVICE},
        });
    }
}

const TypeFamilyRegistration eepro100_family{eepro100_register_types};
// Fails the build when a row is added or removed without updating this count, which also matches
// the number of Model values.
static_assert(E100_MODEL_COUNT == 13);

}  // namespace
}  // namespace zova
