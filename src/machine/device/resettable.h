// Reset in three phases. Each phase runs over a whole subtree, children first, before the next begins:
//
//   enter   reset the object's own state, and touch nothing else
//   hold    drive the outputs to their reset levels
//   exit    leave reset
//
// Resets nest: an object leaves reset when every source has released it. All of it runs under the big lock.

#pragma once

#include "base/util/callback.h"
#include "base/zom/object.h"

namespace zova {

inline constexpr char TYPE_RESETTABLE_INTERFACE[] = "resettable";

enum ResetType { RESET_TYPE_COLD };

struct ResettableState {
    unsigned count = 0;  ///< How many resets hold the object.
    bool hold_phase_pending = false;
    bool exit_phase_in_progress = false;
};

struct ResetPhaseHooks {
    void (*enter)(Object* obj, ResetType type) = nullptr;
    void (*hold)(Object* obj) = nullptr;
    void (*exit)(Object* obj) = nullptr;
};

/// A device sets `RESETTABLE_CLASS(dc)->phases.hold = hook<f>`, or only `dc->reset`, which runs in the hold phase
/// in place of all three.
struct ResettableClass : InterfaceClass {
    using TransitionalFunction = void (*)(Object* obj);

    ResetPhaseHooks phases;
    ResettableState* (*get_state)(Object* obj) = nullptr;
    /// The single reset function that stands in for the phases, if the object has one.
    TransitionalFunction (*get_transitional_function)(Object* obj) = nullptr;
    void (*child_foreach)(Object* obj, Callback<void(Object* child)> visit) = nullptr;
};

inline constexpr ClassCast<ResettableClass> RESETTABLE_CLASS{TYPE_RESETTABLE_INTERFACE};
inline constexpr ClassOf<ResettableClass> RESETTABLE_GET_CLASS{TYPE_RESETTABLE_INTERFACE};

void resettable_reset(Object* obj, ResetType type);
/// The enter and hold phases. The object stays in reset until it is released.
void resettable_assert_reset(Object* obj, ResetType type);
void resettable_release_reset(Object* obj, ResetType type);
bool resettable_is_in_reset(Object* obj);

/// Brings an object that moves in line with its new parent's reset count. Either parent may be null.
void resettable_change_parent(Object* obj, Object* new_parent, Object* old_parent);

/// Installs the hooks that `phases` has, and saves the inherited ones for them to call.
void resettable_class_set_parent_phases(ResettableClass* rc, const ResetPhaseHooks& phases,
                                        ResetPhaseHooks* parent_phases);

/// Runs the object's own three hooks, without counting and without its children.
void resettable_run_own_phases(Object* obj);

/// For zova_register_reset: `hook<resettable_cold_reset_handler>`.
void resettable_cold_reset_handler(Object* obj);

}  // namespace zova
