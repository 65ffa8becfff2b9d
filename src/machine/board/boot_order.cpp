// The boot devices in the order of their boot indexes, the disk geometries given for firmware, and the board's
// order of drive letters.

#include "machine/board/boot_order.h"

#include <cassert>
#include <cstdlib>
#include <list>
#include <memory>

#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/util/hook.h"
#include "base/util/never_destroyed.h"
#include "base/zapi/visitor.h"
#include "base/zom/property.h"
#include "machine/board/machine.h"
#include "machine/device/bus.h"
#include "machine/device/device.h"
#include "machine/device/fw_path.h"
#include "machine/device/reset.h"
#include "schema/machine.h"

namespace zova {
namespace {

// The list of these is kept in ascending order of `bootindex`, with no index twice and none
// negative. `dev` may be null if the suffix isn't empty.
struct BootEntry {
    int32_t bootindex;
    Device* dev;
    std::string suffix;
};

// These stay in the order in which they were added.
struct LchsEntry {
    Device* dev;
    std::string suffix;
    uint32_t lcyls, lheads, lsecs;
};

// Built at the first call and never destroyed, so a device that goes away during exit can still
// take its entry out.
std::list<BootEntry>& boot_list() {
    static NeverDestroyed<std::list<BootEntry>> list;
    return *list;
}

std::list<LchsEntry>& lchs_list() {
    static NeverDestroyed<std::list<LchsEntry>> list;
    return *list;
}

Callback<void(const char*, Error**)> boot_set_hook;

// Removes at most one entry. An empty suffix matches whichever entry of the device comes first,
// and a null device matches nothing.
template <class Entry>
void remove_first_match(std::list<Entry>& list, Device* dev, std::string_view suffix) {
    if (!dev) {
        return;
    }
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->dev == dev && (suffix.empty() || it->suffix == suffix)) {
            list.erase(it);
            return;
        }
    }
}

std::string get_boot_device_path(Device* dev, bool ignore_suffixes, const std::string& suffix) {
    std::string path;
    std::string own_suffix = suffix;
    if (dev) {
        path = zdev_get_fw_dev_path(dev);
        assert(!path.empty());
    }
    if (ignore_suffixes) {
        return path;
    }
    // The parent bus may supply the last part of the path itself. It then stands in for the
    // suffix, and the assertion keeps a caller's suffix from being silently dropped.
    if (dev && dev->parent_bus) {
        std::string element = zdev_get_own_fw_dev_path_from_handler(dev->parent_bus, dev);
        if (!element.empty()) {
            assert(suffix.empty());
            own_suffix = std::move(element);
        }
    }
    return path + own_suffix;
}

// What the property's accessors work on. `bootindex` points to storage that belongs to the caller
// of bootindex_property_add(), so that must outlive the property; this struct is freed by
// property_release_bootindex().
struct BootIndexProperty {
    int32_t* bootindex;
    std::string suffix;
    Device* dev;
};

void device_get_bootindex(Object*, Visitor* v, const char* name, const BootIndexProperty* prop, Error** errp) {
    visit_type(v, name, prop->bootindex, errp);
}

void device_set_bootindex(Object*, Visitor* v, const char* name, BootIndexProperty* prop, Error** errp) {
    int32_t boot_index;
    // The value is read into a local first, so a failed visit or an index in use leaves the stored
    // one as it was. The check also keeps add_boot_device_path() from ending the program over a
    // duplicate.
    if (!visit_type(v, name, &boot_index, errp) || !check_boot_index(boot_index, errp)) {
        return;
    }
    *prop->bootindex = boot_index;
    add_boot_device_path(*prop->bootindex, prop->dev, prop->suffix);
}

void property_release_bootindex(Object*, const char*, BootIndexProperty* released) {
    // Takes ownership, so the struct is freed only after its device and suffix have been used for
    // the removal.
    const std::unique_ptr<BootIndexProperty> prop(released);
    boot_device_path_remove(prop->dev, prop->suffix);
}

struct RestoreOnce {
    std::string order;
    bool first = true;
};

// Runs at each reset until it has done its work: the first call only clears `first`, the second
// sets the order and unregisters itself.
void restore_boot_order(RestoreOnce* state) {
    // The reset of start-up comes first.
    if (state->first) {
        state->first = false;
        return;
    }
    if (boot_set_hook) {
        zova_boot_set(state->order.c_str(), &error_abort);
    }
    // The handler must be unregistered before its state is deleted, or a later reset would call it
    // with a dangling pointer.
    zova_unregister_reset({restore_boot_order, state});
    delete state;
}

}  // namespace

void boot_set_hook_register(Callback<void(const char* order, Error** errp)> hook) { boot_set_hook = hook; }

bool validate_bootdevices(std::string_view order, Error** errp) {
    // One bit per letter, from bit 0 for a to bit 15 for p. In "cdc" the second c finds bit 2 set
    // and is refused; an empty order passes.
    uint32_t seen = 0;
    for (const char c : order) {
        // a and b are floppy drives, c to f disks, g to m the board's own and n to p network adapters.
        if (c < 'a' || c > 'p') {
            error_set_msg(errp, "Invalid boot device '%c'", c);
            return false;
        }
        const uint32_t bit = 1u << (c - 'a');
        if (seen & bit) {
            error_set_msg(errp, "Boot device '%c' was given twice", c);
            return false;
        }
        seen |= bit;
    }
    return true;
}

bool zova_boot_set(const char* order, Error** errp) {
    if (!boot_set_hook) {
        error_set_msg(errp, "no function defined to set boot device list for this architecture");
        return false;
    }
    if (!validate_bootdevices(order, errp)) {
        return false;
    }
    // A local error shows whether the hook failed without relying on the caller's `errp`.
    LocalError err;
    boot_set_hook(order, err.out());
    if (err) {
        error_forward(errp, err.release());
        return false;
    }
    return true;
}

// The state belongs to the handler, which deletes it after restoring the order.
void boot_order_restore_once(std::string order) {
    zova_register_reset({restore_boot_order, new RestoreOnce{std::move(order)}});
}

// Negative indexes stand for "not in the boot order", so any number of devices may have one. The
// entry of the asking device counts as a use too.
bool check_boot_index(int32_t index, Error** errp) {
    if (index < 0) {
        return true;
    }
    for (const BootEntry& entry : boot_list()) {
        if (entry.bootindex == index) {
            error_set_msg(errp, "The bootindex %d has already been used", index);
            return false;
        }
    }
    return true;
}

void add_boot_device_path(int32_t index, Device* dev, std::string_view suffix) {
    if (index < 0) {
        boot_device_path_remove(dev, suffix);
        return;
    }
    assert(dev || !suffix.empty());
    // The old entry goes first, so that a device moving to a new place is neither listed twice nor
    // taken for a rival at its own index.
    boot_device_path_remove(dev, suffix);
    std::list<BootEntry>& list = boot_list();
    auto it = list.begin();
    for (; it != list.end(); ++it) {
        if (it->bootindex == index) {
            error_report_fatal("Two devices with same boot index %d", index);
        }
        // Stops at the first larger index, which keeps the list sorted: 3 added to 1 and 5 goes
        // before the 5. With none larger it goes at the end.
        if (it->bootindex > index) {
            break;
        }
    }
    list.insert(it, BootEntry{index, dev, std::string(suffix)});
}

void boot_device_path_remove(Device* dev, std::string_view suffix) { remove_first_match(boot_list(), dev, suffix); }

// `position` counts entries and isn't a boot index: with indexes 2 and 7, position 1 gives the
// device of 7. Past the end the result is null.
Device* boot_device_at(uint32_t position) {
    for (const BootEntry& entry : boot_list()) {
        if (position-- == 0) {
            return entry.dev;
        }
    }
    return nullptr;
}

// The property owns `prop` from here on. Setting -1 goes through device_set_bootindex(), which
// stores it in `*index` and leaves the device out of the list.
void bootindex_property_add(Object* obj, int32_t* index, std::string_view name, std::string_view suffix, Device* dev) {
    auto* prop = new BootIndexProperty{index, std::string(suffix), dev};
    object_property_add(obj, name, "int32", hook<device_get_bootindex>, hook<device_set_bootindex>,
                        hook<property_release_bootindex>, prop);
    // -1 is always accepted.
    object_property_set_int(obj, name, -1, nullptr);
}

void add_boot_device_lchs(Device* dev, std::string_view suffix, uint32_t cylinders, uint32_t heads, uint32_t sectors) {
    // A geometry of all zeros counts as none given; a single value that isn't zero is enough for
    // an entry.
    if (!cylinders && !heads && !sectors) {
        return;
    }
    assert(dev || !suffix.empty());
    lchs_list().push_back(LchsEntry{dev, std::string(suffix), cylinders, heads, sectors});
}

void boot_device_lchs_remove(Device* dev, std::string_view suffix) { remove_first_match(lchs_list(), dev, suffix); }

std::string boot_devices_list_build() {
    const bool ignore_suffixes = current_machine && MACHINE_GET_CLASS(current_machine)->ignore_boot_device_suffixes;
    std::string text;
    for (const BootEntry& entry : boot_list()) {
        if (!text.empty()) {
            text += '\n';
        }
        text += get_boot_device_path(entry.dev, ignore_suffixes, entry.suffix);
    }
    // An empty list gives an empty string, with neither HALT nor a terminator, even when the
    // machine is strict.
    if (boot_list().empty()) {
        return {};
    }
    if (current_machine && current_machine->boot_config->strict.value_or(false)) {
        text += "\nHALT";
    }
    // The terminator is part of the string's size. Two paths x and y on a strict machine give
    // "x\ny\nHALT" and a zero byte.
    text += '\0';
    return text;
}

std::string boot_devices_lchs_list_build() {
    std::string text;
    for (const LchsEntry& entry : lchs_list()) {
        if (!text.empty()) {
            text += '\n';
        }
        // Suffixes are kept here whatever the machine's class says. A line reads like "path 1024
        // 255 63".
        string_append_printf(text, "%s %u %u %u", get_boot_device_path(entry.dev, false, entry.suffix).c_str(),
                             entry.lcyls, entry.lheads, entry.lsecs);
    }
    if (!text.empty()) {
        text += '\0';
    }
    return text;
}

}  // namespace zova
