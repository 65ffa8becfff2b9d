// The host file protocol driver: a regular file, a block device or a CD-ROM drive of the host, read and written in
// worker threads. The requests are in file_posix_io.cpp, and the byte-range locks that keep other processes from
// taking permissions that conflict with ours in file_posix_lock.cpp.

#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/async/aio_context.h"
#include "base/async/thread_pool.h"
#include "base/options/opts.h"
#include "base/trace/trace.h"
#include "base/util/error_report.h"
#include "base/util/file.h"
#include "base/util/format.h"
#include "base/util/host_memory.h"
#include "base/util/iovec.h"
#include "base/util/strings.h"
#include "base/util/units.h"
#include "base/zapi/enum.h"
#include "base/zobject/zdict.h"
#include "host/block/core/block.h"
#include "host/block/protocols/file_posix_internal.h"
#include "host/scsi/pr_manager.h"
#include "schema/block_create.h"
#include "schema/block_info.h"
#include "schema/block_options.h"

namespace zova {
namespace {

// Opens, probes, sizes, creates and closes host images, and publishes the three driver tables at
// the end, whose hooks share one HostFileState per node. Each open hook goes through
// raw_open_common, which turns options into state, stores the descriptor in s->fd and settles what
// the target can do. file_refresh_limits then needs that descriptor and the bs->sg flag set by
// hdev_open, so it can only run after a successful open. A reopen is prepared first and then
// either committed or aborted. Both creation entry points meet in raw_do_create, which uses a
// descriptor of its own and no node state.
ZOVA_TRACE_EVENT(file_hdev_is_sg, "type %d version %d");

/// What a reopen in progress keeps until it commits.
struct HostFileReopenState {
    // These defaults match those passed to the option lookups in file_reopen_prepare, which
    // overwrites both fields before a commit can read them.
    bool drop_cache = true;
    bool check_cache_dropped = false;
};

// Open and reopen both parse against this table. The names must stay equal to the strings used in
// the lookups of raw_open_common and file_reopen_prepare, as nothing ties the two together at
// compile time.
constexpr ZovaOptDesc raw_runtime_opt_descs[] = {
    {"filename", ZOVA_OPT_STR, "File name of the image"},
    {"aio", ZOVA_OPT_STR, "host AIO implementation (threads, native, io_uring)"},
    {"aio-max-batch", ZOVA_OPT_NUMBER, "AIO max batch size (0 = auto handled by AIO backend, default: 0)"},
    {"locking", ZOVA_OPT_STR, "file locking mode (on/off/auto, default: auto)"},
    {"pr-manager", ZOVA_OPT_STR, "id of persistent reservation manager object (default: none)"},
    {"drop-cache", ZOVA_OPT_BOOL, "invalidate page cache during live migration (default: on)"},
    {"x-check-cache-dropped", ZOVA_OPT_BOOL, "check that page cache was dropped on live migration (default: off)"},
};
constinit ZovaOptsGroup raw_runtime_opts{.name = "raw", .desc = raw_runtime_opt_descs};

}  // namespace

/// The access that the open flags ask for; with auto-read-only, write access only while there are writers.
int host_file_parse_open_flags(int bdrv_flags, int open_flags, bool has_writers) {
    // The access mode is a small field, not independent bits, so the old value has to be cleared
    // before a new one is put in. Other flags pass through: O_CLOEXEC with BDRV_O_RDWR and no
    // auto-read-only gives O_CLOEXEC | O_RDWR.
    open_flags &= ~O_ACCMODE;
    // BDRV_O_AUTO_RDONLY takes precedence over BDRV_O_RDWR. With both set and has_writers false
    // the result is O_RDONLY, and it becomes O_RDWR once has_writers is true.
    const bool rdwr = (bdrv_flags & BDRV_O_AUTO_RDONLY) ? has_writers : (bdrv_flags & BDRV_O_RDWR) != 0;
    open_flags |= rdwr ? O_RDWR : O_RDONLY;
    if (bdrv_flags & BDRV_O_NOCACHE) {
        open_flags |= O_DIRECT;
    }
    return open_flags;
}

namespace {

// First step of a reopen: parses the new values into state->opaque and leaves the live settings in
// HostFileState alone, so that an abort has nothing to restore. On success s->reopen_state points
// at the pending request until commit or abort clears it.
int file_reopen_prepare(BlockReopenState* state, BlockReopenQueue*, Error** errp) {
    assert(state && state->bs);
    HostFileState* s = state_of(state->bs);
    auto* rs = state->opaque.make<HostFileReopenState>();
    UniqueOpts opts(zova_opts_create(&raw_runtime_opts, nullptr, false, &error_abort));
    // On a parse failure the state made just above is dropped here, and s->reopen_state has not
    // been set yet, so a failed prepare leaves no trace of itself.
    if (!zova_opts_take_from_dict(opts.get(), state->options.get(), errp)) {
        state->opaque.reset();
        return -EINVAL;
    }
    // An option absent from the new set takes its default, not the value currently in force: a
    // node running with drop-cache=off goes back to on if the reopen options do not mention it.
    rs->drop_cache = zova_opt_take_bool(opts.get(), "drop-cache", true);
    rs->check_cache_dropped = zova_opt_take_bool(opts.get(), "x-check-cache-dropped", false);
    // Every other change is for the block layer to refuse.
    zova_opts_to_dict(opts.get(), state->options.get());
    // The dictionary is handed back holding what this driver did not deal with, and an id entry
    // would look like one more such option.
    zdict_remove(state->options.get(), "id");
    s->reopen_state = state;
    return 0;
}

// Cannot fail, as its return type shows: the parsing was done in file_reopen_prepare. Taking the
// state out of opaque moves ownership here, and it is freed on return.
void file_reopen_commit(BlockReopenState* state) {
    HostFileState* s = state_of(state->bs);
    std::unique_ptr<HostFileReopenState> rs = state->opaque.take<HostFileReopenState>();
    s->drop_cache = rs->drop_cache;
    s->check_cache_dropped = rs->check_cache_dropped;
    s->reopen_state = nullptr;
}

// Drops the prepared values and the pending pointer. The settings in HostFileState were not
// touched by the prepare step, so they stay in force.
void file_reopen_abort(BlockReopenState* state) {
    HostFileState* s = state_of(state->bs);
    state->opaque.reset();
    s->reopen_state = nullptr;
}

constexpr ZovaOptDesc raw_create_opt_descs[] = {
    {BLOCK_OPT_SIZE, ZOVA_OPT_SIZE, "Virtual disk size"},
    {"nocow", ZOVA_OPT_BOOL, "Turn off copy-on-write (valid only on btrfs)"},
    {BLOCK_OPT_PREALLOC, ZOVA_OPT_STR, "Preallocation mode (allowed values: off, falloc, full)"},
    {"extent_size_hint", ZOVA_OPT_SIZE, "Extent size hint for the image file, 0 to disable"},
};
constinit ZovaOptsGroup raw_create_opts{.name = "raw-create-opts", .desc = raw_create_opt_descs};

// Ends with nullptr because the list carries no length. The three driver tables share it.
constexpr const char* file_mutable_opts[] = {"x-check-cache-dropped", nullptr};

void file_parse_filename(const char* filename, ZDict* options, Error**) {
    bdrv_parse_filename_strip_prefix(filename, "file:", options);
}

}  // namespace

/// Whether a descriptor opened for writing can be written: a block device may be read-only.
int host_file_check_writable(int fd) {
    // Only a block device is asked. Any other kind of file, or a descriptor that fstat fails on,
    // yields 0, since the open itself has already checked the permissions on the file.
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISBLK(st.st_mode)) {
        int readonly = 0;
        if (ioctl(fd, BLKROGET, &readonly) < 0) {
            return -errno;
        }
        if (readonly) {
            return -EACCES;
        }
    }
    return 0;
}

namespace {

/// Direct I/O needs aligned requests, except on NFS, where the client does the alignment itself.
bool host_file_needs_alignment(BlockNode* bs, int fd) {
    // Defined here as a long to compare directly with f_type.
    constexpr long NFS_SUPER_MAGIC = 0x6969;
    if (!(bs->open_flags & BDRV_O_NOCACHE)) {
        return false;
    }
    struct statfs buf;
    // A failing fstatfs counts as needing alignment: aligning without need costs some speed, while
    // an unaligned direct request may be refused with EINVAL.
    return fstatfs(fd, &buf) != 0 || buf.f_type != NFS_SUPER_MAGIC;
}

// The common open path. Options are parsed first, while there is no descriptor to give back, so
// those errors simply return. Once s->fd is set, each error must go through the fail lambda, which
// closes the descriptor and resets it to -1.
int raw_open_common(BlockNode* bs, ZDict* options, int bdrv_flags, int open_flags, bool device, Error** errp) {
    const int flags = bdrv_flags;
    auto* s = driver_state<HostFileState>(bs);
    s->is_device = device;
    UniqueOpts opts(zova_opts_create(&raw_runtime_opts, nullptr, false, &error_abort));
    if (!zova_opts_take_from_dict(opts.get(), options, errp)) {
        return -EINVAL;
    }
    // The flag only chooses a default, and an explicit aio option wins over it. BDRV_O_NATIVE_AIO
    // with aio=threads therefore opens with threads.
    const char* aio_default = (flags & BDRV_O_NATIVE_AIO) ? "native" : "threads";
    const char* aio_text = zova_opt_value(opts.get(), "aio");
    const auto aio = zapi_enum_parse<BlockdevAioOptions>(aio_text ? aio_text : aio_default, errp);
    if (!aio) {
        return -EINVAL;
    }
    s->native_aio_requested = *aio == BlockdevAioOptions::BLOCKDEV_AIO_OPTIONS_NATIVE;
    s->aio_max_batch = int64_t(zova_opt_number_value(opts.get(), "aio-max-batch", 0));
    const char* locking_text = zova_opt_value(opts.get(), "locking");
    const auto locking = zapi_enum_parse<OnOffAuto>(locking_text ? locking_text : "auto", errp);
    if (!locking) {
        return -EINVAL;
    }
    // Only an explicit "on" accepts the POSIX fallback, with a warning. POSIX locks belong to the
    // process, and closing any descriptor of the same file drops them all, whereas OFD locks
    // belong to the open file description.
    switch (*locking) {
    case OnOffAuto::ON_OFF_AUTO_ON:
        s->use_lock = true;
        if (!fd_has_ofd_locks()) {
            warn_report_msg("File lock requested but OFD locking syscall is unavailable, "
                            "falling back to POSIX file locks.\n"
                            "Due to the implementation, locks can be lost unexpectedly.");
        }
        break;
    case OnOffAuto::ON_OFF_AUTO_OFF: s->use_lock = false; break;
    // Auto locks only where OFD locks exist and otherwise goes without locking, silently.
    default: s->use_lock = fd_has_ofd_locks(); break;
    }
    // The lookup runs before the file is opened, so an unknown manager id returns without any
    // descriptor to close. The Ref in the state keeps the manager for as long as the state holds
    // it.
    if (const char* pr_manager = zova_opt_value(opts.get(), "pr-manager")) {
        s->pr_mgr = Ref<PRManager>(pr_manager_lookup(pr_manager, errp));
        if (!s->pr_mgr) {
            return -EINVAL;
        }
    }
    const char* filename = zova_opt_value(opts.get(), "filename");
    if (!filename || !*filename) {
        error_set_msg(errp, "The 'file' block driver requires a file name");
        return -EINVAL;
    }
    const std::string path = filename;
    s->drop_cache = zova_opt_bool_value(opts.get(), "drop-cache", true);
    s->check_cache_dropped = zova_opt_bool_value(opts.get(), "x-check-cache-dropped", false);
    // Write access comes with the first writer to an auto-read-only node.
    s->open_flags = host_file_parse_open_flags(flags, open_flags, false);
    const int fd = zova_open(path.c_str(), s->open_flags, errp);
    if (fd < 0) {
        // errno is copied at once because the unlink below may overwrite it. A temporary file is
        // removed on this path as well as in fail, so an unsuccessful open does not leave it
        // behind.
        const int err = errno;
        if (flags & BDRV_O_TEMPORARY) {
            unlink(path.c_str());
        }
        // A read-only file system is reported as -EACCES, so that callers have one code to test
        // for when write access is denied.
        return err == EROFS ? -EACCES : -err;
    }
    s->fd = fd;
    // A failed open is not closed by the block layer.
    const auto fail = [s, flags, &path](int ret) {
        // The descriptor is set to -1 after closing because file_close and file_getlength take a
        // negative value to mean that nothing is open. Without it a later close could hit an
        // unrelated file that had been given the same number.
        zova_close_fd(s->fd);
        s->fd = -1;
        if (flags & BDRV_O_TEMPORARY) {
            unlink(path.c_str());
        }
        return ret;
    };
    // Opening a read-only block device for writing may succeed and only the writes fail, so the
    // device is asked now. A node opened read-only skips this.
    if (s->open_flags & O_RDWR) {
        const int ret = host_file_check_writable(fd);
        if (ret < 0) {
            error_set_errno_msg(errp, -ret, "The device is not writable");
            return fail(ret);
        }
    }
    if (s->native_aio_requested) {
        // TODO(linux-aio): submit through the host's native interface
        error_set_msg(errp, "aio=native was specified, but is not supported in this build.");
        return fail(-EINVAL);
    }
    // Native was refused just above, so this catches what else the enum can parse, such as
    // io_uring. Past this point the mode is threads.
    if (*aio != BlockdevAioOptions::BLOCKDEV_AIO_OPTIONS_THREADS) {
        error_set_msg(errp, "aio=%s is not supported in this build", zapi_enum_name(*aio));
        return fail(-EINVAL);
    }
    struct stat st;
    if (fstat(fd, &st) < 0) {
        const int err = errno;
        error_set_errno_msg(errp, err, "Could not stat file");
        return fail(-err);
    }
    // The two kinds of driver accept disjoint sets of files: a device driver takes character and
    // block devices, the file driver regular files only. A directory, socket or pipe fails in
    // both.
    if (device) {
        if (!S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode)) {
            error_set_msg(errp, "'%s' driver requires '%s' to be either a character or block device",
                          bs->drv->format_name, bs->filename.c_str());
            return fail(-EINVAL);
        }
        // Through the page cache a device's zeroing ioctl is not coherent with what was written before.
        if (S_ISBLK(st.st_mode) && !(flags & BDRV_O_NOCACHE)) {
            s->has_write_zeroes = false;
        }
    } else if (!S_ISREG(st.st_mode)) {
        error_set_msg(errp, "'%s' driver requires '%s' to be a regular file", bs->drv->format_name,
                      bs->filename.c_str());
        return fail(-EINVAL);
    } else {
        // Set for regular files only. For devices the flag keeps the value it had in the fresh
        // state.
        s->has_fallocate = true;
    }
    s->needs_alignment = host_file_needs_alignment(bs, fd);
    if (s->use_lock) {
        // Take nothing yet, but fail early if someone keeps everything to themselves.
        LocalError err;
        if (raw_apply_lock_bytes(s, fd, 0, 0, true, err.out()) < 0) {
            err.forward(errp);
            return fail(-EINVAL);
        }
    }
    // These flags tell the block layer which modifiers the zero-write hook accepts.
    bs->supported_zero_flags = BDRV_REQ_UNMAP_OK | BDRV_REQ_NO_FALLBACK;
    if (S_ISREG(st.st_mode)) {
        // Growing a regular file gives zeros.
        bs->supported_resize_flags = BDRV_REQ_WRITE_ZEROES;
    }
    if (flags & BDRV_O_TEMPORARY) {
        // An overlay nobody else may see: gone from its folder as soon as it is open.
        unlink(path.c_str());
    }
    return 0;
}

int file_open(HostFileState* s, ZDict* options, int flags, Error** errp) {
    BlockNode* bs = s->bs;
    return raw_open_common(bs, options, flags, O_CLOEXEC, false, errp);
}

// Does the common open with the device checks and then looks for a SCSI generic device. A failing
// ioctl there is not an error: it just means the device is an ordinary one, and the open still
// succeeds.
int hdev_open(HostFileState* s, ZDict* options, int flags, Error** errp) {
    BlockNode* bs = s->bs;
    const int ret = raw_open_common(bs, options, flags, O_CLOEXEC, true, errp);
    if (ret < 0) {
        return ret;
    }
    // A SCSI generic device answers both of these.
    struct stat st;
    int sg_version = 0;
    sg_scsi_id scsi_id{};
    if (stat(bs->filename.c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
        ioctl(s->fd, SG_GET_VERSION_NUM, &sg_version) == 0 && ioctl(s->fd, SG_GET_SCSI_ID, &scsi_id) == 0) {
        // raw_probe_alignment skips probing for such a device, and file_refresh_limits reads its
        // limits in other units, so the flag has to be set before either runs.
        bs->sg = true;
        trace_file_hdev_is_sg(scsi_id.scsi_type, sg_version);
    }
    return 0;
}

/// Creates the image file, holding the locks a writer holds while it does so.
int raw_do_create(const char* filename, int64_t size, PreallocMode prealloc, bool nocow,
                  std::optional<uint64_t> extent_size_hint, Error** errp);

// The typed creation path. It passes the size on as given, whereas file_co_create_opts rounds it
// up to 512 bytes.
int raw_co_create(const BlockdevCreateOptions& options, Error** errp) {
    const auto& file = options.u.get<BlockdevCreateOptionsFile>();
    // The hint ends up in a 32-bit field, and the cast in raw_do_create would cut a larger value:
    // 0x100000000 would become 0. The same check stands in file_co_create_opts, and any new caller
    // of raw_do_create needs it too.
    if (file.extent_size_hint && *file.extent_size_hint > 0xffffffff) {
        error_set_msg(errp, "Extent size hint is too large");
        return -EINVAL;
    }
    return raw_do_create(file.filename.c_str(), static_cast<int64_t>(file.size),
                         file.preallocation.value_or(PreallocMode::PREALLOC_MODE_OFF), file.nocow.value_or(false),
                         file.extent_size_hint, errp);
}

int file_co_create_opts(const BlockDriver*, const char* filename, ZovaOpts* opts, Error** errp) {
    if (strncmp(filename, "file:", 5) == 0) {
        filename += 5;
    }
    // The size is rounded up to whole 512-byte sectors: 1000 becomes 1024, 1024 stays, and a
    // missing size gives an empty image.
    const int64_t size = static_cast<int64_t>(align_up(zova_opt_take_size(opts, BLOCK_OPT_SIZE, 0), 512));
    const bool nocow = zova_opt_take_bool(opts, "nocow", false);
    std::optional<uint64_t> extent_size_hint;
    // Looking for the option first keeps "not given" apart from an explicit 0. The former makes
    // raw_do_create use its default of 1 MiB, the latter sets the hint to 0.
    if (zova_opt_find(opts, "extent_size_hint")) {
        extent_size_hint = zova_opt_take_size(opts, "extent_size_hint", 0);
    }
    PreallocMode prealloc = PreallocMode::PREALLOC_MODE_OFF;
    if (const std::optional<std::string> text = zova_opt_take_value(opts, BLOCK_OPT_PREALLOC)) {
        const auto mode = zapi_enum_parse<PreallocMode>(text->c_str(), errp);
        if (!mode) {
            return -EINVAL;
        }
        prealloc = *mode;
    }
    if (extent_size_hint && *extent_size_hint > 0xffffffff) {
        error_set_msg(errp, "Extent size hint is too large");
        return -EINVAL;
    }
    return raw_do_create(filename, size, prealloc, nocow, extent_size_hint, errp);
}

// Deletes by name and leaves s->fd open, so the data stays reachable through the descriptor until
// file_close. A path that cannot be examined or is not a regular file gives -ENOENT, which keeps
// device nodes from being unlinked.
int raw_co_delete_file(HostFileState* s, Error** errp) {
    BlockNode* bs = s->bs;
    struct stat st;
    if (stat(bs->filename.c_str(), &st) < 0 || !S_ISREG(st.st_mode)) {
        error_set_errno_msg(errp, ENOENT, "%s is not a regular file", bs->filename.c_str());
        return -ENOENT;
    }
    if (unlink(bs->filename.c_str()) < 0) {
        const int err = errno;
        error_set_errno_msg(errp, err, "Error when deleting file %s", bs->filename.c_str());
        return -err;
    }
    return 0;
}

// May run on a state that has no descriptor: the sign test and the reset to -1 make a second call
// do nothing.
void file_close(HostFileState* s) {
    if (s->fd >= 0) {
        zova_close_fd(s->fd);
        s->fd = -1;
    }
}

size_t host_page_size() { return size_t(sysconf(_SC_PAGESIZE)); }

}  // namespace

/// The largest alignment direct I/O may ask for.
size_t max_align() { return std::max<size_t>(4096, host_page_size()); }

namespace {

/// Whether a direct read of `len` bytes into `buf` at offset 0 works. Reading past the end of the file, or an
/// error other than EINVAL, counts as working: only EINVAL speaks of alignment.
bool raw_is_io_aligned(int fd, void* buf, size_t len) {
    // errno is meaningful only when pread returned a negative value, hence the order of the two
    // tests. A short read or a read of 0 bytes at the end of the file also passes.
    const ssize_t ret = pread(fd, buf, len, 0);
    return ret >= 0 || errno != EINVAL;
}

}  // namespace

/// Finds the request and buffer alignment that direct I/O on `fd` needs.
void raw_probe_alignment(BlockNode* bs, int fd, Error** errp) {
    HostFileState* s = state_of(bs);
    // Without direct I/O, or on a SCSI generic device, an alignment of 1 means that any offset,
    // length and address will do.
    if (bs->sg || !s->needs_alignment) {
        bs->bl.request_alignment = 1;
        s->buf_align = 1;
        return;
    }
    // From here on 0 stands for "not known yet". Each source below fills in what it can, and
    // whatever is still 0 at the end is an error.
    bs->bl.request_alignment = 0;
    s->buf_align = 0;
    // The device's logical block size, and what the file system says it needs.
    unsigned sector_size = 0;
    // A regular file does not answer this ioctl, so its request alignment stays 0 and is found by
    // XFS's answer or by trial reads.
    if (ioctl(fd, BLKSSZGET, &sector_size) >= 0) {
        bs->bl.request_alignment = sector_size;
    }
    // The kernel fills this in through the ioctl below, so the order and the 32-bit width of the
    // fields are fixed and the three words must stay 12 bytes in all.
    struct XfsDioAttr {
        uint32_t mem_align;
        uint32_t min_io;
        uint32_t max_io;
    } dio{};
    constexpr unsigned long XFS_IOC_DIOINFO = 0x800c581e;
    if (ioctl(fd, XFS_IOC_DIOINFO, &dio) >= 0) {
        // Replaces the sector size if there was one. Only the request size is taken from the
        // answer; the buffer alignment is found by trial reads in either case.
        bs->bl.request_alignment = dio.min_io;
    }

    const size_t align = max_align();
    static constexpr size_t alignments[] = {1, 512, 1024, 2048, 4096};
    if (!bs->bl.request_alignment) {
        // The buffer is aligned to the maximum so that only the length can make a read fail. The
        // lengths are tried in rising order: if 1 fails with EINVAL and 512 works, the answer is
        // 512. If 1 works, align is used, which is 4096 with 4 KiB pages.
        void* buf = zova_memalign(align, align);
        for (size_t a : alignments) {
            if (raw_is_io_aligned(fd, buf, a)) {
                // Every read working says nothing of what is needed: ask for the most.
                bs->bl.request_alignment = uint32_t(a == 1 ? align : a);
                break;
            }
        }
        zova_vfree(buf);
    }
    if (!s->buf_align) {
        // Now the length is fixed at the maximum and the address varies. Twice the space is needed
        // because the largest offset, 4096, plus align bytes must still fit. If buf + 1 fails and
        // buf + 512 works, the answer is 512.
        auto* buf = static_cast<uint8_t*>(zova_memalign(align, 2 * align));
        for (size_t a : alignments) {
            if (raw_is_io_aligned(fd, buf + a, align)) {
                // When even an odd address works, the request alignment is used instead, which is
                // why that one has to be settled first.
                s->buf_align = a == 1 ? bs->bl.request_alignment : a;
                break;
            }
        }
        zova_vfree(buf);
    }
    // The function returns nothing, so errp is how the caller learns of a failure.
    if (!s->buf_align || !bs->bl.request_alignment) {
        error_set_msg(errp, "Could not find working O_DIRECT alignment");
        error_append_hint(errp, "Try cache.direct=off\n");
    }
}

namespace {

/// The most segments a request to the block device `st` may have, from sysfs; -errno when unknown.
int hdev_get_max_segments(const struct stat& st) {
    const std::string path =
        string_printf("/sys/dev/block/%u:%u/queue/max_segments", major(st.st_rdev), minor(st.st_rdev));
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -errno;
    }
    char buf[32];
    ssize_t len;
    // A signal may interrupt the read before any data arrives, and that is no reason to report the
    // limit as unknown. One byte of the buffer is held back for the terminating zero.
    do {
        len = read(fd, buf, sizeof(buf) - 1);
    } while (len < 0 && errno == EINTR);
    // Saved before close, which may change errno.
    const int err = errno;
    close(fd);
    if (len < 0) {
        return -err;
    }
    buf[len] = 0;
    char* end = nullptr;
    errno = 0;
    const long value = strtol(buf, &end, 10);
    // The file must hold one number followed by a newline: "128\n" gives 128, while an empty file
    // or "128 x\n" gives -EIO. errno was cleared beforehand because strtol reports overflow only
    // through it.
    if (errno || end == buf || *end != '\n' || value > INT32_MAX) {
        return -EIO;
    }
    return int(value);
}

void file_refresh_limits(HostFileState* s, Error** errp) {
    BlockNode* bs = s->bs;
    // Worked out again on each refresh because it depends on bs->open_flags, and before the probe,
    // which reads the result.
    s->needs_alignment = host_file_needs_alignment(bs, s->fd);
    raw_probe_alignment(bs, s->fd, errp);
    bs->bl.min_buffer_alignment = s->buf_align;
    // With a buffer alignment of 512 and 4 KiB pages the minimum is 512 and the preferred one
    // 4096. Page alignment is better for direct I/O, though not required.
    bs->bl.opt_buffer_alignment = std::max(s->buf_align, host_page_size());
    bs->bl.max_iov_count = IOV_MAX;

    struct stat st;
    // The limits below are optional hints, so without a file type they are just left as they are.
    if (fstat(s->fd, &st) != 0) {
        return;
    }
    if (bs->sg || S_ISBLK(st.st_mode)) {
        // A block device counts in sectors of 512 bytes, a SCSI generic one in bytes.
        int64_t max_bytes = 0;
        if (S_ISBLK(st.st_mode)) {
            // The type of the variable must match what the kernel writes: an unsigned short for a
            // block device, an int for the SCSI generic driver in the other branch.
            unsigned short sectors = 0;
            if (ioctl(s->fd, BLKSECTGET, &sectors) == 0) {
                max_bytes = int64_t(sectors) * 512;
            }
        } else {
            int bytes = 0;
            if (ioctl(s->fd, BLKSECTGET, &bytes) == 0) {
                max_bytes = bytes;
            }
        }
        // A zero or out-of-range answer leaves the limit unset. A block device can report at most
        // 65535 sectors, 33553920 bytes, so the upper bound matters only for the byte count of a
        // SCSI generic device.
        if (max_bytes > 0 && max_bytes <= 0x7ffffe00) {
            bs->bl.hw_max_transfer = uint64_t(max_bytes);
        }
        int segments = 0;
        if (S_ISCHR(st.st_mode)) {
            if (ioctl(s->fd, SG_GET_SG_TABLESIZE, &segments) != 0) {
                segments = 0;
            }
        } else {
            // May return a negative errno, which the test for a positive count below discards
            // along with 0.
            segments = hdev_get_max_segments(st);
        }
        if (segments > 0) {
            bs->bl.hw_max_iov = segments;
        }
    }
}

int hdev_probe_device(const char* filename) {
    // A CD-ROM drive is the CD-ROM driver's, were it there.
    if (!strncmp(filename, "/dev/cdrom", 10)) {
        return 50;
    }
    struct stat st;
    if (stat(filename, &st) >= 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
        return 100;
    }
    return 0;
}

// Both probes exist to say that the driver has no block sizes or geometry of its own to offer.
int hdev_probe_blocksizes(HostFileState*, BlockSizes*) { return -ENOTSUP; }
int hdev_probe_geometry(HostFileState*, HDGeometry*) { return -ENOTSUP; }

// Works in a fixed order: lock, empty the file, set its attributes, grow it, unlock, close. Each
// step runs only if ret is still 0, except for the last two, which always run so that the locks
// and the descriptor are given back. On failure the file itself stays in place.
int raw_do_create(const char* filename, int64_t size, PreallocMode prealloc, bool nocow,
                  std::optional<uint64_t> extent_size_hint, Error** errp) {
    const int fd = zova_create(filename, O_RDWR | O_CLOEXEC, 0644, errp);
    if (fd < 0) {
        return -errno;
    }
    // Creation writes and resizes, and tolerates anything from others except a resize. One lock
    // call takes the permissions not shared and the other those shared, hence the inversion:
    // ~shared & BLK_PERM_ALL is just BLK_PERM_RESIZE.
    const uint64_t perm = BLK_PERM_WRITE | BLK_PERM_RESIZE;
    const uint64_t shared = BLK_PERM_ALL & ~BLK_PERM_RESIZE;
    int ret = raw_apply_lock_bytes(nullptr, fd, perm, ~shared & BLK_PERM_ALL, false, errp);
    // Our own locks are placed before looking for those of others. In the opposite order two
    // processes could both find the file free and then both go on.
    if (ret == 0) {
        ret = raw_check_lock_bytes(fd, perm, shared, errp);
        if (ret < 0) {
            error_append_hint(errp, "Is another process using the image [%s]?\n", filename);
        }
    }
    if (ret == 0) {
        // Empty first, so that the preallocation covers the whole new length.
        TruncateFailure failure;
        // Waits until the lock check has passed, so that a conflict with another user of the image
        // skips the truncation.
        ret = handle_aiocb_truncate(fd, 0, PreallocMode::PREALLOC_MODE_OFF, &failure);
        if (ret < 0) {
            report_truncate_failure(failure, ret, PreallocMode::PREALLOC_MODE_OFF, errp);
        }
    }
    if (ret == 0) {
        // Has to happen between the two truncations: btrfs honours the attribute only when it is
        // set on a file that has no data yet.
        if (nocow) {
            // Only btrfs has the attribute; elsewhere this does nothing.
            constexpr int FS_NOCOW_ATTR = 0x800000;
            int attr = 0;
            if (ioctl(fd, FS_IOC_GETFLAGS, &attr) == 0) {
                attr |= FS_NOCOW_ATTR;
                ioctl(fd, FS_IOC_SETFLAGS, &attr);
            }
        }
        // Also set while the file is empty, since XFS refuses to change the hint of a file that
        // already has extents. A caller that gives no hint gets 1 MiB, which makes for larger
        // extents and less fragmentation.
        const uint64_t hint = extent_size_hint.value_or(1 * MiB);
        fsxattr attr{};
        int hint_ret = ioctl(fd, FS_IOC_FSGETXATTR, &attr);
        if (hint_ret == 0) {
            attr.fsx_xflags |= FS_XFLAG_EXTSIZE;
            attr.fsx_extsize = uint32_t(hint);
            hint_ret = ioctl(fd, FS_IOC_FSSETXATTR, &attr);
        }
        // Many file systems have no such hint, so failure is never fatal, and it is mentioned only
        // if the caller asked for a non-zero one. A default of 1 MiB that cannot be set passes
        // silently, while an explicit 65536 gives a warning.
        if (hint_ret < 0 && extent_size_hint && hint) {
            warn_report_msg("Failed to set extent size hint: %s", strerror(errno));
        }
        TruncateFailure failure;
        ret = handle_aiocb_truncate(fd, size, prealloc, &failure);
        if (ret < 0) {
            report_truncate_failure(failure, ret, prealloc, errp);
        }
    }
    LocalError unlock_err;
    // Runs on error paths too. A failure here only warns and leaves ret alone, because closing the
    // descriptor is about to release the locks anyway.
    if (raw_apply_lock_bytes(nullptr, fd, 0, 0, true, unlock_err.out()) < 0) {
        unlock_err.warn();
    }
    // Some file systems report a failed write only at close, so the result counts. An earlier
    // error takes precedence, as errp already describes that one.
    if (zova_close_fd(fd) != 0 && ret == 0) {
        ret = -errno;
        error_set_errno_msg(errp, -ret, "Could not close the new file");
    }
    return ret;
}

}  // namespace

// Seeking to the end gives the size of a block device as well, for which st_size from fstat is 0.
// The device is asked anew on each call, so a changed size is seen.
int64_t file_getlength(HostFileState* s) {
    if (s->fd < 0) {
        return -EIO;
    }
    const off_t size = lseek(s->fd, 0, SEEK_END);
    return size < 0 ? -errno : size;
}

namespace {

int64_t file_get_allocated_file_size(HostFileState* s) {
    struct stat st;
    if (fstat(s->fd, &st) < 0) {
        return -errno;
    }
    // st_blocks counts units of 512 bytes whatever the block size of the file system. A sparse
    // file of 1 GiB with 8 such blocks allocated gives 4096.
    return int64_t{st.st_blocks} * 512;
}

// Reports success and leaves the structure as the caller filled it.
int file_get_info(HostFileState*, BlockDriverInfo*) { return 0; }

// Copies the discard counters from the node's state into a new object owned by the caller. The two
// wrappers below differ only in the driver tag they pass.
std::unique_ptr<BlockStatsSpecific> get_specific_stats(BlockNode* bs, BlockdevDriver driver) {
    const HostFileState* s = state_of(bs);
    auto stats = std::make_unique<BlockStatsSpecific>();
    stats->driver = driver;
    BlockStatsSpecificFile file;
    file.discard_nb_ok = s->discard_nb_ok;
    file.discard_nb_failed = s->discard_nb_failed;
    file.discard_bytes_ok = s->discard_bytes_ok;
    stats->u = file;
    return stats;
}

std::unique_ptr<BlockStatsSpecific> file_get_specific_stats(HostFileState* s) {
    BlockNode* bs = s->bs;
    return get_specific_stats(bs, BlockdevDriver::BLOCKDEV_DRIVER_FILE);
}

std::unique_ptr<BlockStatsSpecific> hdev_get_specific_stats(HostFileState* s) {
    BlockNode* bs = s->bs;
    return get_specific_stats(bs, BlockdevDriver::BLOCKDEV_DRIVER_HOST_DEVICE);
}

void file_attach_aio_context(HostFileState*, AioContext*) {}

// ---- Host CD-ROM drives ----

void cdrom_parse_filename(const char* filename, ZDict* options, Error**) {
    bdrv_parse_filename_strip_prefix(filename, "host_cdrom:", options);
}

// Opens the candidate for real, because a name alone does not tell a CD-ROM drive from another
// block device. O_NONBLOCK lets the open succeed with no disc in the drive, and the descriptor is
// closed again whatever the answer.
int cdrom_probe_device(const char* filename) {
    const int fd = zova_open_plain(filename, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    int prio = 0;
    struct stat st;
    // A drive answers for its status even without a disc.
    if (fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && ioctl(fd, CDROM_DRIVE_STATUS, CDSL_CURRENT) >= 0) {
        prio = 100;
    }
    zova_close_fd(fd);
    return prio;
}

int cdrom_open(HostFileState* s, ZDict* options, int flags, Error** errp) {
    BlockNode* bs = s->bs;
    // Without O_NONBLOCK a drive with no disc refuses to open.
    const int ret = raw_open_common(bs, options, flags, O_CLOEXEC | O_NONBLOCK, true, errp);
    if (ret == 0) {
        // Set only after a successful open, on top of what the common path stored.
        s->type = FTYPE_CD;
    }
    return ret;
}

// Only CDS_DISC_OK counts as inserted. An open tray, an empty or not yet ready drive and a failing
// ioctl all give false.
bool cdrom_is_inserted(HostFileState* s) { return ioctl(s->fd, CDROM_DRIVE_STATUS, CDSL_CURRENT) == CDS_DISC_OK; }

// True opens the tray and false pulls it in. Nothing is returned, so a failure shows up only on
// standard error.
void cdrom_eject(HostFileState* s, bool eject_flag) {
    const int fd = s->fd;
    if (eject_flag) {
        if (ioctl(fd, CDROMEJECT, nullptr) < 0) {
            perror("CDROMEJECT");
        }
    } else if (ioctl(fd, CDROMCLOSETRAY, nullptr) < 0) {
        perror("CDROMEJECT");
    }
}

void cdrom_lock_medium(HostFileState* s, bool locked) {
    // Failing to lock the door is harmless: the guest finds out when the disc goes.
    ioctl(s->fd, CDROM_LOCKDOOR, locked ? 1 : 0);
}

}  // namespace

// A const object at namespace scope is otherwise private to its source file. Declaring it extern
// first gives it external linkage, so that other sources can refer to it.
extern const BlockDriver bdrv_file;
const BlockDriver bdrv_file{
    .format_name = "file",
    .state_new = driver_state_new<HostFileState>,
    .state_delete = driver_state_delete<HostFileState>,
    .bdrv_needs_filename = true,
    .protocol_name = "file",
    .create_opts = &raw_create_opts,
    .mutable_opts = file_mutable_opts,
    .bdrv_parse_filename = file_parse_filename,
    .bdrv_reopen_prepare = file_reopen_prepare,
    .bdrv_reopen_commit = file_reopen_commit,
    .bdrv_reopen_abort = file_reopen_abort,
    .bdrv_file_open = hook<file_open>,
    .bdrv_close = hook<file_close>,
    .bdrv_co_create = raw_co_create,
    .bdrv_co_create_opts = file_co_create_opts,
    .bdrv_refresh_limits = hook<file_refresh_limits>,
    .bdrv_has_zero_init = bdrv_has_zero_init_1,
    .bdrv_attach_aio_context = hook<file_attach_aio_context>,
    .bdrv_check_perm = hook<file_check_perm>,
    .bdrv_set_perm = hook<file_set_perm>,
    .bdrv_abort_perm_update = hook<file_abort_perm_update>,
    .bdrv_co_preadv = hook<file_co_preadv>,
    .bdrv_co_pwritev = hook<file_co_pwritev>,
    .bdrv_co_pwrite_zeroes = hook<file_co_pwrite_zeroes>,
    .bdrv_co_pdiscard = hook<file_co_pdiscard>,
    .bdrv_co_copy_range_from = hook<file_co_copy_range_from>,
    .bdrv_co_copy_range_to = hook<file_co_copy_range_to>,
    .bdrv_co_block_status = hook<file_co_block_status>,
    .bdrv_co_invalidate_cache = hook<raw_co_invalidate_cache>,
    .bdrv_co_delete_file = hook<raw_co_delete_file>,
    .bdrv_co_flush_to_disk = hook<file_co_flush_to_disk>,
    .bdrv_co_truncate = hook<file_co_truncate>,
    .bdrv_getlength = hook<file_getlength>,
    .bdrv_get_allocated_file_size = hook<file_get_allocated_file_size>,
    .bdrv_get_info = hook<file_get_info>,
    .bdrv_get_specific_stats = hook<file_get_specific_stats>,
};

extern const BlockDriver bdrv_host_device;
// Shares the read, write, flush and permission hooks with bdrv_file, but zeroes and discards
// through the hdev_ variants and adds ioctl passthrough. There is no zero-init hook, since a
// device keeps whatever was on it before, and creation uses the generic simple helpers.
const BlockDriver bdrv_host_device{
    .format_name = "host_device",
    .state_new = driver_state_new<HostFileState>,
    .state_delete = driver_state_delete<HostFileState>,
    .bdrv_needs_filename = true,
    .protocol_name = "host_device",
    .create_opts = &bdrv_create_opts_simple,
    .mutable_opts = file_mutable_opts,
    .bdrv_probe_device = hdev_probe_device,
    .bdrv_parse_filename = file_parse_filename,
    .bdrv_reopen_prepare = file_reopen_prepare,
    .bdrv_reopen_commit = file_reopen_commit,
    .bdrv_reopen_abort = file_reopen_abort,
    .bdrv_file_open = hook<hdev_open>,
    .bdrv_close = hook<file_close>,
    .bdrv_co_create_opts = bdrv_co_create_opts_simple,
    .bdrv_refresh_limits = hook<file_refresh_limits>,
    .bdrv_attach_aio_context = hook<file_attach_aio_context>,
    .bdrv_probe_blocksizes = hook<hdev_probe_blocksizes>,
    .bdrv_probe_geometry = hook<hdev_probe_geometry>,
    .bdrv_check_perm = hook<file_check_perm>,
    .bdrv_set_perm = hook<file_set_perm>,
    .bdrv_abort_perm_update = hook<file_abort_perm_update>,
    .bdrv_co_preadv = hook<file_co_preadv>,
    .bdrv_co_pwritev = hook<file_co_pwritev>,
    .bdrv_co_pwrite_zeroes = hook<hdev_co_pwrite_zeroes>,
    .bdrv_co_pdiscard = hook<hdev_co_pdiscard>,
    .bdrv_co_copy_range_from = hook<file_co_copy_range_from>,
    .bdrv_co_copy_range_to = hook<file_co_copy_range_to>,
    .bdrv_co_invalidate_cache = hook<raw_co_invalidate_cache>,
    .bdrv_co_flush_to_disk = hook<file_co_flush_to_disk>,
    .bdrv_co_truncate = hook<file_co_truncate>,
    .bdrv_getlength = hook<file_getlength>,
    .bdrv_get_allocated_file_size = hook<file_get_allocated_file_size>,
    .bdrv_get_info = hook<file_get_info>,
    .bdrv_get_specific_stats = hook<hdev_get_specific_stats>,
    .bdrv_co_ioctl = hook<hdev_co_ioctl>,
};

extern const BlockDriver bdrv_host_cdrom;
// Marked as variable in length because the disc can be changed while the node is open. The table
// has no permission, zeroing, discard or copy-range hooks, and adds those for the tray, the door
// lock and the presence of a disc.
const BlockDriver bdrv_host_cdrom{
    .format_name = "host_cdrom",
    .state_new = driver_state_new<HostFileState>,
    .state_delete = driver_state_delete<HostFileState>,
    .bdrv_needs_filename = true,
    .has_variable_length = true,
    .protocol_name = "host_cdrom",
    .create_opts = &bdrv_create_opts_simple,
    .mutable_opts = file_mutable_opts,
    .bdrv_probe_device = cdrom_probe_device,
    .bdrv_parse_filename = cdrom_parse_filename,
    .bdrv_reopen_prepare = file_reopen_prepare,
    .bdrv_reopen_commit = file_reopen_commit,
    .bdrv_reopen_abort = file_reopen_abort,
    .bdrv_file_open = hook<cdrom_open>,
    .bdrv_close = hook<file_close>,
    .bdrv_co_create_opts = bdrv_co_create_opts_simple,
    .bdrv_refresh_limits = hook<file_refresh_limits>,
    .bdrv_attach_aio_context = hook<file_attach_aio_context>,
    .bdrv_co_preadv = hook<file_co_preadv>,
    .bdrv_co_pwritev = hook<file_co_pwritev>,
    .bdrv_co_invalidate_cache = hook<raw_co_invalidate_cache>,
    .bdrv_co_flush_to_disk = hook<file_co_flush_to_disk>,
    .bdrv_co_truncate = hook<file_co_truncate>,
    .bdrv_getlength = hook<file_getlength>,
    .bdrv_get_allocated_file_size = hook<file_get_allocated_file_size>,
    .bdrv_is_inserted = hook<cdrom_is_inserted>,
    .bdrv_eject = hook<cdrom_eject>,
    .bdrv_lock_medium = hook<cdrom_lock_medium>,
    .bdrv_co_ioctl = hook<hdev_co_ioctl>,
};

}  // namespace zova
