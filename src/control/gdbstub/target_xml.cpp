// The built-in target descriptions: the core and floating-point register layouts that the CPU hooks follow.

#include <cstring>
#include <string>

#include "base/util/format.h"
#include "control/gdbstub/gdbstub.h"

namespace zova {
namespace {

std::string header(const char* feature) {
    return string_printf("<?xml version=\"1.0\"?><!DOCTYPE feature SYSTEM \"gdb-target.dtd\"><feature name=\"%s\">",
                         feature);
}

std::string reg(const std::string& name, int bits, const char* type, int regnum = -1, const char* group = nullptr) {
    std::string text = string_printf("<reg name=\"%s\" bitsize=\"%d\" type=\"%s\"", name.c_str(), bits, type);
    if (regnum >= 0) {
        text += string_printf(" regnum=\"%d\"", regnum);
    }
    if (group) {
        text += string_printf(" group=\"%s\"", group);
    }
    return text + "/>";
}

std::string aarch64_core() {
    std::string x = header("org.gnu.gdb.aarch64.core");
    for (int i = 0; i < 31; i++) {
        x += reg(string_printf("x%d", i), 64, "int");
    }
    x += reg("sp", 64, "data_ptr") + reg("pc", 64, "code_ptr");
    x += "<flags id=\"cpsr_flags\" size=\"4\"><field name=\"SP\" start=\"0\" end=\"0\"/>"
         "<field name=\"EL\" start=\"2\" end=\"3\"/><field name=\"nRW\" start=\"4\" end=\"4\"/>"
         "<field name=\"F\" start=\"6\" end=\"6\"/><field name=\"I\" start=\"7\" end=\"7\"/>"
         "<field name=\"A\" start=\"8\" end=\"8\"/><field name=\"D\" start=\"9\" end=\"9\"/>"
         "<field name=\"IL\" start=\"20\" end=\"20\"/><field name=\"SS\" start=\"21\" end=\"21\"/>"
         "<field name=\"V\" start=\"28\" end=\"28\"/><field name=\"C\" start=\"29\" end=\"29\"/>"
         "<field name=\"Z\" start=\"30\" end=\"30\"/><field name=\"N\" start=\"31\" end=\"31\"/></flags>";
    return x + reg("cpsr", 32, "cpsr_flags") + "</feature>";
}

std::string aarch64_fpu() {
    std::string x = header("org.gnu.gdb.aarch64.fpu");
    x += "<vector id=\"v2d\" type=\"ieee_double\" count=\"2\"/><vector id=\"v2u\" type=\"uint64\" count=\"2\"/>"
         "<vector id=\"v2i\" type=\"int64\" count=\"2\"/><vector id=\"v4f\" type=\"ieee_single\" count=\"4\"/>"
         "<vector id=\"v4u\" type=\"uint32\" count=\"4\"/><vector id=\"v4i\" type=\"int32\" count=\"4\"/>"
         "<vector id=\"v8f\" type=\"ieee_half\" count=\"8\"/><vector id=\"v8u\" type=\"uint16\" count=\"8\"/>"
         "<vector id=\"v8i\" type=\"int16\" count=\"8\"/><vector id=\"v16u\" type=\"uint8\" count=\"16\"/>"
         "<vector id=\"v16i\" type=\"int8\" count=\"16\"/><vector id=\"v1u\" type=\"uint128\" count=\"1\"/>"
         "<vector id=\"v1i\" type=\"int128\" count=\"1\"/>"
         "<union id=\"vnd\"><field name=\"f\" type=\"v2d\"/><field name=\"u\" type=\"v2u\"/>"
         "<field name=\"s\" type=\"v2i\"/></union>"
         "<union id=\"vns\"><field name=\"f\" type=\"v4f\"/><field name=\"u\" type=\"v4u\"/>"
         "<field name=\"s\" type=\"v4i\"/></union>"
         "<union id=\"vnh\"><field name=\"f\" type=\"v8f\"/><field name=\"u\" type=\"v8u\"/>"
         "<field name=\"s\" type=\"v8i\"/></union>"
         "<union id=\"vnb\"><field name=\"u\" type=\"v16u\"/><field name=\"s\" type=\"v16i\"/></union>"
         "<union id=\"vnq\"><field name=\"u\" type=\"v1u\"/><field name=\"s\" type=\"v1i\"/></union>"
         "<union id=\"aarch64v\"><field name=\"d\" type=\"vnd\"/><field name=\"s\" type=\"vns\"/>"
         "<field name=\"h\" type=\"vnh\"/><field name=\"b\" type=\"vnb\"/><field name=\"q\" type=\"vnq\"/></union>";
    for (int i = 0; i < 32; i++) {
        x += reg(string_printf("v%d", i), 128, "aarch64v", i == 0 ? 34 : -1);
    }
    return x + reg("fpsr", 32, "int") + reg("fpcr", 32, "int") + "</feature>";
}

std::string arm_core(const char* feature, const char* status) {
    std::string x = header(feature);
    for (int i = 0; i < 13; i++) {
        x += reg(string_printf("r%d", i), 32, "uint32");
    }
    x += reg("sp", 32, "data_ptr") + reg("lr", 32, "int") + reg("pc", 32, "code_ptr");
    return x + reg(status, 32, "int", 25) + "</feature>";
}

std::string arm_vfp(int count) {
    std::string x = header("org.gnu.gdb.arm.vfp");
    for (int i = 0; i < count; i++) {
        x += reg(string_printf("d%d", i), 64, "ieee_double");
    }
    return x + reg("fpscr", 32, "int", -1, "float") + "</feature>";
}

std::string arm_neon() {
    std::string x = header("org.gnu.gdb.arm.vfp");
    x += "<vector id=\"neon_uint8x8\" type=\"uint8\" count=\"8\"/>"
         "<vector id=\"neon_uint16x4\" type=\"uint16\" count=\"4\"/>"
         "<vector id=\"neon_uint32x2\" type=\"uint32\" count=\"2\"/>"
         "<vector id=\"neon_float32x2\" type=\"ieee_single\" count=\"2\"/>"
         "<union id=\"neon_d\"><field name=\"u8\" type=\"neon_uint8x8\"/><field name=\"u16\" type=\"neon_uint16x4\"/>"
         "<field name=\"u32\" type=\"neon_uint32x2\"/><field name=\"u64\" type=\"uint64\"/>"
         "<field name=\"f32\" type=\"neon_float32x2\"/><field name=\"f64\" type=\"ieee_double\"/></union>"
         "<vector id=\"neon_uint8x16\" type=\"uint8\" count=\"16\"/>"
         "<vector id=\"neon_uint16x8\" type=\"uint16\" count=\"8\"/>"
         "<vector id=\"neon_uint32x4\" type=\"uint32\" count=\"4\"/>"
         "<vector id=\"neon_uint64x2\" type=\"uint64\" count=\"2\"/>"
         "<vector id=\"neon_float32x4\" type=\"ieee_single\" count=\"4\"/>"
         "<vector id=\"neon_float64x2\" type=\"ieee_double\" count=\"2\"/>"
         "<union id=\"neon_q\"><field name=\"u8\" type=\"neon_uint8x16\"/>"
         "<field name=\"u16\" type=\"neon_uint16x8\"/><field name=\"u32\" type=\"neon_uint32x4\"/>"
         "<field name=\"u64\" type=\"neon_uint64x2\"/><field name=\"f32\" type=\"neon_float32x4\"/>"
         "<field name=\"f64\" type=\"neon_float64x2\"/></union>";
    for (int i = 0; i < 32; i++) {
        x += reg(string_printf("d%d", i), 64, "neon_d", -1, "vector");
    }
    for (int i = 0; i < 16; i++) {
        x += reg(string_printf("q%d", i), 128, "neon_q", -1, "vector");
    }
    return x + reg("fpscr", 32, "int", -1, "float") + "</feature>";
}

std::string arm_vfp_sysregs() {
    return header("org.zova.gdb.arm.vfp-sysregs") + reg("fpsid", 32, "int", -1, "float") +
           reg("fpexc", 32, "int", -1, "float") + "</feature>";
}

std::string arm_mve() {
    return header("org.gnu.gdb.arm.m-profile-mve") +
           "<flags id=\"vpr_reg\" size=\"4\"><field name=\"P0\" start=\"0\" end=\"15\"/>"
           "<field name=\"MASK01\" start=\"16\" end=\"19\"/><field name=\"MASK23\" start=\"20\" end=\"23\"/></flags>" +
           reg("vpr", 32, "vpr_reg") + "</feature>";
}

struct BuiltinXml {
    const char* name;
    std::string text;
};

const BuiltinXml* builtin_table() {
    static const BuiltinXml table[] = {
        {"aarch64-core.xml", aarch64_core()},
        {"aarch64-fpu.xml", aarch64_fpu()},
        {"arm-core.xml", arm_core("org.gnu.gdb.arm.core", "cpsr")},
        {"arm-vfp.xml", arm_vfp(16)},
        {"arm-vfp3.xml", arm_vfp(32)},
        {"arm-vfp-sysregs.xml", arm_vfp_sysregs()},
        {"arm-neon.xml", arm_neon()},
        {"arm-m-profile.xml", arm_core("org.gnu.gdb.arm.m-profile", "xpsr")},
        {"arm-m-profile-mve.xml", arm_mve()},
        {nullptr, {}},
    };
    return table;
}

}  // namespace

const char* gdb_builtin_xml(const char* name) {
    for (const BuiltinXml* entry = builtin_table(); entry->name; entry++) {
        if (!strcmp(entry->name, name)) {
            return entry->text.c_str();
        }
    }
    return nullptr;
}

}  // namespace zova
