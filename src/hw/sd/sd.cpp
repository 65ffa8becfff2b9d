// The SD memory card: its registers, the command state machine and the byte-wise data path to its block
// backend. Versions 1.10, 2.00 and 3.01 of the physical layer, in SD or SPI mode.

#include <algorithm>
#include <array>
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/async/timer.h"
#include "base/trace/trace.h"
#include "base/util/bitmap.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/hook.h"
#include "base/util/log.h"
#include "base/util/numbers.h"
#include "base/vmstate/vmstate.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/block_int.h"
#include "host/block/core/block_prop.h"
#include "hw/sd/sd.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

enum SDState : int32_t {
    sd_inactive_state = -1,
    sd_idle_state = 0,
    sd_ready_state,
    sd_identification_state,
    sd_standby_state,
    sd_transfer_state,
    sd_sendingdata_state,
    sd_receivingdata_state,
    sd_programming_state,
    sd_disconnect_state,
};

enum SDMode : uint32_t {
    sd_inactive,
    sd_card_identification_mode,
    sd_data_transfer_mode,
};

enum SDResponse { sd_r0, sd_r1, sd_r2_i, sd_r2_s, sd_r3, sd_r6, sd_r7, sd_r1b = -1, sd_illegal = -2 };

enum SDCmdType { sd_none, sd_bc, sd_bcr, sd_ac, sd_adtc };

// Card status bits.
constexpr uint32_t OUT_OF_RANGE = 1u << 31;
constexpr uint32_t ADDRESS_ERROR = 1u << 30;
constexpr uint32_t BLOCK_LEN_ERROR = 1u << 29;
constexpr uint32_t ERASE_SEQ_ERROR = 1u << 28;
constexpr uint32_t WP_VIOLATION = 1u << 26;
constexpr uint32_t CARD_IS_LOCKED = 1u << 25;
constexpr uint32_t LOCK_UNLOCK_FAILED = 1u << 24;
constexpr uint32_t ILLEGAL_COMMAND = 1u << 22;
constexpr uint32_t CARD_ERROR = 1u << 19;
constexpr uint32_t CSD_OVERWRITE = 1u << 16;
constexpr uint32_t WP_ERASE_SKIP = 1u << 15;
constexpr uint32_t READY_FOR_DATA = 1u << 8;
constexpr uint32_t APP_CMD = 1u << 5;
constexpr uint32_t CARD_STATUS_CURRENT_STATE = 0xfu << 9;
constexpr uint32_t CARD_STATUS_R1_CLEAR = 0xfd39a028;
constexpr uint32_t CARD_STATUS_RESPONSE_CLEAR = 0x00c01e00;

constexpr uint32_t OCR_POWER_UP = 1u << 31;
constexpr uint32_t OCR_CCS = 1u << 30;
constexpr uint32_t OCR_RESET = 0x00ffff00;
constexpr uint32_t ACMD41_ENQUIRY_MASK = 0x00ffffff;
constexpr int64_t OCR_POWER_DELAY_NS = 500000;

constexpr uint64_t HWBLOCK_SIZE = 512;
constexpr int WPGROUP_SHIFT = 21;  // 2 MiB groups
constexpr uint64_t WPGROUP_SIZE = uint64_t{1} << WPGROUP_SHIFT;
constexpr uint64_t SDSC_MAX_CAPACITY = 2 * 1024ull * 1024 * 1024;
constexpr uint32_t INVALID_ADDRESS = 0xffffffff;
constexpr size_t DATA_SIZE = 512;

constexpr const char* state_name_table[] = {
    "idle",        "ready",         "identification", "standby",    "transfer",
    "sendingdata", "receivingdata", "programming",    "disconnect",
};

ZOVA_TRACE_EVENT(sdcard_normal_command, "%s %20s/ CMD%02d arg 0x%08x (state %s)");
ZOVA_TRACE_EVENT(sdcard_app_command, "%s %23s/ACMD%02d arg 0x%08x (state %s)");
ZOVA_TRACE_EVENT(sdcard_response, "%s (sz:%d)");
ZOVA_TRACE_EVENT(sdcard_powerup, "");
ZOVA_TRACE_EVENT(sdcard_inquiry_cmd41, "");
ZOVA_TRACE_EVENT(sdcard_set_enable, "%u -> %u");
ZOVA_TRACE_EVENT(sdcard_reset, "");
ZOVA_TRACE_EVENT(sdcard_set_blocklen, "0x%03x");
ZOVA_TRACE_EVENT(sdcard_inserted, "read_only: %u");
ZOVA_TRACE_EVENT(sdcard_ejected, "");
ZOVA_TRACE_EVENT(sdcard_erase, "addr first 0x%x last 0x%x");
ZOVA_TRACE_EVENT(sdcard_lock, "");
ZOVA_TRACE_EVENT(sdcard_unlock, "");
ZOVA_TRACE_EVENT(sdcard_read_block, "addr 0x%lx size 0x%x");
ZOVA_TRACE_EVENT(sdcard_write_block, "addr 0x%lx size 0x%x");
ZOVA_TRACE_EVENT(sdcard_write_data, "%s %20s/ CMD%02d value 0x%02x");
ZOVA_TRACE_EVENT(sdcard_read_data, "%s %20s/ CMD%02d len %u");
ZOVA_TRACE_EVENT(sdcard_set_voltage, "%u mV");

struct SDCard : Device {
    bool legacy = false;
    uint32_t ocr = 0;
    std::array<uint8_t, 8> scr{};
    std::array<uint8_t, 16> cid{};
    std::array<uint8_t, 16> csd{};
    uint16_t rca = 0;
    uint32_t card_status = 0;
    std::array<uint8_t, 64> sd_status{};
    uint8_t spec_version = 2;
    BlockBackend* blk = nullptr;
    bool spi = false;
    uint32_t mode = sd_inactive;
    int32_t state = sd_inactive_state;
    uint32_t vhs = 0;
    bool wp_switch = false;
    std::vector<uint64_t> wp_group_bmap;
    int32_t wp_group_bits = 0;
    uint64_t size = 0;
    uint32_t blk_len = 512;
    uint32_t multi_blk_cnt = 0;
    uint32_t erase_start = INVALID_ADDRESS;
    uint32_t erase_end = INVALID_ADDRESS;
    std::array<uint8_t, 16> pwd{};
    uint32_t pwd_len = 0;
    std::array<uint8_t, 6> function_group{};
    uint8_t current_cmd = 0;
    bool expecting_acmd = false;
    uint32_t blk_written = 0;
    uint64_t data_start = 0;
    uint32_t data_offset = 0;
    std::array<uint8_t, DATA_SIZE> data{};
    IRQ* readonly_cb = nullptr;
    IRQ* inserted_cb = nullptr;
    Timer ocr_power_timer;
    const char* proto_name = "SD";
    bool enable = true;
    uint8_t dat_lines = 0xf;
    bool cmd_line = true;
};

SDCard* SD_CARD(Device* dev) { return static_cast<SDCard*>(dev); }

const char* sd_state_name(int32_t state) {
    if (state == sd_inactive_state) {
        return "inactive";
    }
    assert(state >= 0 && size_t(state) < std::size(state_name_table) && "state < ARRAY_SIZE(state_name)");
    return state_name_table[state];
}

const char* sd_response_name(SDResponse rsp) {
    switch (rsp) {
    case sd_r0: return "RESP#0 (no response)";
    case sd_r1:
    case sd_r1b: return "RESP#1 (normal cmd)";
    case sd_r2_i: return "RESP#2 (CID reg)";
    case sd_r2_s: return "RESP#2 (CSD reg)";
    case sd_r3: return "RESP#3 (OCR reg)";
    case sd_r6: return "RESP#6 (RCA)";
    case sd_r7: return "RESP#7 (operating voltage)";
    case sd_illegal: return "ILLEGAL RESP";
    }
    return "ILLEGAL RESP";
}

constexpr std::array<const char*, 64> sd_cmd_names = [] {
    std::array<const char*, 64> n{};
    n[0] = "GO_IDLE_STATE";
    n[2] = "ALL_SEND_CID";
    n[3] = "SEND_RELATIVE_ADDR";
    n[4] = "SET_DSR";
    n[5] = "IO_SEND_OP_COND";
    n[6] = "SWITCH_FUNC";
    n[7] = "SELECT/DESELECT_CARD";
    n[8] = "SEND_IF_COND";
    n[9] = "SEND_CSD";
    n[10] = "SEND_CID";
    n[11] = "VOLTAGE_SWITCH";
    n[12] = "STOP_TRANSMISSION";
    n[13] = "SEND_STATUS";
    n[15] = "GO_INACTIVE_STATE";
    n[16] = "SET_BLOCKLEN";
    n[17] = "READ_SINGLE_BLOCK";
    n[18] = "READ_MULTIPLE_BLOCK";
    n[19] = "SEND_TUNING_BLOCK";
    n[20] = "SPEED_CLASS_CONTROL";
    n[21] = "DPS_spec";
    n[23] = "SET_BLOCK_COUNT";
    n[24] = "WRITE_BLOCK";
    n[25] = "WRITE_MULTIPLE_BLOCK";
    n[26] = "MANUF_RSVD";
    n[27] = "PROGRAM_CSD";
    n[28] = "SET_WRITE_PROT";
    n[29] = "CLR_WRITE_PROT";
    n[30] = "SEND_WRITE_PROT";
    n[32] = "ERASE_WR_BLK_START";
    n[33] = "ERASE_WR_BLK_END";
    n[34] = n[35] = n[36] = n[37] = "SW_FUNC_RSVD";
    n[38] = "ERASE";
    n[40] = "DPS_spec";
    n[42] = "LOCK_UNLOCK";
    n[43] = "Q_MANAGEMENT";
    n[44] = "Q_TASK_INFO_A";
    n[45] = "Q_TASK_INFO_B";
    n[46] = "Q_RD_TASK";
    n[47] = "Q_WR_TASK";
    n[48] = "READ_EXTR_SINGLE";
    n[49] = "WRITE_EXTR_SINGLE";
    n[50] = "SW_FUNC_RSVD";
    n[52] = "IO_RW_DIRECT";
    n[53] = "IO_RW_EXTENDED";
    n[54] = "SDIO_RSVD";
    n[55] = "APP_CMD";
    n[56] = "GEN_CMD";
    n[57] = "SW_FUNC_RSVD";
    n[58] = "READ_EXTR_MULTI";
    n[59] = "WRITE_EXTR_MULTI";
    n[60] = n[61] = n[62] = n[63] = "MANUF_RSVD";
    return n;
}();

constexpr std::array<const char*, 64> sd_acmd_names = [] {
    std::array<const char*, 64> n{};
    n[6] = "SET_BUS_WIDTH";
    n[13] = "SD_STATUS";
    n[14] = n[15] = n[16] = "DPS_spec";
    n[18] = "SECU_spec";
    n[22] = "SEND_NUM_WR_BLOCKS";
    n[23] = "SET_WR_BLK_ERASE_COUNT";
    n[41] = "SD_SEND_OP_COND";
    n[42] = "SET_CLR_CARD_DETECT";
    n[51] = "SEND_SCR";
    for (int i : {52, 53, 54, 56, 57, 58, 59}) {
        n[size_t(i)] = "SECU_spec";
    }
    return n;
}();

const char* sd_command_name(uint8_t cmd) { return sd_cmd_names[cmd & 63] ? sd_cmd_names[cmd & 63] : "UNKNOWN_CMD"; }

const char* sd_app_command_name(uint8_t cmd) {
    return sd_acmd_names[cmd & 63] ? sd_acmd_names[cmd & 63] : "UNKNOWN_ACMD";
}

constexpr SDCmdType sd_cmd_type(uint8_t cmd) {
    switch (cmd) {
    case 0:
    case 42: return sd_bc;
    case 2:
    case 3:
    case 8: return sd_bcr;
    case 7:
    case 9:
    case 10:
    case 12:
    case 13:
    case 15:
    case 16:
    case 28:
    case 29:
    case 32:
    case 33:
    case 38:
    case 55: return sd_ac;
    case 11:
    case 17:
    case 18:
    case 24:
    case 25:
    case 26:
    case 27:
    case 30:
    case 56: return sd_adtc;
    default: return sd_none;
    }
}

constexpr int sd_cmd_class(uint8_t cmd) {
    constexpr int8_t table[64] = {
        0, 0, 0,  0,  0,  9,  10, 0, 0, 0,  0, 1, 0, 0, 0, 0,  //
        2, 2, 2,  2,  3,  3,  3,  3, 4, 4,  4, 4, 6, 6, 6, 6,  //
        5, 5, 10, 10, 10, 10, 5,  9, 9, 9,  7, 7, 7, 7, 7, 7,  //
        7, 7, 10, 7,  9,  9,  9,  8, 8, 10, 8, 8, 8, 8, 8, 8,  //
    };
    return table[cmd & 63];
}

// ---- Registers ----

uint8_t sd_crc7(std::span<const uint8_t> message) {
    uint8_t shift_reg = 0;
    for (uint8_t byte : message) {
        for (int bit = 7; bit >= 0; bit--) {
            const bool in = (byte >> bit) & 1;
            const bool top = (shift_reg >> 6) & 1;
            shift_reg = uint8_t((shift_reg << 1) & 0x7f);
            if (in ^ top) {
                shift_reg ^= 0x09;
            }
        }
    }
    return shift_reg;
}

bool sd_is_high_capacity(const SDCard* sd) { return sd->ocr & OCR_CCS; }
bool sd_card_is_sdsc(const SDCard* sd) { return sd->size <= SDSC_MAX_CAPACITY; }

void sd_ocr_powerup(SDCard* sd) {
    trace_sdcard_powerup();
    if (sd->ocr & OCR_POWER_UP) {
        return;  // already powered up; a late timer changes nothing
    }
    sd->ocr |= OCR_POWER_UP;
    if (sd->size > SDSC_MAX_CAPACITY) {
        sd->ocr |= OCR_CCS;
    }
}

void sd_set_scr(SDCard* sd) {
    sd->scr = {};
    sd->scr[0] = sd->spec_version == 1 ? 0x01 : 0x02;
    sd->scr[1] = 0x25;
    sd->scr[2] = sd->spec_version == 3 ? 0x80 : 0x00;
}

void sd_set_cid(SDCard* sd) {
    sd->cid = {0x15, 0x01, 0x00, 'Q', 'E', '6', '3', 'M', 'B', 0x03, 0xdb, 0x30, 0xd4, 0x63, 0x94, 0};
    sd->cid[15] = uint8_t((sd_crc7(std::span(sd->cid).first(15)) << 1) | 1);
}

void sd_set_csd(SDCard* sd, uint64_t size) {
    if (size <= SDSC_MAX_CAPACITY) {
        // A standard-capacity card: SD CSD version 1.0, whose capacity is
        // (C_SIZE + 1) * 2^(C_SIZE_MULT + 2) * 2^READ_BL_LEN. Blocks of 512 bytes reach 1 GiB; the 2 GiB cards
        // say 1024. Erase sectors are 64 KiB and a write-protect group is 32 of them, the card's 2 MiB groups.
        const unsigned bl_len = size > SDSC_MAX_CAPACITY / 2 ? 10 : 9;
        constexpr unsigned c_size_mult = 7;
        constexpr unsigned sector_size = 127;
        constexpr unsigned wp_grp_size = (WPGROUP_SIZE >> 16) - 1;
        const uint64_t unit = uint64_t{1} << (c_size_mult + 2 + bl_len);
        const unsigned c_size = unsigned(std::max<uint64_t>(size / unit, 1) - 1);
        sd->csd = {0x00,
                   0x26,  // TAAC: 1.5 ms
                   0x00,
                   0x32,  // TRAN_SPEED: 25 MHz
                   0x5f,
                   uint8_t(0x50 | bl_len),          // command classes 0x5f5, READ_BL_LEN
                   uint8_t(0x80 | (c_size >> 10)),  // READ_BL_PARTIAL, C_SIZE bits 11:10
                   uint8_t(c_size >> 2),
                   uint8_t((c_size & 3) << 6 | 0x3f),                          // the largest read currents
                   uint8_t(0xfc | c_size_mult >> 1),                           // the largest write currents
                   uint8_t((c_size_mult & 1) << 7 | 0x40 | sector_size >> 1),  // ERASE_BLK_EN
                   uint8_t((sector_size & 1) << 7 | wp_grp_size),
                   uint8_t(0x80 | 2 << 2 | bl_len >> 2),  // WP_GRP_ENABLE, R2W_FACTOR 4, WRITE_BL_LEN
                   uint8_t((bl_len & 3) << 6),
                   0x00,
                   0};
    } else {
        const uint64_t c_size = size / (512 * 1024) - 1;
        sd->csd = {
            0x40, 0x0e, 0x00, 0x32, 0x5b, 0x59, 0x00, uint8_t(c_size >> 16), uint8_t(c_size >> 8), uint8_t(c_size),
            0x7f, 0x80, 0x0a, 0x40, 0x00, 0};
    }
    sd->csd[15] = uint8_t((sd_crc7(std::span(sd->csd).first(15)) << 1) | 1);
}

uint64_t sd_addr_to_wpnum(uint64_t addr) { return addr >> WPGROUP_SHIFT; }

bool wp_group_test(const SDCard* sd, uint64_t group) {
    return group < uint64_t(sd->wp_group_bits) && (sd->wp_group_bmap[group / 64] >> (group % 64)) & 1;
}

void wp_group_assign(SDCard* sd, uint64_t group, bool value) {
    if (group >= uint64_t(sd->wp_group_bits)) {
        return;
    }
    if (value) {
        sd->wp_group_bmap[group / 64] |= uint64_t{1} << (group % 64);
    } else {
        sd->wp_group_bmap[group / 64] &= ~(uint64_t{1} << (group % 64));
    }
}

void sd_card_reset(SDCard* sd) {
    trace_sdcard_reset();
    uint64_t sectors = 0;
    if (sd->blk) {
        const int64_t length = blk_getlength(sd->blk);
        sectors = length > 0 ? uint64_t(length) / HWBLOCK_SIZE : 0;
    }
    const uint64_t size = sectors * HWBLOCK_SIZE;
    sd->size = size;
    sd->wp_group_bits = int32_t(sd_addr_to_wpnum(size) + 1);

    sd->state = sd_idle_state;
    sd->rca = 0x0000;
    sd->ocr = OCR_RESET;
    if (sd->spi) {
        sd_ocr_powerup(sd);
    }
    sd_set_scr(sd);
    sd_set_cid(sd);
    sd_set_csd(sd, size);
    sd->card_status = READY_FOR_DATA;
    sd->sd_status = {};
    sd->wp_switch = sd->blk ? blk_is_read_only(sd->blk) : false;
    sd->wp_group_bmap.assign((size_t(sd->wp_group_bits) + 63) / 64, 0);
    sd->function_group = {};
    sd->erase_start = INVALID_ADDRESS;
    sd->erase_end = INVALID_ADDRESS;
    sd->blk_len = 512;
    sd->pwd_len = 0;
    sd->expecting_acmd = false;
    sd->dat_lines = 0xf;
    sd->cmd_line = true;
    sd->multi_blk_cnt = 0;
}

bool sd_get_inserted(SDCard* sd) { return sd->blk && blk_is_inserted(sd->blk); }
bool sd_get_readonly(SDCard* sd) { return sd->wp_switch; }

// ---- Data transfer ----

void sd_blk_read(SDCard* sd, uint64_t addr, uint32_t len) {
    trace_sdcard_read_block(addr, len);
    len = std::min<uint32_t>(len, DATA_SIZE);
    if (!sd->blk || blk_pread(sd->blk, int64_t(addr), len, sd->data.data(), {}) < 0) {
        error_print_fmt("sd_blk_read: read error on host side\n");
        // The guest must not take what is left in the buffer for the card's data.
        sd->card_status |= CARD_ERROR;
    }
}

void sd_blk_write(SDCard* sd, uint64_t addr, uint32_t len) {
    trace_sdcard_write_block(addr, len);
    len = std::min<uint32_t>(len, DATA_SIZE);
    if (!sd->blk || blk_pwrite(sd->blk, int64_t(addr), len, sd->data.data(), {}) < 0) {
        error_print_fmt("sd_blk_write: write error on host side\n");
        sd->card_status |= CARD_ERROR;
    }
}

bool sd_range_check(SDCard* sd, const char* desc, uint64_t addr, uint32_t length) {
    if (addr + length > sd->size) {
        log_guest_error("%s offset %lu > card %lu [%%%u]\n", desc, addr, sd->size, length);
        sd->card_status |= ADDRESS_ERROR;
        return false;
    }
    return true;
}

void sd_erase(SDCard* sd) {
    trace_sdcard_erase(sd->erase_start, sd->erase_end);
    if (sd->erase_start == INVALID_ADDRESS || sd->erase_end == INVALID_ADDRESS) {
        sd->card_status |= ERASE_SEQ_ERROR;
        sd->erase_start = sd->erase_end = INVALID_ADDRESS;
        return;
    }
    uint64_t erase_start = sd->erase_start;
    uint64_t erase_end = sd->erase_end;
    const bool sdsc = sd_card_is_sdsc(sd);
    if (sd_is_high_capacity(sd)) {
        // In 64 bits: block numbers of a large card scale beyond 32.
        erase_start *= HWBLOCK_SIZE;
        erase_end *= HWBLOCK_SIZE;
    }
    // Every block that the erase writes must lie inside the card.
    if (erase_start > sd->size || (erase_end >= erase_start && erase_end + HWBLOCK_SIZE > sd->size)) {
        sd->card_status |= OUT_OF_RANGE;
        sd->erase_start = sd->erase_end = INVALID_ADDRESS;
        return;
    }
    sd->erase_start = sd->erase_end = INVALID_ADDRESS;
    sd->csd[14] |= 0x40;
    sd->data.fill(0xff);
    for (uint64_t addr = erase_start; addr <= erase_end; addr += HWBLOCK_SIZE) {
        if (sdsc && !sd_is_high_capacity(sd) && wp_group_test(sd, sd_addr_to_wpnum(addr))) {
            sd->card_status |= WP_ERASE_SKIP;
            continue;
        }
        sd_blk_write(sd, addr, HWBLOCK_SIZE);
    }
}

uint32_t sd_wpbits(SDCard* sd, uint64_t addr) {
    uint32_t ret = 0;
    uint64_t wpnum = sd_addr_to_wpnum(addr);
    for (int i = 0; i < 32; i++, wpnum++, addr += WPGROUP_SIZE) {
        if (addr >= sd->size) {
            break;  // beyond the card: the bits stay 0
        }
        if (wp_group_test(sd, wpnum)) {
            ret |= 1u << i;
        }
    }
    return ret;
}

void sd_function_switch(SDCard* sd, uint32_t arg) {
    const bool mode = arg & 0x80000000;
    sd->data.fill(0);
    constexpr uint8_t head[14] = {0x00, 0x01, 0x80, 0x01, 0x80, 0x01, 0x80, 0x01, 0x80, 0x01, 0x80, 0x43, 0x80, 0x03};
    std::copy(std::begin(head), std::end(head), sd->data.begin());
    for (int i = 0; i < 6; i++) {
        const uint8_t new_func = (arg >> (i * 4)) & 0x0f;
        if (mode && new_func != 0x0f) {
            sd->function_group[size_t(i)] = new_func;
        }
        sd->data[size_t(16 - (i >> 1))] |= uint8_t(new_func << ((i % 2) * 4));
    }
}

void sd_lock_command(SDCard* sd) {
    const uint8_t flags = sd->data[0] & 0x0f;
    const bool erase = flags & 0x08;
    const bool lock = flags & 0x04;
    const bool clr_pwd = flags & 0x02;
    const bool set_pwd = flags & 0x01;
    const uint32_t pwd_len = sd->blk_len > 1 ? sd->data[1] : 0;
    if (lock) {
        trace_sdcard_lock();
    } else {
        trace_sdcard_unlock();
    }
    if (erase) {
        if (!(sd->card_status & CARD_IS_LOCKED) || sd->blk_len > 1 || set_pwd || clr_pwd || lock || sd->wp_switch ||
            (sd->csd[14] & 0x20)) {
            sd->card_status |= LOCK_UNLOCK_FAILED;
            return;
        }
        std::fill(sd->wp_group_bmap.begin(), sd->wp_group_bmap.end(), 0);
        sd->csd[14] &= ~0x10;
        sd->card_status &= ~CARD_IS_LOCKED;
        sd->pwd_len = 0;
        // Erasing the data is not supported.
        error_print_fmt("SD: Card force-erased by CMD42\n");
        return;
    }
    // Lock, unlock and clear give the stored password alone, so the length may equal it.
    if (sd->blk_len < 2 + pwd_len || pwd_len < sd->pwd_len || pwd_len > sd->pwd_len + 16) {
        sd->card_status |= LOCK_UNLOCK_FAILED;
        return;
    }
    if (sd->pwd_len && memcmp(sd->pwd.data(), sd->data.data() + 2, sd->pwd_len)) {
        sd->card_status |= LOCK_UNLOCK_FAILED;
        return;
    }
    const uint32_t new_len = pwd_len - sd->pwd_len;
    if ((new_len && !set_pwd) || (clr_pwd && (set_pwd || lock)) || (lock && !sd->pwd_len && !set_pwd) ||
        (!set_pwd && !clr_pwd && ((sd->card_status & CARD_IS_LOCKED) != 0) == lock)) {
        sd->card_status |= LOCK_UNLOCK_FAILED;
        return;
    }
    if (set_pwd) {
        memcpy(sd->pwd.data(), sd->data.data() + 2 + sd->pwd_len, new_len);
        sd->pwd_len = new_len;
    }
    if (clr_pwd) {
        sd->pwd_len = 0;
    }
    if (lock) {
        sd->card_status |= CARD_IS_LOCKED;
    } else {
        sd->card_status &= ~CARD_IS_LOCKED;
    }
}

bool sd_card_ready(SDCard* sd) { return sd->blk && blk_is_inserted(sd->blk) && sd->enable; }

/// The bytes of the current block that the data buffer holds.
uint32_t sd_io_length(const SDCard* sd) {
    return std::min<uint32_t>(sd_is_high_capacity(sd) ? HWBLOCK_SIZE : sd->blk_len, DATA_SIZE);
}

void sd_write_byte(SDCard* sd, uint8_t value) {
    if (!sd_card_ready(sd)) {
        return;
    }
    if (sd->state != sd_receivingdata_state) {
        log_guest_error("sd_write_byte: not in Receiving-Data state\n");
        return;
    }
    if (sd->card_status & (ADDRESS_ERROR | WP_VIOLATION)) {
        return;
    }
    trace_sdcard_write_data(sd->proto_name, sd_app_command_name(sd->current_cmd), sd->current_cmd, value);
    const uint32_t blk_len = std::min<uint32_t>(sd->blk_len, DATA_SIZE);
    switch (sd->current_cmd) {
    case 24:
        sd->data[sd->data_offset++] = value;
        if (sd->data_offset >= blk_len) {
            sd->state = sd_programming_state;
            sd_blk_write(sd, sd->data_start, sd->data_offset);
            sd->blk_written++;
            sd->csd[14] |= 0x40;
            sd->state = sd_transfer_state;
        }
        break;
    case 25:
        if (sd->data_offset == 0) {
            if (!sd_range_check(sd, "WRITE_MULTIPLE_BLOCK", sd->data_start, blk_len)) {
                break;
            }
            // Protection is looked at again for every block, and a protected block is not written.
            if ((sd_card_is_sdsc(sd) && wp_group_test(sd, sd_addr_to_wpnum(sd->data_start))) || (sd->csd[14] & 0x30)) {
                sd->card_status |= WP_VIOLATION;
                break;
            }
        }
        sd->data[sd->data_offset++] = value;
        if (sd->data_offset >= blk_len) {
            sd->state = sd_programming_state;
            sd_blk_write(sd, sd->data_start, sd->data_offset);
            sd->blk_written++;
            sd->data_start += sd->data_offset;
            sd->data_offset = 0;
            sd->csd[14] |= 0x40;
            if (sd->multi_blk_cnt != 0 && --sd->multi_blk_cnt == 0) {
                sd->state = sd_transfer_state;
            } else {
                sd->state = sd_receivingdata_state;
            }
        }
        break;
    case 26:
        sd->data[sd->data_offset++] = value;
        if (sd->data_offset >= sd->cid.size()) {
            sd->state = sd_programming_state;
            for (size_t i = 0; i < sd->cid.size(); i++) {
                if ((sd->cid[i] | 0x00) != sd->data[i]) {
                    sd->card_status |= CSD_OVERWRITE;
                }
            }
            if (!(sd->card_status & CSD_OVERWRITE)) {
                for (size_t i = 0; i < sd->cid.size(); i++) {
                    sd->cid[i] &= sd->data[i];
                }
            }
            sd->state = sd_transfer_state;
        }
        break;
    case 27: {
        sd->data[sd->data_offset++] = value;
        if (sd->data_offset >= sd->csd.size()) {
            auto mask = [](size_t i) -> uint8_t { return i == 14 ? 0xfc : i == 15 ? 0xfe : 0x00; };
            sd->state = sd_programming_state;
            for (size_t i = 0; i < sd->csd.size(); i++) {
                if ((sd->csd[i] | mask(i)) != (sd->data[i] | mask(i))) {
                    sd->card_status |= CSD_OVERWRITE;
                }
            }
            if (sd->csd[14] & ~sd->data[14] & 0x60) {
                sd->card_status |= CSD_OVERWRITE;
            }
            if (!(sd->card_status & CSD_OVERWRITE)) {
                for (size_t i = 0; i < sd->csd.size(); i++) {
                    sd->csd[i] = uint8_t((sd->csd[i] | mask(i)) & sd->data[i]);
                }
            }
            sd->state = sd_transfer_state;
        }
        break;
    }
    case 42:
        sd->data[sd->data_offset++] = value;
        if (sd->data_offset >= blk_len) {
            sd->state = sd_programming_state;
            sd_lock_command(sd);
            sd->state = sd_transfer_state;
        }
        break;
    case 56:
        sd->data[sd->data_offset++] = value;
        if (sd->data_offset >= blk_len) {
            sd->state = sd_transfer_state;
        }
        break;
    default: log_guest_error("sd_write_byte: unknown command\n"); break;
    }
}

/// The 4-bit tuning pattern of the physical layer, version 3.01.
constexpr uint8_t sd_tuning_block_pattern4[64] = {
    0xff, 0x0f, 0xff, 0x00, 0xff, 0xcc, 0xc3, 0xcc, 0xc3, 0x3c, 0xcc, 0xff, 0xfe, 0xff, 0xfe, 0xef,
    0xff, 0xdf, 0xff, 0xdd, 0xff, 0xfb, 0xff, 0xfb, 0xbf, 0xff, 0x7f, 0xff, 0x77, 0xf7, 0xbd, 0xef,
    0xff, 0xf0, 0xff, 0xf0, 0x0f, 0xfc, 0xcc, 0x3c, 0xcc, 0x33, 0xcc, 0xcf, 0xff, 0xef, 0xff, 0xee,
    0xff, 0xfd, 0xff, 0xfd, 0xdf, 0xff, 0xbf, 0xff, 0xbb, 0xff, 0xf7, 0xff, 0xf7, 0x7f, 0x7b, 0xde,
};

/// A byte of `source` at the offset, or 0 past its end, and the offset moves on.
uint8_t take(SDCard* sd, std::span<const uint8_t> source) {
    const uint8_t value = sd->data_offset < source.size() ? source[sd->data_offset] : 0;
    sd->data_offset++;
    return value;
}

/// As take(), and once the whole of `source` has gone, the card returns to the transfer state.
uint8_t take_last(SDCard* sd, std::span<const uint8_t> source) {
    const uint8_t value = take(sd, source);
    if (sd->data_offset >= source.size()) {
        sd->state = sd_transfer_state;
    }
    return value;
}

uint8_t sd_read_byte(SDCard* sd) {
    if (!sd_card_ready(sd)) {
        return 0x00;
    }
    if (sd->state != sd_sendingdata_state && sd->state != sd_transfer_state) {
        log_guest_error("sd_read_byte: not in Transfer state\n");
        return 0x00;
    }
    if (sd->card_status & (ADDRESS_ERROR | WP_VIOLATION)) {
        return 0x00;
    }
    const uint32_t io_len = sd_io_length(sd);
    trace_sdcard_read_data(sd->proto_name, sd_app_command_name(sd->current_cmd), sd->current_cmd, io_len);
    uint8_t ret = 0;
    switch (sd->current_cmd) {
    case 6: ret = take_last(sd, std::span(sd->data).first(64)); break;
    case 7:
    case 8:
    case 17:
        if (sd->data_offset == 0) {
            sd_blk_read(sd, sd->data_start, io_len);
        }
        ret = take(sd, sd->data);
        if (sd->data_offset >= io_len) {
            sd->state = sd_transfer_state;
        }
        break;
    case 9:
    case 10: ret = take_last(sd, std::span(sd->data).first(16)); break;
    case 13: ret = take_last(sd, sd->sd_status); break;
    case 18:
        if (sd->data_offset == 0) {
            if (!sd_range_check(sd, "READ_MULTIPLE_BLOCK", sd->data_start, io_len)) {
                return 0x00;
            }
            sd_blk_read(sd, sd->data_start, io_len);
        }
        ret = take(sd, sd->data);
        if (sd->data_offset >= io_len) {
            sd->data_start += io_len;
            sd->data_offset = 0;
            if (sd->multi_blk_cnt != 0 && --sd->multi_blk_cnt == 0) {
                sd->state = sd_transfer_state;
            }
        }
        break;
    case 19:
        if (sd->data_offset >= sizeof(sd_tuning_block_pattern4) - 1) {
            sd->state = sd_transfer_state;
        }
        ret = take(sd, sd_tuning_block_pattern4);
        break;
    case 22:
    case 30: ret = take_last(sd, std::span(sd->data).first(4)); break;
    case 51: ret = take_last(sd, sd->scr); break;
    case 56: {
        const uint32_t blk_len = std::min<uint32_t>(sd->blk_len, DATA_SIZE);
        if (sd->data_offset == 0) {
            std::fill_n(sd->data.begin(), blk_len, 0xec);
        }
        ret = take_last(sd, std::span(sd->data).first(blk_len));
        break;
    }
    default: log_guest_error("sd_read_byte: unknown command\n"); return 0x00;
    }
    return ret;
}

// ---- Commands ----

/// The fixed block that CMD8 with argument 0 loads.
constexpr uint8_t emmc_ext_csd_block[512] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xd0, 0x64, 0x8e,
    0x9f, 0x00, 0x00, 0x00, 0x00, 0xf4, 0xfd, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0e, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x6d, 0xe4, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf0, 0x53, 0x8e, 0x9f, 0x00, 0x00, 0x00, 0x00, 0x20,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xd8, 0xff, 0xff, 0xff,
    0x00, 0x00, 0x00, 0x00, 0xf0, 0x6a, 0x8e, 0x9f, 0x00, 0x00, 0x00, 0x00, 0x40, 0xc4, 0x04, 0x9f, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x0a, 0x8f, 0x9f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7c, 0x0a,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0xdc, 0x9e, 0x04, 0x9f, 0x00, 0x00, 0x00, 0x00, 0x24, 0xc5, 0x04, 0x9f, 0x00, 0x00, 0x00, 0x00,
    0xfa, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x94, 0x69, 0x8e, 0x9f, 0x00, 0x00, 0x00, 0x00, 0x74, 0x5f, 0x62, 0x75, 0x73, 0x5f,
    0x77, 0x69, 0x64, 0x74, 0x68, 0x28, 0x29, 0x3a, 0x20, 0x6d, 0x6d, 0x63, 0x5f, 0x73, 0x65, 0x74, 0x5f, 0x62, 0x75,
    0x73, 0x5f, 0x77, 0x69, 0x64, 0x74, 0x68, 0x20, 0x77, 0x69, 0x64, 0x74, 0x68, 0x3d, 0x31, 0x0a, 0x43, 0x4d, 0x44,
    0x5f, 0x53, 0x45, 0x4e, 0x44, 0x3a, 0x36, 0x0a, 0x09, 0x09, 0x41, 0x52, 0x47, 0x09, 0x09, 0x09, 0x20, 0x30, 0x78,
    0x30, 0x33, 0x42, 0x39, 0x30, 0x31, 0x30, 0x30, 0x0a, 0x09, 0x09, 0x4d, 0x4d, 0x43, 0x5f, 0x52, 0x53, 0x50, 0x5f,
    0x52, 0x31, 0x62, 0x09, 0x09, 0x20, 0x07, 0x00, 0x30, 0x30, 0x15, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
    0x07, 0x00, 0x00, 0xff, 0x03, 0x59, 0x0f, 0xef, 0xff, 0xdb, 0xf6, 0x00, 0x40, 0x40, 0x8e, 0x09, 0x09, 0x09, 0x20,
    0x30, 0x78, 0x30, 0x30, 0x30, 0x31, 0x30, 0x30, 0x30, 0x30, 0x0a, 0x09, 0x09, 0x4d, 0x4d, 0x43, 0x5f, 0x52, 0x53,
    0x50, 0x5f, 0x52, 0x31, 0x2c, 0x35, 0x2c, 0x36, 0x2c, 0x37, 0x20, 0x09, 0x20, 0x30, 0x78, 0x30, 0x30, 0x30, 0x30,
    0x30, 0x39, 0x30, 0x30, 0x0a, 0x6d, 0x6d, 0x63, 0x5f, 0x73, 0x65, 0x6e, 0x64, 0x5f, 0x73, 0x74, 0x61, 0x74, 0x75,
    0x73, 0x28, 0x29, 0x3a, 0x20, 0x43, 0x55, 0x52, 0x52, 0x20, 0x53, 0x54, 0x41, 0x54, 0x45, 0x3a, 0x34, 0x0a, 0x43,
    0x4d, 0x44, 0x5f, 0x53, 0x45, 0x4e, 0x44, 0x3a, 0x38, 0x0a, 0x09, 0x09, 0x41, 0x52, 0x47, 0x09, 0x09, 0x09, 0x20,
    0x30, 0x78, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x0a, 0x09, 0x09, 0x4d, 0x4d, 0x43, 0x5f, 0x52, 0x53,
    0x50, 0x5f, 0x52, 0x31, 0x2c, 0x35, 0x2c, 0x36, 0x2c, 0x37, 0x20, 0x09, 0x20, 0x30, 0x78, 0x30, 0x30, 0x30, 0x30,
    0x30, 0x39, 0x30, 0x30, 0x0a, 0x6d, 0x6d, 0x63, 0x5f, 0x73, 0x65, 0x6e, 0x64, 0x5f, 0x65, 0x78, 0x74, 0x5f, 0x63,
    0x73, 0x64, 0x28, 0x29, 0x3a, 0x20, 0x6d, 0x6d, 0x63, 0x5f, 0x73, 0x65, 0x6e, 0x64, 0x5f, 0x65, 0x78, 0x74, 0x5f,
    0x63, 0x73, 0x64, 0x3d, 0x30, 0x0a, 0x43, 0x4d, 0x44, 0x5f, 0x53, 0x45, 0x4e, 0x44, 0x3a, 0x36, 0x0a, 0x09, 0x09,
    0x41, 0x52, 0x47, 0x09, 0x09, 0x09, 0x20, 0x30, 0x78, 0x30, 0x33, 0x42, 0x37, 0x30, 0x30, 0x30, 0x30, 0x0a,
};

SDResponse sd_invalid_state_for_cmd(SDCard* sd, const SDRequest& req) {
    log_guest_error("SD: CMD%i in a wrong state: %s\n", req.cmd, sd_state_name(sd->state));
    return sd_illegal;
}

SDResponse sd_cmd_illegal(SDCard*, const SDRequest& req) {
    log_guest_error("SD: Unknown CMD%i\n", req.cmd);
    return sd_illegal;
}

SDResponse sd_normal_command(SDCard* sd, SDRequest req) {
    if (req.cmd != 55 || sd->expecting_acmd) {
        trace_sdcard_normal_command(sd->proto_name, sd_command_name(req.cmd), req.cmd, req.arg,
                                    sd_state_name(sd->state));
    }
    sd->card_status &= ~APP_CMD;
    const SDCmdType type = sd_cmd_type(req.cmd);
    const uint16_t rca = (type == sd_ac || type == sd_adtc || req.cmd == 3) ? uint16_t(req.arg >> 16) : 0;
    const uint64_t addr = sd_is_high_capacity(sd) ? uint64_t(req.arg) * HWBLOCK_SIZE : req.arg;
    if (req.cmd != 18 && req.cmd != 25 && sd->multi_blk_cnt != 0) {
        sd->multi_blk_cnt = 0;
    }
    if (sd_cmd_class(req.cmd) == 6 && sd_is_high_capacity(sd)) {
        return sd_illegal;
    }

    switch (req.cmd) {
    case 0:
        if (sd->state != sd_inactive_state) {
            sd->state = sd_idle_state;
            sd_card_reset(sd);
        }
        return sd->spi ? sd_r1 : sd_r0;
    case 1: sd->state = sd->spi ? sd_transfer_state : sd_ready_state; return sd->spi ? sd_r1 : sd_r3;
    case 2:
        if (sd->spi) {
            return sd_cmd_illegal(sd, req);
        }
        if (sd->state != sd_ready_state) {
            return sd_invalid_state_for_cmd(sd, req);
        }
        sd->state = sd_identification_state;
        return sd_r2_i;
    case 3:
        if (sd->spi) {
            return sd_cmd_illegal(sd, req);
        }
        if (sd->state != sd_identification_state && sd->state != sd_standby_state) {
            return sd_invalid_state_for_cmd(sd, req);
        }
        sd->state = sd_standby_state;
        sd->rca = uint16_t(sd->rca + rca);
        return sd_r6;
    case 4:
        if (sd->spi) {
            return sd_cmd_illegal(sd, req);
        }
        return sd_invalid_state_for_cmd(sd, req);
    case 5: return sd_illegal;
    case 6:
        if (sd->mode != sd_data_transfer_mode) {
            return sd_invalid_state_for_cmd(sd, req);
        }
        sd_function_switch(sd, req.arg);
        sd->state = sd_sendingdata_state;
        sd->data_start = 0;
        sd->data_offset = 0;
        return sd_r1;
    case 7: {
        if (sd->spi) {
            return sd_cmd_illegal(sd, req);
        }
        const bool same = sd->rca == rca;
        switch (sd->state) {
        case sd_standby_state:
            if (!same) {
                return sd_r0;
            }
            sd->state = sd_transfer_state;
            return sd_r1b;
        case sd_transfer_state:
        case sd_sendingdata_state:
            if (same) {
                break;
            }
            sd->state = sd_standby_state;
            return sd_r1b;
        case sd_disconnect_state:
            if (!same) {
                return sd_r0;
            }
            sd->state = sd_programming_state;
            return sd_r1b;
        case sd_programming_state:
            if (same) {
                break;
            }
            sd->state = sd_disconnect_state;
            return sd_r1b;
        default: break;
        }
        return sd_invalid_state_for_cmd(sd, req);
    }
    case 8:
        if (sd->spec_version < 2) {
            return sd_invalid_state_for_cmd(sd, req);
        }
        if (req.arg == 0) {
            // The extended register block of a multimedia card.
            std::copy(std::begin(emmc_ext_csd_block), std::end(emmc_ext_csd_block), sd->data.begin());
            sd->data_offset = 0;
            sd->data_start = 0;
            return sd_invalid_state_for_cmd(sd, req);
        }
        if (sd->state != sd_idle_state) {
            return sd_r1;
        }
        sd->vhs = 0;
        // Exactly one voltage range.
        if (std::has_single_bit(req.arg >> 8)) {
            sd->vhs = req.arg;
            return sd_r7;
        }
        return sd->spi ? sd_r7 : sd_r0;
    case 9:
    case 10: {
        const bool csd = req.cmd == 9;
        switch (sd->state) {
        case sd_standby_state:
            if (sd->rca != rca) {
                return sd_r0;
            }
            return csd ? sd_r2_s : sd_r2_i;
        case sd_transfer_state:
            if (!sd->spi) {
                break;
            }
            std::copy_n(csd ? sd->csd.begin() : sd->cid.begin(), 16, sd->data.begin());
            sd->state = sd_sendingdata_state;
            sd->data_start = addr;
            sd->data_offset = 0;
            return sd_r1;
        default: break;
        }
        return sd_invalid_state_for_cmd(sd, req);
    }
    case 11: return sd_cmd_illegal(sd, req);
    case 12:
        if (sd->state != sd_sendingdata_state && sd->state != sd_receivingdata_state) {
            return sd_invalid_state_for_cmd(sd, req);
        }
        sd->state = sd_transfer_state;
        return sd_r1b;
    case 13:
        if (sd->mode != sd_data_transfer_mode) {
            return sd_invalid_state_for_cmd(sd, req);
        }
        if (!sd->spi && sd->rca != rca) {
            return sd_r0;
        }
        return sd_r1;
    case 14: return sd_cmd_illegal(sd, req);
    case 15:
        if (sd->spi) {
            return sd_cmd_illegal(sd, req);
        }
        if (sd->mode != sd_data_transfer_mode) {
            return sd_invalid_state_for_cmd(sd, req);
        }
        if (sd->rca == rca) {
            sd->state = sd_inactive_state;
        }
        return sd_r0;
    case 16:
        if (sd->state != sd_transfer_state) {
            return sd_invalid_state_for_cmd(sd, req);
        }
        // A length of 0 would end no block; the old length stays.
        if (req.arg > 512 || req.arg == 0) {
            sd->card_status |= BLOCK_LEN_ERROR;
        } else {
            trace_sdcard_set_blocklen(req.arg);
            sd->blk_len = req.arg;
        }
        return sd_r1;
    case 17:
    case 18:
        if (sd->state != sd_transfer_state) {
            return sd_invalid_state_for_cmd(sd, req);
        }
        if (sd_range_check(sd, "READ_BLOCK", addr, sd->blk_len)) {
            sd->state = sd_sendingdata_state;
            sd->data_start = addr;
            sd->data_offset = 0;
        }
        return sd_r1;
    case 19:
        if (sd->spec_version < 3) {
            return sd_cmd_illegal(sd, req);
        }
        if (sd->state != sd_transfer_state) {
            return sd_invalid_state_for_cmd(sd, req);
        }
        sd->state = sd_sendingdata_state;
        sd->data_offset = 0;
        return sd_r1;
    case 20:
    case 21:
    case 22: return sd_cmd_illegal(sd, req);
    case 23:
        if (sd->spec_version < 3) {
            return sd_cmd_illegal(sd, req);
        }
        if (sd->state != sd_transfer_state) {
            return sd_invalid_state_for_cmd(sd, req);
        }
        sd->multi_blk_cnt = req.arg;
        return sd_r1;
    case 24:
    case 25:
        if (sd->state != sd_transfer_state) {
            return sd_invalid_state_for_cmd(sd, req);
        }
        if (sd_range_check(sd, "WRITE_BLOCK", addr, sd->blk_len)) {
            sd->state = sd_receivingdata_state;
            sd->data_start = addr;
            sd->data_offset = 0;
            sd->blk_written = 0;
            if (sd_card_is_sdsc(sd) && wp_group_test(sd, sd_addr_to_wpnum(addr))) {
                sd->card_status |= WP_VIOLATION;
            }
            if (sd->csd[14] & 0x30) {
                sd->card_status |= WP_VIOLATION;
            }
        }
        return sd_r1;
    case 26:
        if (sd->spi) {
            return sd_cmd_illegal(sd, req);
        }
        [[fallthrough]];
    case 27:
    case 42:
        if (sd->state != sd_transfer_state) {
            return sd_invalid_state_for_cmd(sd, req);
        }
        sd->state = sd_receivingdata_state;
        sd->data_start = 0;
        sd->data_offset = 0;
        return sd_r1;
    case 28:
    case 29:
        if (!sd_card_is_sdsc(sd)) {
            return sd_illegal;
        }
        if (sd->state != sd_transfer_state) {
            return sd_invalid_state_for_cmd(sd, req);
        }
        if (sd_range_check(sd, req.cmd == 28 ? "SET_WRITE_PROT" : "CLR_WRITE_PROT", addr, 1)) {
            sd->state = sd_programming_state;
            wp_group_assign(sd, sd_addr_to_wpnum(addr), req.cmd == 28);
            sd->state = sd_transfer_state;
        }
        return sd_r1b;
    case 30:
        if (!sd_card_is_sdsc(sd)) {
            return sd_illegal;
        }
        if (sd->state != sd_transfer_state) {
            return sd_invalid_state_for_cmd(sd, req);
        }
        if (sd_range_check(sd, "SEND_WRITE_PROT", req.arg, sd->blk_len)) {
            const uint32_t bits = sd_wpbits(sd, req.arg);
            sd->state = sd_sendingdata_state;
            for (int i = 0; i < 4; i++) {
                sd->data[size_t(i)] = uint8_t(bits >> (8 * i));
            }
            sd->data_start = addr;
            sd->data_offset = 0;
        }
        return sd_r1;
    case 32:
    case 33:
        if (sd->state != sd_transfer_state) {
            return sd_invalid_state_for_cmd(sd, req);
        }
        (req.cmd == 32 ? sd->erase_start : sd->erase_end) = req.arg;
        return sd_r1;
    case 38:
        if (sd->state != sd_transfer_state) {
            return sd_invalid_state_for_cmd(sd, req);
        }
        if (sd->csd[14] & 0x30) {
            sd->card_status |= WP_VIOLATION;
            return sd_r1b;
        }
        sd->state = sd_programming_state;
        sd_erase(sd);
        sd->state = sd_transfer_state;
        return sd_r1b;
    case 52:
    case 53:
    case 54: return sd_illegal;
    case 55:
        switch (sd->state) {
        case sd_ready_state:
        case sd_identification_state:
        case sd_inactive_state: return sd_illegal;
        case sd_idle_state:
            if (rca) {
                log_guest_error("SD: illegal RCA 0x%04x for APP_CMD\n", rca);
            }
            break;
        default: break;
        }
        if (!sd->spi && sd->rca != rca) {
            return sd_r0;
        }
        sd->expecting_acmd = true;
        sd->card_status |= APP_CMD;
        return sd_r1;
    case 56:
        if (sd->state != sd_transfer_state) {
            return sd_invalid_state_for_cmd(sd, req);
        }
        sd->data_offset = 0;
        sd->state = (req.arg & 1) ? sd_sendingdata_state : sd_receivingdata_state;
        return sd_r1;
    case 58:
        if (!sd->spi) {
            return sd_cmd_illegal(sd, req);
        }
        return sd_r3;
    case 59:
        if (!sd->spi) {
            return sd_cmd_illegal(sd, req);
        }
        return sd_r1;
    default: return sd_cmd_illegal(sd, req);
    }
}

SDResponse sd_app_command(SDCard* sd, SDRequest req) {
    trace_sdcard_app_command(sd->proto_name, sd_app_command_name(req.cmd), req.cmd, req.arg, sd_state_name(sd->state));
    sd->card_status |= APP_CMD;
    auto wrong_state = [&] {
        log_guest_error("SD: ACMD%i in a wrong state\n", req.cmd);
        return sd_illegal;
    };
    switch (req.cmd) {
    case 6:
        if (sd->spi) {
            log_unimp("SD: CMD%i not implemented in SPI mode\n", 6);
            return sd_illegal;
        }
        if (sd->state != sd_transfer_state) {
            return wrong_state();
        }
        sd->sd_status[0] = uint8_t((sd->sd_status[0] & 0x3f) | ((req.arg & 3) << 6));
        return sd_r1;
    case 13:
        if (sd->state != sd_transfer_state) {
            return wrong_state();
        }
        sd->state = sd_sendingdata_state;
        sd->data_start = 0;
        sd->data_offset = 0;
        return sd_r1;
    case 22:
        if (sd->state != sd_transfer_state) {
            return wrong_state();
        }
        // Most significant byte first, as the number travels on the data lines.
        for (int i = 0; i < 4; i++) {
            sd->data[size_t(i)] = uint8_t(sd->blk_written >> (8 * (3 - i)));
        }
        sd->state = sd_sendingdata_state;
        sd->data_start = 0;
        sd->data_offset = 0;
        return sd_r1;
    case 23:
    case 42:
        if (sd->state != sd_transfer_state) {
            return wrong_state();
        }
        return sd_r1;
    case 41:
        if (sd->spi) {
            sd->state = sd_transfer_state;
            return sd_r1;
        }
        if (sd->state != sd_idle_state) {
            return wrong_state();
        }
        if (!(sd->ocr & OCR_POWER_UP)) {
            if (req.arg & ACMD41_ENQUIRY_MASK) {
                timer_cancel(&sd->ocr_power_timer);
                sd_ocr_powerup(sd);
            } else {
                trace_sdcard_inquiry_cmd41();
                if (!timer_pending(&sd->ocr_power_timer)) {
                    timer_arm_ns(&sd->ocr_power_timer, zova_clock_now_ns(ZovaClockType::Virtual) + OCR_POWER_DELAY_NS);
                }
            }
        }
        if (sd->ocr & req.arg & ACMD41_ENQUIRY_MASK) {
            sd->state = sd_ready_state;
        }
        return sd_r3;
    case 51:
        if (sd->state != sd_transfer_state) {
            return wrong_state();
        }
        sd->state = sd_sendingdata_state;
        sd->data_start = 0;
        sd->data_offset = 0;
        return sd_r1;
    case 18:
    case 25:
    case 26:
    case 38:
    case 43:
    case 44:
    case 45:
    case 46:
    case 47:
    case 48:
    case 49: log_unimp("SD: CMD%i Security not implemented\n", req.cmd); return sd_illegal;
    default: return sd_normal_command(sd, req);
    }
}

bool cmd_valid_while_locked(const SDCard* sd, uint8_t cmd) {
    if (sd->expecting_acmd) {
        return cmd == 41 || cmd == 42;
    }
    if (cmd == 16 || cmd == 55) {
        return true;
    }
    const int cls = sd_cmd_class(cmd);
    return cls == 0 || cls == 7;
}

bool is_transfer_state(int32_t state) { return state == sd_sendingdata_state || state == sd_receivingdata_state; }

int sd_do_command(SDCard* sd, SDRequest* req, uint8_t* response) {
    if (!sd_card_ready(sd)) {
        return 0;
    }
    if (req->cmd >= 64) {
        log_guest_error("SD: incorrect command 0x%02x\n", req->cmd);
        req->cmd &= 0x3f;
    }
    SDResponse rtype;
    int32_t last_state = sd->state;
    if ((sd->card_status & CARD_IS_LOCKED) && !cmd_valid_while_locked(sd, req->cmd)) {
        sd->card_status |= ILLEGAL_COMMAND;
        sd->expecting_acmd = false;
        log_guest_error("SD: Card is locked\n");
        rtype = sd_illegal;
    } else {
        switch (last_state) {
        case sd_inactive_state: sd->mode = sd_inactive; break;
        case sd_idle_state:
        case sd_ready_state:
        case sd_identification_state: sd->mode = sd_card_identification_mode; break;
        case sd_standby_state:
        case sd_transfer_state:
        case sd_sendingdata_state:
        case sd_receivingdata_state:
        case sd_programming_state:
        case sd_disconnect_state: sd->mode = sd_data_transfer_mode; break;
        default: break;
        }
        if (sd->expecting_acmd) {
            sd->expecting_acmd = false;
            rtype = sd_app_command(sd, *req);
        } else {
            rtype = sd_normal_command(sd, *req);
        }
        if (rtype == sd_illegal) {
            sd->card_status |= ILLEGAL_COMMAND;
        } else {
            // A command that neither starts nor ends the running transfer, a status poll say, leaves the
            // transfer's own command in charge of the data path.
            if (!(is_transfer_state(last_state) && sd->state == last_state)) {
                sd->current_cmd = req->cmd;
            }
            sd->card_status &= ~CARD_STATUS_CURRENT_STATE;
            if (last_state != sd_inactive_state) {
                sd->card_status |= uint32_t(last_state) << 9;
            }
        }
    }

    int rsplen = 0;
    auto put_be32 = [&](uint32_t value) {
        for (int i = 0; i < 4; i++) {
            response[i] = uint8_t(value >> (24 - 8 * i));
        }
        rsplen = 4;
    };
    switch (rtype) {
    case sd_r1:
    case sd_r1b:
        put_be32(sd->card_status);
        sd->card_status &= ~CARD_STATUS_R1_CLEAR;
        break;
    case sd_r2_i:
        std::copy(sd->cid.begin(), sd->cid.end(), response);
        rsplen = 16;
        break;
    case sd_r2_s:
        std::copy(sd->csd.begin(), sd->csd.end(), response);
        rsplen = 16;
        break;
    case sd_r3:
        put_be32(sd->ocr & 0xe1ffff00);
        if (req->cmd == 1) {
            sd->ocr |= OCR_POWER_UP;
        }
        break;
    case sd_r6: {
        const uint32_t status =
            ((sd->card_status >> 8) & 0xc000) | ((sd->card_status >> 6) & 0x2000) | (sd->card_status & 0x1fff);
        sd->card_status &= ~0x00080028u;
        response[0] = uint8_t(sd->rca >> 8);
        response[1] = uint8_t(sd->rca);
        response[2] = uint8_t(status >> 8);
        response[3] = uint8_t(status);
        rsplen = 4;
        break;
    }
    case sd_r7: put_be32(sd->vhs); break;
    case sd_r0:
    case sd_illegal: rsplen = 0; break;
    }
    trace_sdcard_response(sd_response_name(rtype), rsplen);
    if (rtype != sd_illegal) {
        sd->card_status &= ~CARD_STATUS_RESPONSE_CLEAR;
    }
    return rsplen;
}

// ---- Device ----

int sd_card_do_command(Device* dev, SDRequest* req, uint8_t* response) {
    return sd_do_command(SD_CARD(dev), req, response);
}
void sd_card_write_byte(Device* dev, uint8_t value) { sd_write_byte(SD_CARD(dev), value); }
uint8_t sd_card_read_byte(Device* dev) { return sd_read_byte(SD_CARD(dev)); }
bool sd_receive_ready(Device* dev) { return SD_CARD(dev)->state == sd_receivingdata_state; }
bool sd_data_ready(Device* dev) { return SD_CARD(dev)->state == sd_sendingdata_state; }

void sd_set_voltage(Device*, uint16_t millivolts) {
    trace_sdcard_set_voltage(millivolts);
    if (millivolts < 2001 || millivolts > 3600) {
        log_guest_error("SD card voltage not supported: %.3fV", millivolts / 1000.f);
    }
}

uint8_t sd_get_dat_lines(Device* dev) { return SD_CARD(dev)->enable ? SD_CARD(dev)->dat_lines : 0; }
bool sd_get_cmd_line(Device* dev) { return SD_CARD(dev)->enable ? SD_CARD(dev)->cmd_line : false; }

void sd_set_enabled(Device* dev, bool enable) {
    trace_sdcard_set_enable(SD_CARD(dev)->enable, enable);
    SD_CARD(dev)->enable = enable;
}

bool sd_card_get_inserted(Device* dev) { return sd_get_inserted(SD_CARD(dev)); }
bool sd_card_get_readonly(Device* dev) { return sd_get_readonly(SD_CARD(dev)); }

void sd_card_media_changed(SDCard* sd, bool, Error**) {
    const bool inserted = sd_get_inserted(sd);
    const bool readonly = sd_get_readonly(sd);
    if (inserted) {
        trace_sdcard_inserted(readonly);
        sd_card_reset(sd);
    } else {
        trace_sdcard_ejected();
    }
    if (sd->legacy) {
        zova_set_irq(sd->inserted_cb, inserted);
        if (inserted) {
            zova_set_irq(sd->readonly_cb, readonly);
        }
    } else if (Bus* bus = zdev_get_parent_bus(sd)) {
        SDBus* sdbus = static_cast<SDBus*>(bus);
        sdbus_set_inserted(sdbus, inserted);
        if (inserted) {
            sdbus_set_readonly(sdbus, readonly);
        }
    }
}

constexpr BlockDevOps sd_block_ops{.change_media_cb = hook<sd_card_media_changed>};

void sd_realize(SDCard* sd, Error** errp) {
    sd->proto_name = sd->spi ? "SPI" : "SD";
    if (sd->spec_version == 0 || sd->spec_version > 3) {
        error_set_msg(errp, "Invalid SD card Spec version: %u", sd->spec_version);
        return;
    }
    if (!sd->blk) {
        return;
    }
    if (!blk_supports_write_perm(sd->blk)) {
        error_set_msg(errp, "Cannot use read-only drive as SD card");
        return;
    }
    const int64_t blk_size = blk_getlength(sd->blk);
    if (blk_size > 0 && !std::has_single_bit(uint64_t(blk_size))) {
        const uint64_t next = std::bit_ceil(uint64_t(blk_size));
        error_set_msg(errp, "Invalid SD card size: %s", format_size_iec(uint64_t(blk_size)).c_str());
        error_append_hint(errp,
                          "SD card size has to be a power of 2, e.g. %s.\nYou can resize disk images with "
                          "'zova-img resize <imagefile> <new-size>'\n(note that this will lose data if you make "
                          "the image smaller than it currently is).\n",
                          format_size_iec(next).c_str());
        return;
    }
    if (blk_set_perm(sd->blk, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL, errp) < 0) {
        return;
    }
    blk_set_dev_ops(sd->blk, &sd_block_ops, sd);
}

void sd_card_instance_init(SDCard* sd) {
    sd->enable = true;
    timer_setup(&sd->ocr_power_timer, ZovaClockType::Virtual, SCALE_NS, [sd] { sd_ocr_powerup(sd); });
}

bool sd_ocr_vmstate_needed(SDCard* sd) { return !(sd->ocr & OCR_POWER_UP); }

int sd_vmstate_pre_load(SDCard* sd) {
    // A stream without the power-up state comes from a card that was powered up.
    sd_ocr_powerup(sd);
    return 0;
}

/// Values from the stream that index the card's buffers.
int sd_vmstate_post_load(SDCard* sd, int) {
    if (sd->state < sd_inactive_state || sd->state > sd_disconnect_state || sd->pwd_len > sd->pwd.size() ||
        sd->blk_len == 0 || sd->blk_len > DATA_SIZE || sd->data_offset > DATA_SIZE) {
        return -EINVAL;
    }
    return 0;
}

constexpr VMStateField sd_ocr_fields[] = {VMSTATE(SDCard, ocr), VMSTATE(SDCard, ocr_power_timer)};
constexpr VMStateDescription sd_ocr_vmstate{
    .name = "sd-card/ocr-state",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<sd_ocr_vmstate_needed>,
    .fields = sd_ocr_fields,
};

constexpr VMStateField sd_fields[] = {
    VMSTATE(SDCard, mode),
    VMSTATE(SDCard, state),
    VMSTATE(SDCard, cid),
    VMSTATE(SDCard, csd),
    VMSTATE(SDCard, rca),
    VMSTATE(SDCard, card_status),
    VMSTATE(SDCard, sd_status).slice(0, 1),
    VMSTATE(SDCard, vhs),
    VMSTATE_BITMAP(SDCard, wp_group_bmap, wp_group_bits),
    VMSTATE(SDCard, blk_len),
    VMSTATE(SDCard, multi_blk_cnt),
    VMSTATE(SDCard, erase_start),
    VMSTATE(SDCard, erase_end),
    VMSTATE(SDCard, pwd),
    VMSTATE(SDCard, pwd_len),
    VMSTATE(SDCard, function_group),
    VMSTATE(SDCard, current_cmd),
    VMSTATE(SDCard, expecting_acmd),
    VMSTATE(SDCard, blk_written),
    VMSTATE(SDCard, data_start),
    VMSTATE(SDCard, data_offset),
    VMSTATE(SDCard, data),
    VMSTATE_UNUSED(512).since(1),
    VMSTATE(SDCard, enable),
};
constexpr const VMStateDescription* sd_subsections[] = {&sd_ocr_vmstate};
constexpr VMStateDescription sd_vmstate{
    .name = "sd-card",
    .version_id = 2,
    .minimum_version_id = 2,
    .pre_load = hook<sd_vmstate_pre_load>,
    .post_load = hook<sd_vmstate_post_load>,
    .fields = sd_fields,
    .subsections = sd_subsections,
};

constexpr Property sd_properties[] = {
    PROPERTY(SDCard, spec_version, "spec_version", uint8_t{2}),
    PROPERTY(SDCard, blk, "drive"),
    PROPERTY(SDCard, spi, "spi", false),
};

void sd_class_init(SDCardClass* sc) {
    DeviceClass* dc = sc;
    dc->realize = hook<sd_realize>;
    device_class_set_props(dc, sd_properties);
    dc->vmsd = &sd_vmstate;
    dc->reset = hook<sd_card_reset>;
    dc->bus_type = TYPE_SD_BUS;
    dc->categories |= DEVICE_CATEGORY_STORAGE;
    sc->do_command = sd_card_do_command;
    sc->write_byte = sd_card_write_byte;
    sc->read_byte = sd_card_read_byte;
    sc->receive_ready = sd_receive_ready;
    sc->data_ready = sd_data_ready;
    sc->set_voltage = sd_set_voltage;
    sc->get_dat_lines = sd_get_dat_lines;
    sc->get_cmd_line = sd_get_cmd_line;
    sc->enable = sd_set_enabled;
    sc->get_inserted = sd_card_get_inserted;
    sc->get_readonly = sd_card_get_readonly;
}

const TypeRegistration<SDCard, SDCardClass> sd_card_type{{
    .name = TYPE_SD_CARD,
    .parent = TYPE_DEVICE,
    .instance_init = hook<sd_card_instance_init>,
    .class_init = hook<sd_class_init>,
}};

}  // namespace

Device* sd_init(BlockBackend* blk, bool is_spi) {
    Device* dev = zdev_new(TYPE_SD_CARD);
    LocalError err;
    if (blk && !zdev_prop_set_drive_err(dev, "drive", blk, err.out())) {
        error_report_msg("sd_init failed: %s", err.message());
        object_unref(dev);
        return nullptr;
    }
    zdev_prop_set_bit(dev, "spi", is_spi);
    // Outside the composition tree: its host owns it and resets it.
    SDCard* sd = SD_CARD(dev);
    sd_realize(sd, err.out());
    if (err) {
        error_report_msg("sd_init failed: %s", err.message());
        object_unref(dev);
        return nullptr;
    }
    sd->legacy = true;
    return dev;
}

void sd_card_plug(Bus* bus, DriveInfo* drive) {
    Device* card = zdev_new(TYPE_SD_CARD);
    if (drive) {
        zdev_prop_set_drive_err(card, "drive", blk_by_legacy_dinfo(drive), &error_fatal);
    }
    zdev_realize_and_unref(card, bus, &error_fatal);
}

void sd_set_lines(Device* card, IRQ* readonly, IRQ* insert) {
    SDCard* sd = SD_CARD(card);
    sd->readonly_cb = readonly;
    sd->inserted_cb = insert;
    zova_set_irq(readonly, sd->blk ? blk_is_read_only(sd->blk) : false);
    zova_set_irq(insert, sd->blk ? blk_is_inserted(sd->blk) : false);
}

uint8_t sd_read_byte(Device* card) { return sd_read_byte(SD_CARD(card)); }
void sd_write_byte(Device* card, uint8_t value) { sd_write_byte(SD_CARD(card), value); }
int sd_do_command(Device* card, SDRequest* request, uint8_t* response) {
    return sd_do_command(SD_CARD(card), request, response);
}

}  // namespace zova
