// Property kinds for structured values that the generic kinds cannot parse: MAC and PCI addresses, UUIDs,
// reserved regions, block sizes, PCI Express link settings and policy enumerations.
//
//     PROPERTY_AS(NicState, devfn, "addr", zdev_prop_pci_devfn, -1),
//     PROPERTY_AS(DiskState, logical_block_size, "logical_block_size", zdev_prop_blocksize),

#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/util/uuid.h"
#include "machine/device/properties.h"

namespace zova {

enum class BiosAtaTranslation;
enum class BlockdevOnError;
enum class FdcDriveType;
enum class LostTickPolicy;
enum class MultiFDCompression;
enum class OffAutoPCIBAR;

/// Most significant byte first, as written.
struct MACAddr {
    std::array<uint8_t, 6> a{};
};

/// All four all ones: unset.
struct PCIHostDeviceAddress {
    uint32_t domain = UINT32_MAX;
    uint32_t bus = UINT32_MAX;
    uint32_t slot = UINT32_MAX;
    uint32_t function = UINT32_MAX;
};

struct ReservedRegion {
    uint64_t low = 0;
    uint64_t high = 0;
    uint32_t type = 0;
};

extern const PropertyInfoFor<MACAddr> zdev_prop_macaddr;
/// slot * 8 + function; -1 is unset.
extern const PropertyInfoFor<int32_t> zdev_prop_pci_devfn;
extern const PropertyInfoFor<PCIHostDeviceAddress> zdev_prop_pci_host_devaddr;
extern const PropertyInfoFor<ReservedRegion> zdev_prop_reserved_region;
/// "auto", the default, is a fresh random UUID.
extern const PropertyInfoFor<ZovaUUID> zdev_prop_uuid;
extern const PropertyInfoFor<uint32_t> zdev_prop_blocksize;
/// The speed is stored as 1, 2, 3 or 4 for 2.5, 5, 8 and 16 GT/s, the width as the number of lanes. Defaults are
/// given as the schema's PCIELinkSpeed and PCIELinkWidth values.
extern const PropertyInfoFor<uint32_t> zdev_prop_pcie_link_speed, zdev_prop_pcie_link_width;
extern const PropertyInfoFor<LostTickPolicy> zdev_prop_losttickpolicy;
extern const PropertyInfoFor<BlockdevOnError> zdev_prop_blockdev_on_error;
extern const PropertyInfoFor<BiosAtaTranslation> zdev_prop_bios_chs_trans;
extern const PropertyInfoFor<FdcDriveType> zdev_prop_fdc_drive_type;
extern const PropertyInfoFor<MultiFDCompression> zdev_prop_multifd_compression;
extern const PropertyInfoFor<OffAutoPCIBAR> zdev_prop_off_auto_pcibar;

/// Whether a back-end property that holds `current` may take `value`: not when "-global" set it, nor when it is
/// set already and `allow_override` is false.
bool check_prop_still_unset(Object* obj, const char* name, const void* current, const char* value, bool allow_override,
                            Error** errp);

/// Refuses a size that is neither 0 nor a power of two between 512 bytes and 2 MiB.
bool check_block_size(const char* id, const char* name, int64_t value, Error** errp);

void zdev_prop_set_macaddr(Device* dev, std::string_view name, const MACAddr& value);

}  // namespace zova
