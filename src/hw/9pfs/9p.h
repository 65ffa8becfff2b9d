// The 9P2000.L and 9P2000.u server that a transport device embeds: its requests (PDUs), fids, qid mapping and
// the bridge that runs every file-system call on a worker thread.
//
// Everything here runs in coroutines of the main loop, under the global lock, except the driver code inside
// a worker hop; so the lists and tables need no locks of their own. A handler yields only in the bridge and in
// coroutine locks and queues, and re-reads shared state after each.

#pragma once

#include <sys/stat.h>
#include <sys/uio.h>

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/async/co_lock.h"
#include "base/async/mutex.h"
#include "base/util/intrusive_list.h"
#include "host/fsdev/file_ops.h"
#include "host/fsdev/fsdev.h"
#include "host/fsdev/v9fs_marshal.h"

namespace zova {

struct Error;
struct V9fsState;

constexpr int MAX_REQ = 128;
constexpr size_t MAX_TAG_LEN = 31;
constexpr int P9_MAXWELEM = 16;
constexpr uint32_t P9_MIN_MSIZE = 4096;
constexpr uint32_t P9_IOHDRSZ = 24;
constexpr uint16_t P9_NOTAG = UINT16_MAX;
constexpr uint32_t P9_NOFID = UINT32_MAX;
/// How many fids one connection may hold. Each costs the server memory whether or not it is open, so a guest that
/// walked or attached without end would make it allocate without bound; a Linux guest keeps one for each open file
/// and each dentry it caches, far fewer than this even after walking a large tree.
constexpr size_t MAX_FIDS = size_t(1) << 20;
/// How many bytes of extended attributes' values the fids of one connection may hold together. Each attribute
/// fid keeps its whole value, up to 64 KiB, until its clunk, and a table of fids each holding one would be 64 GiB;
/// a client holds one for each getxattr, listxattr or setxattr in progress, and this is a thousand and
/// twenty-four of the largest at once, eight times as many as the requests that the server works on at once.
constexpr uint64_t MAX_XATTR_BYTES = uint64_t(1024) * 65536;
/// How many bytes of paths the fids of one connection may hold together. A fid keeps its file's path for as long as
/// it lives, up to 64 KiB below folders deep enough, and a full table of clones of one such fid would be 64 GiB; a
/// Linux guest's fids name paths of a few dozen bytes, and this is 256 for each fid of a full table.
constexpr uint64_t MAX_FID_PATH_BYTES = uint64_t(256) << 20;

enum P9ProtoVersion : int { V9FS_PROTO_2000U = 1, V9FS_PROTO_2000L = 2 };

enum : uint8_t {
    P9_TLERROR = 6,
    P9_RLERROR,
    P9_TSTATFS = 8,
    P9_RSTATFS,
    P9_TLOPEN = 12,
    P9_RLOPEN,
    P9_TLCREATE = 14,
    P9_RLCREATE,
    P9_TSYMLINK = 16,
    P9_RSYMLINK,
    P9_TMKNOD = 18,
    P9_RMKNOD,
    P9_TRENAME = 20,
    P9_RRENAME,
    P9_TREADLINK = 22,
    P9_RREADLINK,
    P9_TGETATTR = 24,
    P9_RGETATTR,
    P9_TSETATTR = 26,
    P9_RSETATTR,
    P9_TXATTRWALK = 30,
    P9_RXATTRWALK,
    P9_TXATTRCREATE = 32,
    P9_RXATTRCREATE,
    P9_TREADDIR = 40,
    P9_RREADDIR,
    P9_TFSYNC = 50,
    P9_RFSYNC,
    P9_TLOCK = 52,
    P9_RLOCK,
    P9_TGETLOCK = 54,
    P9_RGETLOCK,
    P9_TLINK = 70,
    P9_RLINK,
    P9_TMKDIR = 72,
    P9_RMKDIR,
    P9_TRENAMEAT = 74,
    P9_RRENAMEAT,
    P9_TUNLINKAT = 76,
    P9_RUNLINKAT,
    P9_TVERSION = 100,
    P9_RVERSION,
    P9_TAUTH = 102,
    P9_RAUTH,
    P9_TATTACH = 104,
    P9_RATTACH,
    P9_TERROR = 106,
    P9_RERROR,
    P9_TFLUSH = 108,
    P9_RFLUSH,
    P9_TWALK = 110,
    P9_RWALK,
    P9_TOPEN = 112,
    P9_ROPEN,
    P9_TCREATE = 114,
    P9_RCREATE,
    P9_TREAD = 116,
    P9_RREAD,
    P9_TWRITE = 118,
    P9_RWRITE,
    P9_TCLUNK = 120,
    P9_RCLUNK,
    P9_TREMOVE = 122,
    P9_RREMOVE,
    P9_TSTAT = 124,
    P9_RSTAT,
    P9_TWSTAT = 126,
    P9_RWSTAT,
};

constexpr uint8_t P9_QTDIR = 0x80;
constexpr uint8_t P9_QTSYMLINK = 0x02;
constexpr uint8_t P9_QTFILE = 0x00;

enum : uint32_t {
    P9_STAT_MODE_DIR = 0x80000000,
    P9_STAT_MODE_SYMLINK = 0x02000000,
    P9_STAT_MODE_LINK = 0x01000000,
    P9_STAT_MODE_DEVICE = 0x00800000,
    P9_STAT_MODE_NAMED_PIPE = 0x00200000,
    P9_STAT_MODE_SOCKET = 0x00100000,
    P9_STAT_MODE_SETUID = 0x00080000,
    P9_STAT_MODE_SETGID = 0x00040000,
    P9_STAT_MODE_SETVTX = 0x00010000,
    P9_STAT_MODE_TYPE_BITS = 0x83b00000,
};

/// The 7-byte header as the transport reads it.
struct P9MsgHeader {
    uint32_t size_le;
    uint8_t id;
    uint16_t tag_le;
} __attribute__((packed));
static_assert(sizeof(P9MsgHeader) == 7);

struct V9fsPDU {
    uint32_t size = 0;
    uint16_t tag = 0;
    uint8_t id = 0;
    bool cancelled = false;
    /// Let go of by a reset of its transport while it ran: it ends without a reply.
    bool orphaned = false;
    /// The session (see `V9fsState::session`) that the request came in.
    uint64_t session = 0;
    ZovaCoQueue complete;
    V9fsState* s = nullptr;
    ListLink next;
    uint32_t idx = 0;
};

struct V9fsXattr {
    uint64_t copied_len = 0;
    uint64_t len = 0;
    std::vector<uint8_t> value;
    V9fsString name;
    int flags = 0;
    bool xattrwalk_fid = false;
};

/// A directory fid's lock: a coroutine mutex under 9P2000.u, whose listing runs on the main thread, else a host
/// mutex held on the worker by the batched read.
struct V9fsDirLock {
    int proto_version = 0;
    ZovaCoMutex co_mutex;
    ZovaMutex mutex;
};

/// FID_OPENING: a request that opens the fid or creates through it waits on a worker; until it ends, no other may.
enum : int { FID_REFERENCED = 0x1, FID_NON_RECLAIMABLE = 0x2, FID_OPENING = 0x4 };

struct V9fsFidState {
    int fid_type = P9_FID_NONE;
    uint32_t fid = 0;
    V9fsPath path;
    V9fsFidOpenState fs;
    V9fsFidOpenState fs_reclaim;
    V9fsXattr xattr;
    V9fsDirLock dir_lock;
    int flags = 0;
    int open_flags = 0;
    uint32_t uid = 0;
    int ref = 0;
    bool clunked = false;
    /// The session (see `V9fsState::session`) that made it.
    uint64_t session = 0;
    V9fsFidState* rclm_lst = nullptr;
};

/// Whether a request may open the fid, create through it or make it an extended attribute's: it holds nothing open
/// and no other request is opening it.
inline bool v9fs_fid_may_open(const V9fsFidState* fidp) {
    return fidp->fid_type == P9_FID_NONE && !(fidp->flags & FID_OPENING);
}

/// Marks the fid as being opened while the request that opens it waits on its workers: two requests that opened one
/// fid at once would each leave the host state of their open in it, and one would be lost.
class FidOpening {
public:
    explicit FidOpening(V9fsFidState* fidp) : fidp_(fidp) { fidp_->flags |= FID_OPENING; }
    ~FidOpening() { fidp_->flags &= ~FID_OPENING; }
    FidOpening(const FidOpening&) = delete;
    FidOpening& operator=(const FidOpening&) = delete;

private:
    V9fsFidState* fidp_;
};

/// Whether the fid holds an open file or directory, whose host state the requests that act on one may use.
inline bool v9fs_fid_is_open(const V9fsFidState* fidp) {
    return fidp->fid_type == P9_FID_FILE || fidp->fid_type == P9_FID_DIR;
}

struct V9fsTransport {
    ssize_t (*pdu_vmarshal)(V9fsPDU* pdu, size_t offset, const char* fmt, va_list ap);
    ssize_t (*pdu_vunmarshal)(V9fsPDU* pdu, size_t offset, const char* fmt, va_list ap);
    void (*init_in_iov_from_pdu)(V9fsPDU* pdu, iovec** piov, unsigned* pniov, size_t size);
    void (*init_out_iov_from_pdu)(V9fsPDU* pdu, iovec** piov, unsigned* pniov, size_t size);
    void (*push_and_notify)(V9fsPDU* pdu);
    /// Lets go of the buffers of an orphaned request, which are not answered.
    void (*release)(V9fsPDU* pdu);
};

struct QidKeyHash {
    size_t operator()(const std::pair<uint64_t, uint64_t>& k) const {
        return std::hash<uint64_t>()(k.first * 0x9e3779b97f4a7c15ull ^ k.second);
    }
};

struct QidAffix {
    uint64_t value = 0;
    int bits = 0;
};

struct QidDeviceEntry {
    dev_t dev = 0;
    int prefix_bits = 0;  ///< How many high inode bits form this device's prefix key.
};

struct QidFullEntry {
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t path = 0;
};

struct QidPrefixEntry {
    uint32_t qp_affix_index = 0;
    QidAffix qp_affix;
};

struct V9fsConf {
    std::string tag;
    std::string fsdev_id;
};

struct V9fsState {
    IntrusiveList<V9fsPDU, &V9fsPDU::next> free_list;
    IntrusiveList<V9fsPDU, &V9fsPDU::next> active_list;
    std::unordered_map<uint32_t, V9fsFidState*> fids;
    /// Counts the resets: a request of a session before the last one, which a reset orphaned, neither adds, takes
    /// nor removes a fid of the session after it, nor settles its dialect or root.
    uint64_t session = 0;
    /// The bytes of the values that the connection's attribute fids hold, up to MAX_XATTR_BYTES.
    uint64_t xattr_bytes = 0;
    /// The bytes of the paths that the connection's fids hold, those clunked but still in use among them; see
    /// MAX_FID_PATH_BYTES.
    uint64_t fid_path_bytes = 0;
    const FileOperations* ops = nullptr;
    FsContext ctx;
    std::string tag;
    int proto_version = 0;
    int32_t msize = int32_t(P9_MIN_MSIZE);  ///< The smallest a client may choose, until one has chosen.
    V9fsPDU pdus[MAX_REQ];
    const V9fsTransport* transport = nullptr;
    ZovaCoRwlock rename_lock;
    uint32_t root_fid = P9_NOFID;
    Error* migration_blocker = nullptr;
    V9fsConf fsconf;
    struct stat root_st {};
    dev_t dev_id = 0;
    bool qid_tables_ready = false;
    std::unordered_map<uint64_t, QidDeviceEntry> qpd_table;
    std::unordered_map<std::pair<uint64_t, uint64_t>, QidPrefixEntry, QidKeyHash> qpp_table;
    std::unordered_map<std::pair<uint64_t, uint64_t>, QidFullEntry, QidKeyHash> qpf_table;
    uint64_t qp_ndevices = 0;
    uint16_t qp_affix_next = 1;
    uint64_t qp_fullpath_next = 1;
};

/// A directory entry of the batched read, and its attributes where the read took them.
struct V9fsDirEntry {
    struct dirent dent {};
    std::optional<struct stat> st;
};

// The core.
V9fsPDU* pdu_alloc(V9fsState* s);
void pdu_free(V9fsPDU* pdu);
void pdu_submit(V9fsPDU* pdu, const P9MsgHeader* hdr);
void pdu_complete(V9fsPDU* pdu, ssize_t len);
ssize_t pdu_marshal(V9fsPDU* pdu, size_t offset, const char* fmt, ...);
ssize_t pdu_unmarshal(V9fsPDU* pdu, size_t offset, const char* fmt, ...);
int v9fs_device_realize_common(V9fsState* s, const V9fsTransport* t, Error** errp);
void v9fs_device_unrealize_common(V9fsState* s);
void v9fs_reset(V9fsState* s);
/// Cancels the requests in flight and orphans them, for a reset of the transport that does not wait for them.
void v9fs_orphan_requests(V9fsState* s);
bool is_ro_export(const FsContext* ctx);
/// Whether the request came in the server's current session, not in one that a reset ended since.
inline bool v9fs_in_session(const V9fsPDU* pdu) { return pdu->session == pdu->s->session; }

// Fids. A request of a session that a reset ended gets, adds and detaches none.
V9fsFidState* alloc_fid(V9fsPDU* pdu, uint32_t fid);
/// Why `alloc_fid` gave none: -EINTR for a request of a session before, -EINVAL when the number is in use,
/// -ENFILE when the table is full.
int alloc_fid_error(const V9fsPDU* pdu, uint32_t fid);
/// Whether a fid whose path holds `old_size` bytes may take one of `new_size` within MAX_FID_PATH_BYTES. A request
/// asks before it changes anything, the host's files included; a fid past the bound is refused with -ENFILE where
/// it would be a new fid or walk, with -ENOSPC where a create or a rename would move it.
bool v9fs_fid_path_fits(const V9fsState* s, size_t old_size, size_t new_size);
/// Gives the fid a copy of `path`, counted in the connection's bytes of fid paths. Every change of a fid's path goes
/// through here, so that the count is what the fids hold when they are freed.
void v9fs_fid_set_path(V9fsState* s, V9fsFidState* fidp, const V9fsPath* path);
V9fsFidState* get_fid(V9fsPDU* pdu, uint32_t fid);
int put_fid(V9fsPDU* pdu, V9fsFidState* fidp);
/// Takes back the migration blocker of a mounted export, if there is one.
void v9fs_unblock_migration(V9fsState* s);

/// A reference to a fid, as `get_fid` or `alloc_fid` gave it, that `put_fid` drops when the holder goes out
/// of scope. Empty when the lookup failed.
class FidRef {
public:
    FidRef(V9fsPDU* pdu, V9fsFidState* fidp) : pdu_(pdu), fidp_(fidp) {}
    FidRef(const FidRef&) = delete;
    FidRef& operator=(const FidRef&) = delete;
    ~FidRef() {
        if (fidp_) {
            put_fid(pdu_, fidp_);
        }
    }

    V9fsFidState* get() const { return fidp_; }
    V9fsFidState* operator->() const { return fidp_; }
    explicit operator bool() const { return fidp_ != nullptr; }

private:
    V9fsPDU* pdu_;
    V9fsFidState* fidp_;
};
V9fsFidState* v9fs_fid_detach(V9fsPDU* pdu, uint32_t fid);
int v9fs_fid_reopen(V9fsPDU* pdu, V9fsFidState* f);
int v9fs_pin_fids_of_path(V9fsPDU* pdu, V9fsPath* path);
void v9fs_reclaim_open_fids(V9fsPDU* pdu);
void v9fs_clunk_all_fids(V9fsPDU* pdu);
void v9fs_readdir_lock(V9fsDirLock* dir);
void v9fs_readdir_unlock(V9fsDirLock* dir);

// Open-descriptor accounting, shared by every server of the process.
extern int open_fd_hw;
extern int open_fd_rc;
extern int total_open_fd;

// Qids and attributes.
int qid_from_stat(V9fsPDU* pdu, const struct stat* stbuf, V9fsQID* qidp);
QidAffix qid_suffix_for_index(uint64_t n);
int v9stat_from_stat(V9fsPDU* pdu, V9fsPath* path, const char* basename, const struct stat* stbuf, V9fsStat* v9stat);
int v9stat_l_from_stat(V9fsPDU* pdu, const struct stat* stbuf, V9fsStatL* v9lstat);
uint32_t v9mode_from_host(mode_t mode);
mode_t host_mode_from_v9mode(uint32_t mode, const V9fsString* extension);
int host_flags_from_omode(int8_t mode);
int host_flags_from_dotl(int oflags);
int host_flags_for_lopen(int flags);
int32_t iounit_for_path(V9fsPDU* pdu, V9fsPath* path);
int32_t iounit_from_blksize(V9fsPDU* pdu, int64_t blksize);
void v9fs_stat_free(V9fsStat* stat);

// Requests.
using V9fsHandler = void (*)(V9fsPDU* pdu);
V9fsHandler v9fs_handler_for(uint8_t id);
void v9fs_flush(V9fsPDU* pdu);
int v9fs_rename_fid(V9fsPDU* pdu, V9fsFidState* fidp, uint32_t newdirfid, V9fsString* name);
int v9fs_xattr_fid_finish(V9fsPDU* pdu, V9fsFidState* fidp);

}  // namespace zova
