// The NVDIMM firmware interface: the interface table, the request page protocol of the _DSM methods, and the
// SSDT that holds those methods.

#include "hw/acpi/nvdimm.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/zom/property.h"
#include "hw/acpi/bios_linker_loader.h"
#include "hw/mem/nvdimm.h"
#include "hw/nvram/fw_cfg.h"
#include "machine/board/machine.h"
#include "machine/memory/address_space.h"
#include "machine/memory/host_memory_backend.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(acpi_nvdimm_read_fit, "Read FIT: offset 0x%x FIT size 0x%x Dirty %s");
ZOVA_TRACE_EVENT(acpi_nvdimm_label_info, "label_size 0x%x max_xfer 0x%x");
ZOVA_TRACE_EVENT(acpi_nvdimm_label_overflow, "offset 0x%x + length 0x%x is overflow");
ZOVA_TRACE_EVENT(acpi_nvdimm_label_oversize, "position 0x%x is beyond label data (len = %lu)");
ZOVA_TRACE_EVENT(acpi_nvdimm_label_xfer_exceed, "length (0x%x) is larger than max_xfer (0x%x)");
ZOVA_TRACE_EVENT(acpi_nvdimm_read_label, "Read Label Data: offset 0x%x length 0x%x");
ZOVA_TRACE_EVENT(acpi_nvdimm_write_label, "Write Label Data: offset 0x%x length 0x%x");
ZOVA_TRACE_EVENT(acpi_nvdimm_read_io_port, "Alert: we never read _DSM IO Port");
ZOVA_TRACE_EVENT(acpi_nvdimm_dsm_mem_addr, "DSM memory address 0x%lx");
ZOVA_TRACE_EVENT(acpi_nvdimm_dsm_info, "Revision 0x%x Handle 0x%x Function 0x%x");
ZOVA_TRACE_EVENT(acpi_nvdimm_invalid_revision, "Revision 0x%x is not supported, expect 0x1");

constexpr unsigned NVDIMM_DSM_MEMORY_SIZE = 4096;
constexpr uint32_t NVDIMM_DSM_REVISION = 1;
constexpr uint32_t NVDIMM_ROOT_HANDLE = 0;
constexpr uint32_t NVDIMM_ROOT_RESERVED_HANDLE = 0x10000;

// Status codes of an answer.
constexpr uint32_t NVDIMM_DSM_RET_STATUS_SUCCESS = 0;
constexpr uint32_t NVDIMM_DSM_RET_STATUS_UNSUPPORT = 1;
constexpr uint32_t NVDIMM_DSM_RET_STATUS_NOMEMDEV = 2;
constexpr uint32_t NVDIMM_DSM_RET_STATUS_INVALID = 3;
constexpr uint32_t NVDIMM_DSM_RET_STATUS_FIT_CHANGED = 0x100;

// The request page: handle, revision and function, then the arguments.
constexpr unsigned DSM_IN_HANDLE = 0;
constexpr unsigned DSM_IN_REVISION = 4;
constexpr unsigned DSM_IN_FUNCTION = 8;
constexpr unsigned DSM_IN_ARG = 12;
constexpr unsigned DSM_OUT_HEADER = 8;  // length and status
constexpr unsigned NVDIMM_FIT_MAX_XFER = NVDIMM_DSM_MEMORY_SIZE - DSM_OUT_HEADER;
constexpr unsigned NVDIMM_LABEL_MAX_XFER = NVDIMM_DSM_MEMORY_SIZE - DSM_IN_ARG - 8;

constexpr char NVDIMM_ROOT_UUID[] = "2F10E7A4-9E91-11E4-89D3-123B93F75CBA";
constexpr char NVDIMM_ROOT_RESERVED_UUID[] = "648B9CF2-CDA1-4312-8AD9-49C4AF32BD62";
constexpr char NVDIMM_DEVICE_UUID[] = "4309AC30-0D11-11E4-9191-0800200C9A66";

// The persistent-memory range type, 66F0D379-B4F3-4074-AC43-0D3318B78CDB, as it is laid out in memory.
constexpr uint8_t NVDIMM_PMEM_GUID[16] = {0x79, 0xd3, 0xf0, 0x66, 0xf3, 0xb4, 0x74, 0x40,
                                          0xac, 0x43, 0x0d, 0x33, 0x18, 0xb7, 0x8c, 0xdb};

// The interface table's structures.
constexpr uint16_t NFIT_TYPE_SPA = 0;
constexpr uint16_t NFIT_TYPE_MEMDEV = 1;
constexpr uint16_t NFIT_TYPE_DCR = 4;
constexpr uint16_t NFIT_TYPE_PLATFORM_CAP = 7;
constexpr uint16_t NFIT_SPA_LENGTH = 56, NFIT_MEMDEV_LENGTH = 48, NFIT_DCR_LENGTH = 80, NFIT_CAP_LENGTH = 16;
constexpr uint16_t NFIT_SPA_FLAGS = 3;  // control region valid, proximity domain valid
constexpr uint64_t NFIT_SPA_MEMORY_ATTRIBUTES = 0x8008;
constexpr uint16_t NFIT_MEMDEV_NOT_ARMED = 8;
constexpr uint32_t NFIT_DCR_SERIAL_BASE = 0x123456;
constexpr uint16_t NFIT_DCR_FORMAT_CODE = 0x0301;

// The NVDIMMs whose memory is mapped, the one being plugged included.
std::vector<NVDIMMDevice*> nvdimm_get_device_list() {
    std::vector<NVDIMMDevice*> list = nvdimm_list_devices();
    std::erase_if(list,
                  [](const NVDIMMDevice* nvdimm) { return !nvdimm->nvdimm_mr_ready || !nvdimm->nvdimm_mr.container; });
    return list;
}

NVDIMMDevice* nvdimm_get_device_by_handle(uint32_t handle) {
    for (NVDIMMDevice* nvdimm : nvdimm_get_device_list()) {
        if (uint32_t(nvdimm->slot) + 1 == handle) {
            return nvdimm;
        }
    }
    return nullptr;
}

uint16_t nvdimm_slot_to_spa_index(int slot) { return uint16_t((slot + 1) << 1); }
uint16_t nvdimm_slot_to_dcr_index(int slot) { return uint16_t(nvdimm_slot_to_spa_index(slot) + 1); }

void put(AcpiByteArray& b, uint64_t value, int size) { build_append_int_le(b, value, size); }

void nvdimm_build_structure_spa(AcpiByteArray& b, NVDIMMDevice* nvdimm) {
    put(b, NFIT_TYPE_SPA, 2);
    put(b, NFIT_SPA_LENGTH, 2);
    put(b, nvdimm_slot_to_spa_index(nvdimm->slot), 2);
    put(b, NFIT_SPA_FLAGS, 2);
    put(b, 0, 4);  // reserved
    put(b, nvdimm->node, 4);
    b.insert(b.end(), std::begin(NVDIMM_PMEM_GUID), std::end(NVDIMM_PMEM_GUID));
    put(b, nvdimm->addr, 8);
    put(b, object_property_get_uint(nvdimm, "size", &error_abort), 8);
    put(b, NFIT_SPA_MEMORY_ATTRIBUTES, 8);
}

void nvdimm_build_structure_memdev(AcpiByteArray& b, NVDIMMDevice* nvdimm) {
    put(b, NFIT_TYPE_MEMDEV, 2);
    put(b, NFIT_MEMDEV_LENGTH, 2);
    put(b, uint32_t(nvdimm->slot) + 1, 4);  // the device handle
    put(b, 0, 2);                           // physical id
    put(b, 0, 2);                           // region id
    put(b, nvdimm_slot_to_spa_index(nvdimm->slot), 2);
    put(b, nvdimm_slot_to_dcr_index(nvdimm->slot), 2);
    put(b, object_property_get_uint(nvdimm, "size", &error_abort), 8);
    put(b, 0, 8);  // region offset
    put(b, 0, 8);  // region physical address base
    put(b, 0, 2);  // interleave structure
    put(b, 1, 2);  // interleave ways
    put(b, nvdimm->unarmed ? NFIT_MEMDEV_NOT_ARMED : 0, 2);
    put(b, 0, 2);  // reserved
}

void nvdimm_build_structure_dcr(AcpiByteArray& b, NVDIMMDevice* nvdimm) {
    const size_t start = b.size();
    put(b, NFIT_TYPE_DCR, 2);
    put(b, NFIT_DCR_LENGTH, 2);
    put(b, nvdimm_slot_to_dcr_index(nvdimm->slot), 2);
    put(b, 0x8086, 2);  // vendor
    put(b, 0x0001, 2);  // device
    put(b, 1, 2);       // revision
    put(b, 0, 2);       // subsystem vendor
    put(b, 0, 2);       // subsystem device
    put(b, 0, 2);       // subsystem revision
    put(b, 0, 1);       // valid fields
    put(b, 0, 1);       // manufacturing location
    put(b, 0, 2);       // manufacturing date
    put(b, 0, 2);       // reserved
    put(b, NFIT_DCR_SERIAL_BASE + uint32_t(nvdimm->slot), 4);
    put(b, NFIT_DCR_FORMAT_CODE, 2);
    // The block control windows and the flags: none.
    b.resize(start + NFIT_DCR_LENGTH, 0);
}

void nvdimm_build_structure_caps(AcpiByteArray& b, uint32_t capabilities) {
    put(b, NFIT_TYPE_PLATFORM_CAP, 2);
    put(b, NFIT_CAP_LENGTH, 2);
    put(b, uint32_t(std::bit_width(capabilities) - 1), 1);  // the highest valid capability
    put(b, 0, 3);
    put(b, capabilities, 4);
    put(b, 0, 4);
}

// Answers {length, status, data} at `addr` in guest memory.
void nvdimm_dsm_answer(hwaddr addr, uint32_t status, std::span<const uint8_t> data = {}) {
    std::vector<uint8_t> out(DSM_OUT_HEADER + data.size());
    store_le<uint32_t>(out.data(), uint32_t(out.size()));
    store_le<uint32_t>(out.data() + 4, status);
    std::ranges::copy(data, out.begin() + DSM_OUT_HEADER);
    address_space_write(&system_address_space, addr, MEMTXATTRS_UNSPECIFIED, out);
}

void nvdimm_dsm_read_fit(NVDIMMState* state, uint32_t offset, hwaddr addr) {
    const uint32_t fit_size = uint32_t(state->fit.size());
    trace_acpi_nvdimm_read_fit(offset, fit_size, state->fit_dirty ? "Yes" : "No");
    if (offset > fit_size) {
        nvdimm_dsm_answer(addr, NVDIMM_DSM_RET_STATUS_INVALID);
        return;
    }
    if (!offset) {
        state->fit_dirty = false;
    } else if (state->fit_dirty) {
        nvdimm_dsm_answer(addr, NVDIMM_DSM_RET_STATUS_FIT_CHANGED);
        return;
    }
    const uint32_t length = std::min(fit_size - offset, NVDIMM_FIT_MAX_XFER);
    nvdimm_dsm_answer(addr, NVDIMM_DSM_RET_STATUS_SUCCESS, std::span(state->fit).subspan(offset, length));
}

uint32_t nvdimm_dsm_label_access_check(NVDIMMDevice* nvdimm, uint32_t offset, uint32_t length) {
    uint32_t status = NVDIMM_DSM_RET_STATUS_SUCCESS;
    if (offset + length < offset) {
        trace_acpi_nvdimm_label_overflow(offset, length);
        status = NVDIMM_DSM_RET_STATUS_INVALID;
    }
    if (uint64_t(offset) + length > nvdimm->label_size) {
        trace_acpi_nvdimm_label_oversize(offset + length, nvdimm->label_size);
        status = NVDIMM_DSM_RET_STATUS_INVALID;
    }
    if (length > NVDIMM_LABEL_MAX_XFER) {
        trace_acpi_nvdimm_label_xfer_exceed(length, NVDIMM_LABEL_MAX_XFER);
        status = NVDIMM_DSM_RET_STATUS_INVALID;
    }
    return status;
}

void nvdimm_dsm_device(std::span<const uint8_t> in, hwaddr addr) {
    const uint32_t handle = load_le<uint32_t>(&in[DSM_IN_HANDLE]);
    const uint32_t function = load_le<uint32_t>(&in[DSM_IN_FUNCTION]);
    NVDIMMDevice* nvdimm = nvdimm_get_device_by_handle(handle);
    if (!function) {
        // The functions it has: query, label size, get and set label data.
        nvdimm_dsm_answer(addr, nvdimm && nvdimm->label_size ? 0x71 : 0);
        return;
    }
    if (!nvdimm) {
        nvdimm_dsm_answer(addr, NVDIMM_DSM_RET_STATUS_NOMEMDEV);
        return;
    }
    switch (function) {
    case 4: {  // label size and the most that one call moves
        if (!nvdimm->label_size) {
            nvdimm_dsm_answer(addr, NVDIMM_DSM_RET_STATUS_UNSUPPORT);
            return;
        }
        trace_acpi_nvdimm_label_info(uint32_t(nvdimm->label_size), NVDIMM_LABEL_MAX_XFER);
        uint8_t data[8];
        store_le<uint32_t>(data, uint32_t(nvdimm->label_size));
        store_le<uint32_t>(data + 4, NVDIMM_LABEL_MAX_XFER);
        nvdimm_dsm_answer(addr, NVDIMM_DSM_RET_STATUS_SUCCESS, data);
        return;
    }
    case 5:    // get label data
    case 6: {  // set label data
        if (!nvdimm->label_size) {
            nvdimm_dsm_answer(addr, NVDIMM_DSM_RET_STATUS_UNSUPPORT);
            return;
        }
        const uint32_t offset = load_le<uint32_t>(&in[DSM_IN_ARG]);
        const uint32_t length = load_le<uint32_t>(&in[DSM_IN_ARG + 4]);
        if (const uint32_t status = nvdimm_dsm_label_access_check(nvdimm, offset, length)) {
            nvdimm_dsm_answer(addr, status);
            return;
        }
        NVDIMMClass* nvc = NVDIMM_GET_CLASS(nvdimm);
        if (function == 5) {
            trace_acpi_nvdimm_read_label(offset, length);
            std::vector<uint8_t> data(length);
            nvc->read_label_data(nvdimm, data, offset);
            nvdimm_dsm_answer(addr, NVDIMM_DSM_RET_STATUS_SUCCESS, data);
        } else if (host_memory_backend_get_memory(nvdimm->hostmem)->read_only) {
            // The label lies in a mapping that cannot be written.
            nvdimm_dsm_answer(addr, NVDIMM_DSM_RET_STATUS_UNSUPPORT);
        } else {
            trace_acpi_nvdimm_write_label(offset, length);
            nvc->write_label_data(nvdimm, in.subspan(DSM_IN_ARG + 8, length), offset);
            nvdimm_dsm_answer(addr, NVDIMM_DSM_RET_STATUS_SUCCESS);
        }
        return;
    }
    default: nvdimm_dsm_answer(addr, NVDIMM_DSM_RET_STATUS_UNSUPPORT); return;
    }
}

uint64_t nvdimm_dsm_read(NVDIMMState*, hwaddr, unsigned) {
    trace_acpi_nvdimm_read_io_port();
    return 0;
}

void nvdimm_dsm_write(NVDIMMState* state, hwaddr, uint64_t value, unsigned) {
    const hwaddr addr = value;
    trace_acpi_nvdimm_dsm_mem_addr(addr);
    // The page is wherever the guest says: it is the guest's own memory that is read and written.
    std::vector<uint8_t> in(NVDIMM_DSM_MEMORY_SIZE);
    address_space_read_bytes(&system_address_space, addr, MEMTXATTRS_UNSPECIFIED, in);
    const uint32_t revision = load_le<uint32_t>(&in[DSM_IN_REVISION]);
    const uint32_t handle = load_le<uint32_t>(&in[DSM_IN_HANDLE]);
    const uint32_t function = load_le<uint32_t>(&in[DSM_IN_FUNCTION]);
    trace_acpi_nvdimm_dsm_info(revision, handle, function);
    if (revision != NVDIMM_DSM_REVISION) {
        trace_acpi_nvdimm_invalid_revision(revision);
        nvdimm_dsm_answer(addr, NVDIMM_DSM_RET_STATUS_UNSUPPORT);
        return;
    }
    if (handle == NVDIMM_ROOT_RESERVED_HANDLE) {
        if (function == 0) {
            nvdimm_dsm_answer(addr, 0x3);  // query and read FIT
        } else if (function == 1) {
            nvdimm_dsm_read_fit(state, load_le<uint32_t>(&in[DSM_IN_ARG]), addr);
        } else {
            nvdimm_dsm_answer(addr, NVDIMM_DSM_RET_STATUS_UNSUPPORT);
        }
        return;
    }
    if (handle == NVDIMM_ROOT_HANDLE) {
        nvdimm_dsm_answer(addr, function ? NVDIMM_DSM_RET_STATUS_UNSUPPORT : NVDIMM_DSM_RET_STATUS_SUCCESS);
        return;
    }
    nvdimm_dsm_device(in, addr);
}

constexpr MemoryRegionOps nvdimm_dsm_ops{
    .read = hook<nvdimm_dsm_read>,
    .write = hook<nvdimm_dsm_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

// The SSDT's methods.

void nvdimm_build_common_dsm(Aml* dev, const NVDIMMState* state) {
    Aml* method = aml_method("NCAL", 5, AML_SERIALIZED);
    Aml* uuid = aml_arg(0);
    Aml* function = aml_arg(2);
    Aml* handle = aml_arg(4);
    Aml* dsm_mem = aml_local(6);
    Aml* dsm_out_buf = aml_local(7);

    aml_append(method, aml_store_op(aml_name_path("MEMA"), dsm_mem));
    const AmlRegionSpace rs = state->dsm_io_space == AML_AS_SYSTEM_IO ? AML_SYSTEM_IO : AML_SYSTEM_MEMORY;
    aml_append(method, aml_operation_region_object("NPIO", rs, aml_integer(state->dsm_io_address),
                                                   state->dsm_io_bit_width >> 3));
    aml_append(method, aml_operation_region_object("NRAM", AML_SYSTEM_MEMORY, dsm_mem, NVDIMM_DSM_MEMORY_SIZE));

    Aml* field = aml_field_object("NPIO", AML_DWORD_ACC, AML_NOLOCK, AML_PRESERVE);
    aml_append(field, aml_named_field_element("NTFI", state->dsm_io_bit_width));
    aml_append(method, field);
    field = aml_field_object("NRAM", AML_DWORD_ACC, AML_NOLOCK, AML_PRESERVE);
    aml_append(field, aml_named_field_element("HDLE", 32));
    aml_append(field, aml_named_field_element("REVS", 32));
    aml_append(field, aml_named_field_element("FUNC", 32));
    aml_append(field, aml_named_field_element("FARG", (NVDIMM_DSM_MEMORY_SIZE - DSM_IN_ARG) * 8));
    aml_append(method, field);
    field = aml_field_object("NRAM", AML_DWORD_ACC, AML_NOLOCK, AML_PRESERVE);
    aml_append(field, aml_named_field_element("RLEN", 32));
    aml_append(field, aml_named_field_element("ODAT", (NVDIMM_DSM_MEMORY_SIZE - 4) * 8));
    aml_append(method, field);

    // The UUID that the handle's functions belong to.
    Aml* expected_uuid = aml_local(0);
    Aml* ifctx = aml_if_block(aml_lequal_op(handle, aml_integer(NVDIMM_ROOT_HANDLE)));
    aml_append(ifctx, aml_store_op(aml_touuid(NVDIMM_ROOT_UUID), expected_uuid));
    aml_append(method, ifctx);
    Aml* elsectx = aml_else_block();
    ifctx = aml_if_block(aml_lequal_op(handle, aml_integer(NVDIMM_ROOT_RESERVED_HANDLE)));
    aml_append(ifctx, aml_store_op(aml_touuid(NVDIMM_ROOT_RESERVED_UUID), expected_uuid));
    aml_append(elsectx, ifctx);
    Aml* elsectx2 = aml_else_block();
    aml_append(elsectx2, aml_store_op(aml_touuid(NVDIMM_DEVICE_UUID), expected_uuid));
    aml_append(elsectx, elsectx2);
    aml_append(method, elsectx);

    // Without the page, or for another UUID: function 0 reports no functions, the others "not supported".
    ifctx = aml_if_block(
        aml_lor_op(aml_lequal_op(dsm_mem, aml_integer(0)), aml_lnot_op(aml_lequal_op(uuid, expected_uuid))));
    Aml* ifctx2 = aml_if_block(aml_lequal_op(function, aml_integer(0)));
    const uint8_t byte0[] = {0};
    aml_append(ifctx2, aml_return_op(aml_buffer_object(1, byte0)));
    aml_append(ifctx, ifctx2);
    const uint8_t byte1[] = {NVDIMM_DSM_RET_STATUS_UNSUPPORT};
    aml_append(ifctx, aml_return_op(aml_buffer_object(1, byte1)));
    aml_append(method, ifctx);

    aml_append(method, aml_store_op(handle, aml_name_path("HDLE")));
    aml_append(method, aml_store_op(aml_arg(1), aml_name_path("REVS")));
    aml_append(method, aml_store_op(function, aml_name_path("FUNC")));
    // A package of one element carries the arguments.
    ifctx = aml_if_block(aml_land_op(aml_lequal_op(aml_object_type_op(aml_arg(3)), aml_integer(4)),
                                     aml_lequal_op(aml_sizeof_op(aml_arg(3)), aml_integer(1))));
    aml_append(ifctx, aml_store_op(aml_derefof_op(aml_index_op(aml_arg(3), aml_integer(0))), aml_local(2)));
    aml_append(ifctx, aml_store_op(aml_local(2), aml_name_path("FARG")));
    aml_append(method, ifctx);

    // The system serves the request inside this write.
    aml_append(method, aml_store_op(dsm_mem, aml_name_path("NTFI")));

    Aml* out_size = aml_local(1);
    aml_append(method, aml_subtract_op(aml_name_path("RLEN"), aml_integer(4), out_size));

    // Less than eight bytes cannot be a field of their own: copy them one by one.
    ifctx = aml_if_block(aml_lless_op(out_size, aml_integer(8)));
    aml_append(ifctx, aml_store_op(aml_integer(0), aml_local(2)));
    const uint8_t tbuf[] = {0};
    aml_append(ifctx, aml_named_value("TBUF", aml_buffer_object(1, tbuf)));
    aml_append(ifctx, aml_store_op(aml_buffer_object(0, nullptr), dsm_out_buf));
    aml_append(ifctx, aml_store_op(aml_name_path("ODAT"), aml_local(3)));
    Aml* whilectx = aml_while_block(aml_lless_op(aml_local(2), out_size));
    aml_append(whilectx, aml_store_op(aml_derefof_op(aml_index_op(aml_local(3), aml_local(2))),
                                      aml_index_op(aml_name_path("TBUF"), aml_integer(0))));
    aml_append(whilectx, aml_concatenate_op(dsm_out_buf, aml_name_path("TBUF"), dsm_out_buf));
    aml_append(whilectx, aml_increment_op(aml_local(2)));
    aml_append(ifctx, whilectx);
    aml_append(ifctx, aml_return_op(dsm_out_buf));
    aml_append(method, ifctx);

    aml_append(method, aml_store_op(aml_shiftleft_op(out_size, aml_integer(3)), out_size));
    aml_append(method, aml_create_field_op(aml_name_path("ODAT"), aml_integer(0), out_size, "OBUF"));
    aml_append(method, aml_return_op(aml_name_path("OBUF")));
    aml_append(dev, method);
}

void nvdimm_build_device_dsm(Aml* dev, uint32_t handle) {
    Aml* method = aml_method("_DSM", 4, AML_NOTSERIALIZED);
    aml_append(method, aml_return_op(aml_method_call5("NCAL", aml_arg(0), aml_arg(1), aml_arg(2), aml_arg(3),
                                                      aml_integer(handle))));
    aml_append(dev, method);
}

void nvdimm_build_fit(Aml* dev) {
    aml_append(dev, aml_named_value("RSTA", aml_integer(0)));

    Aml* method = aml_method("RFIT", 1, AML_SERIALIZED);
    aml_append(method, aml_named_value("OFST", aml_integer(0)));
    aml_append(method, aml_store_op(aml_arg(0), aml_name_path("OFST")));
    Aml* pkg = aml_package_object(1);
    aml_append(pkg, aml_name_path("OFST"));
    aml_append(method, aml_store_op(aml_method_call5("NCAL", aml_touuid(NVDIMM_ROOT_RESERVED_UUID), aml_integer(1),
                                                     aml_integer(1), pkg, aml_integer(NVDIMM_ROOT_RESERVED_HANDLE)),
                                    aml_local(0)));
    aml_append(method, aml_create_dword_field_op(aml_local(0), aml_integer(0), "STAU"));
    aml_append(method, aml_store_op(aml_name_path("STAU"), aml_name_path("RSTA")));
    Aml* ifctx = aml_if_block(aml_lnot_op(aml_lequal_op(aml_name_path("STAU"), aml_integer(0))));
    aml_append(ifctx, aml_return_op(aml_buffer_object(0, nullptr)));
    aml_append(method, ifctx);
    aml_append(method, aml_subtract_op(aml_sizeof_op(aml_local(0)), aml_integer(4), aml_local(1)));
    ifctx = aml_if_block(aml_lequal_op(aml_local(1), aml_integer(0)));
    aml_append(ifctx, aml_return_op(aml_buffer_object(0, nullptr)));
    aml_append(method, ifctx);
    aml_append(method, aml_store_op(aml_shiftleft_op(aml_local(1), aml_integer(3)), aml_local(1)));
    aml_append(method, aml_create_field_op(aml_local(0), aml_integer(32), aml_local(1), "BUFF"));
    aml_append(method, aml_return_op(aml_name_path("BUFF")));
    aml_append(dev, method);

    method = aml_method("_FIT", 0, AML_SERIALIZED);
    Aml* whole = aml_local(2);
    Aml* offset = aml_local(3);
    aml_append(method, aml_store_op(aml_buffer_object(0, nullptr), whole));
    aml_append(method, aml_store_op(aml_integer(0), offset));
    Aml* whilectx = aml_while_block(aml_integer(1));
    aml_append(whilectx, aml_store_op(aml_method_call1("RFIT", offset), aml_local(0)));
    aml_append(whilectx, aml_store_op(aml_sizeof_op(aml_local(0)), aml_local(1)));
    // The table changed under the guest: read it again from the start.
    ifctx = aml_if_block(aml_lequal_op(aml_name_path("RSTA"), aml_integer(NVDIMM_DSM_RET_STATUS_FIT_CHANGED)));
    aml_append(ifctx, aml_store_op(aml_buffer_object(0, nullptr), whole));
    aml_append(ifctx, aml_store_op(aml_integer(0), offset));
    aml_append(whilectx, ifctx);
    Aml* elsectx = aml_else_block();
    Aml* ifctx2 = aml_if_block(aml_lequal_op(aml_local(1), aml_integer(0)));
    aml_append(ifctx2, aml_return_op(whole));
    aml_append(elsectx, ifctx2);
    aml_append(elsectx, aml_add_op(offset, aml_local(1), offset));
    aml_append(elsectx, aml_concatenate_op(whole, aml_local(0), whole));
    aml_append(whilectx, elsectx);
    aml_append(method, whilectx);
    aml_append(dev, method);
}

// _LSI, _LSR and _LSW of one NVDIMM, on the label functions 4, 5 and 6.
void nvdimm_build_nvdimm_label_methods(Aml* nvdimm_dev, uint32_t handle) {
    Aml* method = aml_method("_LSI", 0, AML_SERIALIZED);
    aml_append(method, aml_store_op(aml_method_call5("NCAL", aml_touuid(NVDIMM_DEVICE_UUID), aml_integer(1),
                                                     aml_integer(4), aml_integer(0), aml_integer(handle)),
                                    aml_local(0)));
    aml_append(method, aml_create_dword_field_op(aml_local(0), aml_integer(0), "STTS"));
    aml_append(method, aml_create_dword_field_op(aml_local(0), aml_integer(4), "SLSA"));
    aml_append(method, aml_create_dword_field_op(aml_local(0), aml_integer(8), "MAXT"));
    Aml* pkg = aml_package_object(3);
    aml_append(pkg, aml_name_path("STTS"));
    aml_append(pkg, aml_name_path("SLSA"));
    aml_append(pkg, aml_name_path("MAXT"));
    aml_append(method, aml_return_op(pkg));
    aml_append(nvdimm_dev, method);

    method = aml_method("_LSR", 2, AML_SERIALIZED);
    const uint8_t zeros[8] = {};
    aml_append(method, aml_named_value("INPT", aml_buffer_object(8, zeros)));
    aml_append(method, aml_create_dword_field_op(aml_name_path("INPT"), aml_integer(0), "OFST"));
    aml_append(method, aml_create_dword_field_op(aml_name_path("INPT"), aml_integer(4), "LEN"));
    aml_append(method, aml_store_op(aml_arg(0), aml_name_path("OFST")));
    aml_append(method, aml_store_op(aml_arg(1), aml_name_path("LEN")));
    pkg = aml_package_object(1);
    aml_append(pkg, aml_name_path("INPT"));
    aml_append(method, aml_store_op(aml_method_call5("NCAL", aml_touuid(NVDIMM_DEVICE_UUID), aml_integer(1),
                                                     aml_integer(5), pkg, aml_integer(handle)),
                                    aml_local(3)));
    aml_append(method, aml_create_dword_field_op(aml_local(3), aml_integer(0), "STTS"));
    aml_append(method, aml_create_field_op(aml_local(3), aml_integer(32),
                                           aml_shiftleft_op(aml_name_path("LEN"), aml_integer(3)), "LDAT"));
    aml_append(method, aml_named_value("LSA", aml_buffer_object(0, nullptr)));
    aml_append(method, aml_to_buffer_op(aml_name_path("LDAT"), aml_name_path("LSA")));
    pkg = aml_package_object(2);
    aml_append(pkg, aml_name_path("STTS"));
    aml_append(pkg, aml_name_path("LSA"));
    aml_append(method, aml_return_op(pkg));
    aml_append(nvdimm_dev, method);

    method = aml_method("_LSW", 3, AML_SERIALIZED);
    aml_append(method, aml_named_value("INPT", aml_buffer_object(8, zeros)));
    aml_append(method, aml_create_dword_field_op(aml_name_path("INPT"), aml_integer(0), "OFST"));
    aml_append(method, aml_create_dword_field_op(aml_name_path("INPT"), aml_integer(4), "TLEN"));
    aml_append(method, aml_store_op(aml_arg(0), aml_name_path("OFST")));
    aml_append(method, aml_store_op(aml_arg(1), aml_name_path("TLEN")));
    aml_append(method, aml_concatenate_op(aml_name_path("INPT"), aml_arg(2), aml_name_path("INPT")));
    pkg = aml_package_object(1);
    aml_append(pkg, aml_name_path("INPT"));
    aml_append(method, aml_store_op(aml_method_call5("NCAL", aml_touuid(NVDIMM_DEVICE_UUID), aml_integer(1),
                                                     aml_integer(6), pkg, aml_integer(handle)),
                                    aml_local(3)));
    aml_append(method, aml_create_dword_field_op(aml_local(3), aml_integer(0), "STTS"));
    aml_append(method, aml_return_op(aml_name_path("STTS")));
    aml_append(nvdimm_dev, method);
}

void nvdimm_build_nvdimm_devices(Aml* root_dev, uint32_t ram_slots) {
    for (uint32_t slot = 0; slot < ram_slots; ++slot) {
        const uint32_t handle = slot + 1;
        Aml* nvdimm_dev = aml_device_object("NV%02X", slot);
        aml_append(nvdimm_dev, aml_named_value("_ADR", aml_integer(handle)));
        nvdimm_build_nvdimm_label_methods(nvdimm_dev, handle);
        nvdimm_build_device_dsm(nvdimm_dev, handle);
        aml_append(root_dev, nvdimm_dev);
    }
}

void nvdimm_build_ssdt(std::vector<uint32_t>& table_offsets, AcpiByteArray& table_data, BIOSLinker* linker,
                       NVDIMMState* state, uint32_t ram_slots, const char* oem_id, const char* oem_table_id) {
    acpi_add_table(table_offsets, table_data);
    AcpiTable table{.sig = "SSDT", .rev = 1, .oem_id = oem_id, .oem_table_id = "NVDIMM"};
    (void)oem_table_id;  // this table has a name of its own
    Aml* ssdt = init_aml_allocator();
    acpi_table_begin(&table, &table_data);
    Aml* sb_scope = aml_scope_block("\\_SB");
    Aml* dev = aml_device_object("NVDR");
    aml_append(dev, aml_named_value("_HID", aml_string_object("ACPI0012")));
    nvdimm_build_common_dsm(dev, state);
    nvdimm_build_device_dsm(dev, NVDIMM_ROOT_HANDLE);
    nvdimm_build_fit(dev);
    nvdimm_build_nvdimm_devices(dev, ram_slots);
    aml_append(sb_scope, dev);
    aml_append(ssdt, sb_scope);
    table_data.insert(table_data.end(), ssdt->buf.begin(), ssdt->buf.end());
    // MEMA holds the page's guest address, which the firmware writes when it places the page.
    const size_t mem_addr_offset = build_append_named_dword(table_data, "MEMA");
    bios_linker_loader_alloc(linker, NVDIMM_DSM_MEM_FILE, &state->dsm_mem, NVDIMM_DSM_MEMORY_SIZE, false);
    bios_linker_loader_add_pointer(linker, ACPI_BUILD_TABLE_FILE, uint32_t(mem_addr_offset), 4, NVDIMM_DSM_MEM_FILE, 0);
    acpi_table_end(linker, &table);
    free_aml_allocator();
}

void nvdimm_build_nfit(NVDIMMState* state, std::vector<uint32_t>& table_offsets, AcpiByteArray& table_data,
                       BIOSLinker* linker, const char* oem_id, const char* oem_table_id) {
    acpi_add_table(table_offsets, table_data);
    AcpiTable table{.sig = "NFIT", .rev = 1, .oem_id = oem_id, .oem_table_id = oem_table_id};
    acpi_table_begin(&table, &table_data);
    build_append_int_le(table_data, 0, 4);  // reserved
    table_data.insert(table_data.end(), state->fit.begin(), state->fit.end());
    acpi_table_end(linker, &table);
}

}  // namespace

void nvdimm_init_acpi_state(NVDIMMState* state, MemoryRegion* io, const AcpiGenericAddress& dsm_io, FwCfg* fw_cfg,
                            Object* owner) {
    state->dsm_io_space = dsm_io.space_id;
    state->dsm_io_bit_width = dsm_io.bit_width;
    state->dsm_io_address = dsm_io.address;
    memory_region_init_with_ops(&state->io_mr, owner, &nvdimm_dsm_ops, state, "nvdimm-acpi-io", dsm_io.bit_width >> 3);
    memory_region_attach_subregion(io, dsm_io.address, &state->io_mr);
    state->dsm_mem.assign(NVDIMM_DSM_MEMORY_SIZE, 0);
    fw_cfg_add_file_callback(fw_cfg, NVDIMM_DSM_MEM_FILE, nullptr, nullptr, nullptr, state->dsm_mem, true);
    state->fit.clear();
}

void nvdimm_build_fit_buffer(NVDIMMState* state) {
    state->fit.clear();
    for (NVDIMMDevice* nvdimm : nvdimm_get_device_list()) {
        nvdimm_build_structure_spa(state->fit, nvdimm);
        nvdimm_build_structure_memdev(state->fit, nvdimm);
        nvdimm_build_structure_dcr(state->fit, nvdimm);
    }
    if (state->persistence) {
        nvdimm_build_structure_caps(state->fit, uint32_t(state->persistence));
    }
    state->fit_dirty = true;
}

void nvdimm_acpi_plug_cb(Object* hotplug_dev, Device* dev) {
    if (dev->hotplugged) {
        acpi_send_event(hotplug_dev, ACPI_NVDIMM_HOTPLUG_STATUS);
    }
}

void nvdimm_build_srat(AcpiByteArray& table_data) {
    for (NVDIMMDevice* nvdimm : nvdimm_get_device_list()) {
        build_srat_memory(table_data, nvdimm->addr, object_property_get_uint(nvdimm, "size", &error_abort),
                          int(nvdimm->node), MemoryAffinityFlags(MEM_AFFINITY_ENABLED | MEM_AFFINITY_NON_VOLATILE));
    }
}

void nvdimm_build_acpi(std::vector<uint32_t>& table_offsets, AcpiByteArray& table_data, BIOSLinker* linker,
                       NVDIMMState* state, uint32_t ram_slots, const char* oem_id, const char* oem_table_id) {
    if (!ram_slots) {
        return;
    }
    nvdimm_build_ssdt(table_offsets, table_data, linker, state, ram_slots, oem_id, oem_table_id);
    if (!nvdimm_get_device_list().empty()) {
        nvdimm_build_nfit(state, table_offsets, table_data, linker, oem_id, oem_table_id);
    }
}

}  // namespace zova
