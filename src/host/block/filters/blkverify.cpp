// The verifying filter, for testing an image format against a plain copy: every read and write goes to
// both the image under test and the reference, and the first disagreement ends the process with a message
// that names the request. The guest sees the test image's answers.

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/async/coroutine.h"
#include "base/options/opts.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/host_memory.h"
#include "base/util/iovec.h"
#include "base/zobject/zdict.h"
#include "host/block/core/block.h"

namespace zova {
namespace {

// Runs each read and write twice, on the reference in bs->file and on the image under test in
// test_file, through two coroutines that share one BlkverifyRequest. blkverify_co_prwv starts
// both, waits until both have finished and compares their return values; for reads,
// blkverify_co_preadv then compares the data as well. Length and flush are answered by the image
// under test alone. The two children come from options, which blkverify_parse_filename can fill
// from a single name.
struct BlkverifyState : DriverState {
    BdrvChild* test_file = nullptr;
};

BlkverifyState* state_of(BlockNode* bs) { return driver_state<BlkverifyState>(bs); }

constexpr ZovaOptDesc blkverify_runtime_descs[] = {
    {"x-raw", ZOVA_OPT_STR, "[internal use only, will be removed]"},
    {"x-image", ZOVA_OPT_STR, "[internal use only, will be removed]"},
};
constinit ZovaOptsGroup blkverify_runtime_opts{.name = "blkverify", .desc = blkverify_runtime_descs};

// Shared by the request's own coroutine and the two that serve the children. It lives on the stack
// of the read or write hook, so neither of the two may still be using it when the hook returns.
struct BlkverifyRequest {
    ZovaCoroutine* co = nullptr;
    BlockNode* bs = nullptr;
    bool is_write = false;
    int64_t offset = 0;
    int64_t bytes = 0;
    BdrvReqFlags flags = 0;
    int ret = 0;
    int raw_ret = 0;
    unsigned done = 0;
    ZovaIovec* ziov = nullptr;
    ZovaIovec* raw_ziov = nullptr;
};

// Ends the whole process with status 1, so callers need no path for a return. A read of 512 bytes
// at 4096 whose data differs from the fifth byte on prints "blkverify: read offset=4096 bytes=512
// contents mismatch at offset 4100".
[[noreturn, gnu::format(printf, 2, 3)]] void blkverify_err(const BlkverifyRequest& r, const char* fmt, ...) {
    fprintf(stderr, "blkverify: %s offset=%ld bytes=%ld ", r.is_write ? "write" : "read", r.offset, r.bytes);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fprintf(stderr, "\n");
    exit(1);
}

// Splits at the first colon behind the prefix: "blkverify:a.raw:b.img" gives x-raw "a.raw" and
// x-image "b.img". The reference's path therefore cannot contain a colon, while the image's can. A
// name without the prefix is taken whole as the image, and the reference then has to come from the
// options.
void blkverify_parse_filename(const char* filename, ZDict* options, Error** errp) {
    std::string_view name = filename;
    if (!name.starts_with("blkverify:")) {
        zdict_put_string(options, "x-image", name);
        return;
    }
    name.remove_prefix(strlen("blkverify:"));
    const size_t colon = name.find(':');
    if (colon == std::string_view::npos) {
        error_set_msg(errp, "blkverify requires raw copy and original image path");
        return;
    }
    zdict_put_string(options, "x-raw", name.substr(0, colon));
    zdict_put_string(options, "x-image", name.substr(colon + 1));
}

int blkverify_open(BlkverifyState* s, ZDict* options, int, Error** errp) {
    BlockNode* bs = s->bs;
    UniqueOpts opts(zova_opts_create(&blkverify_runtime_opts, nullptr, false, &error_abort));
    if (!zova_opts_take_from_dict(opts.get(), options, errp)) {
        return -EINVAL;
    }
    if (bdrv_open_file_child(zova_opt_value(opts.get(), "x-raw"), options, "raw", bs, errp) < 0) {
        return -EINVAL;
    }
    s->test_file = bdrv_open_child(zova_opt_value(opts.get(), "x-image"), options, "test", bs, &child_of_node,
                                   BDRV_CHILD_DATA, false, errp);
    if (!s->test_file) {
        return -EINVAL;
    }
    bs->supported_write_flags = BDRV_REQ_DATA_UNCHANGED;
    bs->supported_zero_flags = BDRV_REQ_DATA_UNCHANGED;
    return 0;
}

void blkverify_close(BlkverifyState* s) {
    BlockNode* bs = s->bs;
    bdrv_unref_child(bs, s->test_file);
    s->test_file = nullptr;
}

int64_t blkverify_getlength(BlkverifyState* s) { return bdrv_getlength(s->test_file->bs); }

// Body of one of the two coroutines: raw selects the child, the vector and the result field, so
// that the two never write to the same result.
void blkverify_do_test_req(BlkverifyRequest* r, bool raw) {
    BlockNode* bs = r->bs;
    BdrvChild* child = raw ? bs->file : state_of(bs)->test_file;
    ZovaIovec* ziov = raw ? r->raw_ziov : r->ziov;
    const int ret = r->is_write ? bdrv_co_pwritev(child, r->offset, r->bytes, ziov, r->flags)
                                : bdrv_co_preadv(child, r->offset, r->bytes, ziov, r->flags);
    (raw ? r->raw_ret : r->ret) = ret;
    // Counted after the result is stored, because blkverify_co_prwv reads both results as soon as
    // it sees 2.
    r->done++;
    aio_co_resume(r->co);
}

// Filling *r anew puts the members not named back to their defaults, so done starts at 0. Both
// children are started before the wait, so the two requests can overlap in time.
int blkverify_co_prwv(BlockNode* bs, BlkverifyRequest* r, int64_t offset, int64_t bytes, ZovaIovec* ziov,
                      ZovaIovec* raw_ziov, BdrvReqFlags flags, bool is_write) {
    *r = BlkverifyRequest{.co = zova_coroutine_self(),
                          .bs = bs,
                          .is_write = is_write,
                          .offset = offset,
                          .bytes = bytes,
                          .flags = flags,
                          .ziov = ziov,
                          .raw_ziov = raw_ziov};
    ZovaCoroutine* test = zova_coroutine_new([r] { blkverify_do_test_req(r, false); });
    ZovaCoroutine* raw = zova_coroutine_new([r] { blkverify_do_test_req(r, true); });
    zova_coroutine_run(test);
    zova_coroutine_run(raw);
    // The count decides, not the wakeup: after the first child's completion the loop goes back to
    // sleep until the second has finished too.
    while (r->done < 2) {
        zova_coroutine_yield();
    }
    // Equal errors are no mismatch: if both children fail with -EIO, the guest gets -EIO.
    if (r->ret != r->raw_ret) {
        blkverify_err(*r, "return value mismatch %d != %d", r->ret, r->raw_ret);
    }
    return r->ret;
}

int blkverify_co_preadv(BlkverifyState* s, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags) {
    BlockNode* bs = s->bs;
    AlignedBuffer buf(
        static_cast<uint8_t*>(zova_memalign(bdrv_opt_mem_align(bs->file->bs), static_cast<size_t>(bytes))));
    ZovaIovec raw_ziov;
    zova_iovec_alloc(&raw_ziov, ziov->niov);
    // The reference vector has the caller's shape, over one buffer.
    size_t pos = 0;
    for (const iovec& element : ziov->elements()) {
        zova_iovec_add(&raw_ziov, buf.get() + pos, element.iov_len);
        pos += element.iov_len;
    }
    BlkverifyRequest r;
    // The flag is dropped because the reference's buffer was allocated just now and has not been
    // registered; both children share one set of flags, so the image under test goes without it
    // too.
    const int ret = blkverify_co_prwv(bs, &r, offset, bytes, ziov, &raw_ziov, flags & ~BDRV_REQ_REGISTERED_BUF, false);
    // The result is -1 when the vectors are equal, otherwise the position of the first difference
    // counted from the start of the request.
    const ssize_t diff = zova_iovec_compare(ziov, &raw_ziov);
    if (diff != -1) {
        blkverify_err(r, "contents mismatch at offset %ld", offset + diff);
    }
    return ret;
}

// Both children are given the caller's vector, and just their return values are compared. Data
// that one of them stored wrongly shows up when that range is next read.
int blkverify_co_pwritev(BlkverifyState* s, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags) {
    BlockNode* bs = s->bs;
    BlkverifyRequest r;
    return blkverify_co_prwv(bs, &r, offset, bytes, ziov, ziov, flags, true);
}

int blkverify_co_flush(BlkverifyState* s) {
    // Only the image under test: the reference does not need to be on disk.
    return bdrv_co_flush(s->test_file->bs);
}

bool blkverify_recurse_can_replace(BlkverifyState* s, BlockNode* to_replace) {
    BlockNode* bs = s->bs;
    // Both children hold the same data, or the process has ended already.
    for (BlockNode* child : {bs->file->bs, s->test_file->bs}) {
        // Goes down from each child for as long as the nodes are filters, since a filter passes on
        // the data of the node below it.
        for (BlockNode* node = child; node; node = node->drv && node->drv->is_filter ? bdrv_filter_bs(node) : nullptr) {
            if (node == to_replace) {
                return true;
            }
            if (node->drv && node->drv->bdrv_recurse_can_replace) {
                if (node->drv->bdrv_recurse_can_replace(node, to_replace)) {
                    return true;
                }
                // The driver has answered for what lies below it, so the walk ends for this child
                // and the other one gets its turn.
                break;
            }
        }
    }
    return false;
}

void blkverify_refresh_filename(BlkverifyState* s) {
    BlockNode* bs = s->bs;
    const std::string& raw = bs->file->bs->exact_filename;
    const std::string& test = s->test_file->bs->exact_filename;
    if (raw.empty() || test.empty()) {
        return;
    }
    std::string name = string_printf("blkverify:%s:%s", raw.c_str(), test.c_str());
    // The name has the form that blkverify_parse_filename takes apart. One that is too long is
    // left empty, as a shortened name would point to something else.
    bs->exact_filename = name.size() <= BDRV_FILENAME_MAX ? std::move(name) : std::string();
}

// The two children may lie in different directories, so there is no single base for relative
// names.
std::string blkverify_dirname(BlkverifyState*, Error** errp) {
    error_set_msg(errp, "Cannot generate a base directory for blkverify nodes");
    return {};
}

}  // namespace

extern const BlockDriver bdrv_blkverify;
// blkverify_parse_filename is entered without the hook wrapper, as it takes neither a node nor its
// state.
const BlockDriver bdrv_blkverify{
    .format_name = "blkverify",
    .state_new = driver_state_new<BlkverifyState>,
    .state_delete = driver_state_delete<BlkverifyState>,
    .is_filter = true,
    .protocol_name = "blkverify",
    .bdrv_recurse_can_replace = hook<blkverify_recurse_can_replace>,
    .bdrv_parse_filename = blkverify_parse_filename,
    .bdrv_file_open = hook<blkverify_open>,
    .bdrv_close = hook<blkverify_close>,
    .bdrv_refresh_filename = hook<blkverify_refresh_filename>,
    .bdrv_dirname = hook<blkverify_dirname>,
    .bdrv_child_perm = bdrv_default_perms,
    .bdrv_co_preadv = hook<blkverify_co_preadv>,
    .bdrv_co_pwritev = hook<blkverify_co_pwritev>,
    .bdrv_co_flush = hook<blkverify_co_flush>,
    .bdrv_getlength = hook<blkverify_getlength>,
};

}  // namespace zova
