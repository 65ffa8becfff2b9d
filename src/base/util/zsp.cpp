// The lock profiler. Each thread counts into entries of its own, so measuring takes no lock; reports add up
// the entries of all threads.

#include "base/util/zsp.h"

#include <algorithm>
#include <cinttypes>
#include <map>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/async/clock.h"
#include "base/async/mutex.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/util/never_destroyed.h"

namespace zova {
namespace {

enum class ZspLockType { Mutex, BigLock, RecMutex, Cond };
constexpr const char* lock_type_names[] = {"mutex", "BQL mutex", "rec_mutex", "condvar"};

struct ZspCallSite {
    const void* obj;
    std::string_view file;
    int line;
    ZspLockType type;

    auto operator<=>(const ZspCallSite&) const = default;
};

/// Written by one thread only, and never freed.
struct ZspEntry {
    ZspCallSite site;
    std::atomic<uint64_t> n_acqs = 0;
    std::atomic<uint64_t> ns = 0;
    ZspEntry* next = nullptr;
};

constinit std::atomic<ZspEntry*> all_entries;

ZspEntry* zsp_entry_get(const ZspCallSite& site) {
    // Not destroyed with the thread, whose last destructors may still take locks.
    static thread_local NeverDestroyed<std::map<ZspCallSite, ZspEntry*>> own_entries;
    ZspEntry*& entry = (*own_entries)[site];
    if (!entry) {
        entry = new ZspEntry{site};
        while (!all_entries.compare_exchange_weak(entry->next, entry)) {
        }
    }
    return entry;
}

/// Times `acquire`, which returns whether it got the lock.
template <class Acquire>
bool measure(const ZspCallSite& site, Acquire acquire) {
    const int64_t start = host_monotonic_ns();
    const bool acquired = acquire();
    const int64_t waited = host_monotonic_ns() - start;
    ZspEntry* entry = zsp_entry_get(site);
    entry->ns.fetch_add(waited, std::memory_order_relaxed);
    entry->n_acqs.fetch_add(acquired, std::memory_order_relaxed);
    return acquired;
}

template <ZspLockType TYPE, auto lock, class Lock>
void lock_profiled(Lock* obj, const char* file, int line) {
    measure({obj, file, line, TYPE}, [&] {
        lock(obj, file, line);
        return true;
    });
}

template <ZspLockType TYPE, auto trylock, class Lock>
int trylock_profiled(Lock* obj, const char* file, int line) {
    return measure({obj, file, line, TYPE}, [&] { return trylock(obj, file, line) == 0; }) ? 0 : -EBUSY;
}

void zsp_cond_wait_profiled(ZovaCond* cond, ZovaMutex* mutex, const char* file, int line) {
    measure({cond, file, line, ZspLockType::Cond}, [&] {
        zova_cond_wait_impl(cond, mutex, file, line);
        return true;
    });
}

bool zsp_cond_timedwait_profiled(ZovaCond* cond, ZovaMutex* mutex, int ms, const char* file, int line) {
    bool signalled;
    measure({cond, file, line, ZspLockType::Cond}, [&] {
        signalled = zova_cond_timedwait_impl(cond, mutex, ms, file, line);
        return true;
    });
    return signalled;
}

struct Totals {
    uint64_t n_acqs = 0;
    uint64_t ns = 0;

    uint64_t average_ns() const { return n_acqs ? ns / n_acqs : 0; }
};

using ZspSnapshot = std::map<ZspCallSite, Totals>;

ZspSnapshot& baseline() {
    static NeverDestroyed<ZspSnapshot> snapshot;
    return *snapshot;
}

ZspSnapshot take_snapshot() {
    ZspSnapshot snapshot;
    for (const ZspEntry* entry = all_entries; entry; entry = entry->next) {
        Totals& totals = snapshot[entry->site];
        totals.n_acqs += entry->n_acqs;
        totals.ns += entry->ns;
    }
    return snapshot;
}

struct ZspReportEntry : Totals {
    ZspCallSite site;
    unsigned n_objs = 0;

    std::string site_text() const { return string_printf("%s:%u", site.file.data(), site.line); }
};

std::vector<ZspReportEntry> rows_since_baseline(bool coalesce) {
    std::map<ZspCallSite, ZspReportEntry> rows;
    for (const auto& [site, now] : take_snapshot()) {
        const Totals before = baseline()[site];
        if (now.n_acqs == before.n_acqs && now.ns == before.ns) {
            continue;
        }
        ZspReportEntry& row = rows[{coalesce ? nullptr : site.obj, site.file, site.line, site.type}];
        if (row.n_objs++ == 0) {
            row.site = site;
        }
        row.n_acqs += now.n_acqs - before.n_acqs;
        row.ns += now.ns - before.ns;
    }
    std::vector<ZspReportEntry> list;
    for (const auto& [key, row] : rows) {
        list.push_back(row);
    }
    return list;
}

void print_rows(const std::vector<ZspReportEntry>& rows) {
    constexpr int HEADING_WIDTH = std::string_view("Call site").size();
    constexpr int OTHER_COLUMNS_WIDTH = 70;
    int width = HEADING_WIDTH;
    for (const ZspReportEntry& row : rows) {
        width = std::max<int>(width, row.site_text().size());
    }
    const std::string dashes(width + OTHER_COLUMNS_WIDTH, '-');

    print_fmt("Type               Object  Call site%*s  Wait Time (s)         Count  Average (us)\n",
              width - HEADING_WIDTH, "");
    print_fmt("%s\n", dashes.c_str());
    for (const ZspReportEntry& row : rows) {
        const std::string object =
            row.n_objs > 1 ? string_printf("[%12u]", row.n_objs) : string_printf("%14p", row.site.obj);
        print_fmt("%-9s  %s  %-*s  %13.5f  %12" PRIu64 "  %12.2f\n", lock_type_names[static_cast<int>(row.site.type)],
                  object.c_str(), width, row.site_text().c_str(), row.ns * 1e-9, row.n_acqs, row.average_ns() * 1e-3);
    }
    print_fmt("%s\n", dashes.c_str());
}

}  // namespace

void zsp_enable() {
    using enum ZspLockType;
    zova_mutex_lock_hook = lock_profiled<Mutex, zova_mutex_lock_impl, ZovaMutex>;
    zova_mutex_trylock_hook = trylock_profiled<Mutex, zova_mutex_trylock_impl, ZovaMutex>;
    zova_bql_lock_hook = lock_profiled<BigLock, zova_mutex_lock_impl, ZovaMutex>;
    zova_rec_mutex_lock_hook = lock_profiled<RecMutex, zova_rec_mutex_lock_impl, ZovaRecMutex>;
    zova_rec_mutex_trylock_hook = trylock_profiled<RecMutex, zova_rec_mutex_trylock_impl, ZovaRecMutex>;
    zova_cond_wait_hook = zsp_cond_wait_profiled;
    zova_cond_timedwait_hook = zsp_cond_timedwait_profiled;
}

void zsp_disable() {
    zova_mutex_lock_hook = zova_mutex_lock_impl;
    zova_mutex_trylock_hook = zova_mutex_trylock_impl;
    zova_bql_lock_hook = zova_mutex_lock_impl;
    zova_rec_mutex_lock_hook = zova_rec_mutex_lock_impl;
    zova_rec_mutex_trylock_hook = zova_rec_mutex_trylock_impl;
    zova_cond_wait_hook = zova_cond_wait_impl;
    zova_cond_timedwait_hook = zova_cond_timedwait_impl;
}

bool zsp_enabled_check() { return zova_mutex_lock_hook != zova_mutex_lock_impl; }

void zsp_snapshot_baseline() { baseline() = take_snapshot(); }

void zsp_report(size_t max_rows, bool sort_by_average, bool coalesce) {
    std::vector<ZspReportEntry> rows = rows_since_baseline(coalesce);
    const auto wait = [=](const ZspReportEntry& row) { return sort_by_average ? row.average_ns() : row.ns; };
    std::ranges::sort(rows, [&](const ZspReportEntry& a, const ZspReportEntry& b) {
        return wait(a) != wait(b) ? wait(a) > wait(b) : a.site < b.site;
    });
    rows.resize(std::min(rows.size(), max_rows));
    print_rows(rows);
}

}  // namespace zova
