// Property kinds for structured values: their syntax, their checks and their messages.

#include "machine/device/properties_system.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/numbers.h"
#include "base/util/scope_guard.h"
#include "base/zapi/visitor.h"
#include "base/zom/property.h"
#include "machine/device/device.h"
#include "schema/block_fwd.h"
#include "schema/block_ops_fwd.h"
#include "schema/common_fwd.h"
#include "schema/machine_fwd.h"
#include "schema/migration_fwd.h"

namespace zova {
namespace {

void set_default_value_auto(ObjectProperty* op, const Property*) { object_property_set_default_str(op, "auto"); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// MAC addresses.

void get_mac(Object* obj, Visitor* v, const char* name, const Property* prop, Error** errp) {
    const auto& a = zdev_prop_field_ptr<MACAddr>(obj, prop)->a;
    std::string text = string_printf("%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    visit_type_str(v, name, &text, errp);
}

void set_mac(Object* obj, Visitor* v, const char* name, const Property* prop, Error** errp) {
    std::string text;
    if (!visit_type_str(v, name, &text, errp)) {
        return;
    }
    // Six groups of two hexadecimal digits, each but the last followed by ':' or '-'.
    MACAddr mac;
    size_t pos = 0;
    for (int i = 0; i < 6; i++, pos += 3) {
        const bool last = i == 5;
        if (text.size() < pos + 2 || !is_hex(text[pos]) || !is_hex(text[pos + 1]) ||
            (last ? text.size() != pos + 2
                  : (text.size() < pos + 3 || (text[pos + 2] != ':' && text[pos + 2] != '-')))) {
            error_set_from_zdev_prop_error(errp, EINVAL, obj, name, text.c_str());
            return;
        }
        const std::string group = text.substr(pos, 2);
        long value = 0;
        if (zova_strtol(group.c_str(), nullptr, 16, &value) < 0 || value > 0xff) {
            error_set_from_zdev_prop_error(errp, EINVAL, obj, name, text.c_str());
            return;
        }
        mac.a[i] = uint8_t(value);
    }
    *zdev_prop_field_ptr<MACAddr>(obj, prop) = mac;
}

// PCI device and function numbers.

/// "06.0" or "06"; -1 where the text is neither. Read in 64 bits, so that a longer number is refused rather than cut
/// down to one that fits.
int32_t parse_devfn(const std::string& text) {
    unsigned long slot = 0;
    unsigned long function = 0;
    int end = -1;
    if (sscanf(text.c_str(), "%lx.%lx%n", &slot, &function, &end) != 2) {
        function = 0;
        end = -1;
        if (sscanf(text.c_str(), "%lx%n", &slot, &end) != 1) {
            return -1;
        }
    }
    if (end < 0 || size_t(end) != text.size() || function > 7 || slot > 31) {
        return -1;
    }
    return int32_t(slot << 3 | function);
}

void set_pci_devfn(Object* obj, Visitor* v, const char* name, const Property* prop, Error** errp) {
    int32_t* field = zdev_prop_field_ptr<int32_t>(obj, prop);
    // The member is read once, as what it is: a visitor that cannot tell holds text.
    ZType kind = ZTYPE_ZSTRING;
    bool opened = false;
    if (visit_is_input(v)) {
        LocalError unknown;
        opened = visit_start_alternate(v, name, &kind, unknown.out());
        if (!opened) {
            kind = ZTYPE_ZSTRING;
        }
    }
    ScopeGuard close_alternate([&] {
        if (opened) {
            visit_end_alternate(v, field);
        }
    });
    if (kind == ZTYPE_ZSTRING) {
        std::string text;
        if (!visit_type_str(v, name, &text, errp)) {
            return;
        }
        const int32_t devfn = parse_devfn(text);
        if (devfn < 0) {
            error_set_from_zdev_prop_error(errp, EINVAL, obj, name, text.c_str());
            return;
        }
        *field = devfn;
        return;
    }
    int32_t value = 0;
    if (!visit_type_int32(v, name, &value, errp)) {
        return;
    }
    if (value < -1 || value > 255) {
        error_set_msg(errp, "Parameter '%s' expects %s", name ? name : "null", "a value between -1 and 255");
        return;
    }
    *field = value;
}

void get_pci_devfn(Object* obj, Visitor* v, const char* name, const Property* prop, Error** errp) {
    visit_type_int32(v, name, zdev_prop_field_ptr<int32_t>(obj, prop), errp);
}

std::string print_pci_devfn(Object* obj, const Property* prop) {
    const int32_t devfn = *zdev_prop_field_ptr<int32_t>(obj, prop);
    return devfn == -1 ? "<unset>" : string_printf("%02x.%x", devfn >> 3, devfn & 7);
}

// Host PCI addresses: [domain:]bus:slot.function.

bool parse_host_devaddr(const std::string& text, PCIHostDeviceAddress* out) {
    const char* p = text.c_str();
    unsigned long values[3];
    int count = 0;
    char* end = nullptr;
    // Up to three hexadecimal parts separated by ':', the last of them followed by '.'.
    while (true) {
        if (!is_hex(*p) || count == 3) {
            return false;
        }
        values[count++] = strtoul(p, &end, 16);
        if (*end == ':') {
            p = end + 1;
            continue;
        }
        if (*end != '.' || count < 2) {
            return false;
        }
        p = end + 1;
        break;
    }
    if (*p < '0' || *p > '9') {
        return false;
    }
    const unsigned long function = strtoul(p, &end, 10);
    if (*end != '\0') {
        return false;
    }
    const unsigned long domain = count == 3 ? values[0] : 0;
    const unsigned long bus = values[count - 2];
    const unsigned long slot = values[count - 1];
    if (domain > 0xffff || bus > 0xff || uint32_t(slot) > 0x1f || slot > UINT32_MAX || uint32_t(function) > 7 ||
        function > UINT32_MAX) {
        return false;
    }
    *out = {uint32_t(domain), uint32_t(bus), uint32_t(slot), uint32_t(function)};
    return true;
}

void get_pci_host_devaddr(Object* obj, Visitor* v, const char* name, const Property* prop, Error** errp) {
    const auto* addr = zdev_prop_field_ptr<PCIHostDeviceAddress>(obj, prop);
    const bool unset = addr->domain == UINT32_MAX && addr->bus == UINT32_MAX && addr->slot == UINT32_MAX &&
                       addr->function == UINT32_MAX;
    std::string text =
        unset ? "ffff:ff:ff.f"
              : string_printf("%04x:%02x:%02x.%0d", addr->domain, addr->bus, addr->slot, int(addr->function));
    visit_type_str(v, name, &text, errp);
}

void set_pci_host_devaddr(Object* obj, Visitor* v, const char* name, const Property* prop, Error** errp) {
    std::string text;
    if (!visit_type_str(v, name, &text, errp)) {
        return;
    }
    PCIHostDeviceAddress addr;
    if (!parse_host_devaddr(text, &addr)) {
        error_set_from_zdev_prop_error(errp, EINVAL, obj, name, text.c_str());
        return;
    }
    *zdev_prop_field_ptr<PCIHostDeviceAddress>(obj, prop) = addr;
}

// Reserved regions: start:end:type.

void get_reserved_region(Object* obj, Visitor* v, const char* name, const Property* prop, Error** errp) {
    const auto* rr = zdev_prop_field_ptr<ReservedRegion>(obj, prop);
    std::string text = string_printf("0x%" PRIx64 ":0x%" PRIx64 ":%u", rr->low, rr->high, rr->type);
    visit_type_str(v, name, &text, errp);
}

void set_reserved_region(Object* obj, Visitor* v, const char* name, const Property* prop, Error** errp) {
    std::string text;
    if (!visit_type_str(v, name, &text, errp)) {
        return;
    }
    ReservedRegion rr;
    const char* end = nullptr;
    if (zova_strtou64(text.c_str(), &end, 16, &rr.low) < 0) {
        error_set_msg(errp, "start address of '%s' must be a hexadecimal integer", name);
        return;
    }
    if (*end != ':') {
        error_set_msg(errp, "reserved region fields must be separated with ':'");
        return;
    }
    if (zova_strtou64(end + 1, &end, 16, &rr.high) < 0) {
        error_set_msg(errp, "end address of '%s' must be a hexadecimal integer", name);
        return;
    }
    if (*end != ':') {
        error_set_msg(errp, "reserved region fields must be separated with ':'");
        return;
    }
    if (zova_strtoui(end + 1, &end, 10, &rr.type) < 0) {
        error_set_msg(errp, "type of '%s' must be a non-negative decimal integer", name);
        return;
    }
    *zdev_prop_field_ptr<ReservedRegion>(obj, prop) = rr;
}

// UUIDs.

void get_uuid(Object* obj, Visitor* v, const char* name, const Property* prop, Error** errp) {
    std::string text = zova_uuid_format(*zdev_prop_field_ptr<ZovaUUID>(obj, prop));
    visit_type_str(v, name, &text, errp);
}

void set_uuid(Object* obj, Visitor* v, const char* name, const Property* prop, Error** errp) {
    std::string text;
    if (!visit_type_str(v, name, &text, errp)) {
        return;
    }
    ZovaUUID* uuid = zdev_prop_field_ptr<ZovaUUID>(obj, prop);
    if (text == "auto") {
        *uuid = zova_uuid_random();
    } else if (zova_uuid_from_text(text, uuid) < 0) {
        error_set_from_zdev_prop_error(errp, EINVAL, obj, name, text.c_str());
    }
}

// Block sizes.

constexpr int64_t MIN_BLOCK_SIZE = 512;
constexpr int64_t MAX_BLOCK_SIZE = 2 * 1024 * 1024;

void set_blocksize(Object* obj, Visitor* v, const char* name, const Property* prop, Error** errp) {
    uint64_t value = 0;
    if (!visit_type_size(v, name, &value, errp)) {
        return;
    }
    const auto* dev = static_cast<Device*>(obj);
    if (!check_block_size(dev->id.c_str(), name, int64_t(value), errp)) {
        return;
    }
    *zdev_prop_field_ptr<uint32_t>(obj, prop) = uint32_t(value);
}

// PCI Express links: the schema's names, stored as the speed code or the lane count.

constexpr uint32_t link_speeds[] = {1, 2, 3, 4};
constexpr uint32_t link_widths[] = {1, 2, 4, 8, 12, 16, 32};

template <const auto& Values, class E>
void get_link(Object* obj, Visitor* v, const char* name, const Property* prop, Error** errp) {
    const uint32_t stored = *zdev_prop_field_ptr<uint32_t>(obj, prop);
    int index = -1;
    for (size_t i = 0; i < std::size(Values); i++) {
        if (Values[i] == stored) {
            index = int(i);
        }
    }
    assert(index >= 0);
    visit_type_enum(v, name, &index, zapi_enum_table(E{}), errp);
}

template <const auto& Values, class E>
void set_link(Object* obj, Visitor* v, const char* name, const Property* prop, Error** errp) {
    int index = 0;
    if (!visit_type_enum(v, name, &index, zapi_enum_table(E{}), errp)) {
        return;
    }
    assert(index >= 0 && size_t(index) < std::size(Values));
    *zdev_prop_field_ptr<uint32_t>(obj, prop) = Values[index];
}

template <class E>
void set_default_value_name(ObjectProperty* op, const Property* prop) {
    object_property_set_default_str(op, zapi_enum_lookup(zapi_enum_table(E{}), int(prop->defval)));
}

}  // namespace

const PropertyInfoFor<MACAddr> zdev_prop_macaddr{{
    .name = "str",
    .description = "Ethernet 6-byte MAC Address, example: 52:54:00:12:34:56",
    .get = get_mac,
    .set = set_mac,
}};

const PropertyInfoFor<int32_t> zdev_prop_pci_devfn{{
    .name = "int32",
    .description = "Slot and optional function number, example: 06.0 or 06",
    .print = print_pci_devfn,
    .set_default_value = zdev_propinfo_set_default_value_int,
    .get = get_pci_devfn,
    .set = set_pci_devfn,
}};

const PropertyInfoFor<PCIHostDeviceAddress> zdev_prop_pci_host_devaddr{{
    .name = "str",
    .description = "Address (bus/device/function) of the host device, example: 04:10.0",
    .get = get_pci_host_devaddr,
    .set = set_pci_host_devaddr,
}};

const PropertyInfoFor<ReservedRegion> zdev_prop_reserved_region{{
    .name = "reserved_region",
    .description = "Reserved Region, example: 0xFEE00000:0xFEEFFFFF:0",
    .get = get_reserved_region,
    .set = set_reserved_region,
}};

const PropertyInfoFor<ZovaUUID> zdev_prop_uuid{{
    .name = "str",
    .description = "UUID (aka GUID) or \"auto\" for random value (default)",
    .set_default_value = set_default_value_auto,
    .get = get_uuid,
    .set = set_uuid,
}};

const PropertyInfoFor<uint32_t> zdev_prop_blocksize{{
    .name = "size",
    .description = "A power of two between 512 B and 2 MiB",
    .set_default_value = zdev_propinfo_set_default_value_uint,
    .get = zdev_propinfo_get_size32,
    .set = set_blocksize,
}};

const PropertyInfoFor<uint32_t> zdev_prop_pcie_link_speed{{
    .name = "PCIELinkSpeed",
    .description = "2_5/5/8/16",
    .enum_table = zapi_enum_table(PCIELinkSpeed{}),
    .set_default_value = set_default_value_name<PCIELinkSpeed>,
    .get = get_link<link_speeds, PCIELinkSpeed>,
    .set = set_link<link_speeds, PCIELinkSpeed>,
}};

const PropertyInfoFor<uint32_t> zdev_prop_pcie_link_width{{
    .name = "PCIELinkWidth",
    .description = "1/2/4/8/12/16/32",
    .enum_table = zapi_enum_table(PCIELinkWidth{}),
    .set_default_value = set_default_value_name<PCIELinkWidth>,
    .get = get_link<link_widths, PCIELinkWidth>,
    .set = set_link<link_widths, PCIELinkWidth>,
}};

const PropertyInfoFor<LostTickPolicy> zdev_prop_losttickpolicy =
    zdev_prop_enum<LostTickPolicy>("LostTickPolicy", nullptr, zapi_enum_table(LostTickPolicy{}));
const PropertyInfoFor<BlockdevOnError> zdev_prop_blockdev_on_error = zdev_prop_enum<BlockdevOnError>(
    "BlockdevOnError", "Error handling policy, report/ignore/enospc/stop/auto", zapi_enum_table(BlockdevOnError{}));
const PropertyInfoFor<BiosAtaTranslation> zdev_prop_bios_chs_trans = zdev_prop_enum<BiosAtaTranslation>(
    "BiosAtaTranslation", "Logical CHS translation algorithm, auto/none/lba/large/rechs",
    zapi_enum_table(BiosAtaTranslation{}));
const PropertyInfoFor<FdcDriveType> zdev_prop_fdc_drive_type = zdev_prop_enum<FdcDriveType>(
    "FdcDriveType", "FDC drive type, 144/288/120/none/auto", zapi_enum_table(FdcDriveType{}));
const PropertyInfoFor<MultiFDCompression> zdev_prop_multifd_compression = zdev_prop_enum<MultiFDCompression>(
    "MultiFDCompression", "multifd_compression values, none/zlib/zstd", zapi_enum_table(MultiFDCompression{}));
const PropertyInfoFor<OffAutoPCIBAR> zdev_prop_off_auto_pcibar = zdev_prop_enum<OffAutoPCIBAR>(
    "OffAutoPCIBAR", "off/auto/bar0/bar1/bar2/bar3/bar4/bar5", zapi_enum_table(OffAutoPCIBAR{}));

bool check_prop_still_unset(Object* obj, const char* name, const void* current, const char* value, bool allow_override,
                            Error** errp) {
    const GlobalPropertyEntry* global = zdev_prop_find_global(obj, name);
    if (!current) {
        return true;
    }
    if (allow_override && !global) {
        return true;
    }
    if (global) {
        error_set_msg(errp, "-global %s.%s=... conflicts with %s=%s", global->driver.c_str(), global->property.c_str(),
                      name, value);
    } else {
        error_set_msg(errp, "%s=%s conflicts, and override is not implemented", name, value);
    }
    return false;
}

bool check_block_size(const char* id, const char* name, int64_t value, Error** errp) {
    // 0 lets the device choose.
    if (value == 0) {
        return true;
    }
    if (value < MIN_BLOCK_SIZE || value > MAX_BLOCK_SIZE) {
        error_set_msg(errp, "Property %s.%s doesn't take value %ld (minimum: %ld, maximum: %ld)", id, name, value,
                      MIN_BLOCK_SIZE, MAX_BLOCK_SIZE);
        return false;
    }
    if (value & (value - 1)) {
        error_set_msg(errp, "Property %s.%s doesn't take value '%ld', it's not a power of 2", id, name, value);
        return false;
    }
    return true;
}

void zdev_prop_set_macaddr(Device* dev, std::string_view name, const MACAddr& value) {
    const auto& a = value.a;
    const std::string text = string_printf("%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    object_property_set_str(dev, name, text, &error_abort);
}

}  // namespace zova
