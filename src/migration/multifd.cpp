// Multifd: the send and receive channel threads, their packets and syncs, and the method that sends pages as
// they are.

#include "migration/multifd.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstring>

#include "base/async/rcu.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/never_destroyed.h"
#include "base/util/yank.h"
#include "base/vmstate/stream.h"
#include "base/zapi/enum.h"
#include "host/io/channel.h"
#include "host/io/channel_tls.h"
#include "host/io/task.h"
#include "machine/memory/ram_block.h"
#include "machine/memory/target_page.h"
#include "machine/runstate/settings.h"
#include "migration/migration.h"
#include "migration/multifd_packet.h"
#include "schema/migration.h"

namespace zova {
namespace {

const MultiFDMethods* multifd_ops[int(MULTIFD_COMPRESSION__MAX)];

ZovaUUID vm_uuid() { return system_settings().uuid.value_or(ZovaUUID{}); }

// The method that sends pages as they are, straight from guest memory.

int nocomp_send_prepare(MultiFDSendParams* p, Error**) {
    MultiFDPages* pages = p->pages.get();
    for (uint32_t i = 0; i < p->normal_count; ++i) {
        p->iov[p->iov_count].iov_base = pages->block->host + p->normal[i];
        p->iov[p->iov_count].iov_len = TARGET_PAGE_SIZE;
        p->iov_count++;
    }
    p->next_packet_size = uint32_t(p->normal_count * TARGET_PAGE_SIZE);
    p->flags |= MULTIFD_FLAG_NOCOMP;
    return 0;
}

int nocomp_recv_pages(MultiFDRecvParams* p, Error** errp) {
    const uint32_t flags = p->flags & MULTIFD_FLAG_COMPRESSION_MASK;
    if (flags != MULTIFD_FLAG_NOCOMP) {
        error_set_msg(errp, "multifd %u: flags received %x flags expected %x", p->id, flags, MULTIFD_FLAG_NOCOMP);
        return -1;
    }
    for (uint32_t i = 0; i < p->normal_count; ++i) {
        p->iov[i].iov_base = p->block_host + p->normal[i];
        p->iov[i].iov_len = TARGET_PAGE_SIZE;
    }
    return zio_channel_readv_all(p->c, p->iov.data(), p->normal_count, errp);
}

constexpr MultiFDMethods multifd_nocomp_ops{
    .send_setup = [](MultiFDSendParams*, Error**) { return 0; },
    .send_cleanup = [](MultiFDSendParams*, Error**) {},
    .send_prepare = nocomp_send_prepare,
    .recv_setup = [](MultiFDRecvParams*, Error**) { return 0; },
    .recv_cleanup = [](MultiFDRecvParams*) {},
    .recv_pages = nocomp_recv_pages,
};

std::unique_ptr<MultiFDPages> multifd_pages_init(uint32_t count) {
    auto pages = std::make_unique<MultiFDPages>();
    pages->allocated = count;
    pages->offsets.resize(count);
    return pages;
}

// Sending.

struct MultiFDSendState {
    unsigned count = 0;  ///< Channels, as they were when the migration began.
    uint32_t page_count = 0;
    /// Shared with the connections still under way, which may end after the migration's cleanup.
    std::vector<std::shared_ptr<MultiFDSendParams>> params;
    std::unique_ptr<MultiFDPages> pages;
    uint64_t packet_num = 0;
    ZovaSem channels_ready;
    std::atomic<bool> exiting{false};
    const MultiFDMethods* ops = nullptr;
};

/// Never destroyed: a channel thread may still use it while another thread exits.
std::unique_ptr<MultiFDSendState>& multifd_send_state() {
    static constinit NeverDestroyed<std::unique_ptr<MultiFDSendState>> value;
    return *value;
}

/// Kept across migrations, so that channels are used in turn.
unsigned next_channel;

void multifd_send_fill_packet(MultiFDSendParams* p) {
    MultiFDPacketHeader header{};
    header.magic = MULTIFD_MAGIC;
    header.version = MULTIFD_VERSION;
    header.flags = p->flags;
    header.pages_alloc = p->pages->allocated;
    header.normal_pages = p->normal_count;
    header.next_packet_size = p->next_packet_size;
    header.packet_num = p->packet_num;
    // A packet without pages leaves the name as the last one of this channel.
    if (p->pages->block) {
        strncpy(header.ramblock, p->pages->block->idstr.c_str(), sizeof(header.ramblock) - 1);
    } else {
        memcpy(header.ramblock, p->packet.data() + offsetof(MultiFDPacketHeader, ramblock), sizeof(header.ramblock));
    }
    memcpy(p->packet.data(), &header, sizeof(header));
    uint8_t* offsets = p->packet.data() + sizeof(header);
    for (uint32_t i = 0; i < p->normal_count; ++i) {
        const be64 offset = p->normal[i];
        memcpy(offsets + i * sizeof(offset), &offset, sizeof(offset));
    }
}

/// Fails every channel of the send side, with `err` recorded as the migration's error when there is one.
void multifd_send_terminate_threads(const Error* err) {
    if (err) {
        MigrationState* s = migrate_get_current();
        migrate_set_error(s, err);
        for (MigrationStatus state : {MIGRATION_STATUS_SETUP, MIGRATION_STATUS_ACTIVE, MIGRATION_STATUS_PRE_SWITCHOVER,
                                      MIGRATION_STATUS_DEVICE}) {
            migrate_set_state(&s->state, int(state), int(MIGRATION_STATUS_FAILED));
        }
    }
    if (multifd_send_state()->exiting.exchange(true)) {
        return;
    }
    for (const std::shared_ptr<MultiFDSendParams>& p : multifd_send_state()->params) {
        LockGuard guard(p->lock);
        p->quit = true;
        zova_sem_post(&p->sem);
        if (p->c) {
            zio_channel_shutdown(p->c, ZIO_CHANNEL_SHUTDOWN_BOTH, nullptr);
        }
        // A channel still connecting has no thread to say that it quit, and its connection ends in the main loop,
        // which may itself be waiting for the migration thread: whoever waits for its sync learns it now.
        if (!p->running) {
            zova_sem_post(&multifd_send_state()->channels_ready);
            zova_sem_post(&p->sync_sem);
        }
    }
}

int multifd_send_initial_packet(MultiFDSendParams* p, Error** errp) {
    const MultiFDInit msg = multifd_initial_packet(vm_uuid(), p->id);
    return zio_channel_write_all(p->c, &msg, sizeof(msg), errp);
}

/// Takes the packet that is due and makes the header and the list of what goes out. Under the lock.
int multifd_send_prepare_locked(MultiFDSendParams* p, Error** errp) {
    MultiFDPages* pages = p->pages.get();
    p->normal_count = pages->num;
    std::copy_n(pages->offsets.begin(), pages->num, p->normal.begin());
    // Entry 0 is for the header, unless it goes out alone for zero copy.
    p->iov_count = p->write_flags ? 0 : 1;
    p->next_packet_size = 0;
    if (pages->num && multifd_send_state()->ops->send_prepare(p, errp) < 0) {
        return -1;
    }
    multifd_send_fill_packet(p);
    p->flags = 0;
    p->packets_sent++;
    p->pages_sent += pages->num;
    pages->num = 0;
    pages->block = nullptr;
    return 0;
}

int multifd_send_packet(MultiFDSendParams* p, Error** errp) {
    if (p->write_flags) {
        if (zio_channel_write_all(p->c, p->packet.data(), p->packet_len, errp) < 0) {
            return -1;
        }
    } else {
        p->iov[0] = {p->packet.data(), p->packet_len};
    }
    return zio_channel_writev_full_all(p->c, p->iov.data(), p->iov_count, {}, p->write_flags, errp);
}

void multifd_send_thread(MultiFDSendParams* p) {
    rcu_register_thread();
    LocalError err;
    bool failed = multifd_send_initial_packet(p, err.out()) < 0;
    p->packets_sent = 1;
    while (!failed) {
        zova_sem_wait(&p->sem);
        if (multifd_send_state()->exiting) {
            break;
        }
        p->lock.lock();
        if (p->pending_job) {
            const uint32_t flags = p->flags;
            if (multifd_send_prepare_locked(p, err.out()) < 0) {
                p->lock.unlock();
                failed = true;
                break;
            }
            p->lock.unlock();
            if (multifd_send_packet(p, err.out()) < 0) {
                failed = true;
                break;
            }
            {
                LockGuard guard(p->lock);
                p->pending_job--;
            }
            if (flags & MULTIFD_FLAG_SYNC) {
                zova_sem_post(&p->sync_sem);
            }
            zova_sem_post(&multifd_send_state()->channels_ready);
        } else if (p->quit) {
            p->lock.unlock();
            break;
        } else {
            p->lock.unlock();
        }
    }
    if (err) {
        multifd_send_terminate_threads(err.get());
    }
    // Whoever waits for this channel learns of its end instead of waiting for ever, whether it failed itself or
    // stopped because another channel did.
    zova_sem_post(&p->sync_sem);
    zova_sem_post(&multifd_send_state()->channels_ready);
    {
        LockGuard guard(p->lock);
        p->running = false;
    }
    rcu_unregister_thread();
}

/// What a connection under way holds of its channel, owned by the connection's completion.
using SendChannelRef = std::shared_ptr<MultiFDSendParams>;

void multifd_new_send_channel_async(ZIOTask* task, SendChannelRef* ref);

/// The channel, while it belongs to the migration being sent. A connection that ends after the cleanup of its
/// migration, while none or another one is under way, finds null, and its socket is closed with the task.
MultiFDSendParams* multifd_send_channel_current(const SendChannelRef& ref) {
    const std::unique_ptr<MultiFDSendState>& state = multifd_send_state();
    if (!state || std::ranges::find(state->params, ref) == state->params.end()) {
        return nullptr;
    }
    return ref.get();
}

/// A channel that will never run: whoever waits for it, to send a batch or to sync, learns that it has quit.
void multifd_send_channel_quit(MultiFDSendParams* p) {
    {
        LockGuard guard(p->lock);
        p->quit = true;
    }
    zova_sem_post(&multifd_send_state()->channels_ready);
    zova_sem_post(&p->sync_sem);
}

/// The channel that a step of its connection, just ended, goes on with. A migration that ended meanwhile took its
/// channels with it: null. One that is ending, because another channel failed, may still wait for this channel's
/// sync, which it would never get, and the next `migrate` for its thread: the channel quits, and null.
MultiFDSendParams* multifd_send_channel_going_on(const SendChannelRef& ref) {
    MultiFDSendParams* p = multifd_send_channel_current(ref);
    if (p && multifd_send_state()->exiting) {
        multifd_send_channel_quit(p);
        return nullptr;
    }
    return p;
}

void multifd_channel_connect(MultiFDSendParams* p, ZIOChannel* ioc) {
    p->c = ioc;
    migration_channel_register_yank(ioc);
    p->registered_yank = true;
    zova_thread_create(
        &p->thread, p->name, [p] { multifd_send_thread(p); }, ZOVA_THREAD_JOINABLE);
}

/// The handshake of a channel's TLS session ended: the channel starts, or it quits and says so.
void multifd_tls_outgoing_handshake(ZIOTask* task, SendChannelRef* ref) {
    const std::unique_ptr<SendChannelRef> owned(ref);
    MultiFDSendParams* p = multifd_send_channel_going_on(*owned);
    if (!p) {
        return;
    }
    auto* ioc = static_cast<ZIOChannel*>(static_cast<void*>(zio_task_get_source(task)));
    LocalError err;
    if (!zio_task_propagate_error(task, err.out())) {
        object_ref(ioc);
        multifd_channel_connect(p, ioc);
        return;
    }
    // The next send or sync finds the channel gone.
    migrate_set_error(migrate_get_current(), err.get());
    multifd_send_channel_quit(p);
}

/// Wraps the connected channel in TLS; the handshake runs on a thread of its own and ends in the main loop.
bool multifd_tls_channel_connect(const SendChannelRef& ref, ZIOChannel* ioc, Error** errp) {
    ZIOChannelTLS* tioc = migration_tls_client_new(ioc, migrate_get_current()->hostname.c_str(), errp);
    if (!tioc) {
        return false;
    }
    zio_channel_set_name(tioc, "multifd-tls-outgoing");
    ZovaThread thread;
    zova_thread_create(
        &thread, "multifd-tls-handshake-worker",
        [ref = new SendChannelRef(ref), tioc] {
            zio_channel_tls_handshake(tioc, hook<multifd_tls_outgoing_handshake>, ref, nullptr, nullptr);
            object_unref(tioc);
        },
        ZOVA_THREAD_DETACHED);
    return true;
}

void multifd_new_send_channel_async(ZIOTask* task, SendChannelRef* ref) {
    const std::unique_ptr<SendChannelRef> owned(ref);
    auto* ioc = static_cast<ZIOChannel*>(static_cast<void*>(zio_task_get_source(task)));
    LocalError err;
    MultiFDSendParams* p = multifd_send_channel_going_on(*owned);
    if (!p) {
        return;
    }
    if (!zio_task_propagate_error(task, err.out())) {
        zio_channel_set_delay(ioc, false);
        {
            LockGuard guard(p->lock);
            p->running = true;
        }
        if (!migration_channel_needs_tls(ioc)) {
            object_ref(ioc);
            multifd_channel_connect(p, ioc);
            return;
        }
        if (multifd_tls_channel_connect(*owned, ioc, err.out())) {
            return;
        }
        LockGuard guard(p->lock);
        p->running = false;
    }
    migrate_set_error(migrate_get_current(), err.get());
    multifd_send_channel_quit(p);
}

}  // namespace

void multifd_register_ops(int method, const MultiFDMethods* ops) {
    assert(method > 0 && method < int(MULTIFD_COMPRESSION__MAX));
    multifd_ops[method] = ops;
}

int multifd_save_setup(Error** errp) {
    if (!migrate_capability(MIGRATION_CAPABILITY_MULTIFD)) {
        return 0;
    }
    MigrationState* s = migrate_get_current();
    if (!s->multi_channel) {
        error_set_msg(errp, "multifd is not supported by current protocol");
        return -1;
    }
    multifd_ops[int(MULTIFD_COMPRESSION_NONE)] = &multifd_nocomp_ops;
    const MultiFDCompression method = *s->parameters.multifd_compression;
    auto state = std::make_unique<MultiFDSendState>();
    state->count = *s->parameters.multifd_channels;
    state->page_count = multifd_page_count();
    state->pages = multifd_pages_init(state->page_count);
    state->ops = multifd_ops[int(method)];
    if (!state->ops) {
        error_set_msg(errp, "multifd: compression method %s is not available", zapi_enum_name(method));
        return -1;
    }
    const bool zero_copy = migrate_capability(MIGRATION_CAPABILITY_ZERO_COPY_SEND);
    for (unsigned i = 0; i < state->count; ++i) {
        auto p = std::make_shared<MultiFDSendParams>();
        p->id = uint8_t(i);
        p->pages = multifd_pages_init(state->page_count);
        p->packet_len = multifd_packet_len(state->page_count);
        p->packet.assign(p->packet_len, 0);
        p->name = "multifdsend_" + std::to_string(i);
        p->iov.resize(state->page_count + 1);
        p->normal.resize(state->page_count);
        p->write_flags = zero_copy ? ZIO_CHANNEL_WRITE_FLAG_ZERO_COPY : 0;
        state->params.push_back(std::move(p));
    }
    multifd_send_state() = std::move(state);
    for (const std::shared_ptr<MultiFDSendParams>& p : multifd_send_state()->params) {
        socket_send_channel_create(hook<multifd_new_send_channel_async>, new SendChannelRef(p));
    }
    for (const std::shared_ptr<MultiFDSendParams>& p : multifd_send_state()->params) {
        if (multifd_send_state()->ops->send_setup(p.get(), errp) < 0) {
            return -1;
        }
    }
    return 0;
}

void multifd_send_shutdown() {
    if (multifd_send_state()) {
        multifd_send_terminate_threads(nullptr);
    }
}

void multifd_save_cleanup() {
    if (!multifd_send_state()) {
        return;
    }
    multifd_send_terminate_threads(nullptr);
    for (const std::shared_ptr<MultiFDSendParams>& p : multifd_send_state()->params) {
        bool running = false;
        {
            LockGuard guard(p->lock);
            running = p->running && p->c;
        }
        if (running) {
            zova_thread_join(&p->thread);
        }
    }
    for (const std::shared_ptr<MultiFDSendParams>& p : multifd_send_state()->params) {
        if (p->registered_yank) {
            migration_channel_unregister_yank(p->c);
        }
        if (p->c) {
            zio_channel_close(p->c, nullptr);
            object_unref(std::exchange(p->c, nullptr));
        }
        LocalError err;
        multifd_send_state()->ops->send_cleanup(p.get(), err.out());
        if (err) {
            migrate_set_error(migrate_get_current(), err.get());
        }
    }
    multifd_send_state().reset();
}

namespace {

/// Hands the full batch to an idle channel.
int multifd_send_pages(ZOVAFile* f) {
    MultiFDSendState* state = multifd_send_state().get();
    if (state->exiting) {
        return -1;
    }
    zova_sem_wait(&state->channels_ready);
    MultiFDSendParams* p = nullptr;
    // Every channel may be busy for a moment after the wake-up: go round until one is free.
    for (unsigned i = next_channel % state->count;; i = (i + 1) % state->count) {
        MultiFDSendParams* candidate = state->params[i].get();
        candidate->lock.lock();
        if (candidate->quit) {
            error_report_msg("%s: channel %d has already quit!", "multifd_send_pages", i);
            candidate->lock.unlock();
            return -1;
        }
        if (!candidate->pending_job) {
            candidate->pending_job++;
            next_channel = (i + 1) % state->count;
            p = candidate;
            break;
        }
        candidate->lock.unlock();
    }
    assert(p->pages->num == 0 && !p->pages->block);
    p->packet_num = state->packet_num++;
    std::swap(p->pages, state->pages);
    const uint64_t transferred = uint64_t(p->pages->num) * TARGET_PAGE_SIZE + p->packet_len;
    zova_file_acct_rate_limit(f, int64_t(transferred));
    ram_counters.multifd_bytes += transferred;
    ram_count_transferred(transferred);
    p->lock.unlock();
    zova_sem_post(&p->sem);
    return 1;
}

}  // namespace

int multifd_queue_page(ZOVAFile* f, RAMBlock* block, uint64_t offset) {
    for (;;) {
        MultiFDPages* pages = multifd_send_state()->pages.get();
        if (!pages->block) {
            pages->block = block;
        }
        if (pages->block == block) {
            pages->offsets[pages->num++] = offset;
            if (pages->num < pages->allocated) {
                return 1;
            }
            return multifd_send_pages(f) < 0 ? -1 : 1;
        }
        // Another block: what is queued goes first, then the page starts a batch of its own.
        if (multifd_send_pages(f) < 0) {
            return -1;
        }
    }
}

int multifd_send_sync_main(ZOVAFile* f) {
    if (!migrate_capability(MIGRATION_CAPABILITY_MULTIFD) || !multifd_send_state()) {
        return 0;
    }
    MultiFDSendState* state = multifd_send_state().get();
    if (state->pages->num && multifd_send_pages(f) < 0) {
        error_report_msg("%s: multifd_send_pages fail", "multifd_send_sync_main");
        return -1;
    }
    for (unsigned i = 0; i < state->count; ++i) {
        MultiFDSendParams* p = state->params[i].get();
        bool with_batch = false;
        {
            LockGuard guard(p->lock);
            if (p->quit) {
                error_report_msg("%s: channel %d has already quit", "multifd_send_sync_main", i);
                return -1;
            }
            p->flags |= MULTIFD_FLAG_SYNC;
            // A batch that the channel has not taken yet carries the sync. A job of its own would find nothing left
            // to send once the batch went out, and its empty packet could come after the last sync to a destination
            // that has finished and closed its channels, failing a migration that completed.
            with_batch = p->pending_job && p->pages->num;
            if (!with_batch) {
                p->packet_num = state->packet_num++;
                p->pending_job++;
                zova_file_acct_rate_limit(f, p->packet_len);
                ram_counters.multifd_bytes += p->packet_len;
                ram_count_transferred(p->packet_len);
            }
        }
        if (!with_batch) {
            zova_sem_post(&p->sem);
        }
        if (p->write_flags && p->c) {
            LocalError err;
            const int ret = zio_channel_flush(p->c, err.out());
            if (ret < 0) {
                err.report();
                return -1;
            }
            if (ret == 1) {
                ram_count_missed_zero_copy();
            }
        }
    }
    for (const std::shared_ptr<MultiFDSendParams>& p : state->params) {
        zova_sem_wait(&p->sync_sem);
    }
    return state->exiting ? -1 : 0;
}

// Receiving.

namespace {

struct MultiFDRecvState {
    unsigned count = 0;  ///< Channels expected, as when loading began.
    uint32_t page_count = 0;
    std::vector<std::unique_ptr<MultiFDRecvParams>> params;
    std::atomic<unsigned> connected{0};
    ZovaSem sync_sem;
    uint64_t packet_num = 0;
    /// A channel ended before the load did: the next sync fails instead of waiting for it.
    std::atomic<bool> failed{false};
    std::atomic<bool> terminated{false};
    const MultiFDMethods* ops = nullptr;
};

/// Never destroyed: a channel thread may still use it while another thread exits.
std::unique_ptr<MultiFDRecvState>& multifd_recv_state() {
    static constinit NeverDestroyed<std::unique_ptr<MultiFDRecvState>> value;
    return *value;
}

void multifd_recv_terminate_threads(const Error* err) {
    MultiFDRecvState* state = multifd_recv_state().get();
    if (err) {
        MigrationState* s = migrate_get_current();
        migrate_set_error(s, err);
        for (MigrationStatus status : {MIGRATION_STATUS_SETUP, MIGRATION_STATUS_ACTIVE}) {
            migrate_set_state(&s->state, int(status), int(MIGRATION_STATUS_FAILED));
        }
        state->failed = true;
    }
    if (state->terminated.exchange(true)) {
        return;
    }
    for (std::unique_ptr<MultiFDRecvParams>& p : state->params) {
        LockGuard guard(p->lock);
        p->quit = true;
        // A thread may be blocked reading; shutting the channel wakes it.
        if (p->c) {
            zio_channel_shutdown(p->c, ZIO_CHANNEL_SHUTDOWN_BOTH, nullptr);
        }
    }
}

/// Checks the packet just read and takes what it says. Under the lock.
int multifd_recv_unfill_packet(MultiFDRecvParams* p, Error** errp) {
    MultiFDPacket packet;
    if (!multifd_packet_parse(p->packet, multifd_recv_state()->page_count, &packet, errp)) {
        return -1;
    }
    p->flags = packet.flags;
    p->normal_count = packet.normal_pages;
    p->next_packet_size = packet.next_packet_size;
    p->packet_num = packet.packet_num;
    if (p->normal_count == 0) {
        return 0;
    }
    RcuReadGuard rcu;
    RAMBlock* block = ram_block_find_by_id(packet.ramblock);
    if (!block || !block->host) {
        error_set_msg(errp, "multifd: unknown ram block %s", packet.ramblock.c_str());
        return -1;
    }
    if (!multifd_packet_check_offsets(packet, block->used_length, TARGET_PAGE_SIZE, errp)) {
        return -1;
    }
    p->block_host = block->host;
    std::copy(packet.offsets.begin(), packet.offsets.end(), p->normal.begin());
    return 0;
}

void multifd_recv_thread(MultiFDRecvParams* p) {
    rcu_register_thread();
    LocalError err;
    for (;;) {
        {
            LockGuard guard(p->lock);
            if (p->quit) {
                break;
            }
        }
        const int ret = zio_channel_read_all_eof(p->c, p->packet.data(), p->packet_len, err.out());
        if (ret <= 0) {
            break;
        }
        uint32_t flags = 0;
        {
            LockGuard guard(p->lock);
            if (multifd_recv_unfill_packet(p, err.out()) < 0) {
                break;
            }
            flags = p->flags;
            // The sync is this thread's to answer; the method sees only the compression bits.
            p->flags &= ~MULTIFD_FLAG_SYNC;
            p->packets_received++;
            p->pages_received += p->normal_count;
        }
        if (p->normal_count && multifd_recv_state()->ops->recv_pages(p, err.out()) < 0) {
            break;
        }
        if (flags & MULTIFD_FLAG_SYNC) {
            zova_sem_post(&multifd_recv_state()->sync_sem);
            zova_sem_wait(&p->sync_sem);
        }
    }
    if (err) {
        // The source sees only its channels close, and the load fails later with an error of its own: what went wrong
        // is known here alone.
        error_report_msg("%s", err.message());
        multifd_recv_terminate_threads(err.get());
    }
    // The load may be waiting for this channel's sync: it must learn that none will come.
    multifd_recv_state()->failed = true;
    zova_sem_post(&multifd_recv_state()->sync_sem);
    {
        LockGuard guard(p->lock);
        p->running = false;
    }
    rcu_unregister_thread();
}

}  // namespace

int multifd_load_setup(Error** errp) {
    if (!migrate_capability(MIGRATION_CAPABILITY_MULTIFD)) {
        return 0;
    }
    if (!migration_incoming_get_current()->multi_channel) {
        error_set_msg(errp, "multifd is not supported by current protocol");
        return -1;
    }
    multifd_ops[int(MULTIFD_COMPRESSION_NONE)] = &multifd_nocomp_ops;
    const MigrationParameters& params = migrate_get_current()->parameters;
    auto state = std::make_unique<MultiFDRecvState>();
    state->count = *params.multifd_channels;
    state->page_count = multifd_page_count();
    state->ops = multifd_ops[int(*params.multifd_compression)];
    if (!state->ops) {
        error_set_msg(errp, "multifd: compression method %s is not available",
                      zapi_enum_name(*params.multifd_compression));
        return -1;
    }
    for (unsigned i = 0; i < state->count; ++i) {
        auto p = std::make_unique<MultiFDRecvParams>();
        p->id = uint8_t(i);
        p->packet_len = multifd_packet_len(state->page_count);
        p->packet.assign(p->packet_len, 0);
        p->name = "multifdrecv_" + std::to_string(i);
        p->iov.resize(state->page_count);
        p->normal.resize(state->page_count);
        state->params.push_back(std::move(p));
    }
    multifd_recv_state() = std::move(state);
    for (std::unique_ptr<MultiFDRecvParams>& p : multifd_recv_state()->params) {
        if (multifd_recv_state()->ops->recv_setup(p.get(), errp) < 0) {
            return -1;
        }
    }
    return 0;
}

bool multifd_recv_all_channels_created() {
    if (!migrate_capability(MIGRATION_CAPABILITY_MULTIFD)) {
        return true;
    }
    if (!multifd_recv_state()) {
        return false;
    }
    return multifd_recv_state()->connected == multifd_recv_state()->count;
}

bool multifd_recv_new_channel(ZIOChannel* ioc, Error** errp) {
    if (!multifd_recv_state()) {
        error_set_msg(errp, "multifd: a channel arrived before the main stream was set up");
        return false;
    }
    MultiFDInit msg;
    LocalError err;
    const bool received = zio_channel_read_all(ioc, &msg, sizeof(msg), err.out()) == 0;
    // The load may have ended while the peer kept silent: the channel then belongs to no migration.
    MultiFDRecvState* state = multifd_recv_state().get();
    if (!state) {
        return false;
    }
    int id = -1;
    if (received) {
        id = multifd_initial_packet_check(msg, vm_uuid(), state->count, err.out());
    }
    if (id < 0) {
        multifd_recv_terminate_threads(err.get());
        error_forward_prefixed(errp, err.release(),
                               "failed to receive packet via multifd channel %d: ", int(state->connected.load()));
        return false;
    }
    MultiFDRecvParams* p = state->params[size_t(id)].get();
    if (p->c) {
        error_set_msg(err.out(), "multifd: received id '%d' already setup'", id);
        multifd_recv_terminate_threads(err.get());
        err.forward(errp);
        return false;
    }
    // The channel thread reads without yielding.
    zio_channel_set_blocking(ioc, true, nullptr);
    p->c = ioc;
    object_ref(ioc);
    p->packets_received = 1;
    {
        LockGuard guard(p->lock);
        p->running = true;
    }
    zova_thread_create(
        &p->thread, p->name, [p] { multifd_recv_thread(p); }, ZOVA_THREAD_JOINABLE);
    return ++state->connected == state->count;
}

int multifd_recv_sync_main() {
    if (!migrate_capability(MIGRATION_CAPABILITY_MULTIFD) || !multifd_recv_state()) {
        return 0;
    }
    MultiFDRecvState* state = multifd_recv_state().get();
    for (unsigned i = 0; i < state->count; ++i) {
        zova_sem_wait(&state->sync_sem);
        if (state->failed) {
            error_report_msg("multifd: a channel ended before the end of a pass");
            return -1;
        }
    }
    for (std::unique_ptr<MultiFDRecvParams>& p : state->params) {
        {
            LockGuard guard(p->lock);
            state->packet_num = std::max(state->packet_num, p->packet_num);
        }
        zova_sem_post(&p->sync_sem);
    }
    return 0;
}

int multifd_load_cleanup(Error**) {
    if (!migrate_capability(MIGRATION_CAPABILITY_MULTIFD) || !multifd_recv_state()) {
        return 0;
    }
    MultiFDRecvState* state = multifd_recv_state().get();
    multifd_recv_terminate_threads(nullptr);
    for (std::unique_ptr<MultiFDRecvParams>& p : state->params) {
        if (p->c) {
            {
                LockGuard guard(p->lock);
                p->quit = true;
            }
            // It may wait in a sync.
            zova_sem_post(&p->sync_sem);
            zova_thread_join(&p->thread);
        }
    }
    for (std::unique_ptr<MultiFDRecvParams>& p : state->params) {
        if (p->c) {
            migration_channel_unregister_yank(p->c);
            object_unref(std::exchange(p->c, nullptr));
        }
        state->ops->recv_cleanup(p.get());
    }
    multifd_recv_state().reset();
    return 0;
}

}  // namespace zova
