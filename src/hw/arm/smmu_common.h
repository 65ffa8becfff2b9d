// The part of the ARM System MMU that every version shares: it is the IOMMU of one PCI hierarchy, gives each
// function below its primary bus an IOMMU region and an address space, and keeps the decoded configurations,
// the IOTLB and the stage-1 AArch64 walker. The concrete model decodes its configuration structures, serialises
// every use of the caches and provides the region type.

#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"
#include "machine/memory/iommu.h"
#include "machine/memory/memory_region.h"

namespace zova {

inline constexpr char TYPE_ARM_SMMU[] = "arm-smmu";

struct PCIBus;
struct SmmuState;

/// One PCI function behind the SMMU.
struct SmmuDevice {
    SmmuState* smmu = nullptr;
    PCIBus* bus = nullptr;
    int devfn = 0;
    IOMMUMemoryRegion iommu;
    AddressSpace as;
    uint32_t cfg_cache_hits = 0;
    uint32_t cfg_cache_misses = 0;
};

struct SmmuPciBus {
    PCIBus* bus = nullptr;
    std::array<std::unique_ptr<SmmuDevice>, 256> pbdev;
};

struct SmmuTransTable {
    bool disabled = false;
    uint64_t ttb = 0;
    uint8_t tsz = 0;         ///< The input covers 64 - tsz bits.
    uint8_t granule_sz = 0;  ///< 12, 14 or 16.
    bool had = false;
};

struct SmmuTransCfg {
    int stage = 1;
    bool aa64 = false;
    bool disabled = false;
    bool bypassed = false;
    bool aborted = false;
    bool record_faults = false;
    uint64_t ttb = 0;
    uint8_t oas = 0;
    uint8_t tbi = 0;  ///< Bit 0 TBI0, bit 1 TBI1.
    uint16_t asid = 0;
    SmmuTransTable tt[2];
    uint32_t iotlb_hits = 0;
    uint32_t iotlb_misses = 0;
};

struct SmmuTlbEntry {
    IOMMUTLBEntry entry;
    uint8_t level = 0;
    uint8_t granule = 0;
};

struct SmmuIotlbKey {
    uint64_t iova = 0;
    uint16_t asid = 0;
    uint8_t tg = 0;
    uint8_t level = 0;

    bool operator==(const SmmuIotlbKey&) const = default;
};

struct SmmuIotlbKeyHash {
    size_t operator()(const SmmuIotlbKey& key) const;
};

enum class SmmuPtwFaultType : uint8_t {
    None = 0,
    WalkEabt = 1,
    Translation = 2,
    AddrSize = 3,
    Access = 4,
    Permission = 5,
};

struct SmmuPtwFault {
    SmmuPtwFaultType type = SmmuPtwFaultType::None;
    uint64_t addr = 0;  ///< The descriptor that could not be read.
};

struct SmmuState : SysBusDevice {
    MemoryRegion iomem;
    const char* region_type_name = nullptr;
    std::unordered_map<PCIBus*, std::unique_ptr<SmmuPciBus>> buses_by_ptr;
    std::unordered_map<const SmmuDevice*, std::unique_ptr<SmmuTransCfg>> configs;
    std::unordered_map<SmmuIotlbKey, SmmuTlbEntry, SmmuIotlbKeyHash> iotlb;
    std::array<SmmuPciBus*, 256> buses_by_num{};
    std::list<SmmuDevice*> notifier_devices;
    uint8_t bus_num = 0;
    Object* primary_bus = nullptr;  ///< The "primary-bus" link.
};

struct SmmuBaseClass : SysBusDeviceClass {
    DeviceRealize parent_realize = nullptr;
};

inline constexpr ObjectCast<SmmuState> ARM_SMMU{TYPE_ARM_SMMU};
inline constexpr ClassOf<SmmuBaseClass> ARM_SMMU_CLASS{TYPE_ARM_SMMU};
inline constexpr ClassOf<SmmuBaseClass> ARM_SMMU_GET_CLASS{TYPE_ARM_SMMU};

inline constexpr size_t SMMU_IOTLB_MAX_SIZE = 256;

/// How the SMMU reads the tables it walks under its mutex: from RAM only. A device's registers would need the
/// global lock, which a thread doing DMA may not hold while another thread holds it and waits for the mutex.
inline constexpr MemTxAttrs SMMU_TABLE_ATTRS{.memory = 1};

/// The shift of the input address at walk level `level` for a granule of 2^granule bytes.
constexpr int smmu_level_shift(int level, int granule) { return granule + (3 - level) * (granule - 3); }

/// The level at which a walk of a table with this input size starts.
constexpr int smmu_start_level(int tsz, int granule) {
    const int stride = granule - 3;
    return 4 - (64 - tsz - 4) / stride;
}

uint16_t smmu_get_sid(const SmmuDevice* sdev);

/// The PCI bus's IOMMU hook.
AddressSpace* smmu_device_address_space(PCIBus* bus, SmmuState* s, int devfn);

/// Null when no bus has that number now.
SmmuPciBus* smmu_lookup_bus_by_number(SmmuState* s, uint8_t bus_num);
IOMMUMemoryRegion* smmu_lookup_iommu_region(SmmuState* s, uint32_t sid);
/// The device whose region this is.
SmmuDevice* smmu_device_of(IOMMUMemoryRegion* mr);

/// Null where the address lies between the two tables' ranges.
SmmuTransTable* smmu_select_table(SmmuTransCfg* cfg, uint64_t iova);

/// 0, or -EINVAL with `fault` filled and the entry's permission none.
int smmu_ptw(SmmuTransCfg* cfg, uint64_t iova, IOMMUAccessFlags access, SmmuTlbEntry* tlbe, SmmuPtwFault* fault);

SmmuTlbEntry* smmu_iotlb_lookup(SmmuState* s, SmmuTransCfg* cfg, SmmuTransTable* tt, uint64_t iova);
void smmu_iotlb_insert(SmmuState* s, SmmuTransCfg* cfg, const SmmuTlbEntry& entry);
void smmu_iotlb_inv_all(SmmuState* s);
void smmu_iotlb_inv_asid(SmmuState* s, uint16_t asid);
/// `asid` below zero matches every ASID.
void smmu_iotlb_inv_range(SmmuState* s, int asid, uint64_t iova, uint8_t tg, uint64_t num_pages, uint8_t ttl);

void smmu_inv_notifiers_mr(IOMMUMemoryRegion* mr);
void smmu_inv_all_notifiers(SmmuState* s);

}  // namespace zova
