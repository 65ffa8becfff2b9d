// vmcoreinfo: publishes the note formats this system understands in "etc/vmcoreinfo" and takes back the guest's
// answer. The device has no bus, so the system reset clears the record.

#include "hw/misc/vmcoreinfo.h"

#include <cstring>
#include <span>

#include "base/util/error.h"
#include "base/util/hook.h"
#include "base/vmstate/vmstate.h"
#include "base/zom/object.h"
#include "hw/nvram/fw_cfg.h"
#include "machine/device/reset.h"

namespace zova {
namespace {

void vmcoreinfo_write(VMCoreInfoState* s, uint64_t offset, uint64_t length) {
    s->has_vmcoreinfo =
        offset == 0 && length == sizeof(s->vmcoreinfo) && s->vmcoreinfo.guest_format != FW_CFG_VMCOREINFO_FORMAT_NONE;
}

void vmcoreinfo_reset(VMCoreInfoState* s) {
    s->has_vmcoreinfo = false;
    s->vmcoreinfo = {};
    s->vmcoreinfo.host_format = FW_CFG_VMCOREINFO_FORMAT_ELF;
}

void vmcoreinfo_realize(VMCoreInfoState* s, Error** errp) {
    // A second instance makes the lookup ambiguous, and it gives nothing.
    if (!vmcoreinfo_find()) {
        error_set_msg(errp, "at most one %s device is permitted", TYPE_VMCOREINFO);
        return;
    }
    FwCfg* fw_cfg = fw_cfg_lookup();
    if (!fw_cfg || !fw_cfg_has_dma(fw_cfg)) {
        error_set_msg(errp, "%s device requires fw_cfg with DMA", TYPE_VMCOREINFO);
        return;
    }
    vmcoreinfo_reset(s);
    fw_cfg_add_file_callback(fw_cfg, FW_CFG_VMCOREINFO_FILENAME, nullptr, hook<vmcoreinfo_write>, s,
                             std::span(reinterpret_cast<uint8_t*>(&s->vmcoreinfo), sizeof(s->vmcoreinfo)), false);
    zova_register_reset({vmcoreinfo_reset, s});
}

// The file leads to the device's record, and goes with it.
void vmcoreinfo_unrealize(VMCoreInfoState* s) {
    if (FwCfg* fw_cfg = fw_cfg_lookup()) {
        fw_cfg_remove_file(fw_cfg, FW_CFG_VMCOREINFO_FILENAME);
    }
    zova_unregister_reset({vmcoreinfo_reset, s});
}

constexpr VMStateField vmcoreinfo_fields[] = {
    VMSTATE(VMCoreInfoState, has_vmcoreinfo),          VMSTATE(VMCoreInfoState, vmcoreinfo.host_format),
    VMSTATE(VMCoreInfoState, vmcoreinfo.guest_format), VMSTATE(VMCoreInfoState, vmcoreinfo.size),
    VMSTATE(VMCoreInfoState, vmcoreinfo.paddr),
};
constexpr VMStateDescription vmcoreinfo_vmstate{
    .name = "vmcoreinfo", .version_id = 1, .minimum_version_id = 1, .fields = vmcoreinfo_fields};

void vmcoreinfo_class_init(DeviceClass* dc) {
    dc->categories |= DEVICE_CATEGORY_MISC;
    dc->vmsd = &vmcoreinfo_vmstate;
    dc->realize = hook<vmcoreinfo_realize>;
    dc->unrealize = hook<vmcoreinfo_unrealize>;
    dc->hotpluggable = false;
}

const TypeRegistration<VMCoreInfoState> vmcoreinfo_type{{
    .name = TYPE_VMCOREINFO,
    .parent = TYPE_DEVICE,
    .class_init = hook<vmcoreinfo_class_init>,
}};

}  // namespace

VMCoreInfoState* vmcoreinfo_find() {
    return static_cast<VMCoreInfoState*>(object_resolve_path_type("", TYPE_VMCOREINFO));
}

}  // namespace zova
