// The stub's encodings: hex both ways, binary escapes, and the built-in target descriptions.

#include "control/gdbstub/gdbstub.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace zova {
namespace {

// Checks the stub's text encodings against literal results, then looks up built-in target
// descriptions by file name and searches their XML for key strings.
TEST(GdbstubTest, HexAndEscapes) {
    const uint8_t bytes[] = {0x00, 0xab, 0x7f};
    std::string hex;
    gdb_hex_encode(hex, bytes, sizeof bytes);
    EXPECT_EQ(hex, "00ab7f");
    std::vector<uint8_t> decoded;
    // The count is in decoded bytes, so 3 takes six digits; upper-case digits are accepted.
    gdb_hex_decode(decoded, "00ABzz", 3);  // a digit that is not hex counts as 0
    EXPECT_EQ(decoded, (std::vector<uint8_t>{0x00, 0xab, 0x00}));
    // An escaped byte becomes } and the byte XOR 0x20: # is 0x23 and gives 0x03. The literal is
    // split because b is a hex digit and would join the \x5d escape.
    EXPECT_EQ(gdb_binary_escape("a#$*}b"), "a}\x03}\x04}\x0a}\x5d"
                                           "b");
}

TEST(GdbstubTest, BuiltinDescriptionsNameTheirFeatures) {
    struct Case {
        const char* name;
        const char* feature;
        const char* last_register;
    };
    for (const Case c : {Case{"aarch64-core.xml", "org.gnu.gdb.aarch64.core", "name=\"cpsr\""},
                         Case{"aarch64-fpu.xml", "org.gnu.gdb.aarch64.fpu", "name=\"fpcr\""},
                         Case{"arm-core.xml", "org.gnu.gdb.arm.core", "name=\"cpsr\""},
                         Case{"arm-neon.xml", "org.gnu.gdb.arm.vfp", "name=\"fpscr\""},
                         Case{"arm-m-profile-mve.xml", "org.gnu.gdb.arm.m-profile-mve", "name=\"vpr\""}}) {
        const char* xml = gdb_builtin_xml(c.name);
        // Stops here on null, as strstr must not be given a null pointer.
        ASSERT_NE(xml, nullptr) << c.name;
        EXPECT_NE(strstr(xml, c.feature), nullptr) << c.name;
        EXPECT_NE(strstr(xml, c.last_register), nullptr) << c.name;
        EXPECT_NE(strstr(xml, "</feature>"), nullptr) << c.name;
    }
    EXPECT_EQ(gdb_builtin_xml("nothing.xml"), nullptr);
}

}  // namespace
}  // namespace zova
