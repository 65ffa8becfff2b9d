// An SD card in SPI mode: the adapter frames commands from the host's byte stream, sends them to the card on its
// SD bus, turns the card's native responses into SPI responses, and wraps read blocks in start tokens and
// CRC16 and unwraps written ones. Every transfer exchanges one byte.

#include <cerrno>
#include <cstdio>

#include "base/util/crc.h"
#include "base/util/error_report.h"
#include "base/vmstate/vmstate.h"
#include "hw/sd/sd.h"
#include "hw/ssi/ssi.h"
#include "machine/device/bus.h"

namespace zova {
namespace {

// The protocol's states; the values are in saved state.
enum SSISDMode : uint32_t {
    SSI_SD_CMD = 0,
    SSI_SD_CMDARG,
    SSI_SD_PREP_RESP,
    SSI_SD_RESPONSE,
    SSI_SD_PREP_DATA,
    SSI_SD_DATA_START,
    SSI_SD_DATA_READ,
    SSI_SD_DATA_CRC16,
    SSI_SD_DATA_WRITE,
    SSI_SD_SKIP_CRC16,
};

constexpr uint8_t SSI_TOKEN_SINGLE = 0xfe;
constexpr uint8_t SSI_TOKEN_MULTI_WRITE = 0xfc;
constexpr uint8_t SSI_TOKEN_STOP_TRAN = 0xfd;
constexpr uint8_t SSI_SDR_ILLEGAL_COMMAND = 0x04;
constexpr uint8_t DATA_RESPONSE_ACCEPTED = 0x05;
constexpr uint8_t CMD12_FIRST_BYTE = 0x4c;
constexpr int BLOCK_SIZE = 512;

// The card status bits that the SPI status reports.
constexpr uint32_t OUT_OF_RANGE = 1u << 31;
constexpr uint32_t ADDRESS_ERROR = 1u << 30;
constexpr uint32_t BLOCK_LEN_ERROR = 1u << 29;
constexpr uint32_t ERASE_SEQ_ERROR = 1u << 28;
constexpr uint32_t ERASE_PARAM = 1u << 27;
constexpr uint32_t WP_VIOLATION = 1u << 26;
constexpr uint32_t CARD_IS_LOCKED = 1u << 25;
constexpr uint32_t LOCK_UNLOCK_FAILED = 1u << 24;
constexpr uint32_t COM_CRC_ERROR = 1u << 23;
constexpr uint32_t ILLEGAL_COMMAND = 1u << 22;
constexpr uint32_t CARD_ECC_FAILED = 1u << 21;
constexpr uint32_t CC_ERROR = 1u << 20;
constexpr uint32_t SD_ERROR = 1u << 19;
constexpr uint32_t CSD_OVERWRITE = 1u << 16;
constexpr uint32_t WP_ERASE_SKIP = 1u << 15;
constexpr uint32_t ERASE_RESET = 1u << 13;

struct SSISDState : SSIPeripheral {
    uint32_t mode = SSI_SD_CMD;
    int32_t cmd = 0;
    uint8_t cmdarg[4] = {};
    uint8_t response[5] = {};
    uint16_t crc16 = 0;
    int32_t read_bytes = 0;
    int32_t write_bytes = 0;
    int32_t arglen = 0;
    int32_t response_pos = 0;
    int32_t stopping = 0;
    SDBus sdbus;
};

// The 16-bit R1/R2 status of SPI mode, from the card's native status.
uint16_t ssi_sd_status(uint32_t cardstatus) {
    uint16_t status = 0;
    const auto set = [&](bool condition, int bit) {
        if (condition) {
            status |= uint16_t(1u << bit);
        }
    };
    // Parameter error. (A mask of the low status bits would take APP_CMD, which every CMD55 sets, for one.)
    set(cardstatus & BLOCK_LEN_ERROR, 14);
    set(cardstatus & ADDRESS_ERROR, 13);
    set(cardstatus & ERASE_SEQ_ERROR, 12);
    set(cardstatus & COM_CRC_ERROR, 11);
    set(cardstatus & ILLEGAL_COMMAND, 10);
    set(cardstatus & ERASE_RESET, 9);
    set(((cardstatus >> 9) & 0xf) < 4, 8);  // still in the identification states: idle
    set(cardstatus & (OUT_OF_RANGE | CSD_OVERWRITE), 7);
    set(cardstatus & ERASE_PARAM, 6);
    set(cardstatus & WP_VIOLATION, 5);
    set(cardstatus & CARD_ECC_FAILED, 4);
    set(cardstatus & CC_ERROR, 3);
    set(cardstatus & SD_ERROR, 2);
    set(cardstatus & (LOCK_UNLOCK_FAILED | WP_ERASE_SKIP), 1);
    set(cardstatus & CARD_IS_LOCKED, 0);
    return status;
}

void ssi_sd_do_command(SSISDState* s) {
    SDRequest request;
    request.cmd = uint8_t(s->cmd);
    request.arg =
        uint32_t(s->cmdarg[0]) << 24 | uint32_t(s->cmdarg[1]) << 16 | uint32_t(s->cmdarg[2]) << 8 | s->cmdarg[3];
    uint8_t longresp[16];
    const int len = sdbus_do_command(&s->sdbus, &request, longresp);
    if (len <= 0) {
        s->arglen = 1;
        s->response[0] = SSI_SDR_ILLEGAL_COMMAND;
    } else if (s->cmd == 8 || s->cmd == 58) {
        // CMD8 and CMD58 answer R7 and R3: the status byte and four more.
        s->arglen = 5;
        s->response[0] = 1;
        for (int i = 0; i < 4; i++) {
            s->response[1 + i] = longresp[i];
        }
    } else if (len != 4) {
        error_print_fmt("ssi_sd: error: Unexpected response to cmd %d\n", s->cmd);
        s->arglen = 1;
        s->response[0] = SSI_SDR_ILLEGAL_COMMAND;
    } else {
        const uint32_t cardstatus =
            uint32_t(longresp[0]) << 24 | uint32_t(longresp[1]) << 16 | uint32_t(longresp[2]) << 8 | longresp[3];
        // CMD13 answers R2, the others R1; R1b commands have no data to look for.
        s->arglen = s->cmd == 13 ? 2 : 1;
        if (s->cmd == 28 || s->cmd == 29 || s->cmd == 38) {
            s->stopping = 1;
        }
        const uint16_t status = ssi_sd_status(cardstatus);
        s->response[0] = uint8_t(status >> 8);
        s->response[1] = uint8_t(status);
    }
    s->mode = SSI_SD_PREP_RESP;
    s->response_pos = 0;
}

uint32_t ssi_sd_transfer(SSISDState* s, uint32_t val) {
    // CMD12 ends a read at once.
    if (s->mode == SSI_SD_PREP_DATA || s->mode == SSI_SD_DATA_START || s->mode == SSI_SD_DATA_READ ||
        s->mode == SSI_SD_DATA_CRC16) {
        if (val == CMD12_FIRST_BYTE) {
            s->stopping = 1;
            s->mode = SSI_SD_CMDARG;
            s->cmd = 12;
            s->arglen = 0;
            // The next block read starts a fresh block and a fresh CRC.
            s->read_bytes = 0;
            s->crc16 = 0;
            return 0xff;
        }
    }

    switch (s->mode) {
    case SSI_SD_CMD:
        switch (val) {
        case 0xff: return 0xff;
        case SSI_TOKEN_SINGLE:
        case SSI_TOKEN_MULTI_WRITE: s->mode = SSI_SD_DATA_WRITE; return 0xff;
        case SSI_TOKEN_STOP_TRAN: {
            // The end of a multiple-block write; the card's busy answer is kept but not sent.
            SDRequest request;
            request.cmd = 12;
            request.arg = 0;
            uint8_t longresp[16];
            s->arglen = 1;
            s->response[0] = sdbus_do_command(&s->sdbus, &request, longresp) > 0 ? 0xff : 0;
            return 0xff;
        }
        default: break;
        }
        s->cmd = int32_t(val & 0x3f);
        s->mode = SSI_SD_CMDARG;
        s->arglen = 0;
        return 0xff;
    case SSI_SD_CMDARG:
        if (s->arglen == 4) {
            // The CRC byte, which is not checked.
            ssi_sd_do_command(s);
        } else {
            s->cmdarg[s->arglen++] = uint8_t(val);
        }
        return 0xff;
    case SSI_SD_PREP_RESP: s->mode = SSI_SD_RESPONSE; return 0xff;
    case SSI_SD_RESPONSE:
        if (s->response_pos < s->arglen) {
            return s->response[s->response_pos++];
        }
        if (s->stopping) {
            s->stopping = 0;
            s->mode = SSI_SD_CMD;
            return 0xff;
        }
        s->mode = sdbus_data_ready(&s->sdbus) ? SSI_SD_DATA_START : SSI_SD_CMD;
        return 0xff;
    case SSI_SD_PREP_DATA: s->mode = SSI_SD_DATA_START; return 0xff;
    case SSI_SD_DATA_START:
        s->mode = SSI_SD_DATA_READ;
        s->response_pos = 0;
        return SSI_TOKEN_SINGLE;
    case SSI_SD_DATA_READ: {
        const uint8_t b = sdbus_read_byte(&s->sdbus);
        s->read_bytes++;
        s->crc16 = crc_ccitt_update(s->crc16, std::span(&b, 1));
        if (!sdbus_data_ready(&s->sdbus) || s->read_bytes == BLOCK_SIZE) {
            s->mode = SSI_SD_DATA_CRC16;
        }
        return b;
    }
    case SSI_SD_DATA_CRC16: {
        const uint8_t b = uint8_t(s->crc16 >> 8);
        s->crc16 = uint16_t(s->crc16 << 8);
        s->response_pos++;
        if (s->response_pos == 2) {
            // A multiple-block read goes on with the next block.
            s->mode = (s->read_bytes == BLOCK_SIZE && s->cmd != 17) ? SSI_SD_PREP_DATA : SSI_SD_CMD;
            s->read_bytes = 0;
            s->response_pos = 0;
        }
        return b;
    }
    case SSI_SD_DATA_WRITE:
        sdbus_write_byte(&s->sdbus, uint8_t(val));
        s->write_bytes++;
        if (!sdbus_receive_ready(&s->sdbus) || s->write_bytes == BLOCK_SIZE) {
            s->mode = SSI_SD_SKIP_CRC16;
            s->response_pos = 0;
        }
        return val;
    case SSI_SD_SKIP_CRC16:
        // The written block's CRC is not checked.
        if (++s->response_pos == 2) {
            s->mode = SSI_SD_RESPONSE;
            s->write_bytes = 0;
            s->arglen = 1;
            s->response[0] = DATA_RESPONSE_ACCEPTED;
            s->response_pos = 0;
        }
        return 0xff;
    default: return 0xff;  // a state no stream can leave behind: refused on load
    }
}

void ssi_sd_realize(SSISDState* s, Error**) { zbus_init(&s->sdbus, TYPE_SD_BUS, s, "sd-bus"); }

void ssi_sd_reset(SSISDState* s) {
    s->mode = SSI_SD_CMD;
    s->cmd = 0;
    for (uint8_t& b : s->cmdarg) {
        b = 0;
    }
    for (uint8_t& b : s->response) {
        b = 0;
    }
    s->crc16 = 0;
    s->read_bytes = 0;
    s->write_bytes = 0;
    s->arglen = 0;
    s->response_pos = 0;
    s->stopping = 0;
}

// The positions and lengths index the argument and response bytes.
int ssi_sd_post_load(SSISDState* s, int) {
    if (s->mode > SSI_SD_SKIP_CRC16) {
        return -EINVAL;
    }
    // With all four argument bytes taken the adapter waits for the CRC byte, which stores nothing.
    if (s->mode == SSI_SD_CMDARG && uint32_t(s->arglen) > 4) {
        return -EINVAL;
    }
    // Both response states send response[response_pos] while it is below arglen, busy or not.
    if ((s->mode == SSI_SD_PREP_RESP || s->mode == SSI_SD_RESPONSE) &&
        (uint32_t(s->response_pos) > 4 || uint32_t(s->arglen) > 5)) {
        return -EINVAL;
    }
    return 0;
}

constexpr VMStateField ssi_sd_fields[] = {
    VMSTATE(SSISDState, mode),
    VMSTATE(SSISDState, cmd),
    VMSTATE(SSISDState, cmdarg),
    VMSTATE(SSISDState, response),
    VMSTATE(SSISDState, crc16),
    VMSTATE(SSISDState, read_bytes),
    VMSTATE(SSISDState, write_bytes),
    VMSTATE(SSISDState, arglen),
    VMSTATE(SSISDState, response_pos),
    VMSTATE(SSISDState, stopping),
    VMSTATE_PARENT_NAMED(SSISDState, SSIPeripheral, vmstate_ssi_peripheral, "ssidev"),
};

constexpr VMStateDescription ssi_sd_vmstate{
    .name = "ssi_sd",
    .version_id = 7,
    .minimum_version_id = 7,
    .post_load = hook<ssi_sd_post_load>,
    .fields = ssi_sd_fields,
};

void ssi_sd_class_init(SSIPeripheralClass* k, void*) {
    k->realize = hook<ssi_sd_realize>;
    k->transfer = hook<ssi_sd_transfer>;
    k->cs_polarity = SSI_CS_LOW;
    k->vmsd = &ssi_sd_vmstate;
    k->reset = hook<ssi_sd_reset>;
    // The board makes it, with the card.
    k->user_creatable = false;
}

const TypeRegistration<SSISDState, SSIPeripheralClass> ssi_sd_type{{
    .name = "ssi-sd",
    .parent = TYPE_SSI_PERIPHERAL,
    .class_init = hook<ssi_sd_class_init>,
}};

}  // namespace
}  // namespace zova
