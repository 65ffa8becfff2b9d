// What the pass-through device learns of its host device at realize: the world wide names of its identification
// descriptors, and whether it has a Block Limits page, with a host device made up here behind the ioctl layer.

#include <gtest/gtest.h>
#include <scsi/sg.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "hw/scsi/scsi_generic.h"

namespace zova {
namespace {

std::vector<uint8_t> descriptor(uint8_t type, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> d = {0x01, type, 0, uint8_t(body.size())};
    d.insert(d.end(), body.begin(), body.end());
    d.resize(d.size() + 8);  // Whatever follows the descriptor in the page.
    return d;
}

std::vector<uint8_t> text(const char* s) { return {s, s + std::strlen(s)}; }

TEST(ScsiGenericNaa, DescriptorsGiveTheirIdentifierOrNone) {
    const struct {
        const char* name;
        std::vector<uint8_t> d;
        uint64_t wwn;
    } cases[] = {
        {"binary NAA", descriptor(0x03, {0x50, 0x00, 0xc5, 0x00, 0x15, 0xea, 0x71, 0xac}), 0x5000c50015ea71acULL},
        {"binary of another length", descriptor(0x03, {0x50, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}), 0},
        {"name string", descriptor(0x08, text("naa.5000C50015ea71AC")), 0x5000c50015ea71acULL},
        {"name string with a comma", descriptor(0x08, text("naa.5000c50015ea71ac,t,0x1")), 0x5000c50015ea71acULL},
        {"name string with something else after it", descriptor(0x08, text("naa.5000c50015ea71acX")), 0},
        {"not a hexadecimal digit", descriptor(0x08, text("naa.5000c50015ea71ag")), 0},
        {"another kind of name", descriptor(0x08, text("iqn.2001-04.com.examp")), 0},
        {"vendor specific", descriptor(0x00, {1, 2, 3, 4, 5, 6, 7, 8}), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scsi_generic_parse_naa(c.d.data()), c.wwn) << c.name;
    }
}

/// A host disk that answers INQUIRY for its identification page and its list of pages.
struct FakeDisk {
    std::vector<uint8_t> identification;
    std::vector<uint8_t> pages;
    std::vector<uint8_t> asked;
};
FakeDisk* fake = nullptr;

int fake_ioctl(BlockBackend*, unsigned long req, void* arg) {
    if (req != SG_IO) {
        return -ENOTTY;
    }
    auto* hdr = static_cast<sg_io_hdr_t*>(arg);
    const uint8_t* cdb = hdr->cmdp;
    fake->asked.push_back(cdb[2]);
    const std::vector<uint8_t>& answer = cdb[2] == 0x83 ? fake->identification : fake->pages;
    if (answer.empty()) {
        hdr->status = 0x02;  // CHECK CONDITION: no such page
        return 0;
    }
    std::memcpy(hdr->dxferp, answer.data(), std::min<size_t>(answer.size(), hdr->dxfer_len));
    return 0;
}

struct ScsiGenericInquiry : ::testing::Test {
    FakeDisk disk;
    ScsiGenericIoctl saved = scsi_generic_ioctl;
    void SetUp() override {
        fake = &disk;
        scsi_generic_ioctl.ioctl = fake_ioctl;
    }
    void TearDown() override {
        scsi_generic_ioctl = saved;
        fake = nullptr;
    }
};

std::vector<uint8_t> page(uint8_t code, std::vector<uint8_t> body) {
    std::vector<uint8_t> p = {0x00, code, uint8_t(body.size() >> 8), uint8_t(body.size())};
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

TEST_F(ScsiGenericInquiry, NamesOfTheUnitAndOfThePortAndAMissingBlockLimitsPage) {
    std::vector<uint8_t> body;
    // A vendor descriptor, the logical unit's binary NAA, then the target port's name string.
    for (const std::vector<uint8_t>& d : {descriptor(0x00, {1, 2, 3, 4}), descriptor(0x03, {0x50, 0, 0, 0, 0, 0, 0, 7}),
                                          descriptor(0x18, text("naa.600a0b800026d63a"))}) {
        body.insert(body.end(), d.begin(), d.end() - 8);
    }
    disk.identification = page(0x83, body);
    disk.pages = page(0x00, {0x00, 0x80, 0x83});
    SCSIDevice dev;
    dev.type = 0;
    scsi_generic_read_device_inquiry(&dev);
    EXPECT_EQ(dev.wwn, 0x5000000000000007ULL);
    EXPECT_EQ(dev.port_wwn, 0x600a0b800026d63aULL);
    EXPECT_TRUE(dev.needs_vpd_bl_emulation);
    EXPECT_EQ(disk.asked, (std::vector<uint8_t>{0x83, 0x00}));
}

TEST_F(ScsiGenericInquiry, DevicesThatNeedNoMadeUpPage) {
    disk.pages = page(0x00, {0x00, 0x80, 0x83, 0xb0});
    SCSIDevice disk_with_limits;
    disk_with_limits.type = 0;
    scsi_generic_read_device_inquiry(&disk_with_limits);
    EXPECT_FALSE(disk_with_limits.needs_vpd_bl_emulation);
    // A descriptor longer than the page is not read past the page's end.
    disk.identification = page(0x83, {0x01, 0x03, 0x00, 0xf0, 0x50});
    disk.pages = page(0x00, {0x00});
    SCSIDevice tape;
    tape.type = 1;
    scsi_generic_read_device_inquiry(&tape);
    EXPECT_EQ(tape.wwn, 0u);
    EXPECT_FALSE(tape.needs_vpd_bl_emulation);
}

}  // namespace
}  // namespace zova
