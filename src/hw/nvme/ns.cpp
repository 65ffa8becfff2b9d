// "nvme-ns": one namespace of an NVMe controller, backed by a block backend, and the set-up that the controller
// also runs for the namespace of its own "drive": the logical block format and the identify namespace data.

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/util/error.h"
#include "host/block/block_backend.h"
#include "hw/nvme/nvme.h"
#include "machine/board/boot_order.h"
#include "machine/device/bus.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

struct NvmeNamespaceDevice : Device {
    NvmeNamespace ns;
};

// The built-in logical block formats: data size exponent and metadata bytes.
struct NvmeLbaf {
    uint16_t ms;
    uint8_t ds;
};
constexpr NvmeLbaf nvme_lba_formats[] = {{0, 9}, {8, 9}, {16, 9}, {64, 9}, {0, 12}, {8, 12}, {16, 12}, {64, 12}};
constexpr unsigned NVME_ID_NS_LBAF = 128;

// Every namespace that is set up takes the next number, from which a default EUI-64 is made.
constinit uint64_t nvme_ns_counter = 0;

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
        const unsigned tuple = p.pif == 0 ? 8 : 16;
        if (p.ms < tuple) {
            error_set_msg(errp, "at least %u bytes of metadata required to enable protection information", tuple);
            return false;
        }
    }
    if (p.nsid > NVME_MAX_NAMESPACES) {
        error_set_msg(errp, "invalid namespace id (must be between 0 and %d)", int(NVME_MAX_NAMESPACES));
        return false;
    }
    // TODO(nvme): metadata, end-to-end protection and zoned namespaces.
    if (p.ms || p.pi) {
        error_set_msg(errp, "metadata and protection information are not supported yet");
        return false;
    }
    if (p.zoned) {
        error_set_msg(errp, "zoned namespaces are not supported yet");
        return false;
    }
    return true;
}

bool nvme_ns_init_blk(NvmeNamespace* ns, Error** errp) {
    BlockConf* conf = &ns->blkconf;
    if (!blkconf_blocksizes(conf, errp)) {
        return false;
    }
    if (!blkconf_apply_backend_options(conf, !blk_supports_write_perm(conf->blk), false, errp)) {
        return false;
    }
    if (conf->discard_granularity == UINT32_MAX) {
        conf->discard_granularity = std::max<uint32_t>(conf->logical_block_size, 4096);
    }
    ns->size = blk_getlength(conf->blk);
    if (ns->size < 0) {
        error_set_errno_msg(errp, int(-ns->size), "could not get blockdev size");
        return false;
    }
    return true;
}

void nvme_ns_init(NvmeNamespace* ns) {
    NvmeNamespaceParams& p = ns->params;
    std::span<uint8_t> id(ns->id_ns);
    id[24] = 0x04 | 0x10;  // NSFEAT: deallocated block errors, optimal performance fields
    ns->csi = 0;
    id[33] = 0x01;  // DLFEAT: deallocated blocks read as zeroes
    if (p.shared) {
        id[30] |= 0x01;  // NMIC
    }
    const uint64_t counter = nvme_ns_counter++;
    if (!p.eui64 && p.eui64_default) {
        p.eui64 = 0x5254000000000001ULL + counter;
    }
    for (int i = 0; i < 8; i++) {
        id[120 + size_t(i)] = uint8_t(p.eui64 >> (56 - 8 * i));
    }
    std::copy(p.uuid.bytes.begin(), p.uuid.bytes.end(), id.begin() + 104);  // NGUID
    store_le<uint16_t>(&id[74], p.mssrl);
    store_le<uint32_t>(&id[76], p.mcl);
    id[80] = p.msrc;
    id[27] = 0x03;  // MC
    id[28] = 0x1f;  // DPC
    id[29] = uint8_t(p.pi | (p.pi && p.pil ? 0x08 : 0));
    const uint8_t ds = uint8_t(std::countr_zero(ns->blkconf.logical_block_size));
    for (size_t i = 0; i < std::size(nvme_lba_formats); i++) {
        store_le<uint16_t>(&id[NVME_ID_NS_LBAF + i * 4], nvme_lba_formats[i].ms);
        id[NVME_ID_NS_LBAF + i * 4 + 2] = nvme_lba_formats[i].ds;
    }
    id[25] = 7;  // NLBAF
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
    if (p.ms && p.mset) {
        id[26] |= 0x10;
    }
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
        for (nsid = 1; nsid <= NVME_MAX_NAMESPACES && nvme_ns_id_taken(n, subsys, nsid); nsid++) {
        }
        if (nsid > NVME_MAX_NAMESPACES) {
            error_set_msg(errp, "no free namespace id");
            return;
        }
    }
    ns->nsid = ns->params.nsid = nsid;
    if (!subsys) {
        nvme_attach_ns(n, ns);
        return;
    }
    subsys->namespaces[nsid] = ns;
    if (ns->params.detached) {
        return;
    }
    if (!ns->params.shared) {
        nvme_attach_ns(n, ns);
        return;
    }
    for (const NvmeSubsysSlot& slot : subsys->ctrls) {
        if (slot.ctrl) {
            nvme_attach_ns(slot.ctrl, ns);
        }
    }
}

void nvme_ns_unrealize(NvmeNamespaceDevice* dev) {
    nvme_ns_drain(&dev->ns);
    nvme_ns_shutdown(&dev->ns);
}

void nvme_ns_instance_init(NvmeNamespaceDevice* dev) {
    const std::string suffix = "/namespace@" + std::to_string(dev->ns.params.nsid) + ",0";
    bootindex_property_add(dev, &dev->ns.blkconf.bootindex, "bootindex", suffix, dev);
}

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

bool nvme_ns_setup(NvmeNamespace* ns, Error** errp) {
    if (!nvme_ns_check_constraints(ns, errp) || !nvme_ns_init_blk(ns, errp)) {
        return false;
    }
    nvme_ns_init(ns);
    return true;
}

void nvme_ns_init_format(NvmeNamespace* ns) {
    std::span<uint8_t> id(ns->id_ns);
    const unsigned index = id[26] & 0xf;
    ns->lbaf_ds = id[NVME_ID_NS_LBAF + index * 4 + 2];
    const uint16_t ms = uint16_t(id[NVME_ID_NS_LBAF + index * 4] | id[NVME_ID_NS_LBAF + index * 4 + 1] << 8);
    const uint64_t lbasz = uint64_t(1) << ns->lbaf_ds;
    ns->nlbas = uint64_t(ns->size) / (lbasz + ms);
    store_le<uint64_t>(&id[0], ns->nlbas);   // NSZE
    store_le<uint64_t>(&id[8], ns->nlbas);   // NCAP
    store_le<uint64_t>(&id[16], ns->nlbas);  // NUSE
    const uint32_t granularity = std::max<uint32_t>(uint32_t(ns->blkconf.discard_granularity / lbasz), 1);
    store_le<uint16_t>(&id[68], uint16_t(granularity - 1));  // NPDG
    store_le<uint16_t>(&id[70], uint16_t(granularity - 1));  // NPDA
}

void nvme_ns_drain(NvmeNamespace* ns) { blk_drain(ns->blkconf.blk); }

void nvme_ns_shutdown(NvmeNamespace* ns) { blk_flush(ns->blkconf.blk); }

}  // namespace zova
