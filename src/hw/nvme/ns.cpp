// "nvme-ns": one namespace of an NVMe controller, backed by a block backend, and the set-up that the controller
// also runs for the namespace of its own "drive": the logical block format and the identify namespace data.

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/util/error.h"
#include "base/util/error_report.h"
#include "host/block/core/block.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/block_int.h"
#include "hw/nvme/nvme.h"
#include "machine/board/boot_order.h"
#include "machine/device/bus.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

// Turns a backend and a set of user parameters into an NVMe namespace: a size in blocks, a block
// format, identify data and, when zoned, an array of zones. Set-up runs in a fixed order:
// parameters are checked, the backend's sizes are settled, the identify bytes are filled in, and
// the zone layout is derived from those bytes. The identify data is also working state, since
// later steps read the block count, format index and granularity back from it. Realizing the
// device runs this set-up, then picks a namespace id and attaches the namespace to one controller
// or to those of a subsystem. Unrealizing drains and flushes the backend before the zone data is
// released.
struct NvmeNamespaceDevice : Device {
    NvmeNamespace ns;
};

// The built-in logical block formats: data size exponent and metadata bytes.
struct NvmeLBAF {
    uint16_t ms;
    uint8_t ds;
    uint8_t rp;
};
// The position in this table is the format index reported in the identify data. nvme_ns_init
// relies on there being eight entries: it stores 7 as the zero-based count and uses 8 both for "no
// match" and as the slot of an added format.
constexpr NvmeLBAF nvme_lba_formats[] = {{0, 9, 0},  {8, 9, 0},  {16, 9, 0},  {64, 9, 0},
                                         {0, 12, 0}, {8, 12, 0}, {16, 12, 0}, {64, 12, 0}};
// Byte offset of the format list in the identify data. Entries take four bytes, so format 5 starts
// at 128 + 5 * 4 = 148, with the metadata size in the first two bytes and the size exponent in the
// third.
constexpr unsigned NVME_ID_NS_LBAF = 128;

// Every namespace that is set up takes the next number, from which a default EUI-64 is made.
constinit uint64_t nvme_ns_counter = 0;

// Checks the parameters before the backend is queried, and also fills in defaults that depend on
// other parameters, so it changes ns->params. Later code relies on these limits, for example when
// it narrows the descriptor extension size to a byte.
bool nvme_ns_check_constraints(NvmeNamespace* ns, Error** errp) {
    const NvmeNamespaceParams& p = ns->params;
    if (!ns->blkconf.blk) {
        error_set_msg(errp, "block backend not configured");
        return false;
    }
    if (p.pi) {
        if (p.pi > 3) {
            error_set_msg(errp, "invalid 'pi' value");
            return false;
        }
        if (p.pif != 0 && p.pif != 2) {
            error_set_msg(errp, "invalid 'pif'");
            return false;
        }
        // The metadata must hold a whole protection tuple. With pif 2, for example, ms 8 is
        // refused because 16 bytes are needed, while pif 0 accepts it.
        const unsigned tuple = p.pif == 0 ? 8 : 16;
        if (p.ms < tuple) {
            error_set_msg(errp, "at least %u bytes of metadata required to enable protection information", tuple);
            return false;
        }
    }
    // Zero passes, and nvme_ns_realize later replaces it with a free id. The upper bound also
    // keeps the id within range when it indexes the subsystem's namespace table.
    if (p.nsid > NVME_MAX_NAMESPACES) {
        error_set_msg(errp, "invalid namespace id (must be between 0 and %d)", int(NVME_MAX_NAMESPACES));
        return false;
    }
    if (p.zoned) {
        NvmeNamespaceParams& zp = ns->params;
        // Zero means that active zones are unlimited, in which case the open limit is taken as
        // given. With a limit of 4 active zones, an open limit of 0 becomes 4 and one of 5 is
        // refused.
        if (zp.max_active_zones) {
            if (zp.max_open_zones > zp.max_active_zones) {
                error_set_msg(errp, "max_open_zones (%u) exceeds max_active_zones (%u)", zp.max_open_zones,
                              zp.max_active_zones);
                return false;
            }
            if (!zp.max_open_zones) {
                zp.max_open_zones = zp.max_active_zones;
            }
        }
        if (zp.zd_extension_size) {
            if (zp.zd_extension_size & 0x3f) {
                error_set_msg(errp, "zone descriptor extension size must be a multiple of 64B");
                return false;
            }
            // The size is reported in units of 64 bytes in a single byte, so the largest accepted
            // value is 255 * 64 = 16320 bytes.
            if ((zp.zd_extension_size >> 6) > 0xff) {
                error_set_msg(errp, "zone descriptor extension size is too large");
                return false;
            }
        }
        if (zp.zrwas) {
            const uint32_t lbs = ns->blkconf.logical_block_size;
            // The checks below divide by both: a block size that the backend settles later is not known here.
            if (!lbs) {
                error_set_msg(errp, "a zone random write area needs logical_block_size");
                return false;
            }
            if (zp.zrwas % lbs) {
                error_set_msg(errp,
                              "zone random write area size (zoned.zrwas %lu) must be a multiple of the logical block "
                              "size (logical_block_size %u)",
                              zp.zrwas, lbs);
                return false;
            }
            // UINT64_MAX is the property's default and stands for "not set"; the granularity then
            // becomes one logical block.
            if (zp.zrwafg == UINT64_MAX) {
                zp.zrwafg = lbs;
            }
            // The first comparison is what rejects zero, which would pass the remainder test and
            // then be a divisor in the next check.
            if (zp.zrwafg < lbs || zp.zrwafg % lbs) {
                error_set_msg(errp,
                              "zone random write area flush granularity (zoned.zrwafg, %lu) must be a multiple "
                              "of the logical block size (logical_block_size %u)",
                              zp.zrwafg, lbs);
                return false;
            }
            if (zp.zrwas % zp.zrwafg) {
                error_set_msg(errp,
                              "zone random write area size (zoned.zrwas %lu) must be a multiple of the zone random "
                              "write area flush granularity (zoned.zrwafg, %lu)",
                              zp.zrwas, zp.zrwafg);
                return false;
            }
            if (zp.max_active_zones && zp.numzrwa > zp.max_active_zones) {
                error_set_msg(errp,
                              "number of zone random write area resources (zoned.numzrwa, %d) must be less than or "
                              "equal to maximum active resources (zoned.max_active_zones, %d)",
                              int(zp.numzrwa), int(zp.max_active_zones));
                return false;
            }
        }
    }
    return true;
}

// Converts the zone size and capacity from bytes to blocks and counts the zones. It needs lbaf_ds
// and the block count in the first eight identify bytes, so nvme_ns_init must have run. With
// 512-byte blocks and no metadata, a 1 GiB backend has 2097152 blocks; the default 128 MiB zone is
// 262144 blocks, which gives 8 zones.
bool nvme_ns_zoned_check_calc_geometry(NvmeNamespace* ns, Error** errp) {
    const uint64_t lbasz = uint64_t(1) << ns->lbaf_ds;
    uint64_t zone_size = ns->params.zone_size_bs ? ns->params.zone_size_bs : 128ull << 20;
    // An unset capacity makes the whole zone writable.
    const uint64_t zone_cap = ns->params.zone_cap_bs ? ns->params.zone_cap_bs : zone_size;
    if (zone_cap > zone_size) {
        error_set_msg(errp, "zone capacity %luB exceeds zone size %luB", zone_cap, zone_size);
        return false;
    }
    // A zone of at least one block keeps ns->zone_size above zero, which the division for the zone
    // count depends on.
    if (zone_size < lbasz) {
        error_set_msg(errp, "zone size %luB too small, must be at least %zuB", zone_size, size_t(lbasz));
        return false;
    }
    if (zone_cap < lbasz) {
        error_set_msg(errp, "zone capacity %luB too small, must be at least %zuB", zone_cap, size_t(lbasz));
        return false;
    }
    ns->zone_size = zone_size / lbasz;
    ns->zone_capacity = zone_cap / lbasz;
    // The division drops a partial zone at the end; nvme_ns_init_zoned later lowers the reported
    // size to match.
    const uint64_t num_zones = load_le<uint64_t>(&ns->id_ns[0]) / ns->zone_size;
    if (num_zones == 0) {
        error_set_msg(errp, "insufficient drive capacity, must be at least the size of one zone (%luB)", zone_size);
        return false;
    }
    // The zone array and its extensions are sized by the count: keep it to what an index holds.
    if (num_zones > UINT32_MAX) {
        error_set_msg(errp, "too many zones (%lu)", num_zones);
        return false;
    }
    ns->num_zones = uint32_t(num_zones);
    return true;
}

// Builds the zones in their empty state, laid end to end from block 0. The count, size and
// capacity must already have been set by nvme_ns_zoned_check_calc_geometry.
void nvme_ns_zoned_init_state(NvmeNamespace* ns) {
    const uint64_t capacity = uint64_t(ns->num_zones) * ns->zone_size;
    ns->zone_array = std::make_unique<NvmeZone[]>(ns->num_zones);
    if (ns->params.zd_extension_size) {
        ns->zd_extensions.assign(size_t(ns->params.zd_extension_size) * ns->num_zones, 0);
    }
    uint64_t start = 0;
    for (uint32_t i = 0; i < ns->num_zones; i++, start += ns->zone_size) {
        NvmeZone* zone = &ns->zone_array[i];
        zone->d.zt = 0x2;  // Sequential write required.
        // The state sits in the upper four bits of the byte.
        zone->d.zs = uint8_t(NVME_ZONE_STATE_EMPTY << 4);
        zone->d.za = 0;
        zone->d.zcap = std::min(ns->zone_capacity, capacity - start);
        zone->d.zslba = start;
        // Both write pointers start at the zone's first block, since nothing has been written yet.
        zone->d.wp = start;
        zone->w_ptr = start;
    }
    // A zone size of 262144 blocks gives 18. A size that is not a power of two has no exact shift
    // and gives 0.
    ns->zone_size_log2 = std::has_single_bit(ns->zone_size) ? uint32_t(std::countr_zero(ns->zone_size)) : 0;
}

void nvme_ns_init_zoned(NvmeNamespace* ns) {
    nvme_ns_zoned_init_state(ns);
    ns->id_ns_zoned = std::make_unique<NvmeIdNsZoned>();
    NvmeIdNsZoned* id = ns->id_ns_zoned.get();
    const NvmeNamespaceParams& p = ns->params;
    id->zoc = 0;
    uint16_t ozcs = p.cross_zone_read ? NVME_ID_NS_ZONED_OZCS_RAZB : 0;
    id->mar = p.max_active_zones - 1;  // All ones when unlimited.
    // Also stored zero-based: a limit of 4 becomes 3, and 0 wraps round to all ones.
    id->mor = p.max_open_zones - 1;
    if (p.zrwas) {
        // The parameters are in bytes and the namespace works in blocks: with 512-byte blocks, a
        // 64 KiB write area becomes 128, and the default granularity of one block becomes 1.
        ns->zrwas = uint16_t(p.zrwas >> ns->lbaf_ds);
        ns->zrwafg = uint16_t(p.zrwafg >> ns->lbaf_ds);
        // Without an explicit count there is one write area resource for each zone.
        ns->numzrwa = p.numzrwa ? int32_t(p.numzrwa) : int32_t(ns->num_zones);
        ozcs |= NVME_ID_NS_ZONED_OZCS_ZRWASUP;
        id->numzrwa = uint32_t(ns->numzrwa);
        id->zrwafg = ns->zrwafg;
        id->zrwasz = ns->zrwas;
        id->zrwacap = 0x01;  // Explicit flushes.
    }
    id->ozcs = ozcs;
    // Byte 25 holds the number of formats minus one, hence the inclusive comparison; the second
    // bound keeps the loop inside the array. An added ninth format gets its zone size here too.
    for (unsigned k = 0; k <= ns->id_ns[25] && k < std::size(id->lbafe); k++) {
        id->lbafe[k].zsze = ns->zone_size;
        id->lbafe[k].zdes = uint8_t(p.zd_extension_size >> 6);
    }
    ns->csi = 2;
    // Replaces the size set by nvme_ns_init_format with whole zones only, so that no reported
    // block lies outside a zone. The metadata offset in ns->moff keeps its earlier value.
    const uint64_t nsze = ns->zone_size * ns->num_zones;
    store_le<uint64_t>(&ns->id_ns[0], nsze);
    store_le<uint64_t>(&ns->id_ns[8], nsze);
    store_le<uint64_t>(&ns->id_ns[16], nsze);
    ns->nlbas = nsze;
    // The stored granularity is zero-based. If a zone is not a whole number of these units, the
    // deallocated block error bit set in nvme_ns_init is withdrawn.
    const uint32_t granularity = uint32_t(load_le<uint16_t>(&ns->id_ns[68])) + 1;
    if (ns->zone_size % granularity) {
        warn_report_msg("the zone size (%lu blocks) is not a multiple of the calculated deallocation granularity "
                        "(%d blocks); DULBE support disabled",
                        ns->zone_size, int(granularity));
        ns->id_ns[24] &= uint8_t(~0x04);
    }
}

// Settles the block sizes, backend options and length that nvme_ns_init and nvme_ns_init_format
// use. The block sizes come first because the default discard granularity is derived from them.
bool nvme_ns_init_blk(NvmeNamespace* ns, Error** errp) {
    BlockConf* conf = &ns->blkconf;
    if (!blkconf_blocksizes(conf, errp)) {
        return false;
    }
    if (!blkconf_apply_backend_options(conf, !blk_supports_write_perm(conf->blk), false, errp)) {
        return false;
    }
    // UINT32_MAX marks an unset granularity. The default is 4096 bytes, or one logical block if
    // that is larger.
    if (conf->discard_granularity == UINT32_MAX) {
        conf->discard_granularity = std::max<uint32_t>(conf->logical_block_size, 4096);
    }
    ns->size = blk_getlength(conf->blk);
    // A negative length is an error number with its sign turned, so it is negated again for the
    // message.
    if (ns->size < 0) {
        error_set_errno_msg(errp, int(-ns->size), "could not get blockdev size");
        return false;
    }
    return true;
}

// Fills in the identify bytes from the parameters and the settled block sizes, then lets
// nvme_ns_init_format derive the capacity. That call must stay last, because it reads back the
// format table and the selected index.
void nvme_ns_init(NvmeNamespace* ns) {
    NvmeNamespaceParams& p = ns->params;
    std::span<uint8_t> id(ns->id_ns);
    id[24] = 0x04 | 0x10;  // NSFEAT: deallocated block errors, optimal performance fields
    ns->csi = 0;
    id[33] = 0x01;  // DLFEAT: deallocated blocks read as zeroes
    if (p.shared) {
        id[30] |= 0x01;  // NMIC
    }
    // The number is taken even when no default identifier is made, so an explicit eui64 on one
    // namespace does not shift the defaults of those after it.
    const uint64_t counter = nvme_ns_counter++;
    if (!p.eui64 && p.eui64_default) {
        p.eui64 = 0x5254000000000001ULL + counter;
    }
    // The identifier is stored most significant byte first, unlike the little-endian numbers
    // around it: a default one puts 0x52 in byte 120.
    for (int i = 0; i < 8; i++) {
        id[120 + size_t(i)] = uint8_t(p.eui64 >> (56 - 8 * i));
    }
    std::copy(p.uuid.bytes.begin(), p.uuid.bytes.end(), id.begin() + 104);  // NGUID
    store_le<uint16_t>(&id[74], p.mssrl);
    store_le<uint32_t>(&id[76], p.mcl);
    id[80] = p.msrc;
    id[27] = 0x03;  // MC
    id[28] = 0x1f;  // DPC
    // The pil flag counts only when protection is on: pi 1 with pil set gives 0x09, while pi 0
    // gives 0 whatever pil says.
    id[29] = uint8_t(p.pi | (p.pi && p.pil ? 0x08 : 0));
    // The exponent of a power of two: 512 gives 9 and 4096 gives 12.
    const uint8_t ds = uint8_t(std::countr_zero(ns->blkconf.logical_block_size));
    for (size_t i = 0; i < std::size(nvme_lba_formats); i++) {
        store_le<uint16_t>(&id[NVME_ID_NS_LBAF + i * 4], nvme_lba_formats[i].ms);
        id[NVME_ID_NS_LBAF + i * 4 + 2] = nvme_lba_formats[i].ds;
    }
    id[25] = 7;  // NLBAF
    // Looks for a built-in format with this block and metadata size. 4096-byte blocks with 8 bytes
    // of metadata select index 5; 512-byte blocks with 32 bytes match nothing, so index stays 8
    // and the format is added as a ninth entry at byte 160.
    unsigned index = 8;
    for (unsigned i = 0; i < std::size(nvme_lba_formats); i++) {
        if (nvme_lba_formats[i].ds == ds && nvme_lba_formats[i].ms == p.ms) {
            index = i;
            break;
        }
    }
    if (index == 8) {
        store_le<uint16_t>(&id[NVME_ID_NS_LBAF + 8 * 4], p.ms);
        id[NVME_ID_NS_LBAF + 8 * 4 + 2] = ds;
        id[25] = 8;
    }
    id[26] = uint8_t((id[26] & ~0xf) | index);
    // Bit 4 of the format byte records the mset choice, which has no meaning without metadata.
    if (p.ms && p.mset) {
        id[26] |= 0x10;
    }
    // The guard format of the current format, in its extended LBA format entry.
    store_le<uint32_t>(&ns->id_ns_nvm[12 + index * 4], uint32_t(p.pif) << 7);
    // These fields are zero-based block counts. A 4096-byte physical block over 512-byte logical
    // blocks gives 8, stored as 7. The lower bound of 1 keeps the subtraction from wrapping when
    // the quotient is 0, as it also does below for an optimal I/O size of 0.
    const uint16_t npwg =
        uint16_t(std::max<uint32_t>(ns->blkconf.physical_block_size / ns->blkconf.logical_block_size, 1) - 1);
    store_le<uint16_t>(&id[64], npwg);                                                                // NPWG
    store_le<uint16_t>(&id[66], npwg);                                                                // NPWA
    store_le<uint16_t>(&id[72], uint16_t(std::max<uint32_t>(ns->blkconf.opt_io_size >> ds, 1) - 1));  // NOWS
    nvme_ns_init_format(ns);
}

// Whether `nsid` is taken on the controller or, with one, in its subsystem.
bool nvme_ns_id_taken(NvmeCtrl* n, NvmeSubsys* subsys, uint32_t nsid) {
    return nvme_ns(n, nsid) || (subsys && nvme_subsys_ns(subsys, nsid));
}

// Finds the controller, sets the namespace up, settles its id and only then publishes it. The
// controller is looked up before the device may move to the subsystem's bus, since the parent bus
// no longer leads to it afterwards.
void nvme_ns_realize(NvmeNamespaceDevice* dev, Error** errp) {
    NvmeNamespace* ns = &dev->ns;
    Bus* bus = zdev_get_parent_bus(dev);
    if (!object_dynamic_cast(bus->parent, TYPE_NVME)) {
        error_set_msg(errp, "nvme-ns must be plugged into the bus of an nvme device");
        return;
    }
    NvmeCtrl* n = nvme_bus_ctrl(bus);
    NvmeSubsys* subsys = nvme_ctrl_subsys(n);
    if (!subsys) {
        // Sharing needs a subsystem. The flag is cleared before nvme_ns_setup because that copies
        // it into the identify data.
        ns->params.shared = false;
        if (ns->params.detached) {
            error_set_msg(errp, "detached requires that the nvme device is linked to an nvme-subsys device");
            return;
        }
    } else if (!zdev_set_parent_bus(dev, &subsys->bus, errp)) {
        // A namespace of a subsystem lives on the subsystem's bus, so that it outlives any one controller.
        return;
    }
    if (!nvme_ns_setup(ns, errp)) {
        return;
    }
    uint32_t nsid = ns->params.nsid;
    if (nsid) {
        if (nvme_ns_id_taken(n, subsys, nsid)) {
            error_set_msg(errp, "namespace id '%d' already allocated", int(nsid));
            return;
        }
    } else {
        // Takes the lowest free id: with 1 and 2 in use, the result is 3. If every id is taken,
        // the loop stops one past the maximum, which the next check detects.
        for (nsid = 1; nsid <= NVME_MAX_NAMESPACES && nvme_ns_id_taken(n, subsys, nsid); nsid++) {
        }
        if (nsid > NVME_MAX_NAMESPACES) {
            error_set_msg(errp, "no free namespace id");
            return;
        }
    }
    // No step after this point reports an error, so a failed realize leaves no pointer to the
    // namespace in the subsystem's table or with a controller.
    ns->nsid = ns->params.nsid = nsid;
    if (!subsys) {
        nvme_attach_ns(n, ns);
        return;
    }
    subsys->namespaces[nsid] = ns;
    // A detached namespace is listed in the subsystem, which reserves its id, but is attached to
    // no controller here.
    if (ns->params.detached) {
        return;
    }
    if (!ns->params.shared) {
        nvme_attach_ns(n, ns);
        return;
    }
    // A shared namespace goes to each controller present in the subsystem, not just the one it was
    // plugged into.
    for (const NvmeSubsysSlot& slot : subsys->ctrls) {
        if (slot.ctrl) {
            nvme_attach_ns(slot.ctrl, ns);
        }
    }
}

// Requests are drained and the backend flushed while the zones still exist, because the zoned
// shutdown works on them. The zone lists are then emptied before the array that holds the zones is
// freed.
void nvme_ns_unrealize(NvmeNamespaceDevice* dev) {
    NvmeNamespace* ns = &dev->ns;
    nvme_ns_drain(ns);
    nvme_ns_shutdown(ns);
    if (ns->params.zoned) {
        ns->id_ns_zoned.reset();
        for (NvmeZoneList* list : {&ns->exp_open_zones, &ns->imp_open_zones, &ns->closed_zones, &ns->full_zones}) {
            while (list->pop_front()) {
            }
        }
        ns->zone_array.reset();
        ns->zd_extensions.clear();
    }
}

void nvme_ns_instance_init(NvmeNamespaceDevice* dev) {
    const std::string suffix = "/namespace@" + std::to_string(dev->ns.params.nsid) + ",0";
    bootindex_property_add(dev, &dev->ns.blkconf.bootindex, "bootindex", suffix, dev);
}

// Several defaults are markers that set-up resolves: nsid 0 asks for a free id, a zone capacity of
// 0 takes the zone size, and UINT64_MAX for zoned.zrwafg becomes one logical block.
constexpr Property nvme_ns_properties[] = {
    BLOCK_PROPERTIES(NvmeNamespaceDevice, ns.blkconf),
    PROPERTY(NvmeNamespaceDevice, ns.params.detached, "detached", false),
    PROPERTY(NvmeNamespaceDevice, ns.params.shared, "shared", true),
    PROPERTY(NvmeNamespaceDevice, ns.params.nsid, "nsid", 0u),
    PROPERTY_AS(NvmeNamespaceDevice, ns.params.uuid, "uuid", zdev_prop_uuid),
    PROPERTY(NvmeNamespaceDevice, ns.params.eui64, "eui64", uint64_t(0)),
    PROPERTY(NvmeNamespaceDevice, ns.params.ms, "ms", uint16_t(0)),
    PROPERTY(NvmeNamespaceDevice, ns.params.mset, "mset", uint8_t(0)),
    PROPERTY(NvmeNamespaceDevice, ns.params.pi, "pi", uint8_t(0)),
    PROPERTY(NvmeNamespaceDevice, ns.params.pil, "pil", uint8_t(0)),
    PROPERTY(NvmeNamespaceDevice, ns.params.pif, "pif", uint8_t(0)),
    PROPERTY(NvmeNamespaceDevice, ns.params.mssrl, "mssrl", uint16_t(128)),
    PROPERTY(NvmeNamespaceDevice, ns.params.mcl, "mcl", 128u),
    PROPERTY(NvmeNamespaceDevice, ns.params.msrc, "msrc", uint8_t(127)),
    PROPERTY(NvmeNamespaceDevice, ns.params.zoned, "zoned", false),
    PROPERTY_AS(NvmeNamespaceDevice, ns.params.zone_size_bs, "zoned.zone_size", zdev_prop_size, 128ull << 20),
    PROPERTY_AS(NvmeNamespaceDevice, ns.params.zone_cap_bs, "zoned.zone_capacity", zdev_prop_size, uint64_t(0)),
    PROPERTY(NvmeNamespaceDevice, ns.params.cross_zone_read, "zoned.cross_read", false),
    PROPERTY(NvmeNamespaceDevice, ns.params.max_active_zones, "zoned.max_active", 0u),
    PROPERTY(NvmeNamespaceDevice, ns.params.max_open_zones, "zoned.max_open", 0u),
    PROPERTY(NvmeNamespaceDevice, ns.params.zd_extension_size, "zoned.descr_ext_size", 0u),
    PROPERTY(NvmeNamespaceDevice, ns.params.numzrwa, "zoned.numzrwa", 0u),
    PROPERTY_AS(NvmeNamespaceDevice, ns.params.zrwas, "zoned.zrwas", zdev_prop_size, uint64_t(0)),
    PROPERTY_AS(NvmeNamespaceDevice, ns.params.zrwafg, "zoned.zrwafg", zdev_prop_size, UINT64_MAX),
    PROPERTY(NvmeNamespaceDevice, ns.params.eui64_default, "eui64-default", false),
};

void nvme_ns_class_init(DeviceClass* dc) {
    dc->categories |= DEVICE_CATEGORY_STORAGE;
    dc->bus_type = TYPE_NVME_BUS;
    dc->realize = hook<nvme_ns_realize>;
    dc->unrealize = hook<nvme_ns_unrealize>;
    dc->desc = "Virtual NVMe namespace";
    device_class_set_props(dc, nvme_ns_properties);
}

const TypeRegistration<NvmeNamespaceDevice> nvme_ns_type{{
    .name = "nvme-ns",
    .parent = TYPE_DEVICE,
    .instance_init = hook<nvme_ns_instance_init>,
    .class_init = hook<nvme_ns_class_init>,
}};

}  // namespace

// The order matters: nvme_ns_init needs the sizes found by nvme_ns_init_blk, and the zone geometry
// needs the format and block count that nvme_ns_init leaves behind. On failure the namespace may
// be partly filled in.
bool nvme_ns_setup(NvmeNamespace* ns, Error** errp) {
    if (!nvme_ns_check_constraints(ns, errp) || !nvme_ns_init_blk(ns, errp)) {
        return false;
    }
    nvme_ns_init(ns);
    if (ns->params.zoned) {
        if (!nvme_ns_zoned_check_calc_geometry(ns, errp)) {
            return false;
        }
        nvme_ns_init_zoned(ns);
    }
    return true;
}

// Derives the block count and deallocation granularity from the format selected in the identify
// data, not from the parameters, so the format table and byte 26 must be set first.
void nvme_ns_init_format(NvmeNamespace* ns) {
    std::span<uint8_t> id(ns->id_ns);
    const unsigned index = id[26] & 0xf;
    ns->lbaf_ds = id[NVME_ID_NS_LBAF + index * 4 + 2];
    const uint16_t ms = uint16_t(id[NVME_ID_NS_LBAF + index * 4] | id[NVME_ID_NS_LBAF + index * 4 + 1] << 8);
    const uint64_t lbasz = uint64_t(1) << ns->lbaf_ds;
    ns->ms = ms;
    // Data blocks come first and all metadata follows from moff on. For 1 MiB with 512 + 8 bytes
    // per block, 2016 blocks fit, the metadata starts at byte 1032192, and the last 256 bytes stay
    // unused.
    ns->nlbas = uint64_t(ns->size) / (lbasz + ms);
    ns->moff = ns->nlbas * lbasz;
    store_le<uint64_t>(&id[0], ns->nlbas);   // NSZE
    store_le<uint64_t>(&id[8], ns->nlbas);   // NCAP
    store_le<uint64_t>(&id[16], ns->nlbas);  // NUSE
    // A backend that allocates in larger clusters than the discard granularity deallocates in those.
    uint64_t dealloc = ns->blkconf.discard_granularity;
    BlockDriverInfo bdi;
    // If there is no root node, or its information can't be read, the discard granularity stands.
    // The cluster size is tested as positive before it is converted to unsigned.
    if (BlockNode* bs = blk_root_bs(ns->blkconf.blk);
        bs && bdrv_get_info(bs, &bdi) >= 0 && bdi.cluster_size > 0 && uint64_t(bdi.cluster_size) > dealloc) {
        dealloc = uint64_t(bdi.cluster_size);
    }
    // A 64 KiB cluster with 512-byte blocks gives 128, stored as 127. The minimum of 1 covers a
    // granularity smaller than a block, which would otherwise wrap when 1 is subtracted.
    const uint32_t granularity = std::max<uint32_t>(uint32_t(dealloc / lbasz), 1);
    store_le<uint16_t>(&id[68], uint16_t(granularity - 1));  // NPDG
    store_le<uint16_t>(&id[70], uint16_t(granularity - 1));  // NPDA
}

void nvme_ns_drain(NvmeNamespace* ns) { blk_drain(ns->blkconf.blk); }

void nvme_ns_shutdown(NvmeNamespace* ns) {
    blk_flush(ns->blkconf.blk);
    // The zone array is missing if set-up failed before creating it, for example because the
    // backend is smaller than one zone.
    if (ns->params.zoned && ns->zone_array) {
        nvme_zoned_ns_shutdown(ns);
    }
}

}  // namespace zova
