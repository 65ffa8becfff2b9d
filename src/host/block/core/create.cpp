// Making images: creation from option sets and from the monitor's creation options, consistency checks,
// measurement, amendment of an open image, emptying and deleting image files.

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/async/aio_context.h"
#include "base/async/aio_wait.h"
#include "base/async/big_lock.h"
#include "base/async/coroutine.h"
#include "base/options/opts.h"
#include "base/util/error_report.h"
#include "base/zapi/enum.h"
#include "base/zobject/zdict.h"
#include "host/block/core/block.h"
#include "host/block/core/block_backend.h"
#include "host/block/jobs/job.h"
#include "schema/block_create.h"
#include "schema/block_info.h"

namespace zova {
namespace {

constexpr ZovaOptDesc create_opts_simple_descs[] = {
    {BLOCK_OPT_SIZE, ZOVA_OPT_SIZE, "Virtual disk size"},
    {BLOCK_OPT_PREALLOC, ZOVA_OPT_STR, "Preallocation mode (allowed values: off)"},
};

/// One image creation through a driver's option-set entry.
struct CreateCo {
    const BlockDriver* drv = nullptr;
    std::string filename;
    ZovaOpts* opts = nullptr;
    /// INT_MAX until the driver has answered.
    std::atomic<int> ret{INT_MAX};
    LocalError err;
};

void bdrv_create_co_entry(CreateCo* cco) {
    cco->ret = cco->drv->bdrv_co_create_opts(cco->drv, cco->filename.c_str(), cco->opts, cco->err.out());
    aio_wait_wake_waiters();
}

/// Grows a new image to `minimum_size` where the storage allows it.
int create_file_fallback_truncate(BlockBackend* blk, int64_t minimum_size, Error** errp) {
    LocalError err;
    int ret = blk_truncate(blk, minimum_size, false, PreallocMode::PREALLOC_MODE_OFF, 0, err.out());
    if (ret < 0 && ret != -ENOTSUP) {
        err.forward(errp);
        return ret;
    }
    const int64_t size = blk_getlength(blk);
    if (size < 0) {
        error_set_errno_msg(errp, static_cast<int>(-size), "Failed to inquire the new image file's length");
        return static_cast<int>(size);
    }
    if (size < minimum_size) {
        // Whatever the resize said is why the image is too small.
        err.forward(errp);
        return -ENOTSUP;
    }
    return 0;
}

/// Clears the first sector, so that no old header makes the image look like something else.
int create_file_fallback_zero_first_sector(BlockBackend* blk, int64_t current_size, Error** errp) {
    const int64_t bytes_to_clear = std::min<int64_t>(current_size, BDRV_SECTOR_SIZE);
    if (bytes_to_clear) {
        const int ret = blk_pwrite_zeroes(blk, 0, bytes_to_clear, BDRV_REQ_UNMAP_OK);
        if (ret < 0) {
            error_set_errno_msg(errp, -ret, "Failed to clear the new image's first sector");
            return ret;
        }
    }
    return 0;
}

}  // namespace

constinit ZovaOptsGroup bdrv_create_opts_simple{.name = "simple-create-opts", .desc = create_opts_simple_descs};

int bdrv_create(const BlockDriver* drv, const char* filename, ZovaOpts* opts, Error** errp) {
    assert(zova_in_main_thread());
    if (!drv->bdrv_co_create_opts) {
        error_set_msg(errp, "Driver '%s' does not support image creation", drv->format_name);
        return -ENOTSUP;
    }
    CreateCo cco{.drv = drv, .filename = filename, .opts = opts};
    if (zova_in_coroutine()) {
        bdrv_create_co_entry(&cco);
    } else {
        aio_co_enter(zova_get_current_aio_context(), zova_coroutine_new([&cco] { bdrv_create_co_entry(&cco); }));
        aio_wait_while(nullptr, [&cco] { return cco.ret == INT_MAX; });
    }
    const int ret = cco.ret;
    if (ret < 0) {
        if (cco.err) {
            cco.err.forward(errp);
        } else {
            error_set_errno_msg(errp, -ret, "Could not create image");
        }
    }
    return ret;
}

int bdrv_create_file(const char* filename, ZovaOpts* opts, Error** errp) {
    const BlockDriver* drv = bdrv_find_protocol(filename, true, errp);
    if (!drv) {
        return -ENOENT;
    }
    if (!drv->create_opts) {
        error_set_msg(errp, "Driver '%s' does not support image creation", drv->format_name);
        return -ENOTSUP;
    }
    // Only what was set, so that the protocol applies its own defaults; and only what the protocol knows,
    // since the format's own options are in the same set.
    Ref<ZDict> set = zova_opts_to_dict(opts);
    zdict_remove(set.get(), "id");
    std::vector<std::string> foreign;
    for (const ZDictEntry* e = zdict_first_entry(set.get()); e; e = zdict_next_entry(set.get(), e)) {
        if (!opt_desc_lookup(drv->create_opts->desc, e->key)) {
            foreign.push_back(e->key);
        }
    }
    for (const std::string& key : foreign) {
        zdict_remove(set.get(), key);
    }
    UniqueOpts protocol_opts(zova_opts_from_dict(drv->create_opts, set.get(), errp));
    if (!protocol_opts) {
        return -EINVAL;
    }
    return bdrv_create(drv, filename, protocol_opts.get(), errp);
}

int bdrv_co_create_opts_simple(const BlockDriver* drv, const char* filename, ZovaOpts* opts, Error** errp) {
    const int64_t size = static_cast<int64_t>(zova_opt_take_size(opts, BLOCK_OPT_SIZE, 0));
    const std::optional<std::string> mode_text = zova_opt_take_value(opts, BLOCK_OPT_PREALLOC);
    if (mode_text) {
        const auto mode = zapi_enum_parse<PreallocMode>(mode_text->c_str(), errp);
        if (!mode) {
            return -EINVAL;
        }
        if (*mode != PreallocMode::PREALLOC_MODE_OFF) {
            error_set_msg(errp, "Unsupported preallocation mode '%s'", zapi_enum_name(*mode));
            return -ENOTSUP;
        }
    }
    Ref<ZDict> options = zdict_create();
    zdict_put_string(options.get(), "driver", drv->format_name);
    LocalError err;
    BlockBackend* blk = blk_new_open(filename, nullptr, options, BDRV_O_RDWR | BDRV_O_RESIZE, err.out());
    if (!blk) {
        error_set_msg(errp, "Protocol driver '%s' does not support image creation, and opening the image failed: %s",
                      drv->format_name, err.message());
        return -EINVAL;
    }
    int ret = create_file_fallback_truncate(blk, size, errp);
    if (ret == 0) {
        ret = create_file_fallback_zero_first_sector(blk, blk_getlength(blk), errp);
    }
    blk_unref(blk);
    return ret;
}

void bdrv_img_create(const char* filename, const char* fmt, const char* base_filename, const char* base_fmt,
                     const char* options, uint64_t img_size, int flags, bool quiet, Error** errp) {
    const BlockDriver* drv = bdrv_find_format(fmt);
    if (!drv) {
        error_set_msg(errp, "Unknown file format '%s'", fmt);
        return;
    }
    const BlockDriver* proto_drv = bdrv_find_protocol(filename, true, errp);
    if (!proto_drv) {
        return;
    }
    if (!drv->create_opts) {
        error_set_msg(errp, "Format driver '%s' does not support image creation", drv->format_name);
        return;
    }
    if (!proto_drv->create_opts) {
        error_set_msg(errp, "Protocol driver '%s' does not support image creation", proto_drv->format_name);
        return;
    }
    MergedOptsGroup create_opts;
    zova_opts_group_merge(&create_opts, drv->create_opts);
    zova_opts_group_merge(&create_opts, proto_drv->create_opts);
    UniqueOpts opts(zova_opts_create(&create_opts, nullptr, false, &error_abort));
    if (options && !zova_opts_parse_into(opts.get(), options, nullptr, errp)) {
        return;
    }
    if (!zova_opt_find(opts.get(), BLOCK_OPT_SIZE)) {
        zova_opt_set_number(opts.get(), BLOCK_OPT_SIZE, static_cast<int64_t>(img_size), &error_abort);
    } else if (img_size != UINT64_MAX) {
        error_set_msg(errp, "The image size must be specified only once");
        return;
    }
    if (base_filename) {
        if (!opt_desc_lookup(create_opts.desc, BLOCK_OPT_BACKING_FILE)) {
            error_set_msg(errp, "Backing file not supported for file format '%s'", fmt);
            return;
        }
        zova_opt_set_text(opts.get(), BLOCK_OPT_BACKING_FILE, base_filename, &error_abort);
    }
    if (base_fmt) {
        if (!opt_desc_lookup(create_opts.desc, BLOCK_OPT_BACKING_FMT)) {
            error_set_msg(errp, "Backing file format not supported for file format '%s'", fmt);
            return;
        }
        zova_opt_set_text(opts.get(), BLOCK_OPT_BACKING_FMT, base_fmt, &error_abort);
    }
    const char* backing_file = zova_opt_value(opts.get(), BLOCK_OPT_BACKING_FILE);
    const char* backing_fmt = zova_opt_value(opts.get(), BLOCK_OPT_BACKING_FMT);
    const std::string backing_file_text = backing_file ? backing_file : "";
    if (backing_file) {
        if (!strcmp(filename, backing_file)) {
            error_set_msg(errp, "Error: Trying to create an image with the same filename as the backing file");
            return;
        }
        if (!*backing_file) {
            error_set_msg(errp, "Expected backing file name, got empty string");
            return;
        }
    }
    uint64_t size = zova_opt_size_value(opts.get(), BLOCK_OPT_SIZE, img_size);
    if (backing_file && !(flags & BDRV_O_NO_BACKING)) {
        LocalError err;
        const std::string full_backing =
            bdrv_get_full_backing_filename_from_filename(filename, backing_file_text.c_str(), err.out());
        if (err) {
            err.forward(errp);
            return;
        }
        Ref<ZDict> backing_options = zdict_create();
        if (backing_fmt) {
            zdict_put_string(backing_options.get(), "driver", backing_fmt);
        }
        zdict_put_bool(backing_options.get(), BDRV_OPT_FORCE_SHARE, true);
        // No I/O, so even an encrypted backing image opens without its secret.
        const int back_flags = (flags & ~(BDRV_O_RDWR | BDRV_O_SNAPSHOT | BDRV_O_NO_BACKING)) | BDRV_O_NO_IO;
        BlockNode* bs = bdrv_open(full_backing.c_str(), nullptr, backing_options, back_flags, err.out());
        if (!bs) {
            err.forward(errp);
            error_append_hint(errp, "Could not open backing image.\n");
            return;
        }
        if (!backing_fmt) {
            error_set_msg(errp, "Backing file specified without backing format");
            error_append_hint(errp, "Detected format of %s.\n", bs->drv->format_name);
            bdrv_unref(bs);
            return;
        }
        if (size == UINT64_MAX) {
            const int64_t length = bdrv_getlength(bs);
            if (length < 0) {
                error_set_errno_msg(errp, static_cast<int>(-length), "Could not get size of '%s'",
                                    backing_file_text.c_str());
                bdrv_unref(bs);
                return;
            }
            size = static_cast<uint64_t>(length);
            zova_opt_set_number(opts.get(), BLOCK_OPT_SIZE, length, &error_abort);
        }
        bdrv_unref(bs);
    } else if (backing_file && !backing_fmt) {
        error_set_msg(errp, "Backing file specified without backing format");
        return;
    }
    if (size == UINT64_MAX) {
        error_set_msg(errp, "Image creation needs a size parameter");
        return;
    }
    if (!quiet) {
        printf("Formatting '%s', fmt=%s ", filename, fmt);
        zova_opts_dump(opts.get(), " ");
        printf("\n");
        fflush(stdout);
    }
    LocalError err;
    const int ret = bdrv_create(drv, filename, opts.get(), err.out());
    if (ret == -EFBIG) {
        const bool clusters = zova_opt_size_value(opts.get(), BLOCK_OPT_CLUSTER_SIZE, 0) != 0;
        err.reset();
        error_set_msg(errp, "The image size is too large for file format '%s'%s", fmt,
                      clusters ? " (try using a larger cluster size)" : "");
        return;
    }
    err.forward(errp);
}

int bdrv_co_delete_file(BlockNode* bs, Error** errp) {
    assert(bs);
    if (!bs->drv) {
        error_set_msg(errp, "Block node '%s' is not opened", bs->filename.c_str());
        return -ENOMEDIUM;
    }
    if (!bs->drv->bdrv_co_delete_file) {
        error_set_msg(errp, "Driver '%s' does not support image deletion", bs->drv->format_name);
        return -ENOTSUP;
    }
    return bs->drv->bdrv_co_delete_file(bs, errp);
}

void bdrv_co_delete_file_noerr(BlockNode* bs) {
    if (!bs) {
        return;
    }
    LocalError err;
    const int ret = bdrv_co_delete_file(bs, err.out());
    if (ret == -ENOTSUP) {
        err.reset();
    } else if (ret < 0) {
        err.report();
    }
}

int bdrv_co_check(BlockNode* bs, BdrvCheckResult* res, BdrvCheckMode fix) {
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    if (!bs->drv->bdrv_co_check) {
        return -ENOTSUP;
    }
    *res = BdrvCheckResult{};
    return bs->drv->bdrv_co_check(bs, res, fix);
}

int bdrv_check(BlockNode* bs, BdrvCheckResult* res, BdrvCheckMode fix) {
    int ret = 0;
    bdrv_poll_co(bs, [&] { ret = bdrv_co_check(bs, res, fix); });
    return ret;
}

std::unique_ptr<BlockMeasureInfo> bdrv_measure(const BlockDriver* drv, ZovaOpts* opts, BlockNode* in_bs, Error** errp) {
    if (!drv->bdrv_measure) {
        error_set_msg(errp, "Block driver '%s' does not support size measurement", drv->format_name);
        return nullptr;
    }
    return drv->bdrv_measure(opts, in_bs, errp);
}

int bdrv_amend_options(BlockNode* bs, ZovaOpts* opts, BlockDriverAmendStatusCB status_cb, bool force, Error** errp) {
    assert(zova_in_main_thread());
    if (!bs->drv) {
        error_set_msg(errp, "Node is ejected");
        return -ENOMEDIUM;
    }
    if (!bs->drv->bdrv_amend_options) {
        error_set_msg(errp, "Block driver '%s' does not support option amendment", bs->drv->format_name);
        return -ENOTSUP;
    }
    return bs->drv->bdrv_amend_options(bs, opts, status_cb, force, errp);
}

int bdrv_make_empty(BdrvChild* c, Error** errp) {
    assert(zova_in_main_thread());
    BlockNode* bs = c->bs;
    assert(c->perm & (BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED));
    if (!bs->drv || !bs->drv->bdrv_make_empty) {
        error_set_msg(errp, "%s does not support emptying nodes", bs->drv ? bs->drv->format_name : "");
        return -ENOTSUP;
    }
    const int ret = bs->drv->bdrv_make_empty(bs);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Failed to empty %s", bs->filename.c_str());
        return ret;
    }
    return 0;
}

namespace {

struct BlockdevCreateJob : Job {
    const BlockDriver* drv = nullptr;
    std::optional<BlockdevCreateOptions> opts;
};

int blockdev_create_run(BlockdevCreateJob* s, Error** errp) {
    job_progress_set_remaining(s, 1);
    const int ret = s->drv->bdrv_co_create(*s->opts, errp);
    job_progress_update(s, 1);
    s->opts.reset();
    return ret;
}

constexpr JobDriver blockdev_create_job_driver{
    .instance_size = sizeof(BlockdevCreateJob),
    .instance_new = job_instance_new<BlockdevCreateJob>,
    .instance_delete = job_instance_delete<BlockdevCreateJob>,
    .job_type = JOB_TYPE_CREATE,
    .run = hook<blockdev_create_run>,
};

struct BlockdevAmendJob : Job {
    BlockNode* bs = nullptr;
    std::optional<BlockdevAmendOptions> opts;
    bool force = false;
};

int blockdev_amend_run(BlockdevAmendJob* s, Error** errp) {
    job_progress_set_remaining(s, 1);
    const int ret = s->bs->drv->bdrv_co_amend(s->bs, *s->opts, s->force, errp);
    job_progress_update(s, 1);
    s->opts.reset();
    return ret;
}

void blockdev_amend_free(BlockdevAmendJob* s) {
    if (s->bs->drv && s->bs->drv->bdrv_amend_clean) {
        s->bs->drv->bdrv_amend_clean(s->bs);
    }
    bdrv_unref(s->bs);
}

constexpr JobDriver blockdev_amend_job_driver{
    .instance_size = sizeof(BlockdevAmendJob),
    .instance_new = job_instance_new<BlockdevAmendJob>,
    .instance_delete = job_instance_delete<BlockdevAmendJob>,
    .job_type = JOB_TYPE_AMEND,
    .run = hook<blockdev_amend_run>,
    .free = hook<blockdev_amend_free>,
};

/// The driver that blockdev-create or x-blockdev-amend names, which both write the image: it must be allowed for
/// read-write use. Null with the error set otherwise.
const BlockDriver* blockdev_image_driver(BlockdevDriver driver, Error** errp) {
    const char* name = zapi_enum_name(driver);
    const BlockDriver* drv = bdrv_find_format(name);
    if (!drv) {
        error_set_msg(errp, "Block driver '%s' not found or not supported", name);
        return nullptr;
    }
    if (!bdrv_is_whitelisted(drv, false)) {
        error_set_msg(errp, "Driver is not whitelisted");
        return nullptr;
    }
    return drv;
}

}  // namespace

void zmp_blockdev_create(const std::string& job_id, const BlockdevCreateOptions& options, Error** errp) {
    assert(zova_in_main_thread());
    const BlockDriver* drv = blockdev_image_driver(options.driver, errp);
    if (!drv) {
        return;
    }
    if (!drv->bdrv_co_create) {
        error_set_msg(errp, "Driver does not support blockdev-create");
        return;
    }
    Job* job = job_create(job_id.c_str(), &blockdev_create_job_driver, nullptr, zova_get_aio_context(),
                          JOB_FLAG_MANUAL_DISMISS, {}, errp);
    if (!job) {
        return;
    }
    auto* s = static_cast<BlockdevCreateJob*>(job);
    s->drv = drv;
    s->opts = options;
    job_start(s);
}

void zmp_x_blockdev_amend(const std::string& job_id, const std::string& node_name, const BlockdevAmendOptions& options,
                          std::optional<bool> force, Error** errp) {
    assert(zova_in_main_thread());
    BlockNode* bs = bdrv_lookup_bs(nullptr, node_name.c_str(), errp);
    if (!bs) {
        return;
    }
    const BlockDriver* drv = blockdev_image_driver(options.driver, errp);
    if (!drv) {
        return;
    }
    if (bs->drv != drv) {
        error_set_msg(errp, "x-blockdev-amend doesn't support changing the block driver");
        return;
    }
    if (!drv->bdrv_co_amend) {
        error_set_msg(errp, "Driver does not support x-blockdev-amend");
        return;
    }
    Job* job = job_create(job_id.c_str(), &blockdev_amend_job_driver, nullptr, bdrv_get_aio_context(bs),
                          JOB_FLAG_MANUAL_DISMISS, {}, errp);
    if (!job) {
        return;
    }
    auto* s = static_cast<BlockdevAmendJob*>(job);
    bdrv_ref(bs);
    s->bs = bs;
    s->opts = options;
    s->force = force.value_or(false);
    if (drv->bdrv_amend_pre_run && drv->bdrv_amend_pre_run(bs, errp) < 0) {
        job_early_fail(s);
        return;
    }
    job_start(s);
}

}  // namespace zova
