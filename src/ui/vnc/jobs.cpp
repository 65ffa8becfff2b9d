// The VNC update worker: one thread, "vnc_worker", encodes the framebuffer updates of every client from a
// first-in first-out queue of jobs, each a list of rectangles, on a private copy of its client, and hands the
// bytes back to the main thread through the client's bottom half. The worker never holds two of its locks (the
// queue's, a display's, a client's output lock) at once, and never touches a client's channel.

#include <cstring>

#include "base/async/lock_guard.h"
#include "base/async/thread.h"
#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/never_destroyed.h"
#include "ui/vnc/server.h"

namespace zova {

ZOVA_TRACE_EVENT(vnc_job_add_rect, "VNC add rect state=%p job=%p offset=%d,%d size=%dx%d");
ZOVA_TRACE_EVENT(vnc_job_discard_rect, "VNC job discard rect state=%p job=%p offset=%d,%d size=%dx%d");
ZOVA_TRACE_EVENT(vnc_job_clamp_rect, "VNC job clamp rect state=%p job=%p offset=%d,%d size=%dx%d");
ZOVA_TRACE_EVENT(vnc_job_clamped_rect, "VNC job clamp rect state=%p job=%p offset=%d,%d size=%dx%d");
ZOVA_TRACE_EVENT(vnc_job_nrects, "VNC job state=%p job=%p nrects=%d");

struct VncJobRect {
    int x = 0, y = 0, w = 0, h = 0;
};

struct VncJob {
    VncState* vs = nullptr;
    std::vector<VncJobRect> rectangles;  ///< Encoded from the back: the last added goes first.
    ListLink next;
};

namespace {

struct VncJobQueue {
    ZovaCond cond;
    ZovaMutex mutex;
    ZovaThread thread;
    IntrusiveList<VncJob, &VncJob::next> jobs;
};

VncJobQueue* queue;

void vnc_job_queue_lock(VncJobQueue* q) { q->mutex.lock(); }
void vnc_job_queue_unlock(VncJobQueue* q) { q->mutex.unlock(); }

bool vnc_has_job_locked(VncState* vs) {
    for (VncJob* job : queue->jobs) {
        if (job->vs == vs) {
            return true;
        }
    }
    return false;
}

void vnc_async_encoding_start(VncState* orig, VncState* local) {
    buffer_setup(&local->output, "vnc-worker-output");
    local->sioc = nullptr;
    local->ioc = nullptr;
    local->vnc_encoding = orig->vnc_encoding;
    local->features = orig->features;
    local->vd = orig->vd;
    local->lossy_rect = orig->lossy_rect;
    local->write_pixels = orig->write_pixels;
    local->client_pf = orig->client_pf;
    local->client_format = orig->client_format;
    local->client_be = orig->client_be;
    local->tight = orig->tight;
    local->zlib = orig->zlib;
    local->hextile_send_tile = orig->hextile_send_tile;
    local->zrle = orig->zrle;
    local->zywrle_buf = orig->zywrle_buf;
    local->client_width = orig->client_width;
    local->client_height = orig->client_height;
    local->magic = orig->magic;
}

// The encoder states are shared records of the client: nothing is left to copy back but what the copy
// changed in place, which it did in them directly.
void vnc_async_encoding_end(VncState* orig, VncState* local) {
    orig->tight = local->tight;
    orig->zlib = local->zlib;
    orig->hextile_send_tile = local->hextile_send_tile;
    orig->zrle = local->zrle;
    orig->lossy_rect = local->lossy_rect;
}

int vnc_worker_thread_loop(VncJobQueue* q) {
    vnc_job_queue_lock(q);
    while (q->jobs.empty()) {
        zova_cond_wait(&q->cond, &q->mutex);
    }
    VncJob* job = q->jobs.front();
    vnc_job_queue_unlock(q);

    VncState* vs = job->vs;
    vnc_check_magic(vs);
    VncState local;
    bool discard = false;
    {
        LockGuard guard(vs->output_mutex);
        if (!vs->ioc || vs->abort) {
            discard = true;
        } else {
            vs->tight->compression = vs->asked_compression;
            vs->tight->quality = vs->asked_quality;
            if (buffer_is_empty_check(&vs->output)) {
                // Adopt the idle storage of the client's output rather than growing a new buffer.
                buffer_move_empty(&local.output, &vs->output);
            }
        }
    }
    if (!discard) {
        vnc_async_encoding_start(vs, &local);
        vnc_write_u8(&local, 0);  // FramebufferUpdate
        vnc_write_u8(&local, 0);
        const size_t saved_offset = local.output.offset;
        vnc_write_u16(&local, 0);

        int n_rectangles = 0;
        vnc_worker_test_hooks.job_started(vs);
        vs->vd->mutex.lock();
        while (!job->rectangles.empty()) {
            if (!vs->ioc) {
                vs->vd->mutex.unlock();
                {
                    LockGuard guard(vs->output_mutex);
                    vnc_async_encoding_end(vs, &local);
                }
                discard = true;
                break;
            }
            VncJobRect rect = job->rectangles.back();
            job->rectangles.pop_back();
            trace_vnc_job_clamp_rect(static_cast<void*>(&local), static_cast<void*>(job), rect.x, rect.y, rect.w,
                                     rect.h);
            bool keep = rect.x < local.client_width && rect.y < local.client_height;
            if (keep) {
                rect.w = std::min(rect.w, local.client_width - rect.x);
                rect.h = std::min(rect.h, local.client_height - rect.y);
                keep = rect.w > 0 && rect.h > 0;
            }
            if (!keep) {
                trace_vnc_job_discard_rect(static_cast<void*>(&local), static_cast<void*>(job), rect.x, rect.y, rect.w,
                                           rect.h);
                continue;
            }
            trace_vnc_job_clamped_rect(static_cast<void*>(&local), static_cast<void*>(job), rect.x, rect.y, rect.w,
                                       rect.h);
            const int n = vnc_encode_rect(&local, rect.x, rect.y, rect.w, rect.h);
            if (n >= 0) {
                n_rectangles += n;
            }
        }
        if (!discard) {
            trace_vnc_job_nrects(static_cast<void*>(&local), static_cast<void*>(job), n_rectangles);
            vs->vd->mutex.unlock();
            local.output.buffer[saved_offset] = uint8_t(n_rectangles >> 8);
            local.output.buffer[saved_offset + 1] = uint8_t(n_rectangles);

            LockGuard guard(vs->output_mutex);
            if (vs->ioc) {
                buffer_move(&vs->jobs_buffer, &local.output);
                vnc_async_encoding_end(vs, &local);
                bh_schedule(vs->bh);
            } else {
                buffer_reset_data(&local.output);
                vnc_async_encoding_end(vs, &local);
            }
        }
    }
    // The copy shares the client's encoder states, which it must not free.
    local.tight = nullptr;
    local.zlib = nullptr;
    local.zrle = nullptr;
    local.lossy_rect = nullptr;
    local.zywrle_buf = nullptr;
    local.magic = 0;

    vnc_job_queue_lock(q);
    q->jobs.remove(job);
    vnc_job_queue_unlock(q);
    zova_cond_broadcast(&q->cond);
    delete job;
    return 0;
}

// The worker lives as long as the process.
void vnc_worker_main() {
    while (!vnc_worker_thread_loop(queue)) {
    }
}

}  // namespace

VncWorkerTestHooks vnc_worker_test_hooks;

void vnc_worker_ensure_started() {
    if (queue) {
        return;
    }
    queue = new VncJobQueue;
    zova_thread_create(&queue->thread, "vnc_worker", vnc_worker_main, ZOVA_THREAD_DETACHED);
}

VncJob* vnc_job_new(VncState* vs) {
    vnc_check_magic(vs);
    auto* job = new VncJob;
    job->vs = vs;
    return job;
}

int vnc_job_add_rect(VncJob* job, int x, int y, int w, int h) {
    trace_vnc_job_add_rect(static_cast<void*>(job->vs), static_cast<void*>(job), x, y, w, h);
    LockGuard guard(queue->mutex);
    job->rectangles.push_back({x, y, w, h});
    return 1;
}

void vnc_job_submit(VncJob* job) {
    vnc_job_queue_lock(queue);
    if (job->rectangles.empty()) {
        vnc_job_queue_unlock(queue);
        delete job;
        return;
    }
    queue->jobs.push_back(job);
    vnc_job_queue_unlock(queue);
    zova_cond_broadcast(&queue->cond);
}

void vnc_client_take_worker_output(VncState* vs) {
    {
        LockGuard guard(vs->output_mutex);
        if (vs->jobs_buffer.offset) {
            if (vs->ioc && buffer_is_empty_check(&vs->output) && !vs->disconnecting) {
                vnc_client_set_io_watch(vs, GIOCondition(G_IO_IN | G_IO_OUT | G_IO_HUP | G_IO_ERR));
            }
            buffer_move(&vs->output, &vs->jobs_buffer);
            if (vs->job_update == VNC_STATE_UPDATE_FORCE) {
                vs->force_update_offset = vs->output.offset;
            }
            vs->job_update = VNC_STATE_UPDATE_NONE;
        }
    }
    if (vs->ioc && !vs->abort && !vs->disconnecting) {
        vnc_client_flush(vs);
    }
}

void vnc_jobs_bh(VncState* vs) {
    vnc_check_magic(vs);
    vnc_client_take_worker_output(vs);
}

void vnc_client_wait_jobs(VncState* vs) {
    if (queue) {
        vnc_job_queue_lock(queue);
        while (vnc_has_job_locked(vs)) {
            zova_cond_wait(&queue->cond, &queue->mutex);
        }
        vnc_job_queue_unlock(queue);
    }
    vnc_client_take_worker_output(vs);
}

}  // namespace zova
