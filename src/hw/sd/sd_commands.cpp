// The SD memory card's command set: the names, types and classes of the commands and application commands, and the
// state machine that runs each command the host sends, checks it against the card's state and lock, and answers it.

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstring>

#include "base/async/clock.h"
#include "base/async/timer.h"
#include "base/trace/trace.h"
#include "base/util/log.h"
#include "host/block/core/block_backend.h"
#include "hw/sd/sd.h"
#include "hw/sd/sd_internal.h"
#include "machine/device/irq.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(sdcard_normal_command, "%s %20s/ CMD%02d arg 0x%08x (state %s)");
ZOVA_TRACE_EVENT(sdcard_app_command, "%s %23s/ACMD%02d arg 0x%08x (state %s)");
ZOVA_TRACE_EVENT(sdcard_response, "%s (sz:%d)");
ZOVA_TRACE_EVENT(sdcard_inquiry_cmd41, "");
ZOVA_TRACE_EVENT(sdcard_set_blocklen, "0x%03x");

// R1 and R1b share a name because both send the same four status bytes. The return after the
// switch covers a value outside the enumerators.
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

// Indexed by command number and built at compile time. Numbers that get no name stay null, as
// entry 1 does, and sd_command_name turns those into "UNKNOWN_CMD".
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

// The same scheme for application commands. An unnamed number may still be accepted, because
// sd_app_command passes what it does not handle on to the normal commands.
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

// The mask keeps the index inside the 64 entries whatever byte comes in.
const char* sd_command_name(uint8_t cmd) { return sd_cmd_names[cmd & 63] ? sd_cmd_names[cmd & 63] : "UNKNOWN_CMD"; }

}  // namespace

// Outside the anonymous namespaces, so it has external linkage, unlike its counterpart for normal
// commands.
const char* sd_app_command_name(uint8_t cmd) {
    return sd_acmd_names[cmd & 63] ? sd_acmd_names[cmd & 63] : "UNKNOWN_ACMD";
}

namespace {

// sd_normal_command uses the type to decide whether the upper half of the argument is a card
// address. A command moved to another group here can therefore lose its address or gain one.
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

// Two decisions rest on the class. A locked card accepts classes 0 and 7, and a high-capacity card
// refuses class 6, which is CMD28 to CMD31. Each row of the table holds sixteen commands, so CMD42
// is the eleventh entry of the third row, class 7.
constexpr int sd_cmd_class(uint8_t cmd) {
    constexpr int8_t table[64] = {
        0, 0, 0,  0,  0,  9,  10, 0, 0, 0,  0, 1, 0, 0, 0, 0,  //
        2, 2, 2,  2,  3,  3,  3,  3, 4, 4,  4, 4, 6, 6, 6, 6,  //
        5, 5, 10, 10, 10, 10, 5,  9, 9, 9,  7, 7, 7, 7, 7, 7,  //
        7, 7, 10, 7,  9,  9,  9,  8, 8, 10, 8, 8, 8, 8, 8, 8,  //
    };
    return table[cmd & 63];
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

// Only logs and picks the response type. The card's state stays as it is, and sd_do_command raises
// ILLEGAL_COMMAND when it sees sd_illegal.
SDResponse sd_invalid_state_for_cmd(SDCard* sd, const SDRequest& req) {
    log_guest_error("SD: CMD%i in a wrong state: %s\n", req.cmd, sd_state_name(sd->state));
    return sd_illegal;
}

SDResponse sd_cmd_illegal(SDCard*, const SDRequest& req) {
    log_guest_error("SD: Unknown CMD%i\n", req.cmd);
    return sd_illegal;
}

// Runs one command and returns only the kind of response; sd_do_command encodes the bytes
// afterwards, so status bits set here already appear in that same answer. A data command moves no
// data itself: it sets the state, data_start and data_offset, and the byte calls carry on from
// there. On the native bus a card comes up through CMD0 (idle), ACMD41 (ready), CMD2
// (identification), CMD3 (standby) and CMD7 (transfer).
SDResponse sd_normal_command(SDCard* sd, SDRequest req) {
    if (req.cmd != 55 || sd->expecting_acmd) {
        trace_sdcard_normal_command(sd->proto_name, sd_command_name(req.cmd), req.cmd, req.arg,
                                    sd_state_name(sd->state));
    }
    // APP_CMD describes only the command that follows CMD55. An application command that falls
    // through to this function loses the flag here too, and CMD55 sets it again below.
    sd->card_status &= ~APP_CMD;
    const SDCmdType type = sd_cmd_type(req.cmd);
    // CMD3 is named separately because its type is sd_bcr, which would otherwise give 0. For an
    // addressed command, argument 0x12340000 yields 0x1234.
    const uint16_t rca = (type == sd_ac || type == sd_adtc || req.cmd == 3) ? uint16_t(req.arg >> 16) : 0;
    // High-capacity cards are addressed in blocks, others in bytes. The widening comes before the
    // multiplication, so a block whose byte address exceeds 32 bits is not cut short.
    const uint64_t addr = sd_is_high_capacity(sd) ? uint64_t(req.arg) * HWBLOCK_SIZE : req.arg;
    // A block count from CMD23 holds only for a CMD18 or CMD25 that comes straight after it. Any
    // other command drops it, even a status poll or the CMD55 in front of an application command.
    if (req.cmd != 18 && req.cmd != 25 && sd->multi_blk_cnt != 0) {
        sd->multi_blk_cnt = 0;
    }
    if (sd_cmd_class(req.cmd) == 6 && sd_is_high_capacity(sd)) {
        return sd_illegal;
    }

    switch (req.cmd) {
    case 0:
        // CMD0 does not wake an inactive card: the state stays and the reset is skipped, though
        // the response type is the same.
        if (sd->state != sd_inactive_state) {
            sd->state = sd_idle_state;
            sd_card_reset(sd);
        }
        return sd->spi ? sd_r1 : sd_r0;
    // No voltage negotiation here. An SPI card goes straight to the transfer state, since it has
    // no identification and selection steps; a native card still has to pass through CMD2, CMD3
    // and CMD7.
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
        // Standby is accepted as well, so a host may repeat CMD3 after the card has been
        // identified.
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
        // The mode was worked out by sd_do_command from the state before this command, so this
        // admits every state from standby onward, not just transfer.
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
        // CMD7 reaches all cards on the bus: the one whose address matches becomes selected and
        // the others deselect. A standby card that is not addressed returns sd_r0, which is
        // silence without an error, whereas selecting a card already in transfer is an illegal
        // command.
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
        // Cards before version 2 do not know CMD8. The missing answer is how a host tells them
        // apart, so this must stay a rejection.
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
        // Cleared first, so a rejected range cannot leave an earlier value behind. Argument 0x1aa
        // gives 0x1 after the shift, one bit, and is echoed whole as 0x000001aa. Argument 0x3aa
        // gives 0x3, two bits, so a native card stays silent and an SPI card answers with zero.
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
            // In standby the register travels in the response itself, and only the addressed card
            // may drive it.
            if (sd->rca != rca) {
                return sd_r0;
            }
            return csd ? sd_r2_s : sd_r2_i;
        case sd_transfer_state:
            if (!sd->spi) {
                break;
            }
            // SPI has no 16-byte response, so the register goes out as a data block instead: it is
            // copied into the buffer, the card enters the sending state, and the command itself
            // gets an R1.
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
        // Legal only while a transfer runs, in either direction. A CMD12 that arrives after the
        // card has returned to transfer is rejected.
        if (sd->state != sd_sendingdata_state && sd->state != sd_receivingdata_state) {
            return sd_invalid_state_for_cmd(sd, req);
        }
        sd->state = sd_transfer_state;
        return sd_r1b;
    case 13:
        if (sd->mode != sd_data_transfer_mode) {
            return sd_invalid_state_for_cmd(sd, req);
        }
        // SPI cards are not addressed by RCA, so the comparison is left out for them. On the
        // native bus a card that is not addressed must not answer.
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
            // A bad length is not an illegal command: the host gets its R1, with the error as a
            // bit in that status.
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
        // If the range check fails, the card stays in transfer and no data phase begins, yet R1 is
        // still sent. Single and multiple reads start identically; current_cmd, recorded by
        // sd_do_command, is what distinguishes them later.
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
        // data_start is left alone, because a tuning block comes from no address on the card.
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
        // This runs after the clearing at the top of the function, so a second CMD23 simply
        // replaces the first count.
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
            // Restarted for each write command, so ACMD22 reports the blocks of the latest write
            // and not a running total.
            sd->blk_written = 0;
            // Protection by group is tested only on standard-capacity cards. The state has already
            // moved to receiving, so a violation shows up as a status bit in the R1 and not as a
            // refused command.
            if (sd_card_is_sdsc(sd) && wp_group_test(sd, sd_addr_to_wpnum(addr))) {
                sd->card_status |= WP_VIOLATION;
            }
            // Either of these two CSD bits protects the whole card, whatever its capacity. CMD38
            // tests the same pair before erasing.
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
    // The three commands only open an incoming transfer from offset 0. What the bytes mean depends
    // on current_cmd, which sd_do_command updates because the state changes here.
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
        // A length of 1 is enough, since any address inside a group selects the whole group.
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
        // High-capacity cards were turned away above by class 6, so here req.arg is a byte address
        // and equals addr.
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
    // Both only record a bound, without a range check. The raw argument is kept rather than addr,
    // so on a high-capacity card the bounds are block numbers.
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
        // Tested before anything is touched: a protected card reports the violation, erases
        // nothing and never leaves transfer.
        if (sd->csd[14] & 0x30) {
            sd->card_status |= WP_VIOLATION;
            return sd_r1b;
        }
        // The card is back in transfer before this function returns, so the host can send its next
        // command at once.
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
            // A nonzero address in idle is only logged. The comparison below still decides whether
            // the card answers.
            if (rca) {
                log_guest_error("SD: illegal RCA 0x%04x for APP_CMD\n", rca);
            }
            break;
        default: break;
        }
        if (!sd->spi && sd->rca != rca) {
            return sd_r0;
        }
        // Consumed by the next sd_do_command call, which sends that command to sd_app_command. A
        // card that was not addressed has returned already and will treat the next command as a
        // normal one.
        sd->expecting_acmd = true;
        sd->card_status |= APP_CMD;
        return sd_r1;
    case 56:
        if (sd->state != sd_transfer_state) {
            return sd_invalid_state_for_cmd(sd, req);
        }
        sd->data_offset = 0;
        // Bit 0 of the argument gives the direction: 1 makes the card send, 0 makes it receive.
        sd->state = (req.arg & 1) ? sd_sendingdata_state : sd_receivingdata_state;
        return sd_r1;
    case 58:
        if (!sd->spi) {
            return sd_cmd_illegal(sd, req);
        }
        return sd_r3;
    // Accepted without effect, as the CRC of a request is not checked.
    case 59:
        if (!sd->spi) {
            return sd_cmd_illegal(sd, req);
        }
        return sd_r1;
    default: return sd_cmd_illegal(sd, req);
    }
}

// Runs the command after CMD55. Numbers without an application meaning here fall through to
// sd_normal_command, so CMD55 followed by CMD17 is an ordinary read.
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
        // The bus width sits in the top two bits of the first status byte and the other six are
        // kept. With that byte at 0x00, argument 2 makes it 0x80.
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
            // A count of 0x102 is stored as 00 00 01 02.
            sd->data[size_t(i)] = uint8_t(sd->blk_written >> (8 * (3 - i)));
        }
        sd->state = sd_sendingdata_state;
        sd->data_start = 0;
        sd->data_offset = 0;
        return sd_r1;
    // Both are accepted for the host's sake and change nothing on the card.
    case 23:
    case 42:
        if (sd->state != sd_transfer_state) {
            return wrong_state();
        }
        return sd_r1;
    case 41:
        if (sd->spi) {
            // An SPI card skips the voltage negotiation and is usable after a single ACMD41.
            sd->state = sd_transfer_state;
            return sd_r1;
        }
        if (sd->state != sd_idle_state) {
            return wrong_state();
        }
        if (!(sd->ocr & OCR_POWER_UP)) {
            // A host that names a voltage window powers the card up at once, and the pending timer
            // is cancelled so that power-up does not happen a second time. An argument without
            // window bits is only an enquiry and starts the delayed power-up.
            if (req.arg & ACMD41_ENQUIRY_MASK) {
                timer_cancel(&sd->ocr_power_timer);
                sd_ocr_powerup(sd);
            } else {
                trace_sdcard_inquiry_cmd41();
                // A timer already running is left alone; rearming it on each enquiry would let a
                // polling host postpone power-up forever.
                if (!timer_pending(&sd->ocr_power_timer)) {
                    timer_arm_ns(&sd->ocr_power_timer, zova_clock_now_ns(ZovaClockType::Virtual) + OCR_POWER_DELAY_NS);
                }
            }
        }
        // The card becomes ready only if its window and the host's share a bit. An enquiry has no
        // window bits, so it always leaves the card idle.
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
    // Listed so that they do not reach the default: ACMD18 or ACMD25 would otherwise start an
    // ordinary multiple read or write.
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

// After CMD55 only ACMD41 and ACMD42 pass. Otherwise CMD16 and CMD55 pass by number, and the rest
// need class 0 or 7; CMD42, which carries the unlock data, is in class 7, while reads such as
// CMD17 are in class 2 and fail.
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

}  // namespace

// Entry point for a command: checks the lock, derives the mode, runs the command, then encodes the
// answer. Returns 0, 4 or 16 bytes. A return of 0 may mean a card that is not ready, a command
// that has no response, or a rejected one.
int sd_do_command(SDCard* sd, SDRequest* req, uint8_t* response) {
    if (!sd_card_ready(sd)) {
        return 0;
    }
    if (req->cmd >= 64) {
        log_guest_error("SD: incorrect command 0x%02x\n", req->cmd);
        // Written back to the caller's request, so 65 continues as CMD1 and the caller sees 1
        // afterwards.
        req->cmd &= 0x3f;
    }
    SDResponse rtype;
    // Taken before the command runs, because both the status field and the choice of current_cmd
    // need the state the command found.
    int32_t last_state = sd->state;
    if ((sd->card_status & CARD_IS_LOCKED) && !cmd_valid_while_locked(sd, req->cmd)) {
        sd->card_status |= ILLEGAL_COMMAND;
        // The refused command uses up the CMD55 before it, so the next one is read as a normal
        // command.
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
            // Must be cleared before the dispatch. CMD55 can itself arrive as the application
            // command and sets the flag again, and clearing it afterwards would lose that.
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
                // Only the number is kept, not whether it was an application command. That
                // suffices because ACMD13, ACMD22 and ACMD51 send data while the normal commands
                // with those numbers start no transfer.
                sd->current_cmd = req->cmd;
            }
            sd->card_status &= ~CARD_STATUS_CURRENT_STATE;
            // The status reports the state in which the command arrived, not the one it led to: a
            // CMD17 sent in transfer answers with transfer although the card is now sending. An
            // inactive card leaves the field at zero.
            if (last_state != sd_inactive_state) {
                sd->card_status |= uint32_t(last_state) << 9;
            }
        }
    }

    int rsplen = 0;
    // Most significant byte first, as responses travel on the command line. It also sets the
    // length, so a case that uses it need not.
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
        // Cleared only after the status has been copied out, so the host sees these bits once.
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
        // Set after the register was sent, so the first CMD1 can still report the card as busy and
        // the next one reports it powered up.
        if (req->cmd == 1) {
            sd->ocr |= OCR_POWER_UP;
        }
        break;
    case sd_r6: {
        // Squeezes the 32-bit status into 16 bits: bits 23 and 22 move to 15 and 14, bit 19 moves
        // to 13, and bits 12 to 0 stay. A status of 0x00400500 becomes 0x4500.
        const uint32_t status =
            ((sd->card_status >> 8) & 0xc000) | ((sd->card_status >> 6) & 0x2000) | (sd->card_status & 0x1fff);
        // Bits 19, 5 and 3 have just been reported in the packed status, which was computed before
        // this line.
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
    // A rejected command has sent no status, so its error bits are kept for a later response to
    // carry.
    if (rtype != sd_illegal) {
        sd->card_status &= ~CARD_STATUS_RESPONSE_CLEAR;
    }
    return rsplen;
}

}  // namespace zova
