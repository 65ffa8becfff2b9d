// CDB parsing into length, transfer size, direction and block address, and the sense data built from codes,
// errors and host statuses.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "hw/scsi/scsi.h"

namespace zova {
namespace {

// Table-driven checks of the CDB parser and the sense helpers. Rows of this struct hold raw CDB
// bytes with the values that parsing must yield, and two smaller tests cover refused CDBs and
// opcode names. The sense tests build a buffer in fixed or descriptor form and parse it back, so
// builder and parser are held against each other, while a few raw bytes pin the layout itself. The
// last two tests map errno values and host statuses to a SCSI status with sense, and sense back to
// an errno. Each test makes its own device and buffers, so their order does not matter.
struct ParseCase {
    const char* name;
    std::vector<uint8_t> cdb;
    int len;
    // In bytes, whereas lba counts blocks.
    size_t xfer;
    uint64_t lba;
    SCSIXferMode mode;
};

TEST(ScsiParse, CommandsGiveTheirLengthSizeDirectionAndAddress) {
    // All ones marks a command that carries no block address; zero cannot serve because it is a
    // real address.
    constexpr uint64_t none = ~uint64_t(0);
    // Multi-byte CDB fields are big-endian. In read(10), bytes 2 to 5 give address 0x1000 and
    // bytes 7 and 8 give 8 blocks, so 8 * 512 = 4096 bytes. In write(16), the address fills bytes
    // 2 to 9, and the 1 in byte 5 stands for 1 << 32.
    const ParseCase cases[] = {
        {"test unit ready", {0x00, 0, 0, 0, 0, 0}, 6, 0, 0, SCSI_XFER_NONE},
        {"inquiry", {0x12, 0, 0, 0x01, 0x00, 0}, 6, 256, none, SCSI_XFER_FROM_DEV},
        {"read(6) of 0 blocks is 256", {0x08, 0x01, 0x02, 0x03, 0, 0}, 6, 256 * 512, 0x10203, SCSI_XFER_FROM_DEV},
        {"read(10)", {0x28, 0, 0, 0, 0x10, 0, 0, 0, 8, 0}, 10, 8 * 512, 0x1000, SCSI_XFER_FROM_DEV},
        {"write(10)", {0x2a, 0, 0, 0, 0, 7, 0, 0, 1, 0}, 10, 512, 7, SCSI_XFER_TO_DEV},
        {"write(16)",
         {0x8a, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0},
         16,
         1024,
         uint64_t(1) << 32,
         SCSI_XFER_TO_DEV},
        {"read(12)", {0xa8, 0, 0, 0, 0, 9, 0, 0, 0, 3, 0, 0}, 12, 3 * 512, 9, SCSI_XFER_FROM_DEV},
        {"read capacity(10)", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 10, 8, 0, SCSI_XFER_FROM_DEV},
        {"read capacity(16)", {0x9e, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 16, 32, 0, SCSI_XFER_FROM_DEV},
        {"report luns", {0xa0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0}, 12, 16, none, SCSI_XFER_FROM_DEV},
        {"synchronize cache", {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 10, 0, 0, SCSI_XFER_NONE},
        {"mode select(6)", {0x15, 0x10, 0, 0, 24, 0}, 6, 24, none, SCSI_XFER_TO_DEV},
    };
    SCSIDevice dev;
    // Scales the block counts of reads and writes into bytes. Lengths already given in bytes, such
    // as the 0x0100 of inquiry, must stay 256.
    dev.blocksize = 512;
    for (const ParseCase& c : cases) {
        SCSICommand cmd;
        ASSERT_EQ(scsi_req_parse_cdb(&dev, &cmd, c.cdb.data(), c.cdb.size()), 0) << c.name;
        EXPECT_EQ(cmd.len, c.len) << c.name;
        EXPECT_EQ(cmd.xfer, c.xfer) << c.name;
        EXPECT_EQ(cmd.lba, c.lba) << c.name;
        EXPECT_EQ(cmd.mode, c.mode) << c.name;
    }
}

TEST(ScsiParse, ShortOrReservedCommandsAreRefused) {
    SCSIDevice dev;
    dev.blocksize = 512;
    SCSICommand cmd;
    // Opcode 0x28 calls for 10 bytes and only 5 are passed, so the parser has to compare the
    // length with the opcode.
    const uint8_t read10[] = {0x28, 0, 0, 0, 0};
    EXPECT_LT(scsi_req_parse_cdb(&dev, &cmd, read10, sizeof(read10)), 0);
    // The top three bits of an opcode select its group, and 0x60 >> 5 is 3, which is reserved. All
    // 16 bytes are present, so a short buffer cannot be the reason for the refusal.
    const uint8_t reserved_group[16] = {0x60};
    EXPECT_LT(scsi_req_parse_cdb(&dev, &cmd, reserved_group, sizeof(reserved_group)), 0);
}

TEST(ScsiParse, CommandsHaveTheirNamesAndOthersAreUnknown) {
    const std::pair<uint8_t, const char*> cases[] = {
        {0x00, "TEST_UNIT_READY"}, {0x28, "READ_10"},   {0xbf, "SEND_DVD_STRUCTURE"},
        {0x02, "*UNKNOWN*"},       {0xc0, "*UNKNOWN*"}, {0xff, "*UNKNOWN*"},
    };
    for (const auto& [opcode, name] : cases) {
        // The cast makes a failure print the opcode as a number instead of a character.
        EXPECT_STREQ(scsi_command_name(opcode), name) << int(opcode);
    }
}

TEST(ScsiSense, FixedAndDescriptorFormsCarryTheSameCodes) {
    uint8_t fixed[SCSI_SENSE_BUF_SIZE] = {};
    // 18 is the 8-byte header plus the 10 additional bytes that byte 7 announces.
    ASSERT_EQ(scsi_build_sense_buf(fixed, sizeof(fixed), sense_code_LBA_OUT_OF_RANGE, true), 18);
    EXPECT_EQ(fixed[0], 0x70);
    EXPECT_EQ(fixed[7], 10);
    EXPECT_EQ(scsi_parse_sense_buf(fixed, 18), sense_code_LBA_OUT_OF_RANGE);
    uint8_t desc[SCSI_SENSE_BUF_SIZE] = {};
    ASSERT_EQ(scsi_build_sense_buf(desc, sizeof(desc), sense_code_MEDIUM_CHANGED, false), 8);
    EXPECT_EQ(desc[0], 0x72);
    EXPECT_EQ(scsi_parse_sense_buf(desc, 8), sense_code_MEDIUM_CHANGED);
    // A short buffer gets what fits, never more.
    uint8_t small[14] = {};
    // Fixed form keeps the key in byte 2, ASC in byte 12 and ASCQ in byte 13, so 14 bytes is the
    // shortest buffer from which all three can still be parsed.
    EXPECT_EQ(scsi_build_sense_buf(small, sizeof(small), sense_code_IO_ERROR, true), 14);
    EXPECT_EQ(scsi_parse_sense_buf(small, 14), sense_code_IO_ERROR);
}

TEST(ScsiSense, ConversionCopiesTheWantedFormatAndRebuildsTheOther) {
    const uint8_t desc[] = {0x72, 0x05, 0x24, 0x00, 0, 0, 0, 0};
    uint8_t out[SCSI_SENSE_BUF_SIZE];
    // The input is in descriptor form, so 8 bytes become 18: the codes are parsed and laid out
    // anew.
    ASSERT_EQ(scsi_convert_sense(desc, sizeof desc, out, sizeof out, true), 18);
    EXPECT_EQ(scsi_parse_sense_buf(out, 18), sense_code_INVALID_FIELD);
    EXPECT_EQ(out[0], 0x70);
    // Here the format already matches, so the bytes are copied and cut to the 4 that fit.
    ASSERT_EQ(scsi_convert_sense(desc, sizeof desc, out, 4, false), 4);
    EXPECT_EQ(std::memcmp(out, desc, 4), 0);
    // No sense at all is NO SENSE in either format.
    EXPECT_EQ(scsi_convert_sense(nullptr, 0, out, sizeof out, false), 8);
    EXPECT_EQ(scsi_parse_sense_buf(out, 8), sense_code_NO_SENSE);
    EXPECT_EQ(scsi_build_sense(out, sense_code_NO_MEDIUM), 18);
    EXPECT_EQ(scsi_parse_sense_buf(out, 18), sense_code_NO_MEDIUM);
}

TEST(ScsiSense, ErrorsAndHostStatusesBecomeStatusAndSense) {
    SCSISense sense{};
    EXPECT_EQ(scsi_sense_from_errno(0, &sense), GOOD);
    EXPECT_EQ(scsi_sense_from_errno(ENOSPC, &sense), CHECK_CONDITION);
    EXPECT_EQ(sense, sense_code_SPACE_ALLOC_FAILED);
    EXPECT_EQ(scsi_sense_from_errno(EIO, &sense), CHECK_CONDITION);
    EXPECT_EQ(sense, sense_code_IO_ERROR);
    EXPECT_EQ(scsi_sense_from_errno(EBADE, &sense), RESERVATION_CONFLICT);
    EXPECT_EQ(scsi_sense_from_host_status(SCSI_HOST_BUSY, &sense), BUSY);
    EXPECT_EQ(scsi_sense_from_host_status(SCSI_HOST_RESERVATION_ERROR, &sense), RESERVATION_CONFLICT);
    // Key, ASC and ASCQ as SPC lists them for each way that a host adapter can lose a command.
    const struct {
        uint8_t host_status;
        SCSISense sense;
    } checked[] = {
        {SCSI_HOST_NO_LUN, {ABORTED_COMMAND, 0x05, 0x00}},
        {SCSI_HOST_TIME_OUT, {ABORTED_COMMAND, 0x2e, 0x02}},
        {SCSI_HOST_BAD_RESPONSE, {ABORTED_COMMAND, 0x08, 0x00}},
        {SCSI_HOST_ABORTED, {ABORTED_COMMAND, 0x2f, 0x02}},
        {SCSI_HOST_RESET, {UNIT_ATTENTION, 0x29, 0x00}},
        {SCSI_HOST_TRANSPORT_DISRUPTED, {ABORTED_COMMAND, 0x29, 0x07}},
        {SCSI_HOST_TARGET_FAILURE, {HARDWARE_ERROR, 0x44, 0x00}},
        {SCSI_HOST_ALLOCATION_FAILURE, {DATA_PROTECT, 0x27, 0x07}},
        {SCSI_HOST_MEDIUM_ERROR, {MEDIUM_ERROR, 0x11, 0x00}},
    };
    for (const auto& c : checked) {
        // Cleared so that a call that leaves the sense unset cannot pass on what the previous row
        // stored.
        sense = {};
        EXPECT_EQ(scsi_sense_from_host_status(c.host_status, &sense), CHECK_CONDITION) << int(c.host_status);
        EXPECT_EQ(sense, c.sense) << int(c.host_status);
    }
}

TEST(ScsiSense, PassThroughSenseGoesToTheGuestOrBecomesAnErrno) {
    // The key alone does not decide: 05/21/00 is ENOSPC and stays with the host, while 05/21/05 is
    // EIO and goes to the guest.
    const struct {
        SCSISense sense;
        bool guest_recoverable;
        int error;
    } cases[] = {
        {{0x00, 0x00, 0x00}, true, EAGAIN},   {{0x01, 0x17, 0x01}, true, EAGAIN},
        {{0x06, 0x29, 0x00}, true, EAGAIN},   {{0x0b, 0x47, 0x00}, true, ECANCELED},
        {{0x05, 0x24, 0x00}, true, EINVAL},   {{0x05, 0x20, 0x00}, true, EINVAL},
        {{0x05, 0x25, 0x00}, true, ENOTSUP},  {{0x05, 0x21, 0x00}, false, ENOSPC},
        {{0x05, 0x21, 0x05}, true, EIO},      {{0x02, 0x04, 0x01}, true, EINPROGRESS},
        {{0x02, 0x04, 0x02}, true, ENOTCONN}, {{0x02, 0x3a, 0x00}, false, ENOMEDIUM},
        {{0x07, 0x27, 0x00}, false, EACCES},  {{0x07, 0x27, 0x07}, false, ENOSPC},
        {{0x03, 0x11, 0x00}, false, EIO},     {{0x04, 0x44, 0x00}, false, EIO},
        {{0x0e, 0x1d, 0x00}, false, EIO},
    };
    for (const auto& c : cases) {
        uint8_t fixed[18];
        ASSERT_EQ(scsi_build_sense_buf(fixed, sizeof fixed, c.sense, true), 18);
        uint8_t descriptor[8];
        ASSERT_EQ(scsi_build_sense_buf(descriptor, sizeof descriptor, c.sense, false), 8);
        // Naming the pair type on the first element lets the second be a bare braced list. Both
        // layouts of one sense must give the same answers.
        for (const auto& [buf, len] : {std::pair<const uint8_t*, size_t>{fixed, 18}, {descriptor, 8}}) {
            EXPECT_EQ(scsi_sense_buf_is_guest_recoverable(buf, len), c.guest_recoverable) << int(c.sense.key);
            EXPECT_EQ(scsi_sense_buf_to_errno(buf, len), c.error) << int(c.sense.key);
        }
        EXPECT_EQ(scsi_sense_to_errno(c.sense.key, c.sense.asc, c.sense.ascq), c.error);
    }
    // No sense at all.
    EXPECT_FALSE(scsi_sense_buf_is_guest_recoverable(nullptr, 0));
    // An absent buffer differs from a buffer that says NO SENSE: the first row of the table, all
    // zeros, is recoverable with EAGAIN.
    EXPECT_EQ(scsi_sense_buf_to_errno(nullptr, 0), EIO);
}

}  // namespace
}  // namespace zova
