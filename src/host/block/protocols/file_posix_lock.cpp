// The host file driver's permissions: byte-range locks on the image, one byte for each permission a user takes and
// one for each it does not share, that keep other processes from taking permissions in conflict with ours, and the
// descriptor with the access that new permissions need, taken in the steps of a permission change.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/file.h"
#include "host/block/core/block.h"
#include "host/block/protocols/file_posix_internal.h"

namespace zova {
namespace {

constexpr int LOCK_PERM_BASE = 100;
constexpr int LOCK_SHARED_BASE = 200;
constexpr int PERM_BITS = 4;

const char* perm_name(int bit) {
    static constexpr const char* names[] = {"consistent read", "write", "write unchanged", "resize"};
    return names[bit];
}
}  // namespace

/// Holds the shared locks on the bytes for `perm_lock_bits` and `shared_perm_lock_bits` (the permissions
/// this user does not share); with `unlock` also drops those it no longer wants.
int raw_apply_lock_bytes(HostFileState* s, int fd, uint64_t perm_lock_bits, uint64_t shared_perm_lock_bits, bool unlock,
                         Error** errp) {
    for (int pass = 0; pass < 2; pass++) {
        const uint64_t wanted = pass == 0 ? perm_lock_bits : shared_perm_lock_bits;
        const int base = pass == 0 ? LOCK_PERM_BASE : LOCK_SHARED_BASE;
        uint64_t* locked = s ? (pass == 0 ? &s->locked_perm : &s->locked_shared_perm) : nullptr;
        for (int i = 0; i < PERM_BITS; i++) {
            const uint64_t bit = uint64_t{1} << i;
            const bool is_locked = locked ? (*locked & bit) != 0 : unlock;
            const int off = base + i;
            if ((wanted & bit) && !is_locked) {
                const int ret = fd_lock_range_shared_or_exclusive(fd, off, 1, false);
                if (ret < 0) {
                    if (ret == -EAGAIN || ret == -EACCES) {
                        error_set_msg(errp, "Failed to lock byte %d", off);
                    } else {
                        error_set_errno_msg(errp, -ret, "Failed to lock byte %d", off);
                    }
                    return ret;
                }
                if (locked) {
                    *locked |= bit;
                }
            } else if (unlock && is_locked && !(wanted & bit)) {
                const int ret = fd_unlock_range(fd, off, 1);
                if (ret < 0) {
                    error_set_errno_msg(errp, -ret, "Failed to unlock byte %d", off);
                    return ret;
                }
                if (locked) {
                    *locked &= ~bit;
                }
            }
        }
    }
    return 0;
}

/// Fails when another user holds a lock that `perm` and `shared` cannot live with.
int raw_check_lock_bytes(int fd, uint64_t perm, uint64_t shared, Error** errp) {
    for (int i = 0; i < PERM_BITS; i++) {
        const uint64_t bit = uint64_t{1} << i;
        if (perm & bit) {
            const int ret = fd_lock_range_test(fd, LOCK_SHARED_BASE + i, 1, true);
            if (ret < 0) {
                if (ret == -EAGAIN || ret == -EACCES) {
                    error_set_msg(errp, "Failed to get \"%s\" lock", perm_name(i));
                } else {
                    error_set_errno_msg(errp, -ret, "Failed to get \"%s\" lock", perm_name(i));
                }
                return ret;
            }
        }
    }
    for (int i = 0; i < PERM_BITS; i++) {
        const uint64_t bit = uint64_t{1} << i;
        if (!(shared & bit)) {
            const int ret = fd_lock_range_test(fd, LOCK_PERM_BASE + i, 1, true);
            if (ret < 0) {
                if (ret == -EAGAIN || ret == -EACCES) {
                    error_set_msg(errp, "Failed to get shared \"%s\" lock", perm_name(i));
                } else {
                    error_set_errno_msg(errp, -ret, "Failed to get shared \"%s\" lock", perm_name(i));
                }
                return ret;
            }
        }
    }
    return 0;
}
namespace {

bool locking_applies(BlockNode* bs) {
    const HostFileState* s = state_of(bs);
    return s->use_lock && !(bs->open_flags & BDRV_O_INACTIVE);
}

void lock_reset(BlockNode* bs) {
    HostFileState* s = state_of(bs);
    LocalError err;
    if (raw_apply_lock_bytes(s, s->fd, s->perm, ~s->shared_perm & BLK_PERM_ALL, true, err.out()) < 0) {
        err.warn();
    }
}

enum class LockPhase { Prepare, Commit, Abort };

/// Takes or drops the locks of a permission change: Prepare takes what the change adds and checks it against
/// other users, Commit drops what is no longer needed, Abort goes back to the committed permissions. Only
/// Prepare fails; the others warn.
int host_file_lock_phase(BlockNode* bs, LockPhase phase, uint64_t perm, uint64_t shared, Error** errp) {
    HostFileState* s = state_of(bs);
    if (!locking_applies(bs)) {
        return 0;
    }
    if (phase == LockPhase::Abort) {
        lock_reset(bs);
        return 0;
    }
    if (phase == LockPhase::Commit) {
        LocalError err;
        if (raw_apply_lock_bytes(s, s->fd, perm, ~shared & BLK_PERM_ALL, true, err.out()) < 0) {
            err.warn();
        }
        return 0;
    }
    if (!(perm & ~s->perm) && !(s->shared_perm & ~shared)) {
        return 0;
    }
    int ret = raw_apply_lock_bytes(s, s->fd, s->perm | perm, ~(s->shared_perm & shared) & BLK_PERM_ALL, false, errp);
    if (ret == 0) {
        ret = raw_check_lock_bytes(s->fd, perm, shared, errp);
        if (ret < 0) {
            error_append_hint(errp, "Is another process using the image [%s]?\n", bs->filename.c_str());
        }
    }
    if (ret < 0) {
        lock_reset(bs);
    }
    return ret;
}

/// A descriptor with the access the new permissions need: the current one, or a new one.
int raw_reconfigure_getfd(BlockNode* bs, uint64_t perm, Error** errp) {
    HostFileState* s = state_of(bs);
    const int bdrv_flags = s->reopen_state ? s->reopen_state->flags : bs->open_flags;
    const bool has_writers = perm & (BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED | BLK_PERM_RESIZE);
    // A drive without a disc opens only without blocking.
    const int base_flags = O_CLOEXEC | (s->type == FTYPE_CD ? O_NONBLOCK : 0);
    const int open_flags = host_file_parse_open_flags(bdrv_flags, base_flags, has_writers);
    if (open_flags == s->open_flags) {
        return s->fd < 0 ? -EIO : s->fd;
    }
    int fd = -1;
    constexpr int fcntl_flags = O_APPEND | O_NONBLOCK | O_NOATIME;
    if (s->fd >= 0 && ((open_flags ^ s->open_flags) & ~fcntl_flags) == 0) {
        // Only status flags differ: a duplicate with them changed will do.
        fd = zova_dup_cloexec(s->fd);
        if (fd >= 0) {
            const int fl = fcntl(fd, F_GETFL);
            if (fl < 0 || fcntl(fd, F_SETFL, (fl & ~fcntl_flags) | (open_flags & fcntl_flags)) < 0) {
                zova_close_fd(fd);
                fd = -1;
            }
        }
    }
    if (fd < 0) {
        fd = zova_open_plain(bs->filename.c_str(), open_flags);
    }
    if (fd < 0) {
        const int err = errno;
        // Giving up write access needs no new descriptor: when the file cannot be opened again (it may have gone
        // from its folder), the current one serves, with more access than is needed. Letting go of a disk must
        // not fail.
        if (!has_writers && s->fd >= 0 && (s->open_flags & O_ACCMODE) == O_RDWR &&
            (open_flags & ~O_ACCMODE) == (s->open_flags & ~O_ACCMODE)) {
            return s->fd;
        }
        error_set_errno_msg(errp, err, "Could not reopen file");
        return -err;
    }
    if (open_flags & O_RDWR) {
        const int ret = host_file_check_writable(fd);
        if (ret < 0) {
            error_set_errno_msg(errp, -ret, "The device is not writable");
            zova_close_fd(fd);
            return ret;
        }
    }
    LocalError err;
    raw_probe_alignment(bs, fd, err.out());
    if (err) {
        err.forward(errp);
        zova_close_fd(fd);
        return -EINVAL;
    }
    s->perm_change_fd = fd;
    s->perm_change_flags = open_flags;
    return fd;
}
}  // namespace

int file_check_perm(HostFileState* s, uint64_t perm, uint64_t shared, Error** errp) {
    BlockNode* bs = s->bs;
    if (s->perm_change_fd >= 0) {
        // Checked again before the last check was applied or undone: its descriptor, and the locks it holds,
        // would stand in the way of this one.
        zova_close_fd(std::exchange(s->perm_change_fd, -1));
    }
    const int fd = raw_reconfigure_getfd(bs, perm, errp);
    if (fd < 0) {
        return fd;
    }
    int ret = host_file_lock_phase(bs, LockPhase::Prepare, perm, shared, errp);
    if (ret == 0 && s->perm_change_fd >= 0 && locking_applies(bs)) {
        // The new descriptor must hold the locks too before the old one lets them go.
        ret = raw_apply_lock_bytes(nullptr, s->perm_change_fd, perm, ~shared & BLK_PERM_ALL, false, errp);
        if (ret < 0) {
            host_file_lock_phase(bs, LockPhase::Abort, 0, 0, nullptr);
        }
    }
    if (ret < 0 && s->perm_change_fd >= 0) {
        zova_close_fd(std::exchange(s->perm_change_fd, -1));
    }
    return ret;
}

void file_set_perm(HostFileState* s, uint64_t perm, uint64_t shared) {
    BlockNode* bs = s->bs;
    if (s->perm_change_fd >= 0 && s->perm_change_fd != s->fd) {
        zova_close_fd(s->fd);
        s->fd = std::exchange(s->perm_change_fd, -1);
        s->open_flags = s->perm_change_flags;
        // A fresh descriptor holds only what it was given.
        s->locked_perm = locking_applies(bs) ? perm : 0;
        s->locked_shared_perm = locking_applies(bs) ? ~shared & BLK_PERM_ALL : 0;
    }
    s->perm_change_fd = -1;
    host_file_lock_phase(bs, LockPhase::Commit, perm, shared, nullptr);
    s->perm = perm;
    s->shared_perm = shared;
}

void file_abort_perm_update(HostFileState* s) {
    BlockNode* bs = s->bs;
    if (s->perm_change_fd >= 0) {
        zova_close_fd(std::exchange(s->perm_change_fd, -1));
    }
    host_file_lock_phase(bs, LockPhase::Abort, 0, 0, nullptr);
}

}  // namespace zova
