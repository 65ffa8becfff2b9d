// The ARM System MMU base: device regions, configuration cache, IOTLB and the stage-1 AArch64 walker.

#include "hw/arm/smmu_common.h"

#include <cerrno>
#include <cstddef>

#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "hw/pci/pci.h"
#include "machine/device/properties.h"
#include "machine/device/resettable.h"

namespace zova {
namespace {

// Finds the output address for a DMA access and remembers it. The PCI layer gets one address space
// per function from smmu_device_address_space; the records live in buses_by_ptr, and buses_by_num
// only points into them. For a translation the caller picks a table with smmu_select_table and
// tries smmu_iotlb_lookup; on a miss it runs smmu_ptw and passes the entry to smmu_iotlb_insert,
// so lookup and insert must build the same key. Invalidation has two independent halves: dropping
// IOTLB entries and telling notifiers. Nothing here takes a lock, so callers have to serialise use
// of the caches.
ZOVA_TRACE_EVENT(smmu_add_mr, "%s");
ZOVA_TRACE_EVENT(smmu_iotlb_lookup_hit, "IOTLB cache HIT asid=%d addr=0x%lx hit=%d miss=%d hit rate=%d");
ZOVA_TRACE_EVENT(smmu_iotlb_lookup_miss, "IOTLB cache MISS asid=%d addr=0x%lx hit=%d miss=%d hit rate=%d");
ZOVA_TRACE_EVENT(smmu_iotlb_insert, "IOTLB ++ asid=%d addr=0x%lx tg=%d level=%d");
ZOVA_TRACE_EVENT(smmu_iotlb_inv_all, "IOTLB invalidate all");
ZOVA_TRACE_EVENT(smmu_iotlb_inv_asid, "IOTLB invalidate asid=%d");
ZOVA_TRACE_EVENT(smmu_get_pte, "baseaddr=0x%lx index=0x%x, pteaddr=0x%lx, pte=0x%lx");
ZOVA_TRACE_EVENT(smmu_ptw_level, "level=%d iova=0x%lx subpage_sz=0x%zx baseaddr=0x%lx offset=%d => pte=0x%lx");
ZOVA_TRACE_EVENT(smmu_ptw_invalid_pte, "stage=%d level=%d base@=0x%lx pte@=0x%lx offset=%d pte=0x%lx");
ZOVA_TRACE_EVENT(smmu_ptw_page_pte,
                 "stage=%d level=%d iova=0x%lx base@=0x%lx pte@=0x%lx pte=0x%lx page address = 0x%lx");
ZOVA_TRACE_EVENT(smmu_ptw_block_pte, "stage=%d level=%d base@=0x%lx pte@=0x%lx pte=0x%lx iova=0x%lx block address = "
                                     "0x%lx block size = %d MiB");
ZOVA_TRACE_EVENT(smmu_inv_notifiers_mr, "iommu mr=%s");

// Both bounds are inclusive: bits(x, 48, 63) is the top 16 bits. A full 64-bit field gets its own
// mask because shifting a 64-bit value by 64 is undefined.
constexpr uint64_t bits(uint64_t value, int low, int high) {
    const int width = high - low + 1;
    return (value >> low) & (width >= 64 ? ~uint64_t(0) : (uint64_t(1) << width) - 1);
}

/// Bits `low` to 47 of a descriptor, in place.
constexpr uint64_t address_bits(uint64_t desc, int low) {
    return desc & (((uint64_t(1) << 48) - 1) & ~((uint64_t(1) << low) - 1));
}

uint32_t rol32(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

// Sum and product are formed in 64 bits, so large counters do not wrap. No lookups give 0 instead
// of a division by zero; 3 hits and 1 miss give 75.
int hit_rate(uint32_t hits, uint32_t misses) {
    const uint64_t total = uint64_t(hits) + misses;
    return total ? int(100 * uint64_t(hits) / total) : 0;
}

// Chains to the parent first and stops on its error. The PCI hook is registered last, so an SMMU
// without a primary bus fails before the bus can call into it.
void smmu_base_realize(SmmuState* s, Error** errp) {
    LocalError err;
    ARM_SMMU_GET_CLASS(s)->parent_realize(s, err.out());
    if (err) {
        err.forward(errp);
        return;
    }
    s->configs.clear();
    s->iotlb.clear();
    s->buses_by_ptr.clear();
    s->buses_by_num.fill(nullptr);
    if (!s->primary_bus) {
        error_set_msg(errp, "SMMU is not attached to any PCI bus!");
        return;
    }
    pci_setup_iommu(PCI_BUS(s->primary_bus), hook<smmu_device_address_space>, s);
}

// Each space holds a reference on the SMMU, through its root. Their records stay until the SMMU is freed, for
// readers that may still hold them.
void smmu_base_unrealize(SmmuState* s) {
    for (auto& [bus, sbus] : s->buses_by_ptr) {
        for (auto& sdev : sbus->pbdev) {
            if (sdev) {
                address_space_drop_listeners(&sdev->as);
                address_space_teardown(&sdev->as);
            }
        }
    }
}

// The caches were derived from tables the guest will set up again. The records in buses_by_ptr
// stay, because smmu_device_address_space has handed out pointers into them.
void smmu_base_reset_hold(SmmuState* s) {
    s->configs.clear();
    s->iotlb.clear();
    // The guest may number its buses anew after a reset.
    s->buses_by_num.fill(nullptr);
}

constexpr Property smmu_properties[] = {
    PROPERTY(SmmuState, bus_num, "bus_num", 0),
    PROPERTY_LINK(SmmuState, primary_bus, "primary-bus", TYPE_PCI_BUS),
};

void smmu_base_class_init(SmmuBaseClass* sbc) {
    device_class_set_props(sbc, smmu_properties);
    device_class_set_parent_realize(sbc, hook<smmu_base_realize>, &sbc->parent_realize);
    sbc->unrealize = hook<smmu_base_unrealize>;
    RESETTABLE_CLASS(sbc)->phases.hold = hook<smmu_base_reset_hold>;
}

const TypeRegistration<SmmuState, SmmuBaseClass> smmu_base_type{{
    .name = TYPE_ARM_SMMU,
    .parent = TYPE_SYS_BUS_DEVICE,
    .abstract = true,
    .class_init = hook<smmu_base_class_init>,
}};

}  // namespace

size_t SmmuIotlbKeyHash::operator()(const SmmuIotlbKey& key) const {
    // The mix and final rounds of the lookup3 hash over three words.
    const uint32_t init = 0xdeadbeef + 16;
    // The small fields are simply added, so ASID 1 at level 3 and ASID 2 at level 2 start from the
    // same word. That only costs a collision, as the map settles a match with operator==.
    uint32_t a = init + key.asid + key.level + key.tg;
    uint32_t b = init + uint32_t(key.iova);
    uint32_t c = init + uint32_t(key.iova >> 32);
    a -= c;
    a ^= rol32(c, 4);
    c += b;
    b -= a;
    b ^= rol32(a, 6);
    a += c;
    c -= b;
    c ^= rol32(b, 8);
    b += a;
    a -= c;
    a ^= rol32(c, 16);
    c += b;
    b -= a;
    b ^= rol32(a, 19);
    a += c;
    c -= b;
    c ^= rol32(b, 4);
    b += a;
    c ^= b;
    c -= rol32(b, 14);
    a ^= c;
    a -= rol32(c, 11);
    b ^= a;
    b -= rol32(a, 25);
    c ^= b;
    c -= rol32(b, 16);
    a ^= c;
    a -= rol32(c, 4);
    b ^= a;
    b -= rol32(a, 14);
    c ^= b;
    c -= rol32(b, 24);
    return c;
}

uint16_t smmu_get_sid(const SmmuDevice* sdev) { return uint16_t(PCI_BUILD_BDF(pci_bus_num(sdev->bus), sdev->devfn)); }

// Creates the function's record on first use and returns the same space afterwards. The records
// sit behind unique_ptr, so a rehash of buses_by_ptr leaves earlier pointers valid. `devfn` must
// be 0 to 255.
AddressSpace* smmu_device_address_space(PCIBus* bus, SmmuState* s, int devfn) {
    auto& sbus = s->buses_by_ptr[bus];
    if (!sbus) {
        sbus = std::make_unique<SmmuPciBus>();
        sbus->bus = bus;
    }
    auto& sdev = sbus->pbdev[size_t(devfn)];
    if (!sdev) {
        // One counter serves every SMMU, so functions with the same devfn on different buses still
        // get distinct region names.
        static unsigned index;
        const std::string name = string_printf("%s-%d-%d", s->region_type_name, devfn, index++);
        sdev = std::make_unique<SmmuDevice>();
        sdev->smmu = s;
        sdev->bus = bus;
        sdev->devfn = devfn;
        memory_region_init_iommu_region(&sdev->iommu, s->region_type_name, s, name, uint64_t(1) << 48);
        address_space_setup(&sdev->as, &sdev->iommu, name);
        trace_smmu_add_mr(name.c_str());
    }
    return &sdev->as;
}

SmmuPciBus* smmu_lookup_bus_by_number(SmmuState* s, uint8_t bus_num) {
    SmmuPciBus* cached = s->buses_by_num[bus_num];
    // The guest can renumber its buses: a slot holds only while its bus keeps the number.
    if (cached && pci_bus_num(cached->bus) == bus_num) {
        return cached;
    }
    // Cleared before the scan, so that a number no bus holds now leaves no stale pointer behind.
    s->buses_by_num[bus_num] = nullptr;
    for (auto& [bus, sbus] : s->buses_by_ptr) {
        if (pci_bus_num(bus) == bus_num) {
            s->buses_by_num[bus_num] = sbus.get();
            return sbus.get();
        }
    }
    return nullptr;
}

// A stream ID is the bus number above an 8-bit devfn: 0x0108 is bus 1, devfn 8. Null also means
// that the function was never given an address space.
IOMMUMemoryRegion* smmu_lookup_iommu_region(SmmuState* s, uint32_t sid) {
    SmmuPciBus* sbus = smmu_lookup_bus_by_number(s, uint8_t(sid >> 8));
    if (!sbus) {
        return nullptr;
    }
    SmmuDevice* sdev = sbus->pbdev[sid & 0xff].get();
    return sdev ? &sdev->iommu : nullptr;
}

SmmuDevice* smmu_device_of(IOMMUMemoryRegion* mr) {
    // Every region of the SMMU's type is a stream's own member. Translations for an IOThread's DMA find it so
    // without a lock, while the main loop adds streams beside it.
    return reinterpret_cast<SmmuDevice*>(reinterpret_cast<char*>(mr) - offsetof(SmmuDevice, iommu));
}

// An address belongs to table 0 when the bits above its input size are all zero, and to table 1
// when they are all ones. With tsz 16 and no tag, 0x00007fff00000000 picks table 0,
// 0xffff800000000000 table 1, and 0x0001000000000000 neither. With a tag, the top byte is left out
// of the comparison.
SmmuTransTable* smmu_select_table(SmmuTransCfg* cfg, uint64_t iova) {
    const bool upper = (iova >> 55) & 1;
    const int t = (cfg->tbi & (upper ? 2 : 1)) ? 8 : 0;
    auto holds = [&](int i) {
        const int tsz = cfg->tt[i].tsz;
        if (!tsz) {
            return false;
        }
        const uint64_t top = bits(iova, 64 - tsz, 63 - t);
        const uint64_t ones = bits(~uint64_t(0), 64 - tsz, 63 - t);
        return i == 0 ? top == 0 : top == ones;
    };
    if (holds(0)) {
        return &cfg->tt[0];
    }
    if (holds(1)) {
        return &cfg->tt[1];
    }
    // No enabled range holds the address. A tsz of 0 marks a table the context descriptor
    // disabled; returning it lets smmu_ptw report the translation fault.
    if (!cfg->tt[0].tsz) {
        return &cfg->tt[0];
    }
    if (!cfg->tt[1].tsz) {
        return &cfg->tt[1];
    }
    return nullptr;
}

int smmu_ptw(SmmuTransCfg* cfg, uint64_t iova, IOMMUAccessFlags access, SmmuTlbEntry* tlbe, SmmuPtwFault* fault) {
    const bool is_write = access & IOMMU_WO;
    auto fail = [&](SmmuPtwFaultType type, uint64_t addr = 0) {
        fault->type = type;
        fault->addr = addr;
        tlbe->entry.perm = IOMMU_NONE;
        return -EINVAL;
    };
    SmmuTransTable* tt = smmu_select_table(cfg, iova);
    if (!tt || tt->disabled) {
        return fail(SmmuPtwFaultType::Translation);
    }
    const int granule = tt->granule_sz;
    const int stride = granule - 3;
    const int inputsize = 64 - tt->tsz;
    int level = smmu_start_level(tt->tsz, granule);
    // The first table can be smaller than a granule, so its base is aligned to its real size. With
    // tsz 39 and 4 KiB pages the walk starts at level 2 with 25 input bits; 25 - 9 * 2 = 7 low
    // bits are cleared, matching 16 entries of 8 bytes.
    uint64_t baseaddr = bits(tt->ttb, 0, 47) & ~((uint64_t(1) << (inputsize - stride * (4 - level))) - 1);
    // The bits above the input size are ones for table 1 and may hold a tag; left in, they could
    // reach the first index.
    const uint64_t input = inputsize >= 64 ? iova : iova & ((uint64_t(1) << inputsize) - 1);
    // A table on the way that forbids writes makes everything below it read-only, unless hierarchical
    // attributes are disabled.
    bool table_read_only = false;
    while (level <= 3) {
        const int shift = smmu_level_shift(level, granule);
        const uint64_t subpage_size = uint64_t(1) << shift;
        const uint32_t offset = uint32_t((input >> shift) & ((uint64_t(1) << stride) - 1));
        const uint64_t pte_addr = baseaddr + 8 * uint64_t(offset);
        std::array<uint8_t, 8> raw{};
        if (address_space_read_bytes(&system_address_space, pte_addr, SMMU_TABLE_ATTRS, raw) != MEMTX_OK) {
            return fail(SmmuPtwFaultType::WalkEabt, pte_addr);
        }
        const uint64_t pte = load_le<uint64_t>(raw.data());
        trace_smmu_get_pte(baseaddr, offset, pte_addr, pte);
        trace_smmu_ptw_level(level, iova, size_t(subpage_size), baseaddr, int(offset), pte);
        const uint64_t type = pte & 3;
        // Bit 0 clear means nothing is mapped. Type 1 is a block at the upper levels but has no
        // meaning at level 3, where a page needs type 3.
        if (!(pte & 1) || (level == 3 && type == 1)) {
            trace_smmu_ptw_invalid_pte(cfg->stage, level, baseaddr, pte_addr, int(offset), pte);
            return fail(SmmuPtwFaultType::Translation);
        }
        if (level < 3 && type == 3) {
            // A write fails at once, while a read goes on and carries the restriction into the
            // entry. Otherwise the read would cache a writable entry and later writes would hit
            // it.
            if (((pte >> 62) & 1) && !tt->had) {
                if (is_write) {
                    return fail(SmmuPtwFaultType::Permission);
                }
                table_read_only = true;
            }
            baseaddr = address_bits(pte, granule);
            level++;
            continue;
        }
        uint64_t output;
        uint64_t map_size;
        if (level == 3) {
            output = address_bits(pte, granule);
            map_size = uint64_t(1) << granule;
            trace_smmu_ptw_page_pte(cfg->stage, level, iova, baseaddr, pte_addr, pte, output);
        } else {
            output = address_bits(pte, shift);
            map_size = subpage_size;
            trace_smmu_ptw_block_pte(cfg->stage, level, baseaddr, pte_addr, pte, iova, output, int(map_size >> 20));
        }
        const bool ap_read_only = (pte >> 7) & 1;
        if (ap_read_only && is_write) {
            return fail(SmmuPtwFaultType::Permission);
        }
        tlbe->entry.target_as = &system_address_space;
        tlbe->entry.iova = iova & ~(map_size - 1);
        tlbe->entry.translated_addr = output;
        tlbe->entry.addr_mask = map_size - 1;
        // Holds what the mapping allows and not what this access asked for, since later reads and
        // writes will both hit the cached entry.
        tlbe->entry.perm = ap_read_only || table_read_only ? IOMMU_RO : IOMMU_RW;
        tlbe->level = uint8_t(level);
        tlbe->granule = uint8_t(granule);
        return 0;
    }
    // Reached only if the start level is above 3: each pass of the loop either returns or moves on
    // to a level of at most 3.
    return fail(SmmuPtwFaultType::Translation);
}

// The size of the mapping is not known beforehand, so each level is probed in turn. With 4 KiB
// pages and tsz 25 the address is rounded down to 1 GiB, then 2 MiB, then 4 KiB. The result points
// into the map and is valid only until that entry is erased.
SmmuTlbEntry* smmu_iotlb_lookup(SmmuState* s, SmmuTransCfg* cfg, SmmuTransTable* tt, uint64_t iova) {
    // Turns granule 12, 14 or 16 into code 1, 2 or 3, the codes that the invalidation commands use
    // too.
    const uint8_t tg = uint8_t((tt->granule_sz - 10) / 2);
    SmmuTlbEntry* found = nullptr;
    for (int level = smmu_start_level(tt->tsz, tt->granule_sz); level <= 3; level++) {
        const int shift = smmu_level_shift(level, tt->granule_sz);
        const SmmuIotlbKey key{iova & ~((uint64_t(1) << shift) - 1), cfg->asid, tg, uint8_t(level)};
        auto it = s->iotlb.find(key);
        if (it != s->iotlb.end()) {
            found = &it->second;
            break;
        }
    }
    if (found) {
        cfg->iotlb_hits++;
        trace_smmu_iotlb_lookup_hit(cfg->asid, iova, cfg->iotlb_hits, cfg->iotlb_misses,
                                    hit_rate(cfg->iotlb_hits, cfg->iotlb_misses));
    } else {
        cfg->iotlb_misses++;
        trace_smmu_iotlb_lookup_miss(cfg->asid, iova, cfg->iotlb_hits, cfg->iotlb_misses,
                                     hit_rate(cfg->iotlb_hits, cfg->iotlb_misses));
    }
    return found;
}

void smmu_iotlb_insert(SmmuState* s, SmmuTransCfg* cfg, const SmmuTlbEntry& entry) {
    // There is no eviction of single entries: a full cache is emptied. `entry` must therefore not
    // refer to an element of the IOTLB itself.
    if (s->iotlb.size() >= SMMU_IOTLB_MAX_SIZE) {
        smmu_iotlb_inv_all(s);
    }
    const uint8_t tg = uint8_t((entry.granule - 10) / 2);
    const SmmuIotlbKey key{entry.entry.iova, cfg->asid, tg, entry.level};
    trace_smmu_iotlb_insert(cfg->asid, entry.entry.iova, tg, entry.level);
    s->iotlb.insert_or_assign(key, entry);
}

void smmu_iotlb_inv_all(SmmuState* s) {
    trace_smmu_iotlb_inv_all();
    s->iotlb.clear();
}

void smmu_iotlb_inv_asid(SmmuState* s, uint16_t asid) {
    trace_smmu_iotlb_inv_asid(asid);
    std::erase_if(s->iotlb, [asid](const auto& item) { return item.first.asid == asid; });
}

void smmu_iotlb_inv_range(SmmuState* s, int asid, uint64_t iova, uint8_t tg, uint64_t num_pages, uint8_t ttl) {
    const int granule = tg ? tg * 2 + 10 : 12;
    // With one page, one ASID and a level, the key is known and a single erase may do. If it finds
    // nothing, a mapping of another size may still cover the address, so the scan follows.
    if (ttl && num_pages == 1 && asid >= 0) {
        if (s->iotlb.erase(SmmuIotlbKey{iova, uint16_t(asid), tg, ttl})) {
            return;
        }
    }
    const uint64_t mask = (num_pages << granule) - 1;
    std::erase_if(s->iotlb, [&](const auto& item) {
        const auto& [key, entry] = item;
        if (asid >= 0 && key.asid != asid) {
            return false;
        }
        // An entry goes if it contains the start of the range or begins inside the range. The
        // second test needs `iova` aligned to a power-of-two range, which smmuv3_range_inval
        // arranges: for 2 pages of 4 KiB at 0x6000 the mask is 0x1fff, and an entry at 0x7000
        // rounds down to 0x6000.
        return (iova & ~entry.entry.addr_mask) == entry.entry.iova || (entry.entry.iova & ~mask) == iova;
    });
}

void smmu_inv_notifiers_mr(IOMMUMemoryRegion* mr) {
    trace_smmu_inv_notifiers_mr(mr->name.c_str());
    // One event covers the notifier's whole window. `end` is inclusive, so the difference serves
    // directly as the mask.
    for (IOMMUNotifier* n : mr->notifiers) {
        const IOMMUEvent event{.type = IOMMU_NOTIFIER_UNMAP,
                               .entry = {.target_as = &system_address_space,
                                         .iova = n->start,
                                         .translated_addr = 0,
                                         .addr_mask = n->end - n->start,
                                         .perm = IOMMU_NONE}};
        memory_region_notify_iommu_one(n, event);
    }
}

void smmu_inv_all_notifiers(SmmuState* s) {
    for (SmmuDevice* sdev : s->notifier_devices) {
        smmu_inv_notifiers_mr(&sdev->iommu);
    }
}

}  // namespace zova
