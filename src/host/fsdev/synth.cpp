// The "synth" driver's tree: additions under a mutex, lookups and listings under RCU, and the fixed tree that
// the test accelerator exercises the server with.

#include "host/fsdev/synth.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <glib.h>

#include "base/async/lock_guard.h"
#include "base/async/mutex.h"
#include "base/async/rcu.h"
#include "base/util/never_destroyed.h"
#include "machine/cpu/accel.h"

namespace zova {
namespace {

// Serves a tree of V9fsSynthNode objects held in memory, with no host files behind them. A
// V9fsPath here carries the address of a node: synth_name_to_path finds a child by name and stores
// its address, and path_node takes it out again. Once synth_init has run, synth_mkdir and
// synth_add_file add nodes under the mutex, and synth_link publishes them with a release store, so
// lookups and listings need no lock. An open creates a V9fsSynthOpenState that lasts until the
// close; reads and writes go to the callbacks in the node's attributes.
struct V9fsSynthOpenState {
    off_t offset = 0;
    V9fsSynthNode* node = nullptr;
    struct dirent dent;
    // So that any name fits after the record.
    char name_space[256];
};

constinit V9fsSynthNode* synth_root_node = nullptr;
// Made by the first synth_init and kept by later ones. It makes the test for a duplicate name and
// the linking of the new node one step.
constinit ZovaMutex* synth_mutex = nullptr;
// Counts the nodes added by synth_mkdir and synth_add_file, and numbers them: the first gets inode
// 1. The "." and ".." entries reuse an inode and do not count.
constinit int synth_node_count = 0;
// Until synth_init sets this, additions answer EAGAIN, since the mutex may not exist yet.
constinit bool synth_fs = false;

// Made on first use and then kept at one address. synth_init empties the root instead of replacing
// it, so a path that points to it stays valid.
V9fsSynthNode& root() {
    if (!synth_root_node) {
        synth_root_node = new V9fsSynthNode;
        strcpy(synth_root_node->name, "/");
        synth_root_node->own_attr.mode = 0555 | S_IFDIR;
        synth_root_node->own_attr.nlink = 1;
        synth_root_node->attr = &synth_root_node->own_attr;
    }
    return *synth_root_node;
}

// Puts the node at the head, so a listing runs from the newest to the oldest: after A, B and C it
// gives C, B, A. The sibling must be set before the node is published, or a reader that reaches
// the node would lose the rest of the list.
void synth_link(V9fsSynthNode* parent, V9fsSynthNode* node) {
    node->sibling.store(parent->child.load(std::memory_order_relaxed), std::memory_order_relaxed);
    // Published complete: readers walk the list without the mutex.
    parent->child.store(node, std::memory_order_release);
}

// Without `attr` the node is a directory with attributes of its own. With it, the node is a "." or
// ".." entry that points to another directory's attributes, and `mode` and `inode` have no effect.
V9fsSynthNode* v9fs_add_dir_node(V9fsSynthNode* parent, int mode, const char* name, V9fsSynthNodeAttr* attr,
                                 int inode) {
    auto* node = new V9fsSynthNode;
    // Directories are read and search only.
    mode = ((mode & 0777) | S_IFDIR) & ~(S_IWUSR | S_IWGRP | S_IWOTH);
    if (!attr) {
        attr = &node->own_attr;
        attr->inode = inode;
        attr->nlink = 1;
        // A requested 0700 is stored as S_IFDIR | 0500.
        attr->mode = mode;
    }
    // A "." or ".." entry stands for the directory whose attributes it shares.
    attr->nlink++;
    node->attr = attr;
    node->private_data = node;
    g_strlcpy(node->name, name, sizeof(node->name));
    synth_link(parent, node);
    return node;
}

// Strictly less, to leave room for the terminator. Without this test g_strlcpy would shorten a
// long name, and two different names could become equal.
bool synth_name_ok(const char* name) { return name && strlen(name) < sizeof(V9fsSynthNode::name); }

// The caller holds either the mutex, for an addition, or an RCU read guard, for a lookup.
V9fsSynthNode* find_child(V9fsSynthNode* parent, const char* name) {
    for (V9fsSynthNode* n = parent->child.load(std::memory_order_acquire); n;
         n = n->sibling.load(std::memory_order_acquire)) {
        if (!strcmp(n->name, name)) {
            return n;
        }
    }
    return nullptr;
}

// The path's bytes are an address and not text, so the path must come from synth_name_to_path.
// They are copied out because a char buffer need not be aligned for a pointer.
V9fsSynthNode* path_node(V9fsPath* path) {
    V9fsSynthNode* node;
    memcpy(&node, path->data, sizeof(node));
    return node;
}

void synth_fill_statbuf(V9fsSynthNode* node, struct stat* stbuf) {
    // The nanoseconds and the spare fields too: the record goes to the guest.
    memset(stbuf, 0, sizeof(*stbuf));
    stbuf->st_dev = 0;
    stbuf->st_ino = ino_t(node->attr->inode);
    stbuf->st_mode = mode_t(node->attr->mode);
    stbuf->st_nlink = nlink_t(node->attr->nlink);
    stbuf->st_uid = 0;
    stbuf->st_gid = 0;
    stbuf->st_rdev = 0;
    stbuf->st_size = 0;
    stbuf->st_blksize = 0;
    stbuf->st_blocks = 0;
    stbuf->st_atime = 0;
    stbuf->st_mtime = 0;
    stbuf->st_ctime = 0;
}

int synth_lstat(FsContext*, V9fsPath* fs_path, struct stat* stbuf) {
    synth_fill_statbuf(path_node(fs_path), stbuf);
    return 0;
}

int synth_fstat(FsContext*, int, V9fsFidOpenState* fs, struct stat* stbuf) {
    auto* synth_open = static_cast<V9fsSynthOpenState*>(fs->private_data);
    synth_fill_statbuf(synth_open->node, stbuf);
    return 0;
}

// Each open has its own state and so its own offset. open_refs goes up here and down in
// synth_closedir, which also deletes the state.
int synth_opendir(FsContext*, V9fsPath* fs_path, V9fsFidOpenState* fs) {
    V9fsSynthNode* node = path_node(fs_path);
    auto* synth_open = new V9fsSynthOpenState{};
    synth_open->node = node;
    node->open_refs++;
    fs->private_data = synth_open;
    // The server tells an open directory by its stream.
    fs->dir.stream = reinterpret_cast<DIR*>(synth_open);
    return 0;
}

int synth_closedir(FsContext*, V9fsFidOpenState* fs) {
    auto* synth_open = static_cast<V9fsSynthOpenState*>(fs->private_data);
    synth_open->node->open_refs--;
    delete synth_open;
    fs->private_data = nullptr;
    // This was never a real DIR, so it is cleared and not given to the C library; the slots here
    // work from private_data.
    fs->dir.stream = nullptr;
    return 0;
}

off_t synth_telldir(FsContext*, V9fsFidOpenState* fs) {
    return static_cast<V9fsSynthOpenState*>(fs->private_data)->offset;
}

void synth_seekdir(FsContext*, V9fsFidOpenState* fs, off_t off) {
    static_cast<V9fsSynthOpenState*>(fs->private_data)->offset = off;
}

void synth_rewinddir(FsContext* ctx, V9fsFidOpenState* fs) { synth_seekdir(ctx, fs, 0); }

// The offset is an index into the child list, and each call walks there from the head. In the list
// C, B, A an offset of 2 skips two nodes, returns A with d_off 3, and the next call returns null.
// The entry lives in the open state, so the next call overwrites it.
struct dirent* synth_direntry(V9fsSynthOpenState* synth_open) {
    V9fsSynthNode* dir = synth_open->node;
    RcuReadGuard rcu;
    off_t i = 0;
    V9fsSynthNode* node = dir->child.load(std::memory_order_acquire);
    for (; node && i < synth_open->offset; node = node->sibling.load(std::memory_order_acquire)) {
        i++;
    }
    if (!node) {
        return nullptr;
    }
    struct dirent* entry = &synth_open->dent;
    memset(entry, 0, sizeof(*entry));
    strcpy(entry->d_name, node->name);
    entry->d_ino = ino_t(node->attr->inode);
    entry->d_off = synth_open->offset + 1;
    synth_open->offset++;
    return entry;
}

struct dirent* synth_readdir(FsContext*, V9fsFidOpenState* fs) {
    return synth_direntry(static_cast<V9fsSynthOpenState*>(fs->private_data));
}

int synth_open(FsContext*, V9fsPath* fs_path, int, V9fsFidOpenState* fs) {
    V9fsSynthNode* node = path_node(fs_path);
    auto* synth_open = new V9fsSynthOpenState{};
    synth_open->node = node;
    node->open_refs++;
    fs->private_data = synth_open;
    // Open files are told apart from closed ones by a descriptor other than -1.
    fs->fd = 0;
    return 0;
}

int synth_close(FsContext*, V9fsFidOpenState* fs) {
    auto* synth_open = static_cast<V9fsSynthOpenState*>(fs->private_data);
    synth_open->node->open_refs--;
    delete synth_open;
    fs->private_data = nullptr;
    fs->fd = -1;
    return 0;
}

// Calls the node's callback once per element and moves the offset on by what it returns. For two
// elements of 10 bytes, answers of 10 and 4 give 14; 10 and then a failure give 10.
template <bool Write>
ssize_t synth_transfer(V9fsFidOpenState* fs, const iovec* iov, int iovcnt, off_t offset) {
    auto* synth_open = static_cast<V9fsSynthOpenState*>(fs->private_data);
    V9fsSynthNode* node = synth_open->node;
    // Files added without a callback for this direction end up in the EPERM answer below.
    auto callback = Write ? node->attr->write : node->attr->read;
    if (!callback) {
        errno = EPERM;
        return -1;
    }
    ssize_t count = 0;
    for (int i = 0; i < iovcnt; i++) {
        const ssize_t len = callback(iov[i].iov_base, int(iov[i].iov_len), offset, node->private_data);
        // A failure ends the transfer: what moved before it is the result, or the failure with its errno.
        if (len < 0) {
            return count ? count : -1;
        }
        offset += len;
        count += len;
        // A short element ends the transfer.
        if (size_t(len) != iov[i].iov_len) {
            break;
        }
    }
    return count;
}

ssize_t synth_preadv(FsContext*, V9fsFidOpenState* fs, const iovec* iov, int iovcnt, off_t offset) {
    return synth_transfer<false>(fs, iov, iovcnt, offset);
}

ssize_t synth_pwritev(FsContext*, V9fsFidOpenState* fs, const iovec* iov, int iovcnt, off_t offset) {
    return synth_transfer<true>(fs, iov, iovcnt, offset);
}

int synth_statfs(FsContext*, V9fsPath*, struct statfs* stbuf) {
    stbuf->f_type = 0xABCD;
    stbuf->f_bsize = 512;
    stbuf->f_blocks = 0;
    stbuf->f_files = fsfilcnt_t(synth_node_count);
    stbuf->f_namelen = 255;
    return 0;
}

// Without dir_path the lookup starts at the root, and the name "/" stands for the starting
// directory itself. Success replaces the target's content with the address of the node; on failure
// the target keeps what it had.
int synth_name_to_path(FsContext*, V9fsPath* dir_path, const char* name, V9fsPath* target) {
    if (!strcmp(name, ".") || !strcmp(name, "..")) {
        // These are looked up by the server, not here.
        errno = EINVAL;
        return -1;
    }
    V9fsSynthNode* dir_node = dir_path ? path_node(dir_path) : &root();
    V9fsSynthNode* node = nullptr;
    if (!strcmp(name, "/")) {
        node = dir_node;
    } else {
        RcuReadGuard rcu;
        node = find_child(dir_node, name);
        if (!node) {
            errno = ENOENT;
            return -1;
        }
    }
    // dir_path has been decoded by now, so the call also works when target is the same object.
    v9fs_path_free(target);
    target->data = static_cast<char*>(g_malloc(sizeof(void*)));
    memcpy(target->data, &node, sizeof(void*));
    target->size = sizeof(void*);
    return 0;
}

int synth_enosys() {
    errno = ENOSYS;
    return -1;
}
int synth_eperm() {
    errno = EPERM;
    return -1;
}
int synth_enotsup() {
    errno = EOPNOTSUPP;
    return -1;
}

// The fixed tree of the test accelerator. Each file's argument is the export's context.

ssize_t v9fs_synth_ztest_write(void*, int, off_t, void*) { return 1; }

ssize_t v9fs_synth_ztest_flush_write(void* buf, int, off_t, void*) {
    // A nonzero first byte keeps the write pending until the request is flushed.
    if (static_cast<char*>(buf)[0]) {
        errno = EINTR;
        return -1;
    }
    return 1;
}

// Each synth_mkdir writes its result into `node`, the parent of the next round, so the directories
// nest as WALK0/WALK1 and so on to WALK15, with the first under the root. ReadDirDir lists 102
// entries: its 100 files, "." and "..".
void v9fs_synth_ztest_init(FsContext* ctx) {
    V9fsSynthNode* node = nullptr;
    int ret;
    for (int i = 0; i < 16; i++) {
        char name[32];
        snprintf(name, sizeof(name), "WALK%d", i);
        ret = synth_mkdir(node, 0700, name, &node);
        assert(!ret);
    }
    ret = synth_add_file(nullptr, 0, "LOPEN", nullptr, nullptr, ctx);
    assert(!ret);
    ret = synth_add_file(nullptr, 0, "WRITE", nullptr, v9fs_synth_ztest_write, ctx);
    assert(!ret);
    ret = synth_add_file(nullptr, 0, "FLUSH", nullptr, v9fs_synth_ztest_flush_write, ctx);
    assert(!ret);
    V9fsSynthNode* dir = nullptr;
    ret = synth_mkdir(nullptr, 0700, "ReadDirDir", &dir);
    assert(!ret);
    for (int i = 0; i < 100; i++) {
        char name[32];
        snprintf(name, sizeof(name), "ReadDirFile%d", i);
        ret = synth_add_file(dir, 0, name, nullptr, nullptr, ctx);
        assert(!ret);
    }
}

/// Nodes of an earlier init: never freed, since a reader may still walk them.
constinit NeverDestroyed<std::vector<V9fsSynthNode*>> synth_retired;

// Each call starts with an empty tree. The root's direct children are recorded before the list is
// cut, and deeper nodes stay reachable through them.
int synth_init(FsContext* ctx, Error**) {
    V9fsSynthNode& r = root();
    for (V9fsSynthNode* n = r.child.load(); n; n = n->sibling.load()) {
        synth_retired->push_back(n);
    }
    r.child.store(nullptr);
    r.own_attr.nlink = 1;
    if (!synth_mutex) {
        synth_mutex = new ZovaMutex;
    }
    // The root's ".." is the root.
    v9fs_add_dir_node(&r, r.attr->mode, "..", r.attr, r.attr->inode);
    v9fs_add_dir_node(&r, r.attr->mode, ".", r.attr, r.attr->inode);
    // Must come before the test tree is built, because synth_mkdir and synth_add_file would answer
    // EAGAIN without it.
    synth_fs = true;
    if (ztest_enabled()) {
        v9fs_synth_ztest_init(ctx);
    }
    return 0;
}

}  // namespace

// Returns 0 or a positive errno, unlike the slots, which return -1 and set errno. `result` is
// written on success alone. A null parent means the root.
int synth_mkdir(V9fsSynthNode* parent, int mode, const char* name, V9fsSynthNode** result) {
    if (!synth_fs) {
        return EAGAIN;
    }
    if (!name || !synth_name_ok(name)) {
        return EINVAL;
    }
    if (!parent) {
        parent = &root();
    }
    LockGuard guard(*synth_mutex);
    if (find_child(parent, name)) {
        return EEXIST;
    }
    V9fsSynthNode* node = v9fs_add_dir_node(parent, mode, name, nullptr, ++synth_node_count);
    // ".." shares the parent's attributes and "." the new node's own. As each goes to the head, a
    // new directory lists "." and then "..", and children added later come before both.
    v9fs_add_dir_node(node, mode, "..", parent->attr, parent->attr->inode);
    v9fs_add_dir_node(node, mode, ".", node->attr, node->attr->inode);
    *result = node;
    return 0;
}

// Reports like synth_mkdir. `read` and `write` may each be null. `arg` is handed to the callbacks
// at each transfer and is not freed here, so it must live as long as the node can be used.
int synth_add_file(V9fsSynthNode* parent, int mode, const char* name, SynthRead read, SynthWrite write, void* arg) {
    if (!synth_fs) {
        return EAGAIN;
    }
    if (!name || !synth_name_ok(name)) {
        return EINVAL;
    }
    if (!parent) {
        parent = &root();
    }
    LockGuard guard(*synth_mutex);
    if (find_child(parent, name)) {
        return EEXIST;
    }
    auto* node = new V9fsSynthNode;
    node->attr = &node->own_attr;
    node->attr->inode = ++synth_node_count;
    node->attr->nlink = 1;
    node->attr->read = read;
    node->attr->write = write;
    // Keeps the nine permission bits and sets the type: 0644 becomes S_IFREG | 0644.
    node->attr->mode = (mode & 0777) | S_IFREG;
    node->private_data = arg;
    g_strlcpy(node->name, name, sizeof(node->name));
    synth_link(parent, node);
    return 0;
}

// Slots that would change the tree fail with EPERM or ENOSYS, and the attribute slots with
// EOPNOTSUPP. utimensat and fsync do nothing and report success. There is no cleanup slot: the
// tree outlives the export.
const FileOperations synth_ops = {
    .parse_opts = nullptr,
    .init = synth_init,
    .cleanup = nullptr,
    .lstat = synth_lstat,
    .readlink = [](FsContext*, V9fsPath*, char*, size_t) -> ssize_t { return synth_enosys(); },
    .chmod = [](FsContext*, V9fsPath*, FsCred*) { return synth_eperm(); },
    .chown = [](FsContext*, V9fsPath*, FsCred*) { return synth_eperm(); },
    .mknod = [](FsContext*, V9fsPath*, const char*, FsCred*) { return synth_eperm(); },
    .utimensat = [](FsContext*, V9fsPath*, const struct timespec*) { return 0; },
    .remove = [](FsContext*, const char*) { return synth_eperm(); },
    .symlink = [](FsContext*, const char*, V9fsPath*, const char*, FsCred*) { return synth_eperm(); },
    .link = [](FsContext*, V9fsPath*, V9fsPath*, const char*) { return synth_eperm(); },
    .setuid = nullptr,
    .close = synth_close,
    .closedir = synth_closedir,
    .opendir = synth_opendir,
    .open = synth_open,
    .open2 = [](FsContext*, V9fsPath*, const char*, int, FsCred*, V9fsFidOpenState*) { return synth_enosys(); },
    .rewinddir = synth_rewinddir,
    .telldir = synth_telldir,
    .readdir = synth_readdir,
    .seekdir = synth_seekdir,
    .preadv = synth_preadv,
    .pwritev = synth_pwritev,
    .mkdir = [](FsContext*, V9fsPath*, const char*, FsCred*) { return synth_eperm(); },
    .fstat = synth_fstat,
    .rename = [](FsContext*, const char*, const char*) { return synth_eperm(); },
    .truncate = [](FsContext*, V9fsPath*, off_t) { return synth_enosys(); },
    .fsync = [](FsContext*, int, V9fsFidOpenState*, int) { return 0; },
    .statfs = synth_statfs,
    .lgetxattr = [](FsContext*, V9fsPath*, const char*, void*, size_t) -> ssize_t { return synth_enotsup(); },
    .llistxattr = [](FsContext*, V9fsPath*, void*, size_t) -> ssize_t { return synth_enotsup(); },
    .lsetxattr = [](FsContext*, V9fsPath*, const char*, void*, size_t, int) { return synth_enotsup(); },
    .lremovexattr = [](FsContext*, V9fsPath*, const char*) { return synth_enotsup(); },
    .name_to_path = synth_name_to_path,
    .renameat = [](FsContext*, V9fsPath*, const char*, V9fsPath*, const char*) { return synth_eperm(); },
    .unlinkat = [](FsContext*, V9fsPath*, const char*, int) { return synth_eperm(); },
};

}  // namespace zova
