// The yank registry and its monitor commands.

#include "base/util/yank.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <list>
#include <ranges>

#include "base/async/lock_guard.h"
#include "base/async/mutex.h"
#include "base/util/assertions.h"
#include "base/util/never_destroyed.h"
#include "schema/yank.h"

namespace zova {
namespace {

struct YankFunc {
    YankFn func;
};

struct YankEntry {
    YankInstance instance;
    std::list<YankFunc> yankfns;  ///< Newest first.
};

constinit ZovaMutex yank_lock;

/// Newest first. Guarded by yank_lock.
std::list<YankEntry>& yank_entries() {
    static NeverDestroyed<std::list<YankEntry>> entries;
    return *entries;
}

bool yank_instance_equal(const YankInstance& a, const YankInstance& b) {
    if (a.type != b.type) {
        return false;
    }
    switch (a.type) {
    case YANK_INSTANCE_TYPE_BLOCK_NODE:
        return a.u.get<YankInstanceBlockNode>().node_name == b.u.get<YankInstanceBlockNode>().node_name;
    case YANK_INSTANCE_TYPE_CHARDEV: return a.u.get<YankInstanceChardev>().id == b.u.get<YankInstanceChardev>().id;
    case YANK_INSTANCE_TYPE_MIGRATION: return true;
    default: assert_not_reached();
    }
}

/// Null when the instance is not registered. The caller holds yank_lock.
YankEntry* yank_find_entry(const YankInstance& instance) {
    auto& entries = yank_entries();
    const auto found =
        std::ranges::find_if(entries, [&](const YankEntry& e) { return yank_instance_equal(e.instance, instance); });
    return found == entries.end() ? nullptr : &*found;
}

}  // namespace

bool yank_register_instance(const YankInstance& instance, Error** errp) {
    const LockGuard guard(yank_lock);
    if (yank_find_entry(instance)) {
        error_set_msg(errp, "duplicate yank instance");
        return false;
    }
    yank_entries().push_front({instance, {}});
    return true;
}

void yank_unregister_instance(const YankInstance& instance) {
    const LockGuard guard(yank_lock);
    YankEntry* entry = yank_find_entry(instance);
    assert(entry);
    assert(entry->yankfns.empty());
    yank_entries().remove_if([entry](const YankEntry& e) { return &e == entry; });
}

void yank_register_function(const YankInstance& instance, YankFn func) {
    const LockGuard guard(yank_lock);
    YankEntry* entry = yank_find_entry(instance);
    assert(entry);
    entry->yankfns.push_front({func});
}

void yank_unregister_function(const YankInstance& instance, YankFn func) {
    const LockGuard guard(yank_lock);
    YankEntry* entry = yank_find_entry(instance);
    assert(entry);
    const auto found = std::ranges::find_if(entry->yankfns, [&](const YankFunc& f) { return f.func == func; });
    if (found == entry->yankfns.end()) {
        abort();
    }
    entry->yankfns.erase(found);
}

void zmp_yank(const std::vector<YankInstance>& instances, Error** errp) {
    const LockGuard guard(yank_lock);
    // Nothing is cut unless every instance is known.
    for (const YankInstance& instance : instances) {
        if (!yank_find_entry(instance)) {
            error_set_with_class(errp, ErrorClass::DeviceNotFound, "Instance not found");
            return;
        }
    }
    for (const YankInstance& instance : instances) {
        for (const YankFunc& f : yank_find_entry(instance)->yankfns) {
            f.func();
        }
    }
}

std::vector<YankInstance> zmp_query_yank(Error**) {
    const LockGuard guard(yank_lock);
    std::vector<YankInstance> result;
    // Reverse iterators rather than a reversed view, which clang cannot build over a list.
    for (auto entry = yank_entries().rbegin(); entry != yank_entries().rend(); ++entry) {
        result.push_back(entry->instance);
    }
    return result;
}

}  // namespace zova
