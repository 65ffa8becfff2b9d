// The world wide names that the pass-through device takes from its host device's identification descriptors.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zova
