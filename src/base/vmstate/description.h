// Descriptions of saved state, and the interpreter that saves and loads a record by its description.
//
// A record travels as its fields in order, then its subsections. Nothing in the stream names a field, so both
// sides must use the same descriptions. Devices build theirs with the row macros of vmstate.h.

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/util/callback.h"
#include "base/util/hook.h"

namespace zova {

struct JsonWriter;
struct VMStateDescription;
struct VMStateField;
struct ZOVAFile;

/// How one element is encoded. Both operations return 0 or a negative errno.
struct VMStateInfo {
    const char* name;
    int (*get)(ZOVAFile* f, void* element, size_t size, const VMStateField* field);
    int (*put)(ZOVAFile* f, void* element, size_t size, const VMStateField* field, JsonWriter* json);
};

enum VMStateFlags : unsigned {
    VMS_STRUCT = 1 << 0,      ///< Each element is a record, described by `vmsd` at its own version.
    VMS_VSTRUCT = 1 << 1,     ///< The same at `struct_version_id`.
    VMS_BUFFER = 1 << 2,      ///< The member travels as one run, and is counted in bytes.
    VMS_BITMAP = 1 << 3,      ///< The member travels as one run, and is counted in bits.
    VMS_ALLOC = 1 << 4,       ///< Loading resizes the member to the count.
    VMS_MUST_EXIST = 1 << 5,  ///< A load fails where the field is not present.
};

/// Stands in the stream for an element that is a null pointer.
inline constexpr uint8_t VMS_NULLPTR_MARKER = 0x30;

/// Where a member keeps its elements, and how many it has room for.
struct VMStateSlots {
    void* first;
    size_t capacity;
};

/// The member that holds the count of a variable-length field.
struct VMStateCount {
    size_t offset = 0;
    uint64_t (*read)(const void* member) = nullptr;  ///< A negative count reads as a huge one.
};

/// The operations on a member that is a list or a map. Lists have no keys.
struct VMStateContainer {
    static constexpr size_t END = SIZE_MAX;
    using Visit = Callback<int(void* key, void* value)>;

    size_t (*size)(const void* container);
    /// Stops at the first result other than 0, and returns it.
    int (*for_each)(void* container, Visit visit);
    /// Has `fill` load a new element and, if that returns 0, inserts it: in a list, at `position`.
    int (*add)(void* container, size_t position, Visit fill);
};

/// One row of a description. The member functions refine a row: `VMSTATE(State, ctrl).since(2)`.
struct VMStateField {
    static constexpr size_t ALL = SIZE_MAX;

    const char* name = nullptr;
    const char* err_hint = nullptr;
    size_t offset = 0;
    size_t size = 0;                                ///< Of one element.
    size_t stride = 0;                              ///< Of one slot, which is an element or a pointer to one.
    VMStateSlots (*slots)(void* member) = nullptr;  ///< Null where the member is the one slot.
    void (*resize)(void* member, size_t slots) = nullptr;
    void* (*follow)(void* slot) = nullptr;  ///< Null where the slot is the element.
    size_t start = 0;
    size_t num = ALL;  ///< The count, unless `count` gives it; then the largest that is accepted.
    VMStateCount count;
    size_t multiplier = 1;
    const VMStateInfo* info = nullptr;
    unsigned flags = 0;
    const VMStateDescription* vmsd = nullptr;
    const VMStateDescription* key_vmsd = nullptr;
    const VMStateContainer* container = nullptr;
    int version_id = 0;
    int struct_version_id = 0;
    bool (*field_exists)(void* opaque, int version_id) = nullptr;

    // Defined before the refinements that use it, which clang needs of a constant expression.
    template <class T>
    constexpr VMStateField with(T VMStateField::*setting, std::type_identity_t<T> value) const {
        VMStateField row = *this;
        row.*setting = value;
        return row;
    }

    /// Under another name than the member's.
    constexpr VMStateField named(const char* text) const { return with(&VMStateField::name, text); }
    /// Only in streams of this version or a later one.
    constexpr VMStateField since(int version) const { return with(&VMStateField::version_id, version); }
    /// Only where `test(state, version)` holds; the version of `since` then does not count.
    constexpr VMStateField when(bool (*test)(void*, int)) const { return with(&VMStateField::field_exists, test); }
    /// What to tell the user when a VMSTATE_EQUAL row differs.
    constexpr VMStateField hint(const char* text) const { return with(&VMStateField::err_hint, text); }
    /// The count member counts groups of `factor` elements.
    constexpr VMStateField times(size_t factor) const { return with(&VMStateField::multiplier, factor); }
    /// Only `length` elements, or all the rest, from index `first`.
    constexpr VMStateField slice(size_t first, size_t length = ALL) const {
        return with(&VMStateField::start, first).with(&VMStateField::num, length);
    }
    /// For a nested record: at this version instead of its description's.
    constexpr VMStateField at_version(int version) const {
        return with(&VMStateField::struct_version_id, version)
            .with(&VMStateField::flags, (flags & ~VMS_STRUCT) | VMS_VSTRUCT);
    }
};

/// Sections of a higher priority come first in the stream.
enum MigrationPriority {
    MIG_PRI_DEFAULT,
    MIG_PRI_IOMMU,
    MIG_PRI_PCI_BUS,
    MIG_PRI_VIRTIO_MEM,
    MIG_PRI_GICV3_ITS,
    MIG_PRI_GICV3,
    MIG_PRI_MAX,
};

/// The hooks take the described record (use `hook<f>`); a result other than 0 fails the save or the load.
struct VMStateDescription {
    const char* name = nullptr;
    bool unmigratable = false;
    int version_id = 0;
    int minimum_version_id = 0;
    MigrationPriority priority = MIG_PRI_DEFAULT;
    int (*pre_load)(void* opaque) = nullptr;
    /// The place to check every loaded value that will be an index, a length or a divisor.
    int (*post_load)(void* opaque, int version_id) = nullptr;
    int (*pre_save)(void* opaque) = nullptr;
    /// Also runs when a field or a subsection has failed.
    int (*post_save)(void* opaque) = nullptr;
    /// Whether a subsection, or a whole section, is written. Without the hook it always is.
    bool (*needed)(void* opaque) = nullptr;
    bool (*dev_unplug_pending)(void* opaque) = nullptr;
    std::span<const VMStateField> fields;
    /// More state of the same record. Each name begins with this description's.
    std::span<const VMStateDescription* const> subsections;
};

/// Loads a record that was saved at `version_id`. Returns 0, a negative errno or a hook's result.
int vmstate_load_state(ZOVAFile* f, const VMStateDescription* vmsd, void* opaque, int version_id);

/// Saves a record and, if there is a `json` writer, adds members that describe what was written.
int vmstate_save_state_v(ZOVAFile* f, const VMStateDescription* vmsd, void* opaque, JsonWriter* json, int version_id);
int vmstate_save_state_current(ZOVAFile* f, const VMStateDescription* vmsd, void* opaque, JsonWriter* json = nullptr);

bool vmstate_is_needed(const VMStateDescription* vmsd, void* opaque);

}  // namespace zova
