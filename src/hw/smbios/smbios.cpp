// SMBIOS: the -smbios option, the structures the firmware hands to the guest, and their entry point.

#include "hw/smbios/smbios.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <sys/stat.h>

#include <glib.h>

#include "base/options/command_line.h"
#include "base/options/opts.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/util/units.h"
#include "base/util/uuid.h"
#include "base/zapi/enum.h"
#include "hw/pci/pci.h"
#include "machine/board/machine.h"
#include "machine/runstate/settings.h"

namespace zova {
namespace {

constexpr ZovaOptDesc file_desc[] = {{"file", ZOVA_OPT_STR, "binary file containing an SMBIOS element"}};
constexpr ZovaOptDesc type0_desc[] = {
    {"type", ZOVA_OPT_NUMBER, "SMBIOS element type"}, {"vendor", ZOVA_OPT_STR, "vendor name"},
    {"version", ZOVA_OPT_STR, "version number"},      {"date", ZOVA_OPT_STR, "release date"},
    {"release", ZOVA_OPT_STR, "revision number"},     {"uefi", ZOVA_OPT_BOOL, "uefi support"},
};
constexpr ZovaOptDesc type1_desc[] = {
    {"type", ZOVA_OPT_NUMBER, "SMBIOS element type"},
    {"manufacturer", ZOVA_OPT_STR, "manufacturer name"},
    {"product", ZOVA_OPT_STR, "product name"},
    {"version", ZOVA_OPT_STR, "version number"},
    {"serial", ZOVA_OPT_STR, "serial number"},
    {"uuid", ZOVA_OPT_STR, "UUID"},
    {"sku", ZOVA_OPT_STR, "SKU number"},
    {"family", ZOVA_OPT_STR, "family name"},
};
constexpr ZovaOptDesc type2_desc[] = {
    {"type", ZOVA_OPT_NUMBER, "SMBIOS element type"},  {"manufacturer", ZOVA_OPT_STR, "manufacturer name"},
    {"product", ZOVA_OPT_STR, "product name"},         {"version", ZOVA_OPT_STR, "version number"},
    {"serial", ZOVA_OPT_STR, "serial number"},         {"asset", ZOVA_OPT_STR, "asset tag number"},
    {"location", ZOVA_OPT_STR, "location in chassis"},
};
constexpr ZovaOptDesc type3_desc[] = {
    {"type", ZOVA_OPT_NUMBER, "SMBIOS element type"}, {"manufacturer", ZOVA_OPT_STR, "manufacturer name"},
    {"version", ZOVA_OPT_STR, "version number"},      {"serial", ZOVA_OPT_STR, "serial number"},
    {"asset", ZOVA_OPT_STR, "asset tag number"},      {"sku", ZOVA_OPT_STR, "SKU number"},
};
constexpr ZovaOptDesc type4_desc[] = {
    {"type", ZOVA_OPT_NUMBER, "SMBIOS element type"},
    {"sock_pfx", ZOVA_OPT_STR, "socket designation string prefix"},
    {"manufacturer", ZOVA_OPT_STR, "manufacturer name"},
    {"version", ZOVA_OPT_STR, "version number"},
    {"serial", ZOVA_OPT_STR, "serial number"},
    {"asset", ZOVA_OPT_STR, "asset tag number"},
    {"part", ZOVA_OPT_STR, "part number"},
    {"max-speed", ZOVA_OPT_NUMBER, "max speed in MHz"},
    {"current-speed", ZOVA_OPT_NUMBER, "speed at system boot in MHz"},
    {"processor-id", ZOVA_OPT_NUMBER, "processor id"},
};
constexpr ZovaOptDesc type11_desc[] = {
    {"type", ZOVA_OPT_NUMBER, "SMBIOS element type"},
    {"value", ZOVA_OPT_STR, "OEM string data"},
    {"path", ZOVA_OPT_STR, "OEM string data from file"},
};
constexpr ZovaOptDesc type17_desc[] = {
    {"type", ZOVA_OPT_NUMBER, "SMBIOS element type"},
    {"loc_pfx", ZOVA_OPT_STR, "device locator string prefix"},
    {"bank", ZOVA_OPT_STR, "bank locator string"},
    {"manufacturer", ZOVA_OPT_STR, "manufacturer name"},
    {"serial", ZOVA_OPT_STR, "serial number"},
    {"asset", ZOVA_OPT_STR, "asset tag number"},
    {"part", ZOVA_OPT_STR, "part number"},
    {"speed", ZOVA_OPT_NUMBER, "maximum capable speed"},
};

constexpr ZovaOptDesc type8_desc[] = {
    {"type", ZOVA_OPT_NUMBER, "SMBIOS element type"},
    {"internal_reference", ZOVA_OPT_STR, "internal reference designator"},
    {"external_reference", ZOVA_OPT_STR, "external reference designator"},
    {"connector_type", ZOVA_OPT_NUMBER, "connector type"},
    {"port_type", ZOVA_OPT_NUMBER, "port type"},
};
constexpr ZovaOptDesc type41_desc[] = {
    {"type", ZOVA_OPT_NUMBER, "SMBIOS element type"},
    {"designation", ZOVA_OPT_STR, "reference designation string"},
    {"kind", ZOVA_OPT_STR, "device type"},
    {"instance", ZOVA_OPT_NUMBER, "device type instance"},
    {"pcidev", ZOVA_OPT_STR, "PCI device"},
};

// Device types of onboard devices; the value is the index plus one, with the enabled bit.
constexpr const char* type41_kind_names[] = {"other",     "unknown", "video", "scsi", "ethernet",
                                             "tokenring", "sound",   "pata",  "sata", "sas"};
constexpr ZEnumLookup type41_kind_lookup{type41_kind_names};

constexpr uint64_t MAX_DIMM_SIZE = 16 * GiB;
constexpr uint32_t MAX_T4_SPEED = 65535;
constexpr int MAX_T17_HANDLES = 512;
constexpr int MAX_T19_AREAS = 3328;

/// What the options and the board set; process-wide, made on first use.
struct SmbiosState {
    std::bitset<128> have_binfile;
    std::bitset<128> have_fields;
    std::vector<uint8_t> tables;
    size_t table_max = 0;
    int table_cnt = 0;
    int type4_files = 0;
    bool built = false;
    bool have_defaults = false;
    bool uuid_encoded = true;
    SmbiosEntryPoint ep_type = SmbiosEntryPoint::Entry64;
    std::vector<uint8_t> anchor;
    uint32_t cpuid_version = 0, cpuid_features = 0;

    struct {
        std::string vendor, version, date;
        uint8_t major = 0, minor = 0;
        bool uefi = false;
    } type0;
    struct {
        std::string manufacturer, product, version, serial, sku, family;
    } type1;
    struct {
        std::string manufacturer, product, version, serial, asset, location;
    } type2;
    struct {
        std::string manufacturer, version, serial, asset, sku;
    } type3;
    struct {
        std::string sock_pfx, manufacturer, version, serial, asset, part;
        uint32_t max_speed = 2000, current_speed = 2000;
        uint64_t processor_id = 0;
    } type4;
    struct Type8 {
        std::string internal_reference, external_reference;
        uint8_t connector_type = 0, port_type = 0;
    };
    std::vector<Type8> type8;
    std::vector<std::string> type11;
    struct Type41 {
        std::string designation, pcidev;
        uint8_t kind = 0x81;
        uint8_t instance = 1;
    };
    std::vector<Type41> type41;
    struct {
        std::string loc_pfx, bank, manufacturer, serial, asset, part;
        uint16_t speed = 0;
    } type17;
};

SmbiosState& smbios() {
    static auto* state = new SmbiosState;
    return *state;
}

void take_string(const ZovaOpts* opts, const char* name, std::string* field) {
    if (const char* value = zova_opt_value(opts, name)) {
        *field = value;
    }
}

void set_default(std::string* field, const char* value) {
    if (field->empty() && value) {
        *field = value;
    }
}

/// One structure being built: the formatted area, then its strings.
class SmbiosStructure {
public:
    SmbiosStructure(uint8_t type, uint16_t handle) {
        put8(type);
        put8(0);  // length, once the formatted area is complete
        put16(handle);
    }
    void put8(uint64_t value) { bytes_.push_back(uint8_t(value)); }
    void put16(uint64_t value) { put_le(value, 2); }
    void put32(uint64_t value) { put_le(value, 4); }
    void put64(uint64_t value) { put_le(value, 8); }
    void put_bytes(std::span<const uint8_t> data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }
    /// A string field: the number of the string, or 0 for none.
    void put_string(const std::string& value) {
        if (value.empty()) {
            put8(0);
            return;
        }
        add_string(value);
        put8(strings_.size());
    }
    /// A string that no field numbers.
    void add_string(const std::string& value) { strings_.push_back(value); }

    /// Appends the structure to the table.
    void finish(SmbiosState& s, size_t expected_length) {
        assert(bytes_.size() == expected_length && "structure length");
        bytes_[1] = uint8_t(bytes_.size());
        for (const std::string& text : strings_) {
            bytes_.insert(bytes_.end(), text.begin(), text.end());
            bytes_.push_back(0);
        }
        bytes_.push_back(0);
        if (strings_.empty()) {
            bytes_.push_back(0);
        }
        s.tables.insert(s.tables.end(), bytes_.begin(), bytes_.end());
        s.table_cnt++;
        s.table_max = std::max(s.table_max, bytes_.size());
    }

private:
    void put_le(uint64_t value, int size) {
        for (int i = 0; i < size; ++i) {
            bytes_.push_back(uint8_t(value >> (8 * i)));
        }
    }
    std::vector<uint8_t> bytes_;
    std::vector<std::string> strings_;
};

bool smbios_table_skip(const SmbiosState& s, int type, bool required) {
    if (s.have_binfile[size_t(type)]) {
        return true;
    }
    if (s.have_fields[size_t(type)]) {
        return false;
    }
    return !required || !s.have_defaults;
}

void smbios_build_type_0_table(SmbiosState& s) {
    SmbiosStructure t(0, 0x0000);
    t.put_string(s.type0.vendor);
    t.put_string(s.type0.version);
    t.put16(0xe800);  // starting address segment
    t.put_string(s.type0.date);
    t.put8(0);                           // ROM size
    t.put64(0x08);                       // characteristics not supported
    t.put8(0);                           // extension byte 1
    t.put8(s.type0.uefi ? 0x1c : 0x14);  // targeted content distribution, virtual machine, UEFI
    t.put8(s.type0.major);
    t.put8(s.type0.minor);
    t.put8(0xff);  // embedded controller release
    t.put8(0xff);
    t.finish(s, 24);
}

void smbios_build_type_1_table(SmbiosState& s) {
    SmbiosStructure t(1, 0x0100);
    t.put_string(s.type1.manufacturer);
    t.put_string(s.type1.product);
    t.put_string(s.type1.version);
    t.put_string(s.type1.serial);
    const std::optional<ZovaUUID>& uuid = system_settings().uuid;
    if (uuid) {
        // The first three fields are little-endian in the encoding that the standard settled on.
        const ZovaUUID encoded = s.uuid_encoded ? zova_uuid_swap_fields(*uuid) : *uuid;
        t.put_bytes(encoded.bytes);
    } else {
        t.put_bytes(std::array<uint8_t, 16>{});
    }
    t.put8(0x06);  // woken by the power switch
    t.put_string(s.type1.sku);
    t.put_string(s.type1.family);
    t.finish(s, 27);
}

void smbios_build_type_2_table(SmbiosState& s) {
    SmbiosStructure t(2, 0x0200);
    t.put_string(s.type2.manufacturer);
    t.put_string(s.type2.product);
    t.put_string(s.type2.version);
    t.put_string(s.type2.serial);
    t.put_string(s.type2.asset);
    t.put8(0x01);  // hosting board
    t.put_string(s.type2.location);
    t.put16(0x0300);  // the chassis
    t.put8(0x0a);     // motherboard
    t.put8(0);        // contained objects
    t.finish(s, 15);
}

void smbios_build_type_3_table(SmbiosState& s) {
    SmbiosStructure t(3, 0x0300);
    t.put_string(s.type3.manufacturer);
    t.put8(0x01);  // other
    t.put_string(s.type3.version);
    t.put_string(s.type3.serial);
    t.put_string(s.type3.asset);
    t.put8(0x03);  // boot-up state: safe
    t.put8(0x03);  // power supply
    t.put8(0x03);  // thermal
    t.put8(0x02);  // security status unknown
    t.put32(0);    // OEM-defined
    t.put8(0);     // height
    t.put8(0);     // power cords
    t.put8(0);     // contained elements
    t.put8(0);     // their record length
    t.put_string(s.type3.sku);
    t.finish(s, 22);
}

void smbios_build_type_4_table(SmbiosState& s, Machine* ms, unsigned socket) {
    const bool wide = s.ep_type == SmbiosEntryPoint::Entry64;
    SmbiosStructure t(4, uint16_t(0x0400 + socket));
    t.put_string(string_printf("%s%2x", s.type4.sock_pfx.c_str(), socket));
    t.put8(0x03);  // central processor
    t.put8(0x01);  // family: other
    t.put_string(s.type4.manufacturer);
    if (s.type4.processor_id) {
        t.put64(s.type4.processor_id);
    } else {
        t.put32(s.cpuid_version);
        t.put32(s.cpuid_features);
    }
    t.put_string(s.type4.version);
    t.put8(0);   // voltage
    t.put16(0);  // external clock
    t.put16(s.type4.max_speed);
    t.put16(s.type4.current_speed);
    t.put8(0x41);  // socket populated, CPU enabled
    t.put8(0x01);  // upgrade: other
    t.put16(0xffff);
    t.put16(0xffff);
    t.put16(0xffff);
    t.put_string(s.type4.serial);
    t.put_string(s.type4.asset);
    t.put_string(s.type4.part);
    const unsigned cores = ms->smp.cores, threads = ms->smp.threads;
    t.put8(std::min(cores, 255u));
    t.put8(std::min(cores, 255u));
    t.put8(std::min(threads, 255u));
    t.put16(0x0002);  // 64-bit capable
    t.put16(0x0001);  // family 2
    if (wide) {
        t.put16(cores);
        t.put16(cores);
        t.put16(threads);
    }
    t.finish(s, wide ? 48 : 42);
}

void smbios_build_type_8_table(SmbiosState& s) {
    // Handles of their own range, clear of every other type's.
    unsigned instance = 0;
    for (const SmbiosState::Type8& port : s.type8) {
        SmbiosStructure t(8, uint16_t(0x0800 + instance++));
        t.put_string(port.internal_reference);
        t.put8(0);  // internal connector type
        t.put_string(port.external_reference);
        t.put8(port.connector_type);
        t.put8(port.port_type);
        t.finish(s, 9);
    }
}

bool smbios_build_type_41_table(SmbiosState& s, Error** errp) {
    unsigned instance = 0;
    for (const SmbiosState::Type41& dev : s.type41) {
        SmbiosStructure t(41, uint16_t(0x2900 + instance++));
        t.put_string(dev.designation);
        t.put8(dev.kind);
        t.put8(dev.instance);
        uint8_t bus = 0, devfn = 0;
        if (!dev.pcidev.empty()) {
            PCIDevice* pdev = nullptr;
            if (pci_zdev_find_device(dev.pcidev, &pdev) < 0) {
                error_set_msg(errp, "No PCI device %s for SMBIOS type 41 entry %s", dev.pcidev.c_str(),
                              dev.designation.c_str());
                return false;
            }
            if (!pci_bus_is_root(pci_get_bus(pdev))) {
                error_set_msg(errp, "Cannot create type 41 entry for PCI device %s: not attached to the root bus",
                              dev.pcidev.c_str());
                return false;
            }
            bus = uint8_t(pci_dev_bus_num(pdev));
            devfn = uint8_t(pdev->devfn);
        }
        t.put16(0);  // segment group
        t.put8(bus);
        t.put8(devfn);
        t.finish(s, 11);
    }
    return true;
}

void smbios_build_type_11_table(SmbiosState& s) {
    if (s.type11.empty()) {
        return;
    }
    SmbiosStructure t(11, 0x0e00);
    t.put8(s.type11.size());
    for (const std::string& value : s.type11) {
        if (!value.empty()) {
            t.add_string(value);
        }
    }
    t.finish(s, 5);
}

void smbios_build_type_16_table(SmbiosState& s, uint64_t ram_size, unsigned dimms) {
    SmbiosStructure t(16, 0x1000);
    t.put8(0x01);  // location: other
    t.put8(0x03);  // system memory
    t.put8(0x06);  // multi-bit ECC
    const uint64_t kib = (ram_size + KiB - 1) / KiB;
    if (kib < 0x80000000) {
        t.put32(kib);
    } else {
        t.put32(0x80000000);
    }
    t.put16(0xfffe);  // no error information
    t.put16(dimms);
    t.put64(kib < 0x80000000 ? 0 : ram_size);
    t.finish(s, 23);
}

void smbios_build_type_17_table(SmbiosState& s, unsigned instance, uint64_t size) {
    SmbiosStructure t(17, uint16_t(0x1100 + instance));
    t.put16(0x1000);  // the memory array
    t.put16(0xfffe);
    t.put16(0xffff);  // total width unknown
    t.put16(0xffff);  // data width unknown
    t.put16((size + MiB - 1) / MiB);
    t.put8(0x09);  // DIMM
    t.put8(0);     // device set
    t.put_string(string_printf("%s %u", s.type17.loc_pfx.c_str(), instance));
    t.put_string(s.type17.bank);
    t.put8(0x07);     // RAM
    t.put16(0x0002);  // type detail: other
    t.put16(s.type17.speed);
    t.put_string(s.type17.manufacturer);
    t.put_string(s.type17.serial);
    t.put_string(s.type17.asset);
    t.put_string(s.type17.part);
    t.put8(0);   // attributes
    t.put32(0);  // extended size
    t.put16(s.type17.speed);
    t.put16(0);  // voltages
    t.put16(0);
    t.put16(0);
    t.finish(s, 40);
}

void smbios_build_type_19_table(SmbiosState& s, unsigned instance, int offset, uint64_t start, uint64_t size) {
    SmbiosStructure t(19, uint16_t(0x1300 + offset + int(instance)));
    const uint64_t end = start + size - 1;
    if (start < 0x3fffffffc00 && end < 0x3fffffffc00) {
        t.put32(start >> 10);
        t.put32(end >> 10);
        t.put16(0x1000);
        t.put8(1);  // partition width
        t.put64(0);
        t.put64(0);
    } else {
        t.put32(0xffffffff);
        t.put32(0xffffffff);
        t.put16(0x1000);
        t.put8(1);
        t.put64(start);
        t.put64(end);
    }
    t.finish(s, 31);
}

void smbios_build_type_32_table(SmbiosState& s) {
    SmbiosStructure t(32, 0x2000);
    for (int i = 0; i < 6; ++i) {
        t.put8(0);
    }
    t.put8(0);  // no errors
    t.finish(s, 11);
}

void smbios_build_type_127_table(SmbiosState& s) {
    SmbiosStructure t(127, 0x7f00);
    t.finish(s, 4);
}

/// What the files brought must agree with the machine, and the table must fit its entry point.
void smbios_check_tables(const SmbiosState& s, unsigned sockets) {
    if (s.type4_files && s.type4_files != int(sockets)) {
        error_report_fatal("Expected %d SMBIOS Type 4 tables, got %d instead", int(sockets), s.type4_files);
    }
    if (s.ep_type == SmbiosEntryPoint::Entry32 && s.tables.size() > 0xffff) {
        error_report_fatal("SMBIOS 2.1 table length %zu exceeds %d", s.tables.size(), 0xffff);
    }
}

void smbios_entry_point_setup(SmbiosState& s) {
    std::vector<uint8_t>& ep = s.anchor;
    ep.clear();
    const auto put = [&ep](uint64_t value, int size) {
        for (int i = 0; i < size; ++i) {
            ep.push_back(uint8_t(value >> (8 * i)));
        }
    };
    const auto put_text = [&ep](const char* text) { ep.insert(ep.end(), text, text + strlen(text)); };
    if (s.ep_type == SmbiosEntryPoint::Entry32) {
        put_text("_SM_");
        put(0, 1);     // checksum
        put(0x1f, 1);  // length
        put(2, 1);
        put(8, 1);
        put(s.table_max, 2);
        put(0, 1);  // entry point revision
        put(0, 5);  // formatted area
        put_text("_DMI_");
        put(0, 1);  // intermediate checksum
        put(s.tables.size(), 2);
        put(0, 4);  // structure table address
        put(uint64_t(s.table_cnt), 2);
        put(0x28, 1);
        assert(ep.size() == 31);
    } else {
        put_text("_SM3_");
        put(0, 1);     // checksum
        put(0x18, 1);  // length
        put(3, 1);
        put(0, 1);
        put(0, 1);  // document revision
        put(1, 1);  // entry point revision
        put(0, 1);
        put(s.tables.size(), 4);
        put(0, 8);  // structure table address
        assert(ep.size() == 24);
    }
}

/// A release "major.minor", each part 0 to 255.
struct BiosRelease {
    uint8_t major;
    uint8_t minor;
};

std::optional<BiosRelease> parse_release(const char* text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long a = strtoul(text, &end, 10);
    if (end == text || *end != '.' || a > 255) {
        return std::nullopt;
    }
    const char* second = end + 1;
    const unsigned long b = strtoul(second, &end, 10);
    if (end == second || *end || b > 255 || errno) {
        return std::nullopt;
    }
    return BiosRelease{uint8_t(a), uint8_t(b)};
}

bool read_oem_file(const char* path, std::string* out, Error** errp) {
    gchar* contents = nullptr;
    gsize length = 0;
    GError* gerr = nullptr;
    if (!g_file_get_contents(path, &contents, &length, &gerr)) {
        error_set_msg(errp, "Unable to read from %s: %s", path, gerr->message);
        g_error_free(gerr);
        return false;
    }
    const bool has_nul = memchr(contents, 0, length) != nullptr;
    if (!has_nul) {
        out->assign(contents, length);
    }
    g_free(contents);
    if (has_nul) {
        error_set_msg(errp, "NUL in OEM strings value in %s", path);
        return false;
    }
    return true;
}

constinit ZovaOptsGroup smbios_opts{.name = "smbios"};
const CommandLineOption smbios_option{"smbios", [](const char* argument) {
                                          ZovaOpts* opts = command_line_parse_opts(&smbios_opts, argument);
                                          smbios_entry_add(opts, &error_fatal);
                                      }};

}  // namespace

void smbios_entry_add(ZovaOpts* opts, Error** errp) {
    SmbiosState& s = smbios();
    assert(!s.built && "an SMBIOS option after the tables were built");
    if (const char* file = zova_opt_value(opts, "file")) {
        if (!zova_opts_validate(opts, file_desc, errp)) {
            return;
        }
        struct stat st;
        if (stat(file, &st) < 0 || st.st_size < 4) {
            error_set_msg(errp, "Cannot read SMBIOS file %s", file);
            return;
        }
        gchar* contents = nullptr;
        gsize size = 0;
        GError* gerr = nullptr;
        if (!g_file_get_contents(file, &contents, &size, &gerr)) {
            g_error_free(gerr);
            error_set_msg(errp, "Failed to load SMBIOS file %s", file);
            return;
        }
        if (size < 4) {
            g_free(contents);
            error_set_msg(errp, "Failed to load SMBIOS file %s", file);
            return;
        }
        const uint8_t type = uint8_t(contents[0]);
        if (type < 128) {
            if (s.have_fields[type]) {
                g_free(contents);
                error_set_msg(errp, "can't load type %d struct, fields already specified!", type);
                return;
            }
            s.have_binfile[type] = true;
            if (type == 4) {
                s.type4_files++;
            }
        }
        s.tables.insert(s.tables.end(), contents, contents + size);
        g_free(contents);
        s.table_cnt++;
        s.table_max = std::max(s.table_max, size_t(size));
        return;
    }

    const char* type_text = zova_opt_value(opts, "type");
    if (!type_text) {
        error_set_msg(errp, "Must specify type= or file=");
        return;
    }
    const unsigned long type = strtoul(type_text, nullptr, 0);
    if (type > 127) {
        error_set_msg(errp, "out of range!");
        return;
    }
    if (s.have_binfile[type]) {
        error_set_msg(errp, "can't add fields, binary file already loaded!");
        return;
    }
    s.have_fields[type] = true;

    switch (type) {
    case 0: {
        if (!zova_opts_validate(opts, type0_desc, errp)) {
            return;
        }
        take_string(opts, "vendor", &s.type0.vendor);
        take_string(opts, "version", &s.type0.version);
        take_string(opts, "date", &s.type0.date);
        if (const char* release = zova_opt_value(opts, "release")) {
            const std::optional<BiosRelease> parsed = parse_release(release);
            if (!parsed) {
                error_set_msg(errp, "Invalid release");
                return;
            }
            s.type0.major = parsed->major;
            s.type0.minor = parsed->minor;
        }
        s.type0.uefi = zova_opt_bool_value(opts, "uefi", s.type0.uefi);
        return;
    }
    case 1: {
        if (!zova_opts_validate(opts, type1_desc, errp)) {
            return;
        }
        take_string(opts, "manufacturer", &s.type1.manufacturer);
        take_string(opts, "product", &s.type1.product);
        take_string(opts, "version", &s.type1.version);
        take_string(opts, "serial", &s.type1.serial);
        take_string(opts, "sku", &s.type1.sku);
        take_string(opts, "family", &s.type1.family);
        if (const char* uuid = zova_opt_value(opts, "uuid")) {
            ZovaUUID parsed;
            if (zova_uuid_from_text(uuid, &parsed) < 0) {
                error_set_msg(errp, "Invalid UUID");
                return;
            }
            system_settings().uuid = parsed;
        }
        return;
    }
    case 2:
        if (!zova_opts_validate(opts, type2_desc, errp)) {
            return;
        }
        take_string(opts, "manufacturer", &s.type2.manufacturer);
        take_string(opts, "product", &s.type2.product);
        take_string(opts, "version", &s.type2.version);
        take_string(opts, "serial", &s.type2.serial);
        take_string(opts, "asset", &s.type2.asset);
        take_string(opts, "location", &s.type2.location);
        return;
    case 3:
        if (!zova_opts_validate(opts, type3_desc, errp)) {
            return;
        }
        take_string(opts, "manufacturer", &s.type3.manufacturer);
        take_string(opts, "version", &s.type3.version);
        take_string(opts, "serial", &s.type3.serial);
        take_string(opts, "asset", &s.type3.asset);
        take_string(opts, "sku", &s.type3.sku);
        return;
    case 4: {
        if (!zova_opts_validate(opts, type4_desc, errp)) {
            return;
        }
        take_string(opts, "sock_pfx", &s.type4.sock_pfx);
        take_string(opts, "manufacturer", &s.type4.manufacturer);
        take_string(opts, "version", &s.type4.version);
        take_string(opts, "serial", &s.type4.serial);
        take_string(opts, "asset", &s.type4.asset);
        take_string(opts, "part", &s.type4.part);
        const uint64_t max_speed = zova_opt_number_value(opts, "max-speed", 2000);
        const uint64_t current_speed = zova_opt_number_value(opts, "current-speed", 2000);
        if (max_speed > MAX_T4_SPEED || current_speed > MAX_T4_SPEED) {
            error_set_msg(errp, "SMBIOS CPU speed is too large (> %d)", int(MAX_T4_SPEED));
            return;
        }
        s.type4.max_speed = uint32_t(max_speed);
        s.type4.current_speed = uint32_t(current_speed);
        s.type4.processor_id = zova_opt_number_value(opts, "processor-id", 0);
        return;
    }
    case 11:
        if (!zova_opts_validate(opts, type11_desc, errp)) {
            return;
        }
        for (const ZovaOpt& opt : opts->options) {
            if (opt.name == "value") {
                s.type11.push_back(opt.text);
            } else if (opt.name == "path") {
                std::string contents;
                if (!read_oem_file(opt.text.c_str(), &contents, errp)) {
                    return;
                }
                s.type11.push_back(std::move(contents));
            } else if (opt.name != "type") {
                error_set_msg(errp, "Unexpected option %s", opt.name.c_str());
                return;
            }
        }
        return;
    case 17:
        if (!zova_opts_validate(opts, type17_desc, errp)) {
            return;
        }
        take_string(opts, "loc_pfx", &s.type17.loc_pfx);
        take_string(opts, "bank", &s.type17.bank);
        take_string(opts, "manufacturer", &s.type17.manufacturer);
        take_string(opts, "serial", &s.type17.serial);
        take_string(opts, "asset", &s.type17.asset);
        take_string(opts, "part", &s.type17.part);
        s.type17.speed = uint16_t(zova_opt_number_value(opts, "speed", 0));
        return;
    case 8: {
        if (!zova_opts_validate(opts, type8_desc, errp)) {
            return;
        }
        SmbiosState::Type8 port;
        take_string(opts, "internal_reference", &port.internal_reference);
        take_string(opts, "external_reference", &port.external_reference);
        port.connector_type = uint8_t(zova_opt_number_value(opts, "connector_type", 0));
        port.port_type = uint8_t(zova_opt_number_value(opts, "port_type", 0));
        s.type8.push_back(std::move(port));
        return;
    }
    case 41: {
        if (!zova_opts_validate(opts, type41_desc, errp)) {
            return;
        }
        SmbiosState::Type41 dev;
        take_string(opts, "designation", &dev.designation);
        take_string(opts, "pcidev", &dev.pcidev);
        LocalError err;
        const int kind = zapi_enum_parse(&type41_kind_lookup, zova_opt_value(opts, "kind"), 0, err.out());
        if (err) {
            err.forward(errp);
            return;
        }
        dev.kind = uint8_t((kind + 1) | 0x80);
        dev.instance = uint8_t(zova_opt_number_value(opts, "instance", 1));
        s.type41.push_back(std::move(dev));
        return;
    }
    default: error_set_msg(errp, "Don't know how to build fields for SMBIOS type %ld", long(type)); return;
    }
}

void smbios_set_board_defaults(const char* manufacturer, const char* product, const char* version, bool uuid_encoded,
                               SmbiosEntryPoint ep_type) {
    SmbiosState& s = smbios();
    s.have_defaults = true;
    s.uuid_encoded = uuid_encoded;
    s.ep_type = ep_type;
    set_default(&s.type1.manufacturer, manufacturer);
    set_default(&s.type1.product, product);
    set_default(&s.type1.version, version);
    set_default(&s.type2.manufacturer, manufacturer);
    set_default(&s.type2.product, product);
    set_default(&s.type2.version, version);
    set_default(&s.type3.manufacturer, manufacturer);
    set_default(&s.type3.version, version);
    set_default(&s.type4.sock_pfx, "CPU");
    set_default(&s.type4.manufacturer, manufacturer);
    set_default(&s.type4.version, version);
    set_default(&s.type17.loc_pfx, "DIMM");
    set_default(&s.type17.manufacturer, manufacturer);
}

void smbios_set_cpu_signature(uint32_t version, uint32_t features) {
    smbios().cpuid_version = version;
    smbios().cpuid_features = features;
}

void smbios_get_tables(Machine* ms, const std::vector<SmbiosPhysMemArea>& mem_array, std::vector<uint8_t>* tables,
                       std::vector<uint8_t>* anchor, Error** errp) {
    SmbiosState& s = smbios();
    if (!s.built) {
        const uint64_t ram_size = ms->ram_size;
        const unsigned dimms = unsigned((ram_size + MAX_DIMM_SIZE - 1) / MAX_DIMM_SIZE);
        const int offset = int(dimms) > MAX_T17_HANDLES ? int(dimms) - MAX_T17_HANDLES : 0;
        if (int(mem_array.size()) + offset >= MAX_T19_AREAS) {
            error_set_msg(errp, "SMBIOS: too many memory areas and DIMMs for the structure handles");
            return;
        }
        const unsigned cores_per_socket = std::max(1u, ms->smp.cores * ms->smp.threads);
        const unsigned sockets = (ms->smp.cpus + cores_per_socket - 1) / cores_per_socket;

        if (!smbios_table_skip(s, 0, false)) {
            smbios_build_type_0_table(s);
        }
        if (!smbios_table_skip(s, 1, true)) {
            smbios_build_type_1_table(s);
        }
        if (!smbios_table_skip(s, 2, false)) {
            smbios_build_type_2_table(s);
        }
        if (!smbios_table_skip(s, 3, true)) {
            smbios_build_type_3_table(s);
        }
        if (!smbios_table_skip(s, 4, true)) {
            for (unsigned socket = 0; socket < sockets; ++socket) {
                smbios_build_type_4_table(s, ms, socket);
            }
        }
        if (!smbios_table_skip(s, 8, true)) {
            smbios_build_type_8_table(s);
        }
        if (!smbios_table_skip(s, 11, true)) {
            smbios_build_type_11_table(s);
        }
        if (!smbios_table_skip(s, 16, true)) {
            smbios_build_type_16_table(s, ram_size, dimms);
        }
        if (!smbios_table_skip(s, 17, true)) {
            for (unsigned i = 0; i < dimms; ++i) {
                const uint64_t size = i + 1 < dimms ? MAX_DIMM_SIZE : ((ram_size - 1) % MAX_DIMM_SIZE) + 1;
                smbios_build_type_17_table(s, i, size);
            }
        }
        if (!smbios_table_skip(s, 19, true)) {
            for (size_t i = 0; i < mem_array.size(); ++i) {
                smbios_build_type_19_table(s, unsigned(i), offset, mem_array[i].address, mem_array[i].length);
            }
        }
        if (!smbios_table_skip(s, 32, true)) {
            smbios_build_type_32_table(s);
        }
        if (!smbios_table_skip(s, 41, true) && !smbios_build_type_41_table(s, errp)) {
            return;
        }
        if (!smbios_table_skip(s, 127, true)) {
            smbios_build_type_127_table(s);
        }
        s.type11.clear();

        smbios_check_tables(s, sockets);
        smbios_entry_point_setup(s);
        s.built = true;
    }
    *tables = s.tables;
    *anchor = s.anchor;
}

}  // namespace zova
