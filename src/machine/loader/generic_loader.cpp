// The generic loader: a device, without a bus, that puts an image or a value of up to 8 bytes into guest memory,
// and can set a CPU's program counter, at every reset.

#include <atomic>
#include <cstring>
#include <optional>
#include <string>

#include "base/util/error.h"
#include "base/util/hook.h"
#include "machine/board/machine.h"
#include "machine/cpu/cpu.h"
#include "machine/cpu/cpu_list.h"
#include "machine/device/device.h"
#include "machine/device/properties.h"
#include "machine/device/reset.h"
#include "machine/loader/loader.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memattrs.h"

namespace zova {
namespace {

constexpr uint32_t CPU_NONE = 0xffffffff;

struct GenericLoaderState : Device {
    CPU* cpu = nullptr;
    uint64_t addr = 0;
    uint64_t data = 0;
    uint8_t data_len = 0;
    uint32_t cpu_num = CPU_NONE;
    std::optional<std::string> file;
    bool force_raw = false;
    bool data_be = false;
    bool set_pc = false;
};

AddressSpace* loader_as(const GenericLoaderState* s) {
    return s->cpu && s->cpu->as ? s->cpu->as : &system_address_space;
}

void generic_loader_reset(GenericLoaderState* s) {
    if (s->set_pc) {
        cpu_reset(s->cpu);
        cpu_set_pc(s->cpu, s->addr);
    }
    if (s->data_len) {
        assert(s->data_len <= sizeof(s->data) && "s->data_len <= sizeof(s->data)");
        std::atomic_thread_fence(std::memory_order_seq_cst);
        uint8_t bytes[sizeof(s->data)];
        memcpy(bytes, &s->data, sizeof(bytes));
        address_space_write(loader_as(s), s->addr, MEMTXATTRS_UNSPECIFIED, std::span(bytes, s->data_len));
    }
}

void generic_loader_realize(GenericLoaderState* s, Error** errp) {
    s->set_pc = false;
    const bool has_file = s->file && !s->file->empty();
    if (s->data || s->data_len || s->data_be) {
        if (has_file) {
            error_set_msg(errp, "Specifying a file is not supported when loading memory values");
            return;
        }
        if (s->force_raw) {
            error_set_msg(errp, "Specifying force-raw is not supported when loading memory values");
            return;
        }
        if (!s->data_len) {
            error_set_msg(errp, "Both data and data-len must be specified");
            return;
        }
        if (s->data_len > 8) {
            error_set_msg(errp, "data-len cannot be greater then 8 bytes");
            return;
        }
    } else if (has_file || s->force_raw) {
        s->set_pc = s->cpu_num != CPU_NONE;
    } else {
        if (!s->addr) {
            error_set_msg(errp, "please include valid arguments");
            return;
        }
        if (s->cpu_num == CPU_NONE) {
            error_set_msg(errp, "cpu_num must be specified when setting a program counter");
            return;
        }
        s->set_pc = true;
    }

    if (s->cpu_num == CPU_NONE) {
        s->cpu = first_cpu();
    } else {
        s->cpu = zova_get_cpu(static_cast<int>(s->cpu_num));
        if (!s->cpu) {
            error_set_msg(errp, "Specified boot CPU#%d is nonexistent", s->cpu_num);
            return;
        }
    }

    if (has_file) {
        AddressSpace* as = s->cpu ? s->cpu->as : nullptr;
        const char* file = s->file->c_str();
        int64_t size = -1;
        if (!s->force_raw) {
            uint64_t entry = 0;
            size = load_elf_as(file, {.entry = &entry, .as = as});
            if (size < 0) {
                hwaddr ep = 0;
                size = load_uimage_as(file, &ep, nullptr, nullptr, nullptr, nullptr, as);
                entry = ep;
            }
            if (size < 0) {
                // A file without a start address keeps the one given.
                hwaddr ep = s->addr;
                size = load_targphys_hex_as(file, &ep, as);
                entry = ep;
            }
            if (size >= 0) {
                s->addr = entry;
            }
        }
        if (size < 0 || s->force_raw) {
            size = load_image_targphys_as(file, s->addr, current_machine->ram_size, as);
        }
        if (size < 0) {
            error_set_msg(errp, "Cannot load specified image %s", file);
            return;
        }
    }

    // Memory order is then big-endian: a value of fewer than 8 bytes belongs in the upper part of data.
    if (s->data_be) {
        s->data = __builtin_bswap64(s->data);
    }
    zova_register_reset({generic_loader_reset, s});
}

void generic_loader_unrealize(GenericLoaderState* s) { zova_unregister_reset({generic_loader_reset, s}); }

constexpr Property generic_loader_props[] = {
    PROPERTY(GenericLoaderState, addr, "addr", 0),
    PROPERTY(GenericLoaderState, data, "data", 0),
    PROPERTY(GenericLoaderState, data_len, "data-len", 0),
    PROPERTY(GenericLoaderState, data_be, "data-be", false),
    PROPERTY(GenericLoaderState, cpu_num, "cpu-num", CPU_NONE),
    PROPERTY(GenericLoaderState, force_raw, "force-raw", false),
    PROPERTY(GenericLoaderState, file, "file"),
};

void generic_loader_class_init(DeviceClass* dc) {
    dc->realize = hook<generic_loader_realize>;
    dc->unrealize = hook<generic_loader_unrealize>;
    device_class_set_props(dc, generic_loader_props);
    dc->desc = "Generic Loader";
    dc->categories |= DEVICE_CATEGORY_MISC;
}

const TypeRegistration<GenericLoaderState> generic_loader_type{{
    .name = "loader",
    .parent = TYPE_DEVICE,
    .class_init = hook<generic_loader_class_init>,
}};

}  // namespace
}  // namespace zova
