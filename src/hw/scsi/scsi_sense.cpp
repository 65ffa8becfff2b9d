// Sense data in its fixed and descriptor forms, the status and sense that block-layer errors and host statuses
// become, and the parse of a CDB into its length, transfer size, direction and block address.

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/util/format.h"
#include "hw/scsi/scsi.h"

namespace zova {
namespace {

uint32_t ld_be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t ld_be24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
uint32_t ld_be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | ld_be24(p + 1); }
uint64_t ld_be64(const uint8_t* p) { return uint64_t(ld_be32(p)) << 32 | ld_be32(p + 4); }

/// The length field of the CDB's group, unsigned; -1 for a group without one.
int64_t scsi_cdb_xfer(const uint8_t* buf) {
    switch (buf[0] >> 5) {
    case 0: return buf[4];
    case 1:
    case 2: return ld_be16(buf + 7);
    case 4: return ld_be32(buf + 10);
    case 5: return ld_be32(buf + 6);
    default: return -1;
    }
}

/// The block address field of the CDB's group; all ones for a group without one.
uint64_t scsi_cmd_lba(const uint8_t* buf) {
    switch (buf[0] >> 5) {
    case 0: return ld_be24(buf + 1) & 0x1fffff;
    case 1:
    case 2:
    case 5: return ld_be32(buf + 2);
    case 4: return ld_be64(buf + 2);
    default: return ~uint64_t(0);
    }
}

bool is_write_command(uint8_t op) {
    switch (op) {
    case 0x0a:  // WRITE(6)
    case 0x2a:  // WRITE(10)
    case 0x2e:  // WRITE AND VERIFY(10)
    case 0xaa:  // WRITE(12)
    case 0xae:  // WRITE AND VERIFY(12)
    case 0x8a:  // WRITE(16)
    case 0x8e:  // WRITE AND VERIFY(16)
    case 0x41:  // WRITE SAME(10)
    case 0x93:  // WRITE SAME(16)
    case 0x15:  // MODE SELECT(6)
    case 0x55:  // MODE SELECT(10)
    case 0x3b:  // WRITE BUFFER
    case 0x42:  // UNMAP
    case 0x5f:  // PERSISTENT RESERVE OUT
    case 0x2f:  // VERIFY(10), with BYTCHK
    case 0xaf:
    case 0x8f: return true;
    default: return false;
    }
}

struct CommandName {
    uint8_t opcode;
    const char* name;
};

constexpr CommandName command_names[] = {
    {0x00, "TEST_UNIT_READY"},
    {0x01, "REWIND"},
    {0x03, "REQUEST_SENSE"},
    {0x04, "FORMAT_UNIT"},
    {0x05, "READ_BLOCK_LIMITS"},
    {0x07, "REASSIGN_BLOCKS/INITIALIZE ELEMENT STATUS"},
    {0x08, "READ_6"},
    {0x0a, "WRITE_6"},
    {0x0b, "SET_CAPACITY"},
    {0x0f, "READ_REVERSE"},
    {0x10, "WRITE_FILEMARKS"},
    {0x11, "SPACE"},
    {0x12, "INQUIRY"},
    {0x14, "RECOVER_BUFFERED_DATA"},
    {0x15, "MODE_SELECT"},
    {0x16, "RESERVE"},
    {0x17, "RELEASE"},
    {0x18, "COPY"},
    {0x19, "ERASE"},
    {0x1a, "MODE_SENSE"},
    {0x1b, "START_STOP/LOAD_UNLOAD"},
    {0x1c, "RECEIVE_DIAGNOSTIC"},
    {0x1d, "SEND_DIAGNOSTIC"},
    {0x1e, "ALLOW_MEDIUM_REMOVAL"},
    {0x25, "READ_CAPACITY_10"},
    {0x28, "READ_10"},
    {0x2a, "WRITE_10"},
    {0x2b, "SEEK_10/POSITION_TO_ELEMENT"},
    {0x2e, "WRITE_VERIFY_10"},
    {0x2f, "VERIFY_10"},
    {0x30, "SEARCH_HIGH"},
    {0x31, "SEARCH_EQUAL"},
    {0x32, "SEARCH_LOW"},
    {0x33, "SET_LIMITS"},
    {0x34, "PRE_FETCH/READ_POSITION"},
    {0x35, "SYNCHRONIZE_CACHE"},
    {0x36, "LOCK_UNLOCK_CACHE"},
    {0x37, "READ_DEFECT_DATA/INITIALIZE_ELEMENT_STATUS_WITH_RANGE"},
    {0x38, "MEDIUM_SCAN"},
    {0x39, "COMPARE"},
    {0x3a, "COPY_VERIFY"},
    {0x3b, "WRITE_BUFFER"},
    {0x3c, "READ_BUFFER"},
    {0x3d, "UPDATE_BLOCK"},
    {0x3e, "READ_LONG_10"},
    {0x3f, "WRITE_LONG_10"},
    {0x40, "CHANGE_DEFINITION"},
    {0x41, "WRITE_SAME_10"},
    {0x42, "UNMAP"},
    {0x43, "READ_TOC"},
    {0x44, "REPORT_DENSITY_SUPPORT"},
    {0x46, "GET_CONFIGURATION"},
    {0x48, "SANITIZE"},
    {0x4a, "GET_EVENT_STATUS_NOTIFICATION"},
    {0x4c, "LOG_SELECT"},
    {0x4d, "LOG_SENSE"},
    {0x51, "READ_DISC_INFORMATION"},
    {0x53, "RESERVE_TRACK"},
    {0x55, "MODE_SELECT_10"},
    {0x56, "RESERVE_10"},
    {0x57, "RELEASE_10"},
    {0x5a, "MODE_SENSE_10"},
    {0x5d, "SEND_CUE_SHEET"},
    {0x5e, "PERSISTENT_RESERVE_IN"},
    {0x5f, "PERSISTENT_RESERVE_OUT"},
    {0x80, "WRITE_FILEMARKS_16"},
    {0x82, "ALLOW_OVERWRITE"},
    {0x83, "EXTENDED_COPY"},
    {0x85, "ATA_PASSTHROUGH_16"},
    {0x86, "ACCESS_CONTROL_IN"},
    {0x87, "ACCESS_CONTROL_OUT"},
    {0x88, "READ_16"},
    {0x89, "COMPARE_AND_WRITE"},
    {0x8a, "WRITE_16"},
    {0x8e, "WRITE_VERIFY_16"},
    {0x8f, "VERIFY_16"},
    {0x90, "PRE_FETCH_16"},
    {0x91, "SPACE_16/SYNCHRONIZE_CACHE_16"},
    {0x92, "LOCATE_16"},
    {0x93, "ERASE_16/WRITE_SAME_16"},
    {0x9e, "SERVICE_ACTION_IN_16"},
    {0x9f, "WRITE_LONG_16"},
    {0xa0, "REPORT_LUNS"},
    {0xa1, "BLANK/ATA_PASSTHROUGH_12"},
    {0xa3, "MAINTENANCE_IN"},
    {0xa4, "MAINTENANCE_OUT"},
    {0xa5, "MOVE_MEDIUM"},
    {0xa6, "EXCHANGE MEDIUM"},
    {0xa7, "SET_READ_AHEAD"},
    {0xa8, "READ_12"},
    {0xaa, "WRITE_12"},
    {0xab, "SERVICE_ACTION_IN_12"},
    {0xac, "ERASE_12/GET_PERFORMANCE"},
    {0xad, "READ_DVD_STRUCTURE"},
    {0xae, "WRITE_VERIFY_12"},
    {0xaf, "VERIFY_12"},
    {0xb0, "SEARCH_HIGH_12"},
    {0xb1, "SEARCH_EQUAL_12"},
    {0xb2, "SEARCH_LOW_12"},
    {0xb6, "SEND_VOLUME_TAG/SET_STREAMING"},
    {0xb7, "READ_DEFECT_DATA_12"},
    {0xb8, "READ_ELEMENT_STATUS"},
    {0xbb, "SET_CD_SPEED"},
    {0xbd, "MECHANISM_STATUS"},
    {0xbe, "READ_CD"},
    {0xbf, "SEND_DVD_STRUCTURE"},
};

}  // namespace

const char* scsi_command_name(uint8_t cmd) {
    for (const CommandName& entry : command_names) {
        if (entry.opcode == cmd) {
            return entry.name;
        }
    }
    return "*UNKNOWN*";
}

std::string scsi_bytes_text(std::span<const uint8_t> bytes) {
    std::string text;
    for (const uint8_t byte : bytes) {
        text += string_printf(" 0x%02x", byte);
    }
    return text;
}

int scsi_cdb_length(const uint8_t* buf) {
    switch (buf[0] >> 5) {
    case 0: return 6;
    case 1:
    case 2: return 10;
    case 4: return 16;
    case 5: return 12;
    default: return -1;
    }
}

int scsi_req_parse_cdb(SCSIDevice* dev, SCSICommand* cmd, const uint8_t* buf, size_t buf_len) {
    *cmd = {};
    const int len = scsi_cdb_length(buf);
    if (len < 0 || size_t(len) > buf_len) {
        return -1;
    }
    cmd->len = len;
    std::memcpy(cmd->buf, buf, size_t(len));
    const uint8_t op = buf[0];
    // In 64 bits, from the whole of the length field: a transfer can pass 2 GiB, which the bus refuses; wrapped or
    // with its top bit dropped, one of 4 GiB and a block would be taken for one of a block, and answered as done.
    int64_t xfer = scsi_cdb_xfer(buf);
    const int64_t bs = dev->blocksize ? dev->blocksize : 512;
    switch (op) {
    case 0x00:  // TEST UNIT READY
    case 0x01:  // REZERO
    case 0x1b:  // START STOP UNIT
    case 0x1e:  // PREVENT ALLOW MEDIUM REMOVAL
    case 0x35:  // SYNCHRONIZE CACHE(10)
    case 0x91:  // SYNCHRONIZE CACHE(16)
    case 0x2b:  // SEEK(10)
    case 0x04:  // FORMAT UNIT
    case 0x16:  // RESERVE(6)
    case 0x17:  // RELEASE(6)
    case 0x56:  // RESERVE(10)
    case 0x57:  // RELEASE(10)
        xfer = 0;
        break;
    case 0x08:  // READ(6)
    case 0x0a:  // WRITE(6)
        if (xfer == 0) {
            xfer = 256;
        }
        xfer *= bs;
        break;
    case 0x28:  // READ(10)
    case 0x2a:  // WRITE(10)
    case 0x2e:  // WRITE AND VERIFY(10)
    case 0x88:  // READ(16)
    case 0x8a:  // WRITE(16)
    case 0x8e:  // WRITE AND VERIFY(16)
        xfer *= bs;
        break;
    case 0xa8:  // READ(12)
    case 0xaa:  // WRITE(12)
    case 0xae:  // WRITE AND VERIFY(12)
        xfer = int64_t(ld_be32(buf + 6)) * bs;
        break;
    case 0x2f:  // VERIFY(10)
    case 0xaf:
    case 0x8f: xfer = (buf[1] & 2) ? xfer * bs : 0; break;
    case 0x41:  // WRITE SAME(10)
    case 0x93:  // WRITE SAME(16)
        xfer = (buf[1] & 1) ? 0 : bs;
        break;
    case 0x25:  // READ CAPACITY(10)
        xfer = 8;
        break;
    case 0x9e:  // SERVICE ACTION IN(16)
        xfer = ld_be32(buf + 10);
        break;
    case 0xa0:  // REPORT LUNS
    case 0xa3:  // MAINTENANCE IN
        xfer = ld_be32(buf + 6);
        break;
    case 0x12:  // INQUIRY, whose six bytes end with the allocation length
        xfer = int(ld_be16(buf + 3));
        break;
    case 0x5a:  // MODE SENSE(10)
    case 0x55:  // MODE SELECT(10)
    case 0x46:  // GET CONFIGURATION
    case 0x4a:  // GET EVENT STATUS NOTIFICATION
    case 0x43:  // READ TOC
    case 0x51:  // READ DISC INFORMATION
    case 0x4d:  // LOG SENSE
    case 0x42:  // UNMAP
    case 0x5e:  // PERSISTENT RESERVE IN
    case 0x5f:  // PERSISTENT RESERVE OUT
        xfer = int(ld_be16(buf + 7));
        break;
    case 0xad:  // READ DVD STRUCTURE
    case 0xbb:  // SET CD SPEED
        xfer = op == 0xad ? int(ld_be16(buf + 8)) : 0;
        break;
    default: break;
    }
    if (xfer < 0) {
        return -1;
    }
    cmd->xfer = size_t(xfer);
    cmd->lba = scsi_cmd_lba(buf);
    switch (op) {
    case 0x12:
    case 0x03:
    case 0xa0:
    case 0x1a:
    case 0x5a:
    case 0x46:
    case 0x4a:
    case 0x43:
    case 0x51:
    case 0x4d:
    case 0xa3:
    case 0x15:
    case 0x55:
    case 0x42:
    case 0x5f:
    case 0x5e:
    case 0xad: cmd->lba = ~uint64_t(0); break;
    default: break;
    }
    if (cmd->xfer == 0) {
        cmd->mode = SCSI_XFER_NONE;
    } else if (is_write_command(op)) {
        cmd->mode = SCSI_XFER_TO_DEV;
    } else {
        cmd->mode = SCSI_XFER_FROM_DEV;
    }
    return 0;
}

int scsi_build_sense_buf(uint8_t* buf, size_t len, SCSISense sense, bool fixed) {
    uint8_t out[SCSI_SENSE_LEN] = {};
    size_t n;
    if (fixed) {
        out[0] = 0x70;
        out[2] = sense.key;
        out[7] = 10;
        out[12] = sense.asc;
        out[13] = sense.ascq;
        n = SCSI_SENSE_LEN;
    } else {
        out[0] = 0x72;
        out[1] = sense.key;
        out[2] = sense.asc;
        out[3] = sense.ascq;
        n = 8;
    }
    n = std::min(n, len);
    std::memcpy(buf, out, n);
    return int(n);
}

int scsi_build_sense(uint8_t* buf, SCSISense sense) { return scsi_build_sense_buf(buf, SCSI_SENSE_LEN, sense, true); }

int scsi_convert_sense(const uint8_t* in_buf, int in_len, uint8_t* buf, int len, bool fixed) {
    if (in_len <= 0) {
        return scsi_build_sense_buf(buf, size_t(std::max(len, 0)), sense_code_NO_SENSE, fixed);
    }
    // Bit 1 of the response code tells the descriptor format (0x72, 0x73) from the fixed one.
    const bool in_fixed = (in_buf[0] & 2) == 0;
    if (in_fixed == fixed) {
        const int n = std::min(len, in_len);
        std::memcpy(buf, in_buf, size_t(std::max(n, 0)));
        return std::max(n, 0);
    }
    return scsi_build_sense_buf(buf, size_t(std::max(len, 0)), scsi_parse_sense_buf(in_buf, in_len), fixed);
}

SCSISense scsi_parse_sense_buf(const uint8_t* in_buf, int in_len) {
    SCSISense sense{};
    if (in_len < 1) {
        return sense;
    }
    if ((in_buf[0] & 0x7f) == 0x72 || (in_buf[0] & 0x7f) == 0x73) {
        if (in_len > 1)
            sense.key = in_buf[1] & 0x0f;
        if (in_len > 2)
            sense.asc = in_buf[2];
        if (in_len > 3)
            sense.ascq = in_buf[3];
    } else {
        if (in_len > 2)
            sense.key = in_buf[2] & 0x0f;
        if (in_len > 12)
            sense.asc = in_buf[12];
        if (in_len > 13)
            sense.ascq = in_buf[13];
    }
    return sense;
}

namespace {

/// The additional sense codes of NOT READY, ILLEGAL REQUEST and DATA PROTECT that the guest can act on.
bool scsi_sense_is_guest_recoverable_code(int asc, int ascq) {
    switch (asc << 8 | ascq) {
    case 0x1a00:  // parameter list length error
    case 0x2000:  // invalid command operation code
    case 0x2400:  // invalid field in CDB
    case 0x2500:  // logical unit not supported
    case 0x2600:  // invalid field in parameter list
    case 0x2104:  // unaligned write command
    case 0x2105:  // write boundary violation
    case 0x2106:  // attempt to read invalid data
    case 0x550e:  // insufficient zone resources
    case 0x0401:  // in process of becoming ready
    case 0x0402:  // initializing command required
        return true;
    default: return false;
    }
}

}  // namespace

bool scsi_sense_buf_is_guest_recoverable(const uint8_t* in_buf, size_t in_len) {
    if (in_len == 0) {
        return false;
    }
    const SCSISense sense = scsi_parse_sense_buf(in_buf, int(std::min<size_t>(in_len, INT32_MAX)));
    switch (sense.key) {
    case NO_SENSE:
    case 0x01:  // RECOVERED ERROR
    case UNIT_ATTENTION:
    case ABORTED_COMMAND: return true;
    case NOT_READY:
    case ILLEGAL_REQUEST:
    case DATA_PROTECT: return scsi_sense_is_guest_recoverable_code(sense.asc, sense.ascq);
    default: return false;
    }
}

int scsi_sense_to_errno(int key, int asc, int ascq) {
    switch (key) {
    case NO_SENSE:
    case 0x01:  // RECOVERED ERROR
    case UNIT_ATTENTION: return EAGAIN;
    case ABORTED_COMMAND: return ECANCELED;
    case NOT_READY:
    case ILLEGAL_REQUEST:
    case DATA_PROTECT: break;
    default: return EIO;
    }
    switch (asc << 8 | ascq) {
    case 0x1a00:
    case 0x2000:
    case 0x2400:
    case 0x2600: return EINVAL;
    case 0x2100:
    case 0x2707: return ENOSPC;
    case 0x2500: return ENOTSUP;
    case 0x3a00:
    case 0x3a01:
    case 0x3a02: return ENOMEDIUM;
    case 0x2700: return EACCES;
    case 0x0401: return EINPROGRESS;
    case 0x0402: return ENOTCONN;
    default: return EIO;
    }
}

int scsi_sense_buf_to_errno(const uint8_t* in_buf, size_t in_len) {
    if (in_len == 0) {
        return EIO;
    }
    const SCSISense sense = scsi_parse_sense_buf(in_buf, int(std::min<size_t>(in_len, INT32_MAX)));
    return scsi_sense_to_errno(sense.key, sense.asc, sense.ascq);
}

int scsi_sense_from_errno(int errno_value, SCSISense* sense) {
    switch (errno_value) {
    case 0: return GOOD;
    case EDOM: return TASK_SET_FULL;
    case EBADE: return RESERVATION_CONFLICT;
    case ENODATA: *sense = sense_code_READ_ERROR; return CHECK_CONDITION;
    case EREMOTEIO: *sense = sense_code_TARGET_FAILURE; return CHECK_CONDITION;
    case ENOMEDIUM: *sense = sense_code_NO_MEDIUM; return CHECK_CONDITION;
    case ENOMEM: *sense = sense_code_TARGET_FAILURE; return CHECK_CONDITION;
    case EINVAL: *sense = sense_code_INVALID_FIELD; return CHECK_CONDITION;
    case ENOSPC: *sense = sense_code_SPACE_ALLOC_FAILED; return CHECK_CONDITION;
    default: *sense = sense_code_IO_ERROR; return CHECK_CONDITION;
    }
}

int scsi_sense_from_host_status(uint8_t host_status, SCSISense* sense) {
    switch (host_status) {
    case SCSI_HOST_NO_LUN: *sense = sense_code_LUN_NOT_RESPONDING; return CHECK_CONDITION;
    case SCSI_HOST_BUSY: return BUSY;
    case SCSI_HOST_TIME_OUT: *sense = sense_code_COMMAND_TIMEOUT; return CHECK_CONDITION;
    case SCSI_HOST_BAD_RESPONSE: *sense = sense_code_LUN_COMM_FAILURE; return CHECK_CONDITION;
    case SCSI_HOST_ABORTED: *sense = sense_code_COMMAND_ABORTED; return CHECK_CONDITION;
    case SCSI_HOST_RESET: *sense = sense_code_RESET; return CHECK_CONDITION;
    case SCSI_HOST_TRANSPORT_DISRUPTED: *sense = sense_code_I_T_NEXUS_LOSS; return CHECK_CONDITION;
    case SCSI_HOST_TARGET_FAILURE: *sense = sense_code_TARGET_FAILURE; return CHECK_CONDITION;
    case SCSI_HOST_RESERVATION_ERROR: return RESERVATION_CONFLICT;
    case SCSI_HOST_ALLOCATION_FAILURE: *sense = sense_code_SPACE_ALLOC_FAILED; return CHECK_CONDITION;
    case SCSI_HOST_MEDIUM_ERROR: *sense = sense_code_READ_ERROR; return CHECK_CONDITION;
    default: return GOOD;
    }
}

}  // namespace zova
