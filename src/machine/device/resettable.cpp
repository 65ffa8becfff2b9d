// The three phases of reset, and the counts that let resets nest.

#include "machine/device/resettable.h"

#include "base/trace/trace.h"

namespace zova {
namespace {

// Takes an object and the tree below it through enter, hold and exit, with a count per object so
// that overlapping resets run its hooks once. Asserting a reset walks the subtree for enter and
// then again for hold; releasing it walks the subtree for exit. Each assert needs a matching
// release, because the exit hook runs only when the count is back at zero. Two variables shared by
// all objects record the walks under way, and assertions use them to refuse resets begun from an
// enter hook and changes of parent during enter or exit.
ZOVA_TRACE_EVENT(resettable_reset, "obj=%p cold=%d");
ZOVA_TRACE_EVENT(resettable_reset_assert_begin, "obj=%p cold=%d");
ZOVA_TRACE_EVENT(resettable_reset_assert_end, "obj=%p");
ZOVA_TRACE_EVENT(resettable_reset_release_begin, "obj=%p cold=%d");
ZOVA_TRACE_EVENT(resettable_reset_release_end, "obj=%p");
ZOVA_TRACE_EVENT(resettable_change_parent, "obj=%p from=%p(%d) to=%p(%d)");
ZOVA_TRACE_EVENT(resettable_phase_enter_begin, "obj=%p(%s) count=%d type=%d");
ZOVA_TRACE_EVENT(resettable_phase_enter_exec, "obj=%p(%s) type=%d method=%d");
ZOVA_TRACE_EVENT(resettable_phase_enter_end, "obj=%p(%s) count=%d");
ZOVA_TRACE_EVENT(resettable_phase_hold_begin, "obj=%p(%s) count=%d type=%d");
ZOVA_TRACE_EVENT(resettable_phase_hold_exec, "obj=%p(%s) method=%d");
ZOVA_TRACE_EVENT(resettable_phase_hold_end, "obj=%p(%s) count=%d");
ZOVA_TRACE_EVENT(resettable_phase_exit_begin, "obj=%p(%s) count=%d type=%d");
ZOVA_TRACE_EVENT(resettable_phase_exit_exec, "obj=%p(%s) method=%d");
ZOVA_TRACE_EVENT(resettable_phase_exit_end, "obj=%p(%s) count=%d");
ZOVA_TRACE_EVENT(resettable_transitional_function, "obj=%p(%s)");

/// Far more than resets ever nest; a cycle in the tree reaches it.
constexpr unsigned MAX_RESET_COUNT = 50;

// Covers the enter walk alone, so a hold hook may start or release a reset of another object,
// while an enter hook may not.
constinit bool enter_phase_in_progress = false;
// A count rather than a flag, since an exit hook may reset another object and so begin a second
// release inside the first.
constinit unsigned exit_phase_in_progress = 0;

const InterfaceRegistration<ResettableClass> resettable_type{TYPE_RESETTABLE_INTERFACE};

/// One object as a phase sees it.
struct Resettable {
    explicit Resettable(Object* object)
        : obj(object), rc(RESETTABLE_GET_CLASS(obj)), state(rc->get_state(obj)), type_name(object_get_typename(obj)) {}

    void run_on_children(void (*phase)(Object*, ResetType), ResetType type) const {
        if (rc->child_foreach) {
            rc->child_foreach(obj, [phase, type](Object* child) { phase(child, type); });
        }
    }

    // When this returns a function, the enter and exit hooks are skipped and the function runs
    // during hold.
    ResettableClass::TransitionalFunction transitional() const {
        return rc->get_transitional_function ? rc->get_transitional_function(obj) : nullptr;
    }

    Object* obj;
    const ResettableClass* rc;
    ResettableState* state;
    const char* type_name;
};

void phase_enter(Object* obj, ResetType type) {
    const Resettable r(obj);
    assert(!r.state->exit_phase_in_progress);
    trace_resettable_phase_enter_begin(obj, r.type_name, r.state->count, type);

    // Raised before the children are visited, so a cycle in the tree keeps raising it until the
    // assertion below stops the recursion. Two overlapping resets take it from 0 to 1 to 2, and
    // only the first runs the hook.
    const bool first = r.state->count++ == 0;
    assert(r.state->count <= MAX_RESET_COUNT);
    r.run_on_children(phase_enter, type);
    if (first) {
        trace_resettable_phase_enter_exec(obj, r.type_name, type, r.rc->phases.enter != nullptr);
        if (r.rc->phases.enter && !r.transitional()) {
            r.rc->phases.enter(obj, type);
        }
        // Set even when there is no hold hook, because the hold walk is also where a transitional
        // function runs.
        r.state->hold_phase_pending = true;
    }
    trace_resettable_phase_enter_end(obj, r.type_name, r.state->count);
}

void phase_hold(Object* obj, ResetType type) {
    const Resettable r(obj);
    assert(!r.state->exit_phase_in_progress);
    trace_resettable_phase_hold_begin(obj, r.type_name, r.state->count, type);

    r.run_on_children(phase_hold, type);
    // Cleared before the hook is called, so a nested hold walk does not run it twice. An object
    // that was already in reset, with its hold done, is passed over here.
    if (std::exchange(r.state->hold_phase_pending, false)) {
        trace_resettable_phase_hold_exec(obj, r.type_name, r.rc->phases.hold != nullptr);
        if (const auto transitional = r.transitional()) {
            trace_resettable_transitional_function(obj, r.type_name);
            transitional(obj);
        } else if (r.rc->phases.hold) {
            r.rc->phases.hold(obj);
        }
    }
    trace_resettable_phase_hold_end(obj, r.type_name, r.state->count);
}

void phase_exit(Object* obj, ResetType type) {
    const Resettable r(obj);
    assert(!r.state->exit_phase_in_progress);
    trace_resettable_phase_exit_begin(obj, r.type_name, r.state->count, type);

    // Stays up while the children and the hook run, so an exit hook that resets its own object, or
    // a parent still exiting above it, trips an assertion.
    r.state->exit_phase_in_progress = true;
    r.run_on_children(phase_exit, type);
    assert(r.state->count > 0);
    // From a count of 2, the first release leaves 1 and runs no hook; the second reaches 0 and
    // runs it, after the children have been visited.
    if (--r.state->count == 0) {
        trace_resettable_phase_exit_exec(obj, r.type_name, r.rc->phases.exit != nullptr);
        if (r.rc->phases.exit && !r.transitional()) {
            r.rc->phases.exit(obj);
        }
    }
    r.state->exit_phase_in_progress = false;
    trace_resettable_phase_exit_end(obj, r.type_name, r.state->count);
}

unsigned reset_count(Object* obj) { return obj ? Resettable(obj).state->count : 0; }

}  // namespace

void resettable_reset(Object* obj, ResetType type) {
    trace_resettable_reset(obj, type);
    resettable_assert_reset(obj, type);
    resettable_release_reset(obj, type);
}

void resettable_assert_reset(Object* obj, ResetType type) {
    assert(type == RESET_TYPE_COLD);
    trace_resettable_reset_assert_begin(obj, type);
    assert(!enter_phase_in_progress);
    enter_phase_in_progress = true;
    phase_enter(obj, type);
    enter_phase_in_progress = false;
    phase_hold(obj, type);
    trace_resettable_reset_assert_end(obj);
}

void resettable_release_reset(Object* obj, ResetType type) {
    assert(type == RESET_TYPE_COLD);
    trace_resettable_reset_release_begin(obj, type);
    assert(!enter_phase_in_progress);
    exit_phase_in_progress++;
    phase_exit(obj, type);
    exit_phase_in_progress--;
    trace_resettable_reset_release_end(obj);
}

bool resettable_is_in_reset(Object* obj) { return reset_count(obj) > 0; }

// At most one of the two loops runs. Moving from a parent with count 0 to one with count 2 asserts
// the object twice; moving from 3 to 1 releases it twice. A null parent counts as 0.
void resettable_change_parent(Object* obj, Object* new_parent, Object* old_parent) {
    const unsigned new_count = reset_count(new_parent);
    const unsigned old_count = reset_count(old_parent);
    assert(!enter_phase_in_progress && !exit_phase_in_progress);
    trace_resettable_change_parent(obj, old_parent, old_count, new_parent, new_count);

    for (unsigned count = old_count; count < new_count; count++) {
        resettable_assert_reset(obj, RESET_TYPE_COLD);
    }
    // The old parent's hold phase will no longer reach the object.
    if (old_count && Resettable(obj).state->hold_phase_pending) {
        // This has to precede the releases below, or the object could run its exit hook with its
        // hold phase still pending.
        phase_hold(obj, RESET_TYPE_COLD);
    }
    for (unsigned count = new_count; count < old_count; count++) {
        resettable_release_reset(obj, RESET_TYPE_COLD);
    }
}

void resettable_class_set_parent_phases(ResettableClass* rc, const ResetPhaseHooks& phases,
                                        ResetPhaseHooks* parent_phases) {
    *parent_phases = rc->phases;
    // A null entry keeps the inherited hook. A given one replaces it, and the inherited hook then
    // runs only if the new one calls it.
    rc->phases = {
        phases.enter ? phases.enter : parent_phases->enter,
        phases.hold ? phases.hold : parent_phases->hold,
        phases.exit ? phases.exit : parent_phases->exit,
    };
}

// Goes straight to the class hooks: a transitional function is not consulted, and the pending hold
// flag is left as it was.
void resettable_run_own_phases(Object* obj) {
    const ResetPhaseHooks& phases = RESETTABLE_GET_CLASS(obj)->phases;
    if (phases.enter) {
        phases.enter(obj, RESET_TYPE_COLD);
    }
    if (phases.hold) {
        phases.hold(obj);
    }
    if (phases.exit) {
        phases.exit(obj);
    }
}

void resettable_cold_reset_handler(Object* obj) { resettable_reset(obj, RESET_TYPE_COLD); }

}  // namespace zova
