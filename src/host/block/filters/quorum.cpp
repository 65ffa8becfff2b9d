// The quorum driver: N replicas of one disk shown as one node. Writes go to every child and succeed when
// enough of them do; reads vote on the children's data by its SHA-256 digest, report the children that
// lost, and may rewrite them with the winning data. Management hears of problems through events.

#include <glib.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/async/coroutine.h"
#include "base/options/opts.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/host_memory.h"
#include "base/util/iovec.h"
#include "base/zapi/enum.h"
#include "base/zobject/flat_dict.h"
#include "base/zobject/zdict.h"
#include "base/zobject/zlist.h"
#include "host/block/core/block.h"
#include "schema/block_core.h"
#include "schema/block_options.h"

namespace zova {
namespace {

// Fans each guest request out to the children and folds their answers into one result. Every read
// or write gets a QuorumRequest; for writes and voting reads, one coroutine per child fills its
// own result slot and bumps shared counters, and the last to finish wakes the issuer. The issuer
// then holds the counters against the threshold, votes on data or on error numbers, and waits for
// any rewrites before it lets the request go. Fifo reads, flush, length and block status ask the
// children one after another instead. Adding or removing a child drains the node first, so a
// request sees a fixed set.
constexpr uint32_t QUORUM_MAX_CHILDREN = 0x0fffffff;
constexpr size_t HASH_LENGTH = 32;

// Per-node state. After a successful open, 1 <= threshold <= children.size(): quorum_open checks
// it and quorum_del_child preserves it. Other methods lean on this, for example quorum_getlength,
// which reads child 0 without a test.
struct QuorumState : DriverState {
    std::vector<BdrvChild*> children;
    // Number for the name of the next child added. It is not a position in children: when a middle
    // child is removed, the names keep a gap while the vector closes up.
    unsigned next_child_index = 0;
    int threshold = 0;
    bool is_blkverify = false;
    bool rewrite_corrupted = false;
    QuorumReadPattern read_pattern = QUORUM_READ_PATTERN_QUORUM;
};

QuorumState* state_of(BlockNode* bs) { return driver_state<QuorumState>(bs); }

constexpr ZovaOptDesc quorum_runtime_descs[] = {
    {"vote-threshold", ZOVA_OPT_NUMBER, "The number of vote needed for reaching quorum"},
    {"blkverify", ZOVA_OPT_BOOL, "Trigger block verify mode if set"},
    {"rewrite-corrupted", ZOVA_OPT_BOOL, "Rewrite corrupted block on read quorum"},
    {"read-pattern", ZOVA_OPT_STR, "Allowed pattern: quorum, fifo. Quorum is default"},
};
constinit ZovaOptsGroup quorum_runtime_opts{.name = "quorum", .desc = quorum_runtime_descs};

constexpr const char* quorum_strong_runtime_opts[] = {"vote-threshold", "blkverify", "rewrite-corrupted",
                                                      "read-pattern", nullptr};

// One child's slot in a request. In a quorum read, ziov points into buf, so the buffer has to live
// as long as the vector. Writes leave both empty and use the caller's vector.
struct QuorumChildResult {
    BlockNode* bs = nullptr;
    ZovaIovec ziov;
    AlignedBuffer buf;
    int ret = 0;
};

/// One value that children voted for: a digest, or an error number.
struct QuorumVoteVersion {
    std::array<uint8_t, HASH_LENGTH> value{};
    int index = 0;  ///< The first child that produced it.
    int vote_count = 0;
    std::vector<int> items;
};

/// Newest version first.
using QuorumVotes = std::vector<QuorumVoteVersion>;

// State shared by the issuing coroutine and the child coroutines of one request. The issuer's
// frame owns it, so the issuer must not return while count or rewrite_count shows that a child
// coroutine still has work to do.
struct QuorumRequest {
    BlockNode* bs = nullptr;
    ZovaCoroutine* co = nullptr;
    int64_t offset = 0;
    int64_t bytes = 0;
    BdrvReqFlags flags = 0;
    ZovaIovec* ziov = nullptr;
    std::vector<QuorumChildResult> results;
    int count = 0;
    int success_count = 0;
    int rewrite_count = 0;
    QuorumVotes votes;
    bool is_read = false;
    int vote_ret = 0;
    // In the fifo pattern, the index of the next child to try.
    int children_read = 0;
};

int64_t sector_num(int64_t offset) { return offset / BDRV_SECTOR_SIZE; }

// Counts the sectors a byte range touches, partial ones included, by rounding the end up and the
// start down. With 512-byte sectors, offset 500 and 100 bytes give 1111 / 512 - 500 / 512 = 2 - 0
// = 2. The empty range that flush reports gives 0.
int64_t sectors_count(int64_t offset, int64_t bytes) {
    return (offset + bytes + BDRV_SECTOR_SIZE - 1) / BDRV_SECTOR_SIZE - offset / BDRV_SECTOR_SIZE;
}

// A negative ret is an errno, whose text goes into the event. 0 means that the child answered but
// its data lost the vote, so there is no message.
void quorum_report_bad(QuorumOpType type, int64_t offset, int64_t bytes, const char* node_name, int ret) {
    std::optional<std::string> msg;
    if (ret < 0) {
        msg = strerror(-ret);
    }
    zapi_event_emit_quorum_report_bad(type, msg, node_name, sector_num(offset), sectors_count(offset, bytes));
}

void quorum_report_failure(QuorumRequest* acb) {
    zapi_event_emit_quorum_failure(bdrv_get_device_or_node_name(acb->bs), sector_num(acb->offset),
                                   sectors_count(acb->offset, acb->bytes));
}

void quorum_count_vote(QuorumVotes* votes, const std::array<uint8_t, HASH_LENGTH>& value, int index) {
    for (QuorumVoteVersion& v : *votes) {
        if (v.value == value) {
            v.vote_count++;
            v.items.push_back(index);
            return;
        }
    }
    QuorumVoteVersion version{.value = value, .index = index, .vote_count = 1, .items = {index}};
    votes->insert(votes->begin(), std::move(version));
}

/// The version with the most votes; on a tie the one found first, the newest.
const QuorumVoteVersion* quorum_get_vote_winner(const QuorumVotes& votes) {
    const QuorumVoteVersion* winner = nullptr;
    for (const QuorumVoteVersion& v : votes) {
        // The strict comparison keeps the earlier entry on a tie. If children 0 to 3 give digests
        // A, B, B, A, the list holds B with 2 votes and then A with 2, so B wins although A was
        // seen first.
        if (!winner || v.vote_count > winner->vote_count) {
            winner = &v;
        }
    }
    // Null when nobody voted. quorum_vote_error tests for that; quorum_vote and quorum_co_flush
    // get here only with at least one vote cast.
    return winner;
}

// Packs an error number into a vote value. The remaining bytes stay zero, so equal errors compare
// equal over the whole array. Readers have to take back the same 64-bit width.
std::array<uint8_t, HASH_LENGTH> error_value(int ret) {
    std::array<uint8_t, HASH_LENGTH> value{};
    const int64_t error = ret;
    memcpy(value.data(), &error, sizeof error);
    return value;
}

// Returns the errno shared by most of the failed children, or 0 if none failed. Results 0, -EIO,
// -ENOSPC, -EIO give -EIO with two votes. On a tie, the error that first appeared at the later
// child wins.
int quorum_vote_error(QuorumRequest* acb) {
    QuorumVotes error_votes;
    for (size_t i = 0; i < acb->results.size(); i++) {
        if (acb->results[i].ret) {
            quorum_count_vote(&error_votes, error_value(acb->results[i].ret), static_cast<int>(i));
        }
    }
    const QuorumVoteVersion* winner = quorum_get_vote_winner(error_votes);
    if (!winner) {
        return 0;
    }
    int64_t value = 0;
    memcpy(&value, winner->value.data(), sizeof value);
    return static_cast<int>(value);
}

// Feeds the child's vector to the checksum piece by piece, which gives the same digest as one
// contiguous pass. On false, quorum_vote fails the read with -EINVAL.
bool quorum_compute_hash(QuorumRequest* acb, int i, std::array<uint8_t, HASH_LENGTH>* hash) {
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
    if (!checksum) {
        return false;
    }
    for (const iovec& element : acb->results[static_cast<size_t>(i)].ziov.elements()) {
        g_checksum_update(checksum, static_cast<const guchar*>(element.iov_base), static_cast<gssize>(element.iov_len));
    }
    gsize len = HASH_LENGTH;
    g_checksum_get_digest(checksum, hash->data(), &len);
    g_checksum_free(checksum);
    return len == HASH_LENGTH;
}

// Reached only in blkverify mode. Takes the absolute offset of the first difference and ends the
// process, so the guest gets neither version.
[[noreturn]] void quorum_err(QuorumRequest* acb, int64_t diff_offset) {
    fprintf(stderr, "quorum: offset=%lu bytes=%lu contents mismatch at offset %lu\n",
            static_cast<uint64_t>(acb->offset), static_cast<uint64_t>(acb->bytes), static_cast<uint64_t>(diff_offset));
    exit(1);
}

// Expects two children that were both read successfully. Their vectors were shaped after the
// caller's, so the elements match in number and length and can be compared pairwise. In blkverify
// mode a mismatch does not return.
bool quorum_iovec_equal(QuorumRequest* acb, int a, int b) {
    const ZovaIovec& x = acb->results[static_cast<size_t>(a)].ziov;
    const ZovaIovec& y = acb->results[static_cast<size_t>(b)].ziov;
    if (acb->bs && state_of(acb->bs)->is_blkverify) {
        const ssize_t offset = zova_iovec_compare(&x, &y);
        if (offset != -1) {
            quorum_err(acb, acb->offset + offset);
        }
        return true;
    }
    for (int i = 0; i < x.niov; i++) {
        if (memcmp(x.iov[i].iov_base, y.iov[i].iov_base, x.iov[i].iov_len)) {
            return false;
        }
    }
    return true;
}

// Writes the winning data, already in the caller's vector, over one losing child. The flag for
// unchanged data is masked out, because for this child the data does change.
void quorum_rewrite_entry(QuorumRequest* acb, int index) {
    QuorumState* s = state_of(acb->bs);
    // The data that won; whatever the rewrite gives changes nothing for the guest.
    bdrv_co_pwritev(s->children[static_cast<size_t>(index)], acb->offset, acb->bytes, acb->ziov,
                    acb->flags & ~BDRV_REQ_DATA_UNCHANGED);
    if (--acb->rewrite_count == 0) {
        aio_co_resume(acb->co);
    }
}

// Starts one rewrite for each child that voted for a losing version. Children whose read failed
// cast no vote, so they are not rewritten.
void quorum_rewrite_bad_versions(QuorumRequest* acb, const QuorumVoteVersion* winner) {
    std::vector<int> losers;
    for (const QuorumVoteVersion& version : acb->votes) {
        if (&version != winner) {
            losers.insert(losers.end(), version.items.begin(), version.items.end());
        }
    }
    // Set to the full number before any coroutine starts. Counted up one by one, it could fall to
    // zero while other rewrites were still to be started.
    acb->rewrite_count = static_cast<int>(losers.size());
    for (int index : losers) {
        zova_coroutine_run(zova_coroutine_new([acb, index] { quorum_rewrite_entry(acb, index); }));
    }
}

// Settles a read for which at least threshold children succeeded. Equal data everywhere is the
// cheap path and needs no hashing; otherwise digests are counted. Failures are left in vote_ret
// for the caller.
void quorum_vote(QuorumRequest* acb) {
    QuorumState* s = state_of(acb->bs);
    int i = 0;
    const int n = static_cast<int>(acb->results.size());
    while (i < n && acb->results[static_cast<size_t>(i)].ret) {
        i++;
    }
    // Holds because the caller saw at least threshold successes, and threshold is at least 1.
    assert(i < n);
    bool quorum = true;
    for (int j = i + 1; j < n; j++) {
        if (acb->results[static_cast<size_t>(j)].ret) {
            continue;
        }
        if (!quorum_iovec_equal(acb, i, j)) {
            quorum = false;
            break;
        }
    }
    // No threshold test is needed here: all successful children agree, and the caller has already
    // checked how many there are.
    if (quorum) {
        zova_iovec_copy_from_buf(acb->ziov, 0, acb->results[static_cast<size_t>(i)].buf.get(),
                                 static_cast<size_t>(acb->bytes));
        return;
    }
    for (int j = 0; j < n; j++) {
        if (acb->results[static_cast<size_t>(j)].ret) {
            continue;
        }
        std::array<uint8_t, HASH_LENGTH> hash;
        if (!quorum_compute_hash(acb, j, &hash)) {
            acb->vote_ret = -EINVAL;
            return;
        }
        quorum_count_vote(&acb->votes, hash, j);
    }
    const QuorumVoteVersion* winner = quorum_get_vote_winner(acb->votes);
    // Enough children answered, but too few agree. With threshold 2 and three children giving A, B
    // and C, each version has one vote, so the read fails.
    if (winner->vote_count < s->threshold) {
        quorum_report_failure(acb);
        acb->vote_ret = -EIO;
        return;
    }
    // This copy has to come before the rewrites, which take their data from the caller's vector.
    zova_iovec_copy_from_buf(acb->ziov, 0, acb->results[static_cast<size_t>(winner->index)].buf.get(),
                             static_cast<size_t>(acb->bytes));
    for (const QuorumVoteVersion& version : acb->votes) {
        if (&version == winner) {
            continue;
        }
        for (int index : version.items) {
            quorum_report_bad(QUORUM_OP_TYPE_READ, acb->offset, acb->bytes,
                              acb->results[static_cast<size_t>(index)].bs->node_name.c_str(), 0);
        }
    }
    if (s->rewrite_corrupted) {
        quorum_rewrite_bad_versions(acb, winner);
    }
}

void read_quorum_children_entry(QuorumRequest* acb, int i) {
    QuorumState* s = state_of(acb->bs);
    QuorumChildResult& sacb = acb->results[static_cast<size_t>(i)];
    sacb.bs = s->children[static_cast<size_t>(i)]->bs;
    sacb.ret = bdrv_co_preadv(s->children[static_cast<size_t>(i)], acb->offset, acb->bytes, &sacb.ziov, acb->flags);
    if (sacb.ret == 0) {
        acb->success_count++;
    } else {
        quorum_report_bad(QUORUM_OP_TYPE_READ, acb->offset, acb->bytes, sacb.bs->node_name.c_str(), sacb.ret);
    }
    acb->count++;
    assert(acb->count <= static_cast<int>(s->children.size()));
    assert(acb->success_count <= static_cast<int>(s->children.size()));
    if (acb->count == static_cast<int>(s->children.size())) {
        aio_co_resume(acb->co);
    }
}

int read_quorum_children(QuorumRequest* acb) {
    QuorumState* s = state_of(acb->bs);
    const size_t n = s->children.size();
    acb->children_read = static_cast<int>(n);
    for (size_t i = 0; i < n; i++) {
        QuorumChildResult& r = acb->results[i];
        // Each child gets its own buffer, because the copies are to be compared, aligned to what
        // that child asks for.
        r.buf.reset(static_cast<uint8_t*>(
            zova_memalign(bdrv_opt_mem_align(s->children[i]->bs), static_cast<size_t>(acb->bytes))));
        // Shaped like the caller's vector.
        zova_iovec_alloc(&r.ziov, acb->ziov->niov);
        size_t pos = 0;
        // Cuts the contiguous buffer into pieces of the caller's lengths. For lengths 512 and
        // 1024, the elements point at bytes 0 and 512 of buf.
        for (const iovec& element : acb->ziov->elements()) {
            zova_iovec_add(&r.ziov, r.buf.get() + pos, element.iov_len);
            pos += element.iov_len;
        }
    }
    for (size_t i = 0; i < n; i++) {
        zova_coroutine_run(zova_coroutine_new([acb, i] { read_quorum_children_entry(acb, static_cast<int>(i)); }));
    }
    while (acb->count < static_cast<int>(n)) {
        zova_coroutine_yield();
    }
    if (acb->success_count < s->threshold) {
        acb->vote_ret = quorum_vote_error(acb);
        quorum_report_failure(acb);
    } else {
        quorum_vote(acb);
    }
    // The rewrites still use acb and the caller's vector, so the read cannot return yet, although
    // the guest's data is ready.
    while (acb->rewrite_count) {
        zova_coroutine_yield();
    }
    return acb->vote_ret;
}

// Tries the children in order, straight into the caller's buffers, until one read succeeds;
// nothing is compared. Each failure is reported, and if all children fail, the last error is
// returned.
int read_fifo_child(QuorumRequest* acb) {
    QuorumState* s = state_of(acb->bs);
    int ret = 0;
    do {
        const size_t n = static_cast<size_t>(acb->children_read++);
        ret = bdrv_co_preadv(s->children[n], acb->offset, acb->bytes, acb->ziov, acb->flags);
        if (ret < 0) {
            quorum_report_bad(QUORUM_OP_TYPE_READ, acb->offset, acb->bytes, s->children[n]->bs->node_name.c_str(), ret);
        }
    } while (ret < 0 && acb->children_read < static_cast<int>(s->children.size()));
    return ret;
}

// Has to be called in the coroutine that will wait, since that is the one recorded for waking. All
// result slots are created up front, so references that child coroutines hold to them stay valid.
std::unique_ptr<QuorumRequest> quorum_aio_get(BlockNode* bs, ZovaIovec* ziov, int64_t offset, int64_t bytes,
                                              BdrvReqFlags flags) {
    auto acb = std::make_unique<QuorumRequest>();
    acb->bs = bs;
    acb->co = zova_coroutine_self();
    acb->offset = offset;
    acb->bytes = bytes;
    acb->flags = flags;
    acb->ziov = ziov;
    acb->results = std::vector<QuorumChildResult>(state_of(bs)->children.size());
    return acb;
}

int quorum_co_preadv(QuorumState* s, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags) {
    BlockNode* bs = s->bs;
    std::unique_ptr<QuorumRequest> acb = quorum_aio_get(bs, ziov, offset, bytes, flags);
    acb->is_read = true;
    acb->children_read = 0;
    return s->read_pattern == QUORUM_READ_PATTERN_QUORUM ? read_quorum_children(acb.get()) : read_fifo_child(acb.get());
}

void write_quorum_entry(QuorumRequest* acb, int i) {
    QuorumState* s = state_of(acb->bs);
    QuorumChildResult& sacb = acb->results[static_cast<size_t>(i)];
    sacb.bs = s->children[static_cast<size_t>(i)]->bs;
    if (acb->flags & BDRV_REQ_WRITE_ZEROES) {
        sacb.ret = bdrv_co_pwrite_zeroes(s->children[static_cast<size_t>(i)], acb->offset, acb->bytes,
                                         acb->flags & ~BDRV_REQ_WRITE_ZEROES);
    } else {
        sacb.ret = bdrv_co_pwritev(s->children[static_cast<size_t>(i)], acb->offset, acb->bytes, acb->ziov, acb->flags);
    }
    if (sacb.ret == 0) {
        acb->success_count++;
    } else {
        quorum_report_bad(QUORUM_OP_TYPE_WRITE, acb->offset, acb->bytes, sacb.bs->node_name.c_str(), sacb.ret);
    }
    acb->count++;
    if (acb->count == static_cast<int>(s->children.size())) {
        aio_co_resume(acb->co);
    }
}

// Waits for all children even once the threshold is reached, because the slower ones still use the
// request and the caller's vector.
int quorum_co_pwritev(QuorumState* s, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags) {
    BlockNode* bs = s->bs;
    std::unique_ptr<QuorumRequest> acb = quorum_aio_get(bs, ziov, offset, bytes, flags);
    QuorumRequest* r = acb.get();
    for (size_t i = 0; i < s->children.size(); i++) {
        zova_coroutine_run(zova_coroutine_new([r, i] { write_quorum_entry(r, static_cast<int>(i)); }));
    }
    while (acb->count < static_cast<int>(s->children.size())) {
        zova_coroutine_yield();
    }
    // A minority's errors are reported, and hidden from the guest.
    if (acb->success_count < s->threshold) {
        quorum_report_failure(r);
        return quorum_vote_error(r);
    }
    return 0;
}

// Shares the write path. The null vector is not touched, since the added flag sends each child
// coroutine to bdrv_co_pwrite_zeroes.
int quorum_co_pwrite_zeroes(QuorumState* s, int64_t offset, int64_t bytes, BdrvReqFlags flags) {
    return quorum_co_pwritev(s, offset, bytes, nullptr, flags | BDRV_REQ_WRITE_ZEROES);
}

// There is no vote on the length: the first error is returned as it is, and any difference gives
// -EIO.
int64_t quorum_getlength(QuorumState* s) {
    const int64_t result = bdrv_getlength(s->children[0]->bs);
    if (result < 0) {
        return result;
    }
    for (size_t i = 1; i < s->children.size(); i++) {
        const int64_t value = bdrv_getlength(s->children[i]->bs);
        if (value < 0) {
            return value;
        }
        if (value != result) {
            return -EIO;
        }
    }
    return result;
}

int quorum_co_flush(QuorumState* s) {
    QuorumVotes error_votes;
    int success_count = 0;
    for (size_t i = 0; i < s->children.size(); i++) {
        const int ret = bdrv_co_flush(s->children[i]->bs);
        if (ret) {
            quorum_count_vote(&error_votes, error_value(ret), static_cast<int>(i));
            quorum_report_bad(QUORUM_OP_TYPE_FLUSH, 0, 0, s->children[i]->bs->node_name.c_str(), ret);
        } else {
            success_count++;
        }
    }
    if (success_count >= s->threshold) {
        return 0;
    }
    // A vote exists here: with fewer successes than threshold, and threshold no larger than the
    // number of children, some child has failed.
    const QuorumVoteVersion* winner = quorum_get_vote_winner(error_votes);
    int64_t value = 0;
    memcpy(&value, winner->value.data(), sizeof value);
    return static_cast<int>(value);
}

// Reports zeroes only where all children have them; data in any child wins, over the longest run
// seen. For count 100, zeroes for 60 in one child and data for 40 in another give data for 40,
// while zero runs of 60 and 80 give zeroes for 60.
int quorum_co_block_status(QuorumState* s, bool want_zero, int64_t offset, int64_t count, int64_t* pnum, int64_t*,
                           BlockNode** file) {
    int64_t pnum_zero = count;
    int64_t pnum_data = 0;
    for (BdrvChild* child : s->children) {
        int64_t bytes = 0;
        const int ret = bdrv_co_common_block_status_above(child->bs, nullptr, false, want_zero, offset, count, &bytes,
                                                          nullptr, nullptr, nullptr);
        if (ret < 0) {
            quorum_report_bad(QUORUM_OP_TYPE_READ, offset, count, child->bs->node_name.c_str(), ret);
            // An unknown status counts as data for the whole range, so the range is not taken for
            // zeroes.
            pnum_data = count;
            break;
        }
        if (ret & BDRV_BLOCK_ZERO) {
            pnum_zero = std::min(pnum_zero, bytes);
        } else {
            pnum_data = std::max(pnum_data, bytes);
        }
    }
    (void)file;
    if (pnum_data) {
        *pnum = pnum_data;
        return BDRV_BLOCK_DATA;
    }
    *pnum = pnum_zero;
    return BDRV_BLOCK_ZERO;
}

// Offers a zeroing flag only if each child supports it, so it has to run again whenever the set of
// children changes.
void quorum_refresh_flags(BlockNode* bs) {
    QuorumState* s = state_of(bs);
    bs->supported_zero_flags = BDRV_REQ_FORCE_UNIT_ACCESS | BDRV_REQ_UNMAP_OK | BDRV_REQ_NO_FALLBACK;
    for (BdrvChild* child : s->children) {
        bs->supported_zero_flags &= child->bs->supported_zero_flags;
    }
    bs->supported_zero_flags |= BDRV_REQ_DATA_UNCHANGED;
}

// Checks the options before it opens any child, so most mistakes cost nothing. A later failure
// releases the children opened so far.
int quorum_open(QuorumState* s, ZDict* options, int, Error** errp) {
    BlockNode* bs = s->bs;
    auto fail = [&](int ret) {
        for (BdrvChild* child : s->children) {
            bdrv_unref_child(bs, child);
        }
        return ret;
    };
    zdict_flatten(options);
    const int num_children = zdict_array_entries(options, "children.");
    if (num_children < 0) {
        error_set_msg(errp, "Option children is not a valid array");
        return fail(-EINVAL);
    }
    if (num_children < 1) {
        error_set_msg(errp, "Number of provided children must be 1 or more");
        return fail(-EINVAL);
    }
    UniqueOpts opts(zova_opts_create(&quorum_runtime_opts, nullptr, false, &error_abort));
    if (!zova_opts_take_from_dict(opts.get(), options, errp)) {
        return fail(-EINVAL);
    }
    s->threshold = static_cast<int>(static_cast<int64_t>(zova_opt_number_value(opts.get(), "vote-threshold", 0)));
    if (s->threshold < 1) {
        error_set_msg(errp, "Parameter '%s' expects %s", "vote-threshold", "a value >= 1");
        return fail(-ERANGE);
    }
    if (s->threshold > num_children) {
        error_set_msg(errp, "threshold may not exceed children count");
        return fail(-ERANGE);
    }
    const char* pattern = zova_opt_value(opts.get(), "read-pattern");
    if (!pattern || strcmp(pattern, "quorum") == 0) {
        s->read_pattern = QUORUM_READ_PATTERN_QUORUM;
    } else if (strcmp(pattern, "fifo") == 0) {
        s->read_pattern = QUORUM_READ_PATTERN_FIFO;
    } else {
        error_set_msg(errp, "Please set read-pattern as fifo or quorum");
        return fail(-EINVAL);
    }
    // In the fifo pattern both flags stay false, even when the options set them.
    if (s->read_pattern == QUORUM_READ_PATTERN_QUORUM) {
        s->is_blkverify = zova_opt_bool_value(opts.get(), "blkverify", false);
        if (s->is_blkverify && (num_children != 2 || s->threshold != 2)) {
            error_set_msg(errp, "blkverify=on can only be set if there are exactly two files and vote-threshold is 2");
            return fail(-EINVAL);
        }
        s->rewrite_corrupted = zova_opt_bool_value(opts.get(), "rewrite-corrupted", false);
        if (s->rewrite_corrupted && s->is_blkverify) {
            error_set_msg(errp, "rewrite-corrupted=on cannot be used with blkverify=on");
            return fail(-EINVAL);
        }
    }
    for (int i = 0; i < num_children; i++) {
        const std::string indexstr = string_printf("children.%d", i);
        BdrvChild* child =
            bdrv_open_child(nullptr, options, indexstr.c_str(), bs, &child_of_node, BDRV_CHILD_DATA, false, errp);
        if (!child) {
            return fail(-EINVAL);
        }
        s->children.push_back(child);
    }
    s->next_child_index = static_cast<unsigned>(num_children);
    bs->supported_write_flags = BDRV_REQ_DATA_UNCHANGED;
    quorum_refresh_flags(bs);
    return 0;
}

void quorum_close(QuorumState* s) {
    BlockNode* bs = s->bs;
    for (BdrvChild* child : s->children) {
        bdrv_unref_child(bs, child);
    }
}

// The name is reserved first and given back if attaching fails. Waiting coroutines compare their
// counters with children.size(), so the vector must not grow under a running request; hence the
// drain.
void quorum_add_child(QuorumState* s, BlockNode* child_bs, Error** errp) {
    BlockNode* bs = s->bs;
    if (s->is_blkverify) {
        error_set_msg(errp, "Cannot add a child to a quorum in blkverify mode");
        return;
    }
    if (s->children.size() >= QUORUM_MAX_CHILDREN || s->next_child_index == UINT32_MAX) {
        error_set_msg(errp, "Too many children");
        return;
    }
    const std::string indexstr = string_printf("children.%u", s->next_child_index++);
    BdrvDrainedGuard drained(bs);
    bdrv_ref(child_bs);
    BdrvChild* child = bdrv_attach_child(bs, child_bs, indexstr.c_str(), &child_of_node, BDRV_CHILD_DATA, errp);
    if (!child) {
        s->next_child_index--;
        return;
    }
    s->children.push_back(child);
    quorum_refresh_flags(bs);
}

// Refuses to leave fewer children than the threshold, as no vote could succeed then. This also
// keeps a blkverify node whole, since it has two children and a threshold of 2.
void quorum_del_child(QuorumState* s, BdrvChild* child, Error** errp) {
    BlockNode* bs = s->bs;
    auto it = std::find(s->children.begin(), s->children.end(), child);
    assert(it != s->children.end());
    if (static_cast<int>(s->children.size()) <= s->threshold) {
        error_set_msg(errp, "The number of children cannot be lower than the vote threshold %d", s->threshold);
        return;
    }
    // The highest number may be used again.
    if (child->name == string_printf("children.%u", s->next_child_index - 1)) {
        // With children.0 to children.2 and the counter at 3, removing children.2 takes it back to
        // 2. Removing children.0 leaves it at 3, so a name in use is not given out again.
        s->next_child_index--;
    }
    BdrvDrainedGuard drained(bs);
    s->children.erase(it);
    bdrv_unref_child(bs, child);
    quorum_refresh_flags(bs);
}

void quorum_gather_child_options(QuorumState* s, ZDict* target, bool) {
    Ref<ZList> children_list = zlist_create();
    for (BdrvChild* child : s->children) {
        zlist_append_value(children_list.get(), child->bs->full_open_options);
    }
    zdict_put_value(target, "children", children_list);
}

std::string quorum_dirname(QuorumState*, Error** errp) {
    error_set_msg(errp, "Cannot generate a base directory for quorum nodes");
    return {};
}

bool quorum_recurse_can_replace(QuorumState* s, BlockNode* to_replace) {
    for (BdrvChild* child : s->children) {
        // Only a child that nobody else sees may be replaced.
        if (child->bs == to_replace) {
            return to_replace->parents.size() == 1;
        }
    }
    return false;
}

void quorum_child_perm(BlockNode*, BdrvChild*, unsigned, BlockReopenQueue*, uint64_t perm, uint64_t shared,
                       uint64_t* nperm, uint64_t* nshared) {
    *nperm = perm & (BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED | BLK_PERM_RESIZE);
    // Nobody else may write to or resize a replica, or the replicas would diverge.
    *nshared = (shared & (BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED));
}

// Widens the base rule for nodes that repair their children: a guest read may then turn into
// writes, which need the permission even if no parent asked for it.
void quorum_child_perm_of(QuorumState* s, BdrvChild* c, unsigned role, BlockReopenQueue* q, uint64_t perm,
                          uint64_t shared, uint64_t* nperm, uint64_t* nshared) {
    BlockNode* bs = s->bs;
    quorum_child_perm(bs, c, role, q, perm, shared, nperm, nshared);
    if (s->rewrite_corrupted) {
        *nperm |= BLK_PERM_WRITE;
    }
}

}  // namespace

extern const BlockDriver bdrv_quorum;
const BlockDriver bdrv_quorum{
    .format_name = "quorum",
    .state_new = driver_state_new<QuorumState>,
    .state_delete = driver_state_delete<QuorumState>,
    .strong_runtime_opts = quorum_strong_runtime_opts,
    .bdrv_recurse_can_replace = hook<quorum_recurse_can_replace>,
    .bdrv_open = hook<quorum_open>,
    .bdrv_close = hook<quorum_close>,
    .bdrv_gather_child_options = hook<quorum_gather_child_options>,
    .bdrv_dirname = hook<quorum_dirname>,
    .bdrv_add_child = hook<quorum_add_child>,
    .bdrv_del_child = hook<quorum_del_child>,
    .bdrv_child_perm = hook<quorum_child_perm_of>,
    .bdrv_co_preadv = hook<quorum_co_preadv>,
    .bdrv_co_pwritev = hook<quorum_co_pwritev>,
    .bdrv_co_pwrite_zeroes = hook<quorum_co_pwrite_zeroes>,
    .bdrv_co_block_status = hook<quorum_co_block_status>,
    .bdrv_co_flush = hook<quorum_co_flush>,
    .bdrv_getlength = hook<quorum_getlength>,
};

}  // namespace zova
