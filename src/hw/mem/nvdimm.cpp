// "nvdimm": the persistent-memory region that the guest sees, the label area behind it, and its properties.

#include "hw/mem/nvdimm.h"

#include <cinttypes>
#include <cstring>

#include "base/util/error.h"
#include "base/zapi/visitor.h"
#include "hw/mem/memory_device.h"
#include "machine/device/device.h"
#include "machine/device/properties.h"
#include "machine/memory/host_memory_backend.h"

namespace zova {
namespace {

// Splits a memory back end into an alias region that the guest sees as persistent memory and a
// label area at the end, reached through read and write calls. The split is made once, by the
// memory-device region hook or by realize, whichever runs first; nvdimm_mr_ready records it, and
// the label size is fixed from then on. The pc-dimm base calls the realize and unrealize found
// here and supplies the other memory-device hooks. The split follows the alignment of the back
// end's region, or the back end's page size where that is 0.
uint64_t backend_alignment(HostMemoryBackend* backend) {
    const uint64_t align = memory_region_alignment(&backend->mr);
    return align ? align : host_memory_backend_pagesize(backend);
}

bool nvdimm_prepare_memory_region(NVDIMMDevice* nvdimm, Error** errp) {
    assert(!nvdimm->nvdimm_mr_ready);
    HostMemoryBackend* backend = nvdimm->hostmem;
    if (!backend) {
        error_set_msg(errp, "'memdev' property must be set");
        return false;
    }
    MemoryRegion* mr = host_memory_backend_get_memory(backend);
    const uint64_t align = backend_alignment(backend);
    const uint64_t size = memory_region_size(mr);
    // The comparison comes first because the subtraction is unsigned and would wrap. With a back
    // end of 0x40000000 bytes, a label of 0x20000 and an alignment of 0x200000, 0x3ffe0000 bytes
    // remain and are cut to 0x3fe00000; the 0x1e0000 bytes between that end and the label area
    // belong to neither.
    const uint64_t pmem_size = size > nvdimm->label_size ? (size - nvdimm->label_size) / align * align : 0;
    if (size <= nvdimm->label_size || !pmem_size) {
        error_set_msg(errp,
                      "the size of memdev %s (0x%" PRIx64 ") is too small to contain nvdimm label (0x%" PRIx64
                      ") and aligned PMEM (0x%" PRIx64 ")",
                      object_get_canonical_path_component(backend), size, nvdimm->label_size, align);
        return false;
    }
    if (!nvdimm->unarmed && mr->read_only) {
        error_set_msg(errp, "'unarmed' property must be 'on' since memdev %s is read-only",
                      object_get_canonical_path_component(backend));
        return false;
    }
    // Counted from the end of the back end, not from the end of the aligned part. With a label
    // size of 0 it points just past the memory, and the range check then admits only empty
    // accesses.
    nvdimm->label_data = memory_region_get_ram_ptr(mr) + size - nvdimm->label_size;
    memory_region_init_as_alias(&nvdimm->nvdimm_mr, nvdimm, "nvdimm-memory", mr, 0, pmem_size);
    memory_region_set_nonvolatile_flag(&nvdimm->nvdimm_mr, true);
    // No get_min_alignment hook is set for this type, so the alias itself has to carry the
    // alignment that memory_device_pre_plug reads.
    nvdimm->nvdimm_mr.alignment = align;
    // Set last: a failed attempt has changed nothing and can be repeated once the properties are
    // corrected.
    nvdimm->nvdimm_mr_ready = true;
    return true;
}

MemoryRegion* nvdimm_md_get_memory_region(Object* md, Error** errp) {
    NVDIMMDevice* nvdimm = NVDIMM(md);
    if (!nvdimm->nvdimm_mr_ready && !nvdimm_prepare_memory_region(nvdimm, errp)) {
        return nullptr;
    }
    return &nvdimm->nvdimm_mr;
}

void nvdimm_realize(PCDIMMDevice* dimm, Error** errp) {
    NVDIMMDevice* nvdimm = NVDIMM(dimm);
    // Pre-plug has usually made the region already; this covers a device that is realized without
    // it.
    if (!nvdimm->nvdimm_mr_ready && !nvdimm_prepare_memory_region(nvdimm, errp)) {
        return;
    }
    if (NVDIMMClass* ndc = NVDIMM_GET_CLASS(nvdimm); ndc->realize) {
        ndc->realize(nvdimm, errp);
    }
}

void nvdimm_unrealize(PCDIMMDevice* dimm) {
    NVDIMMDevice* nvdimm = NVDIMM(dimm);
    if (NVDIMMClass* ndc = NVDIMM_GET_CLASS(nvdimm); ndc->unrealize) {
        ndc->unrealize(nvdimm);
    }
}

void nvdimm_validate_rw_label_data(NVDIMMDevice* nvdimm, uint64_t size, uint64_t offset) {
    // The second test catches a wrapped sum: an offset of 2^64 - 1 with a size of 2 adds up to 1,
    // which the first test alone could let pass.
    assert(offset + size <= nvdimm->label_size && offset + size >= offset);
}

void nvdimm_read_label_data(NVDIMMDevice* nvdimm, std::span<uint8_t> buf, uint64_t offset) {
    nvdimm_validate_rw_label_data(nvdimm, buf.size(), offset);
    if (!buf.empty()) {
        std::memcpy(buf.data(), nvdimm->label_data + offset, buf.size());
    }
}

void nvdimm_write_label_data(NVDIMMDevice* nvdimm, std::span<const uint8_t> buf, uint64_t offset) {
    nvdimm_validate_rw_label_data(nvdimm, buf.size(), offset);
    if (buf.empty()) {
        return;
    }
    std::memcpy(nvdimm->label_data + offset, buf.data(), buf.size());
    // The back end's "pmem" cannot be on without a persistent copy, which this host lacks: a plain copy it is.
    MemoryRegion* mr = host_memory_backend_get_memory(nvdimm->hostmem);
    // Dirty tracking is done on the back end's region, as the label area lies outside the alias.
    // For a 0x40000000-byte back end and a 0x20000-byte label, offset 0x100 becomes 0x3ffe0100.
    const uint64_t backend_offset = memory_region_size(mr) - nvdimm->label_size + offset;
    memory_region_set_dirty(mr, backend_offset, buf.size());
}

void nvdimm_get_label_size(NVDIMMDevice* nvdimm, Visitor* v, const char* name, void*, Error** errp) {
    uint64_t value = nvdimm->label_size;
    visit_type_size(v, name, &value, errp);
}

void nvdimm_set_label_size(NVDIMMDevice* nvdimm, Visitor* v, const char* name, void*, Error** errp) {
    // The alias size and label_data were computed from the old value and would no longer match a
    // new one.
    if (nvdimm->nvdimm_mr_ready) {
        error_set_msg(errp, "cannot change property value");
        return;
    }
    uint64_t value = 0;
    if (!visit_type_size(v, name, &value, errp)) {
        return;
    }
    // A device without a label area is one where this property was never set: the default of 0
    // cannot be set explicitly.
    if (value < MIN_NAMESPACE_LABEL_SIZE) {
        error_set_msg(errp, "Property '%s.%s' (0x%" PRIx64 ") is required at least 0x%" PRIx64,
                      object_get_typename(nvdimm), name, value, MIN_NAMESPACE_LABEL_SIZE);
        return;
    }
    nvdimm->label_size = value;
}

void nvdimm_get_uuid(NVDIMMDevice* nvdimm, Visitor* v, const char* name, void*, Error** errp) {
    std::string value = zova_uuid_format(nvdimm->uuid);
    visit_type_str(v, name, &value, errp);
}

void nvdimm_set_uuid(NVDIMMDevice* nvdimm, Visitor* v, const char* name, void*, Error** errp) {
    std::string value;
    if (!visit_type_str(v, name, &value, errp)) {
        return;
    }
    if (zova_uuid_from_text(value, &nvdimm->uuid) < 0) {
        error_set_msg(errp, "Property '%s.%s' has invalid value", object_get_typename(nvdimm), name);
    }
}

void nvdimm_init(NVDIMMDevice* nvdimm) {
    object_property_add(nvdimm, "label-size", "int", hook<nvdimm_get_label_size>, hook<nvdimm_set_label_size>);
    object_property_add(nvdimm, "uuid", "ZovaUUID", hook<nvdimm_get_uuid>, hook<nvdimm_set_uuid>);
}

constexpr Property nvdimm_properties[] = {
    PROPERTY(NVDIMMDevice, unarmed, "unarmed", false),
};

void nvdimm_class_init(NVDIMMClass* ndc) {
    // NVDIMMClass declares its own realize and unrealize, which hide the base's. Going through the
    // base pointer fills the slots that pc-dimm calls; those in `ndc` stay free for subtypes.
    PCDIMMDeviceClass* ddc = ndc;
    ddc->realize = hook<nvdimm_realize>;
    ddc->unrealize = hook<nvdimm_unrealize>;
    ndc->read_label_data = nvdimm_read_label_data;
    ndc->write_label_data = nvdimm_write_label_data;
    DeviceClass* dc = ndc;
    device_class_set_props(dc, nvdimm_properties);
    dc->categories |= DEVICE_CATEGORY_STORAGE;
    // Replaces the pc-dimm hook, so that placing and mapping work on the alias and the label area
    // is never mapped for the guest.
    MEMORY_DEVICE_CLASS(ndc)->get_memory_region = nvdimm_md_get_memory_region;
}

const TypeRegistration<NVDIMMDevice, NVDIMMClass> nvdimm_type{{
    .name = TYPE_NVDIMM,
    .parent = TYPE_PC_DIMM,
    .instance_init = hook<nvdimm_init>,
    .class_init = hook<nvdimm_class_init>,
}};

}  // namespace

std::vector<NVDIMMDevice*> nvdimm_list_devices() {
    std::vector<NVDIMMDevice*> list;
    object_child_foreach_recursive(zdev_get_machine(), [&](Object* obj) {
        // Unlike the memory-device listing, this does not ask for realized, so devices still being
        // set up are included.
        if (object_dynamic_cast(obj, TYPE_NVDIMM)) {
            list.push_back(NVDIMM(obj));
        }
        return 0;
    });
    return list;
}

}  // namespace zova
