// What the files of the standard SD host controller share: its register offsets and bits, the capability fields
// checked at realize, the ADMA descriptor attributes and pacing, and the calls between the register window and the
// data phase.

#pragma once

#include <cstdint>

#include "base/trace/trace.h"
#include "hw/sd/sdhci.h"
#include "machine/memory/memory_region.h"

namespace zova {

// ---- Registers ----

enum Reg : hwaddr {
    SDHC_SYSAD = 0x00,
    SDHC_BLKSIZE = 0x04,
    SDHC_ARGUMENT = 0x08,
    SDHC_TRNMOD = 0x0c,
    SDHC_RSPREG0 = 0x10,
    SDHC_RSPREG3 = 0x1c,
    SDHC_BDATA = 0x20,
    SDHC_PRNSTS = 0x24,
    SDHC_HOSTCTL = 0x28,
    SDHC_CLKCON = 0x2c,
    SDHC_NORINTSTS = 0x30,
    SDHC_NORINTSTSEN = 0x34,
    SDHC_NORINTSIGEN = 0x38,
    SDHC_ACMD12ERRSTS = 0x3c,
    SDHC_CAPAB = 0x40,
    SDHC_CAPAB_HI = 0x44,
    SDHC_MAXCURR = 0x48,
    SDHC_MAXCURR_HI = 0x4c,
    SDHC_FEAER = 0x50,
    SDHC_ADMAERR = 0x54,
    SDHC_ADMASYSADDR = 0x58,
    SDHC_ADMASYSADDR_HI = 0x5c,
    SDHC_SLOT_INT_STATUS = 0xfc,
};

constexpr uint64_t SDHC_REGISTERS_MAP_SIZE = 0x100;

// Present State.
constexpr uint32_t SDHC_CMD_INHIBIT = 1u << 0;
constexpr uint32_t SDHC_DATA_INHIBIT = 1u << 1;
constexpr uint32_t SDHC_DAT_LINE_ACTIVE = 1u << 2;
constexpr uint32_t SDHC_DOING_WRITE = 1u << 8;
constexpr uint32_t SDHC_DOING_READ = 1u << 9;
constexpr uint32_t SDHC_SPACE_AVAILABLE = 1u << 10;
constexpr uint32_t SDHC_DATA_AVAILABLE = 1u << 11;
constexpr uint32_t SDHC_CARD_PRESENT = 1u << 16;
constexpr uint32_t SDHC_WRITE_PROTECT = 1u << 19;
constexpr uint32_t SDHC_LINES_MASK = 0x01f00000;
constexpr uint32_t SDHC_IMX_CLOCK_GATE_OFF = 1u << 7;
constexpr uint32_t SDHC_NOCARD_STATE = 0x01fa0000;
constexpr uint32_t SDHC_INSERTED_STATE = 0x01ff0000;

// Normal Interrupt Status and its enables.
constexpr uint16_t SDHC_NIS_CMDCMP = 1u << 0;
constexpr uint16_t SDHC_NIS_TRSCMP = 1u << 1;
constexpr uint16_t SDHC_NIS_BLKGAP = 1u << 2;
constexpr uint16_t SDHC_NIS_DMA = 1u << 3;
constexpr uint16_t SDHC_NIS_WBUFRDY = 1u << 4;
constexpr uint16_t SDHC_NIS_RBUFRDY = 1u << 5;
constexpr uint16_t SDHC_NIS_INSERT = 1u << 6;
constexpr uint16_t SDHC_NIS_REMOVE = 1u << 7;
constexpr uint16_t SDHC_NIS_CARDINT = 1u << 8;
constexpr uint16_t SDHC_NIS_ERR = 1u << 15;

// Error Interrupt Status and its enables.
constexpr uint16_t SDHC_EIS_CMDTIMEOUT = 1u << 0;
constexpr uint16_t SDHC_EIS_ACMD12ERR = 1u << 8;
constexpr uint16_t SDHC_EIS_ADMAERR = 1u << 9;

// Transfer Mode.
constexpr uint16_t SDHC_TRNS_DMA = 1u << 0;
constexpr uint16_t SDHC_TRNS_BLK_CNT_EN = 1u << 1;
constexpr uint16_t SDHC_TRNS_ACMD12 = 1u << 2;
constexpr uint16_t SDHC_TRNS_READ = 1u << 4;
constexpr uint16_t SDHC_TRNS_MULTI = 1u << 5;
constexpr uint16_t SDHC_TRNMOD_MASK = 0x0037;

// Command.
constexpr uint16_t SDHC_CMD_RESPONSE = 3u << 0;
constexpr uint16_t SDHC_CMD_RSP_WITH_BUSY = 3u << 0;
constexpr uint16_t SDHC_CMD_DATA_PRESENT = 1u << 5;
constexpr uint16_t SDHC_CMD_ABORT = 3u << 6;
constexpr uint16_t SDHC_CMD_TYPE_MASK = 3u << 6;

// Host Control 1: DMA select.
enum DmaSelect : unsigned {
    SDHC_CTRL_SDMA = 0,
    SDHC_CTRL_ADMA1_32 = 1,
    SDHC_CTRL_ADMA2_32 = 2,
    SDHC_CTRL_ADMA2_64 = 3
};

constexpr uint8_t SDHC_POWER_ON = 1u << 0;
constexpr uint8_t SDHC_STOP_AT_GAP_REQ = 1u << 0;
constexpr uint8_t SDHC_CONTINUE_REQ = 1u << 1;
constexpr uint8_t SDHC_WKUP_ON_INS = 1u << 1;
constexpr uint8_t SDHC_WKUP_ON_RMV = 1u << 2;
constexpr uint16_t SDHC_CLOCK_INT_EN = 1u << 0;
constexpr uint16_t SDHC_CLOCK_INT_STABLE = 1u << 1;
constexpr uint16_t SDHC_CLOCK_SDCLK_EN = 1u << 2;
constexpr uint16_t SDHC_CLOCK_RUNNING = SDHC_CLOCK_INT_EN | SDHC_CLOCK_INT_STABLE | SDHC_CLOCK_SDCLK_EN;

constexpr uint8_t SDHC_RESET_ALL = 1;
constexpr uint8_t SDHC_RESET_CMD = 2;
constexpr uint8_t SDHC_RESET_DATA = 4;

constexpr uint16_t SDHC_CTRL2_V18_ENA = 1u << 3;
constexpr uint16_t SDHC_CTRL2_EXECUTE_TUNING = 1u << 6;
constexpr uint16_t SDHC_CTRL2_SAMPLING_CLKSEL = 1u << 7;

constexpr uint8_t SDHC_ADMAERR_STATE_ST_FDS = 1;
constexpr uint8_t SDHC_ADMAERR_STATE_MASK = 3;
constexpr uint8_t SDHC_ADMAERR_LENGTH_MISMATCH = 1u << 2;

// Capabilities: the fields examined at realize.
struct CapField {
    unsigned shift;
    unsigned width;
    constexpr uint64_t mask() const { return ((uint64_t{1} << width) - 1) << shift; }
    constexpr uint64_t get(uint64_t value) const { return (value >> shift) & ((uint64_t{1} << width) - 1); }
};
constexpr CapField CAP_TOCLKFREQ{0, 6};
constexpr CapField CAP_TOUNIT{7, 1};
constexpr CapField CAP_BASECLKFREQ{8, 8};
constexpr CapField CAP_MAXBLOCKLENGTH{16, 2};
constexpr CapField CAP_EMBEDDED_8BIT{18, 1};
constexpr CapField CAP_ADMA2{19, 1};
constexpr CapField CAP_ADMA1{20, 1};
constexpr CapField CAP_HIGHSPEED{21, 1};
constexpr CapField CAP_SDMA{22, 1};
constexpr CapField CAP_SUSPRESUME{23, 1};
constexpr CapField CAP_V33{24, 1};
constexpr CapField CAP_V30{25, 1};
constexpr CapField CAP_V18{26, 1};
constexpr CapField CAP_64BIT{28, 1};
constexpr CapField CAP_ASYNC_INT{29, 1};
constexpr CapField CAP_SLOT_TYPE{30, 2};
constexpr CapField CAP_BUS_SPEED{32, 3};
constexpr CapField CAP_DRIVER_STRENGTH{36, 3};
constexpr CapField CAP_TIMER_RETUNING{40, 4};
constexpr CapField CAP_SDR50_TUNING{45, 1};
constexpr CapField CAP_RETUNING_MODE{46, 2};
constexpr CapField CAP_CLOCK_MULT{48, 8};

// ADMA descriptor attributes.
constexpr uint8_t SDHC_ADMA_ATTR_VALID = 1u << 0;
constexpr uint8_t SDHC_ADMA_ATTR_END = 1u << 1;
constexpr uint8_t SDHC_ADMA_ATTR_INT = 1u << 2;
constexpr uint8_t SDHC_ADMA_ATTR_ACT_MASK = 3u << 4;
constexpr uint8_t SDHC_ADMA_ATTR_SET_LEN = 1u << 4;
constexpr uint8_t SDHC_ADMA_ATTR_ACT_TRAN = 2u << 4;
constexpr uint8_t SDHC_ADMA_ATTR_ACT_LINK = 3u << 4;

/// Descriptors handled before the engine gives up the CPU, and the virtual time until it goes on.
constexpr int SDHC_ADMA_DESCS_PER_DELAY = 5;
constexpr int64_t SDHC_TRANSFER_DELAY_NS = 100;
constexpr int64_t SDHC_INSERTION_DELAY_NS = NANOSECONDS_PER_SECOND;

/// What one pass of an SDMA run may move before it gives up the CPU and goes on from `transfer_timer`. A run to the
/// largest buffer boundary still ends within the access that starts it; one that starts off a boundary and runs to
/// its last block moves up to 128 MiB. A pass also ends once its writes have changed the memory map often enough.
constexpr uint32_t SDHC_SDMA_BYTES_PER_PASS = 512 * 1024;

/// How a multi-block SDMA run that gave up its pass goes on.
enum SdmaResume : uint8_t { SDMA_RESUME_NONE, SDMA_RESUME_TO_END, SDMA_RESUME_TO_BOUNDARY };

/// ADMA moves data with this attribute: the access must reach memory.
constexpr MemTxAttrs SDHC_ADMA_ATTRS{.memory = 1};

ZOVA_TRACE_EVENT(sdhci_error, "%s");

// sdhci.cpp: the fields of the transfer registers, and the interrupts.
uint32_t sdhci_block_size(const SdhciController* s);
unsigned sdhci_dma_select(const SdhciController* s);
bool sdhci_is_read(const SdhciController* s);
bool sdhci_multi(const SdhciController* s);
bool sdhci_blkcnt_enabled(const SdhciController* s);
/// Drives the line on every call, and returns its level.
bool sdhci_refresh_irq(SdhciController* s);
void sdhci_raise_adma_error(SdhciController* s);

// sdhci_transfer.cpp: the data phase.
uint32_t sdhci_read_dataport(SdhciController* s, unsigned size);
void sdhci_write_dataport(SdhciController* s, uint32_t value, unsigned size);
/// The guest must go through the port's bytes in order.
bool sdhci_dataport_in_sequence(SdhciController* s, hwaddr offset);
void sdhci_sdma_single(SdhciController* s);
void sdhci_sdma_multi(SdhciController* s);
void sdhci_run_transfer(SdhciController* s);
void sdhci_block_gap_control(SdhciController* s, uint8_t value);

}  // namespace zova
