// What the files of the SD memory card share: its states, modes and responses, the bits of its status and
// operation conditions registers, the card's record, and the calls between its command set and the rest of the card.

#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "base/async/timer.h"
#include "hw/sd/sd.h"
#include "machine/device/device.h"

namespace zova {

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
    /// Whether the drive holds its medium, as the block layer last said: it is asked at each command and at the
    /// first byte of each block of data, and it tells of every change. The bytes between go by this.
    bool medium = false;
    bool enable = true;
    uint8_t dat_lines = 0xf;
    bool cmd_line = true;
};

// sd.cpp: the registers and the data path.
const char* sd_state_name(int32_t state);
bool sd_is_high_capacity(const SDCard* sd);
bool sd_card_is_sdsc(const SDCard* sd);
void sd_ocr_powerup(SDCard* sd);
uint64_t sd_addr_to_wpnum(uint64_t addr);
bool wp_group_test(const SDCard* sd, uint64_t group);
void wp_group_assign(SDCard* sd, uint64_t group, bool value);
void sd_card_reset(SDCard* sd);
bool sd_range_check(SDCard* sd, const char* desc, uint64_t addr, uint32_t length);
void sd_erase(SDCard* sd);
uint32_t sd_wpbits(SDCard* sd, uint64_t addr);
void sd_function_switch(SDCard* sd, uint32_t arg);
bool sd_card_ready(SDCard* sd);

// sd_commands.cpp: the command set.
const char* sd_app_command_name(uint8_t cmd);
int sd_do_command(SDCard* sd, SDRequest* req, uint8_t* response);

}  // namespace zova
