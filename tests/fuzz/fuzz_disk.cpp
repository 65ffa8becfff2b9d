// "fuzz-disk": a node of the fuzz targets' own driver, whose reads return the bytes that the input gives and whose
// requests, with "delay", wait on the target's clock, as a slow back end's would.

#include "tests/fuzz/fuzz_disk.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <tuple>

#include "base/async/aio_context.h"
#include "base/async/co_sleep.h"
#include "base/options/opts.h"
#include "base/util/iovec.h"
#include "base/util/module_init.h"
#include "host/block/core/block.h"
#include "host/block/core/block_int.h"
#include "tests/fuzz/fuzz_machine.h"

namespace zova::fuzz {
namespace {

constexpr ZovaOptDesc disk_opt_descs[] = {
    {BLOCK_OPT_SIZE, ZOVA_OPT_SIZE, "size of the disk"},
    {"delay", ZOVA_OPT_NUMBER, "microseconds of the disk's clock that each request takes"},
};
constinit ZovaOptsGroup disk_opts{.name = "fuzz-disk", .desc = disk_opt_descs};

/// The disk's size and delay, from its options.
struct DiskState : DriverState {
    int64_t size = 0;
    int64_t delay_ns = 0;
};

/// A request of a slow disk that waits for the disk's clock.
struct Waiting {
    BlockNode* bs;
    int64_t due;
    uint64_t order;
    ZovaCoSleep* sleep;
};

/// What every node of the driver shares: the input's bytes and failures, and the clock with the requests that wait
/// on it. Made on first use and never destroyed: the process can end from any thread, the fuzzer's own among them,
/// while a request still waits or a read still takes the input's bytes. A node in an I/O thread's context queues
/// its requests from that thread, so the queue has a lock.
struct Disks {
    DiskInput input;
    bool clock_started = false;
    int64_t now = 0;
    std::mutex lock;
    uint64_t next_order = 0;
    std::vector<Waiting> waiting;
};

Disks& disks() {
    static auto* const d = new Disks;
    return *d;
}

void disk_wait(BlockNode* bs) {
    const int64_t delay = driver_state<DiskState>(bs)->delay_ns;
    Disks& d = disks();
    // A drained node's requests are the drain's own, which nothing would wake.
    if (!delay || !d.clock_started || bs->quiesce_counter > 0) {
        return;
    }
    ZovaCoSleep sleep;
    {
        const std::lock_guard guard(d.lock);
        d.waiting.push_back({bs, d.now + delay, d.next_order++, &sleep});
    }
    // Nothing wakes the request before it sleeps: its waker runs in this thread, the one of the node's context.
    zova_co_sleep(&sleep);
}

/// Completes the waiting requests that `woken` picks, in the order they are due and came. A completion may send
/// the next request, which waits anew. Runs in the thread of the picked requests' context.
template <typename Pick>
void wake(Pick woken) {
    std::vector<Waiting> due;
    {
        const std::lock_guard guard(disks().lock);
        std::erase_if(disks().waiting, [&](const Waiting& w) {
            if (!woken(w)) {
                return false;
            }
            due.push_back(w);
            return true;
        });
    }
    std::sort(due.begin(), due.end(),
              [](const Waiting& a, const Waiting& b) { return std::tie(a.due, a.order) < std::tie(b.due, b.order); });
    for (const Waiting& w : due) {
        zova_co_sleep_wake(w.sleep);
    }
}

int disk_open(DiskState* s, ZDict* options, int, Error**) {
    UniqueOpts opts(zova_opts_create(&disk_opts, nullptr, false, &error_abort));
    zova_opts_take_from_dict(opts.get(), options, &error_abort);
    s->size = static_cast<int64_t>(zova_opt_size_value(opts.get(), BLOCK_OPT_SIZE, 1 << 26));
    // At most a second of the disk's clock.
    const uint64_t delay_us = std::min<uint64_t>(zova_opt_number_value(opts.get(), "delay", 0), 1000000);
    s->delay_ns = static_cast<int64_t>(delay_us) * 1000;
    return 0;
}

int disk_read(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags) {
    disk_wait(bs);
    const DiskInput& input = disks().input;
    if (input.reads_fail) {
        return -EIO;
    }
    std::vector<uint8_t> buf(static_cast<size_t>(bytes), 0);
    if (const std::vector<uint8_t>& data = input.bytes; !data.empty()) {
        for (size_t i = 0; i < buf.size(); i++) {
            buf[i] = data[(static_cast<uint64_t>(offset) + i) % data.size()];
        }
    }
    zova_iovec_copy_from_buf(ziov, 0, buf.data(), buf.size());
    return 0;
}

int disk_write(BlockNode* bs, int64_t, int64_t, ZovaIovec*, BdrvReqFlags) {
    disk_wait(bs);
    return disks().input.writes_fail ? -EIO : 0;
}

const BlockDriver disk_driver{
    .format_name = "fuzz-disk",
    .state_new = driver_state_new<DiskState>,
    .state_delete = driver_state_delete<DiskState>,
    .protocol_name = "fuzz-disk",
    .bdrv_file_open = hook<disk_open>,
    .bdrv_co_preadv = disk_read,
    .bdrv_co_pwritev = disk_write,
    .bdrv_co_flush_to_disk =
        [](BlockNode* bs) {
            disk_wait(bs);
            return disks().input.writes_fail ? -EIO : 0;
        },
    .bdrv_getlength = [](BlockNode* bs) { return driver_state<DiskState>(bs)->size; },
    // What is in flight ends at once: the drain waits for it.
    .bdrv_co_drain_begin = [](BlockNode* bs) { wake([bs](const Waiting& w) { return w.bs == bs; }); },
};

const ModuleInit disk_module{MODINIT_BLOCK, [] { bdrv_register(&disk_driver); }};

}  // namespace

DiskInput& disk_input() { return disks().input; }

void disk_clock_start() { disks().clock_started = true; }

void disk_clock_advance(int64_t ns) {
    Disks& d = disks();
    d.now += std::max<int64_t>(ns, 0);
    const int64_t now = d.now;
    // The requests of nodes in the main context, then those of each I/O thread's, woken in that thread.
    wake([now](const Waiting& w) {
        return w.due <= now && bdrv_get_aio_context(w.bs) == zova_get_current_aio_context();
    });
    std::vector<AioContext*> others;
    {
        const std::lock_guard guard(d.lock);
        for (const Waiting& w : d.waiting) {
            AioContext* ctx = bdrv_get_aio_context(w.bs);
            if (w.due <= now && std::find(others.begin(), others.end(), ctx) == others.end()) {
                others.push_back(ctx);
            }
        }
    }
    for (AioContext* ctx : others) {
        run_in_context(ctx, [ctx, now] {
            wake([ctx, now](const Waiting& w) { return w.due <= now && bdrv_get_aio_context(w.bs) == ctx; });
        });
    }
}

}  // namespace zova::fuzz
