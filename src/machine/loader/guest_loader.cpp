// The guest loader: a device, without a bus, that loads a kernel or a RAM disk for a hypervisor's guest and
// describes it under "/chosen" in the board's device tree.

#include <optional>
#include <string>

#include "base/util/error.h"
#include "base/util/format.h"
#include "machine/board/machine.h"
#include "machine/device/device.h"
#include "machine/device/properties.h"
#include "machine/fdt/device_tree.h"
#include "machine/loader/loader.h"

namespace zova {
namespace {

struct GuestLoaderState : Device {
    uint64_t addr = 0;
    std::optional<std::string> kernel;
    std::optional<std::string> args;
    std::optional<std::string> initrd;
};

void loader_insert_platform_data(GuestLoaderState* s, int64_t size, Error** errp) {
    DeviceTree* fdt = current_machine->fdt.get();
    if (!fdt) {
        error_set_msg(errp, "Cannot modify FDT fields if the machine has none");
        return;
    }
    const std::string node = string_printf("/chosen/module@0x%08lx", s->addr);
    zova_fdt_add_subnode(fdt, node.c_str());
    const SizedCell reg[] = {{2, s->addr}, {2, static_cast<uint64_t>(size)}};
    zova_fdt_setprop_sized_cells(fdt, node.c_str(), "reg", reg);
    if (s->kernel) {
        constexpr const char* compat[] = {"multiboot,module", "multiboot,kernel"};
        zova_fdt_setprop_strings(fdt, node.c_str(), "compatible", compat);
        if (s->args) {
            zova_fdt_setprop_string(fdt, node.c_str(), "bootargs", s->args->c_str());
        }
    } else {
        constexpr const char* compat[] = {"multiboot,module", "multiboot,ramdisk"};
        zova_fdt_setprop_strings(fdt, node.c_str(), "compatible", compat);
    }
}

void guest_loader_realize(GuestLoaderState* s, Error** errp) {
    if (s->kernel && s->initrd) {
        error_set_msg(errp, "Cannot specify a kernel and initrd in same stanza");
        return;
    }
    if (!s->kernel && !s->initrd) {
        error_set_msg(errp, "Need to specify a kernel or initrd image");
        return;
    }
    if (!s->addr) {
        error_set_msg(errp, "Need to specify the address of guest blob");
        return;
    }
    if (s->args && !s->kernel) {
        error_set_msg(errp, "Boot args only relevant to kernel blobs");
        return;
    }
    const char* file = s->kernel ? s->kernel->c_str() : s->initrd->c_str();
    const int64_t size = load_image_targphys_as(file, s->addr, current_machine->ram_size, nullptr);
    if (size < 0) {
        error_set_msg(errp, "Cannot load specified image %s", file);
        return;
    }
    loader_insert_platform_data(s, size, errp);
}

constexpr Property guest_loader_props[] = {
    PROPERTY(GuestLoaderState, addr, "addr", 0),
    PROPERTY(GuestLoaderState, kernel, "kernel"),
    PROPERTY(GuestLoaderState, args, "bootargs"),
    PROPERTY(GuestLoaderState, initrd, "initrd"),
};

void guest_loader_class_init(DeviceClass* dc) {
    dc->realize = hook<guest_loader_realize>;
    device_class_set_props(dc, guest_loader_props);
    dc->desc = "Guest Loader";
    dc->categories |= DEVICE_CATEGORY_MISC;
}

const TypeRegistration<GuestLoaderState> guest_loader_type{{
    .name = "guest-loader",
    .parent = TYPE_DEVICE,
    .class_init = hook<guest_loader_class_init>,
}};

}  // namespace
}  // namespace zova
