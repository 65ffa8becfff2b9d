// The ordered list of sections, and the names and instance numbers that they get.

#include "base/vmstate/registry.h"

#include <algorithm>

#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/never_destroyed.h"

namespace zova {
namespace {

/// A name travels after a length byte.
constexpr size_t MAX_IDSTR_LENGTH = 255;

const InterfaceRegistration<VMStateIfClass> vmstate_if_type{TYPE_VMSTATE_IF};

constinit uint32_t next_section_id = 0;

MigrationPriority priority_of(const SaveStateEntry& entry) {
    return entry.vmsd ? entry.vmsd->priority : MIG_PRI_DEFAULT;
}

bool is_unmigratable(const SaveStateEntry& entry) { return entry.vmsd && entry.vmsd->unmigratable; }

/// The owner's path and a slash, or nothing.
std::string owner_prefix(Object* owner) {
    const auto get_id = owner ? VMSTATE_IF_GET_CLASS(owner)->get_id : nullptr;
    const std::string id = get_id ? get_id(owner) : "";
    return id.empty() ? id : id + '/';
}

std::string section_name(std::string_view prefix, std::string_view name) {
    return std::string(prefix).append(name).substr(0, MAX_IDSTR_LENGTH);
}

uint32_t next_instance_id(std::string_view idstr) {
    uint32_t next = 0;
    for (const SaveStateEntry& entry : savevm_entries()) {
        if (entry.idstr == idstr) {
            next = std::max(next, entry.instance_id + 1);
        }
    }
    assert(next != VMSTATE_INSTANCE_ID_ANY);
    return next;
}

uint32_t next_compat_instance_id(std::string_view idstr) {
    uint32_t next = 0;
    for (const SaveStateEntry& entry : savevm_entries()) {
        if (entry.compat && entry.compat->idstr == idstr) {
            next = std::max(next, entry.compat->instance_id + 1);
        }
    }
    return next;
}

void savevm_state_handler_insert(SaveStateEntry entry) {
    if (entry.instance_id == VMSTATE_INSTANCE_ID_ANY) {
        entry.instance_id = next_instance_id(entry.idstr);
    }
    assert(!entry.compat || entry.instance_id == 0);  // Two devices have the same path.
    entry.section_id = next_section_id++;

    auto& entries = savevm_entries();
    const auto lower = [&](const SaveStateEntry& other) { return priority_of(other) < priority_of(entry); };
    entries.insert(std::find_if(entries.begin(), entries.end(), lower), std::move(entry));
}

}  // namespace

std::list<SaveStateEntry>& savevm_entries() {
    static NeverDestroyed<std::list<SaveStateEntry>> entries;
    return *entries;
}

SaveStateEntry* savevm_find_entry(std::string_view idstr, uint32_t instance_id) {
    for (SaveStateEntry& entry : savevm_entries()) {
        const bool is_alias = entry.alias_id != -1 && uint32_t(entry.alias_id) == instance_id;
        if (entry.idstr == idstr && (is_alias || entry.instance_id == instance_id)) {
            return &entry;
        }
        if (entry.compat && entry.compat->idstr == idstr && (is_alias || entry.compat->instance_id == instance_id)) {
            return &entry;
        }
    }
    return nullptr;
}

int register_savevm_live(std::string_view idstr, uint32_t instance_id, int version_id, const SaveVMHandlers* ops,
                         void* opaque) {
    savevm_state_handler_insert({
        .idstr = section_name("", idstr),
        .instance_id = instance_id,
        .version_id = version_id,
        .ops = ops,
        .opaque = opaque,
        .is_ram = ops->save_setup != nullptr,
    });
    return 0;
}

int vmstate_register_with_alias_id(Object* owner, uint32_t instance_id, const VMStateDescription* vmsd, void* opaque,
                                   int alias_id, int required_for_version, Error** errp) {
    assert(alias_id == -1 || required_for_version >= vmsd->minimum_version_id);
    std::string prefix = owner_prefix(owner);
    if (prefix.size() > MAX_IDSTR_LENGTH) {
        prefix.pop_back();
        error_set_msg(errp, "Path too long for VMState (%s)", prefix.c_str());
        return -1;
    }
    SaveStateEntry entry{
        .idstr = section_name(prefix, vmsd->name),
        .instance_id = instance_id,
        .alias_id = alias_id,
        .version_id = vmsd->version_id,
        .vmsd = vmsd,
        .opaque = opaque,
    };
    if (!prefix.empty()) {
        const bool any = instance_id == VMSTATE_INSTANCE_ID_ANY;
        entry.compat = {vmsd->name, any ? next_compat_instance_id(vmsd->name) : instance_id};
        entry.instance_id = VMSTATE_INSTANCE_ID_ANY;
    }
    savevm_state_handler_insert(std::move(entry));
    return 0;
}

void vmstate_deregister(Object*, const VMStateDescription* vmsd, void* opaque) {
    savevm_entries().remove_if(
        [&](const SaveStateEntry& entry) { return entry.vmsd == vmsd && entry.opaque == opaque; });
}

void vmstate_unregister_by_id(Object* owner, std::string_view idstr, void* opaque) {
    const std::string name = section_name(owner_prefix(owner), idstr);
    savevm_entries().remove_if(
        [&](const SaveStateEntry& entry) { return entry.idstr == name && entry.opaque == opaque; });
}

bool zova_savevm_state_blocked(Error** errp) {
    const auto found = std::find_if(savevm_entries().begin(), savevm_entries().end(), is_unmigratable);
    if (found == savevm_entries().end()) {
        return false;
    }
    error_set_msg(errp, "State blocked by non-migratable device '%s'", found->idstr.c_str());
    return true;
}

void savevm_non_migratable_list(std::vector<std::string>* reasons) {
    for (const SaveStateEntry& entry : savevm_entries()) {
        if (is_unmigratable(entry)) {
            reasons->insert(reasons->begin(), string_printf("non-migratable device: %s", entry.idstr.c_str()));
        }
    }
}

bool savevm_state_guest_unplug_pending() {
    return std::any_of(savevm_entries().begin(), savevm_entries().end(), [](const SaveStateEntry& entry) {
        return entry.vmsd && entry.vmsd->dev_unplug_pending && entry.vmsd->dev_unplug_pending(entry.opaque);
    });
}

}  // namespace zova
