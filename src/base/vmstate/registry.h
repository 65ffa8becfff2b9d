// The registry of everything that has state to save, in the order of the stream. Used under the big lock.
// A device's description is registered for it when it is realized.

#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/vmstate/description.h"
#include "base/zom/object.h"

namespace zova {

struct MigrationState;

inline constexpr char TYPE_VMSTATE_IF[] = "vmstate-if";

struct VMStateIfClass : InterfaceClass {
    /// The prefix of the names of the object's sections; empty for none.
    std::string (*get_id)(Object* obj) = nullptr;
};

inline constexpr ClassCast<VMStateIfClass> VMSTATE_IF_CLASS{TYPE_VMSTATE_IF};
inline constexpr ClassOf<VMStateIfClass> VMSTATE_IF_GET_CLASS{TYPE_VMSTATE_IF};

/// Bytes that live sections still have to send, by the stage in which they can be sent.
struct SaveVMPending {
    uint64_t precopy_only = 0;
    uint64_t compatible = 0;
    uint64_t postcopy_only = 0;
};

/// The operations of a section that writes its own bytes. All are optional. The registered record comes first,
/// so that `hook<f>` fits; results are 0 or a negative errno unless noted.
struct SaveVMHandlers {
    /// Writes the whole section at once, while the guest is stopped.
    void (*save_state)(void* opaque, ZOVAFile* f) = nullptr;
    void (*save_cleanup)(void* opaque) = nullptr;
    int (*save_live_complete_postcopy)(void* opaque, ZOVAFile* f) = nullptr;
    int (*save_live_complete_precopy)(void* opaque, ZOVAFile* f) = nullptr;
    bool (*is_active)(void* opaque) = nullptr;
    bool (*has_postcopy)(void* opaque) = nullptr;
    bool (*is_active_iterate)(void* opaque) = nullptr;
    /// One pass while the guest runs: 0 if there is more to send, positive when finished for now.
    int (*save_live_iterate)(void* opaque, ZOVAFile* f) = nullptr;
    int (*save_setup)(void* opaque, ZOVAFile* f) = nullptr;
    void (*save_live_pending)(void* opaque, ZOVAFile* f, uint64_t threshold, SaveVMPending* pending) = nullptr;
    int (*load_state)(void* opaque, ZOVAFile* f, int version_id) = nullptr;
    int (*load_setup)(void* opaque, ZOVAFile* f) = nullptr;
    int (*load_cleanup)(void* opaque) = nullptr;
    int (*resume_prepare)(void* opaque, MigrationState* s) = nullptr;
};

/// Asks for the next free instance number of a name.
inline constexpr uint32_t VMSTATE_INSTANCE_ID_ANY = UINT32_MAX;

struct SaveStateEntry {
    /// The name and instance that the section had before its owner had a path.
    struct Compat {
        std::string idstr;
        uint32_t instance_id;
    };

    std::string idstr;
    uint32_t instance_id = 0;
    int alias_id = -1;  ///< A second instance number that is accepted on loading.
    int version_id = 0;
    int load_version_id = 0;
    uint32_t section_id = 0;
    std::optional<uint32_t> load_section_id;  ///< The sender's, once the stream being loaded has begun the section.
    const SaveVMHandlers* ops = nullptr;
    const VMStateDescription* vmsd = nullptr;
    void* opaque = nullptr;
    std::optional<Compat> compat;
    bool is_ram = false;  ///< A live section.
};

/// By descending priority, and within one priority in the order of registration.
std::list<SaveStateEntry>& savevm_entries();

/// The entry that an incoming section belongs to, or null.
SaveStateEntry* savevm_find_entry(std::string_view idstr, uint32_t instance_id);

int register_savevm_live(std::string_view idstr, uint32_t instance_id, int version_id, const SaveVMHandlers* ops,
                         void* opaque);

/// `owner` is null or implements "vmstate-if". Returns 0, or -1 with an error.
int vmstate_register_with_alias_id(Object* owner, uint32_t instance_id, const VMStateDescription* vmsd, void* opaque,
                                   int alias_id, int required_for_version, Error** errp);

inline int vmstate_register(Object* owner, uint32_t instance_id, const VMStateDescription* vmsd, void* opaque) {
    return vmstate_register_with_alias_id(owner, instance_id, vmsd, opaque, -1, 0, nullptr);
}

void vmstate_deregister(Object* owner, const VMStateDescription* vmsd, void* opaque);
void vmstate_unregister_by_id(Object* owner, std::string_view idstr, void* opaque);

/// Whether some section is unmigratable, with an error that names the first.
bool zova_savevm_state_blocked(Error** errp);
/// Puts a line for each unmigratable section at the front of `reasons`.
void savevm_non_migratable_list(std::vector<std::string>* reasons);
/// Whether some device is waiting for the guest to finish an unplug.
bool savevm_state_guest_unplug_pending();

}  // namespace zova
