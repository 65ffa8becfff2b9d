// Extended attributes through fids: Txattrwalk fetches a value or the list of names for reading, Txattrcreate
// collects a new value through writes, which the clunk applies.

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <glib.h>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/iovec.h"
#include "base/util/scope_guard.h"
#include "hw/9pfs/9p.h"
#include "hw/9pfs/coth.h"
#include "hw/9pfs/handlers.h"
#include "machine/runstate/hooks.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(v9fs_xattrwalk, "tag %d id %d fid %d newfid %d name %s");
ZOVA_TRACE_EVENT(v9fs_xattrwalk_return, "tag %d id %d size %ld");
ZOVA_TRACE_EVENT(v9fs_xattrcreate, "tag %d id %d fid %d name %s size %ld flags %d");

}  // namespace

// ---- extended attributes ----

namespace {

/// The value of the named attribute, or with an empty name the list of all names, into `buf`; with no buffer,
/// the size it needs.
int xattr_fetch(V9fsPDU* pdu, V9fsPath* path, V9fsString* name, void* buf, size_t len) {
    return name->size ? v9fs_co_lgetxattr(pdu, path, name, buf, len) : v9fs_co_llistxattr(pdu, path, buf, len);
}

/// Whether the connection's attribute fids may hold a value of `size` bytes more.
bool xattr_value_fits(const V9fsState* s, uint64_t size) { return size <= MAX_XATTR_BYTES - s->xattr_bytes; }

/// Gives an attribute fid its value, zeroed, and counts it against the connection's budget.
void xattr_value_assign(V9fsState* s, V9fsXattr* xattr, uint64_t size) {
    xattr->value.assign(size_t(size), 0);
    s->xattr_bytes += size;
}

/// The reply length of a Txattrwalk, or its error.
ssize_t xattrwalk(V9fsPDU* pdu, uint32_t fid, uint32_t newfid, V9fsString* name) {
    const FidRef file_fidp(pdu, get_fid(pdu, fid));
    if (!file_fidp) {
        return -ENOENT;
    }
    if (!v9fs_fid_path_fits(pdu->s, 0, file_fidp->path.size)) {
        return -ENFILE;
    }
    const FidRef xattr_fidp(pdu, alloc_fid(pdu, newfid));
    if (!xattr_fidp) {
        return alloc_fid_error(pdu, newfid);
    }
    v9fs_fid_set_path(pdu->s, xattr_fidp.get(), &file_fidp->path);
    const int64_t size = xattr_fetch(pdu, &xattr_fidp->path, name, nullptr, 0);
    if (size < 0) {
        v9fs_fid_detach(pdu, xattr_fidp->fid);
        return size;
    }
    if (!xattr_value_fits(pdu->s, uint64_t(size))) {
        v9fs_fid_detach(pdu, xattr_fidp->fid);
        return -ENOMEM;
    }
    V9fsXattr& xattr = xattr_fidp->xattr;
    xattr_fidp->fs.xattr = &xattr;
    xattr_fidp->fid_type = P9_FID_XATTR;
    xattr.len = uint64_t(size);
    xattr.xattrwalk_fid = true;
    xattr_value_assign(pdu->s, &xattr, uint64_t(size));
    if (size) {
        const int err = xattr_fetch(pdu, &xattr_fidp->path, name, xattr.value.data(), size_t(size));
        if (err < 0) {
            v9fs_fid_detach(pdu, xattr_fidp->fid);
            return err;
        }
    }
    const ssize_t err = pdu_marshal(pdu, 7, "q", uint64_t(size));
    if (err < 0) {
        return err;
    }
    trace_v9fs_xattrwalk_return(pdu->tag, pdu->id, long(size));
    return err + 7;
}

/// The reply length of a Txattrcreate, or its error.
ssize_t xattrcreate(V9fsPDU* pdu, uint32_t fid, V9fsString* name, uint64_t size, uint32_t flags) {
    if (flags & ~uint32_t(XATTR_CREATE | XATTR_REPLACE)) {
        return -EINVAL;
    }
    int p9_flags = 0;
    if (flags & 1) {
        p9_flags |= XATTR_CREATE;
    }
    if (flags & 2) {
        p9_flags |= XATTR_REPLACE;
    }
    if (size > P9_XATTR_SIZE_MAX) {
        return -E2BIG;
    }
    const FidRef fidp(pdu, get_fid(pdu, fid));
    if (!fidp) {
        return -EINVAL;
    }
    if (!v9fs_fid_may_open(fidp.get())) {
        return -EINVAL;
    }
    if (!xattr_value_fits(pdu->s, size)) {
        return -ENOSPC;
    }
    // The fid itself collects the value, which its clunk applies.
    V9fsXattr& xattr = fidp->xattr;
    fidp->fid_type = P9_FID_XATTR;
    fidp->fs.xattr = &xattr;
    xattr.copied_len = 0;
    xattr.xattrwalk_fid = false;
    xattr.len = size;
    xattr.flags = p9_flags;
    v9fs_string_init(&xattr.name);
    v9fs_string_copy(&xattr.name, name);
    xattr_value_assign(pdu->s, &xattr, size);
    return 7;
}

}  // namespace

void v9fs_xattrwalk(V9fsPDU* pdu) {
    uint32_t fid, newfid;
    ScopedV9fsString name;
    ssize_t err = pdu_unmarshal(pdu, 7, "dds", &fid, &newfid, name.get());
    if (err >= 0) {
        trace_v9fs_xattrwalk(pdu->tag, pdu->id, int(fid), int(newfid), name.str.data);
        err = xattrwalk(pdu, fid, newfid, name.get());
    }
    pdu_complete(pdu, err);
}

void v9fs_xattrcreate(V9fsPDU* pdu) {
    uint32_t fid, flags;
    uint64_t size;
    ScopedV9fsString name;
    ssize_t err = pdu_unmarshal(pdu, 7, "dsqd", &fid, name.get(), &size, &flags);
    if (err >= 0) {
        trace_v9fs_xattrcreate(pdu->tag, pdu->id, int(fid), name.str.data, long(size), int(flags));
        err = xattrcreate(pdu, fid, name.get(), size, flags);
    }
    pdu_complete(pdu, err);
}

int v9fs_xattr_fid_read(V9fsPDU* pdu, V9fsFidState* fidp, uint64_t off, uint32_t max_count) {
    const V9fsXattr& xattr = fidp->xattr;
    const uint64_t read_count = std::min<uint64_t>(off <= xattr.len ? xattr.len - off : 0, max_count);
    ssize_t err = pdu_marshal(pdu, 7, "d", uint32_t(read_count));
    if (err < 0) {
        return int(err);
    }
    iovec* iov;
    unsigned niov;
    pdu->s->transport->init_in_iov_from_pdu(pdu, &iov, &niov, 11 + read_count);
    if (read_count) {
        err = v9fs_iov_from_buf(iov, niov, 11, xattr.value.data() + off, read_count);
        if (err < 0) {
            return int(err);
        }
    }
    return int(7 + 4 + read_count);
}

int v9fs_xattr_fid_write(V9fsPDU* pdu, V9fsFidState* fidp, uint64_t off, uint32_t count, const iovec* sg, int cnt) {
    V9fsXattr& xattr = fidp->xattr;
    if (off > xattr.len) {
        return -ENOSPC;
    }
    uint64_t write_count = std::min<uint64_t>(xattr.len - off, count);
    const ssize_t err = pdu_marshal(pdu, 7, "d", uint32_t(write_count));
    if (err < 0) {
        return int(err);
    }
    xattr.copied_len += write_count;
    // Counts what was written, not where: a client that writes a range twice leaves a hole.
    for (int i = 0; i < cnt && write_count; i++) {
        const size_t to_copy = std::min<uint64_t>(sg[i].iov_len, write_count);
        memcpy(xattr.value.data() + off, sg[i].iov_base, to_copy);
        off += to_copy;
        write_count -= to_copy;
    }
    return int(7 + err);
}

namespace {

/// What the clunk of an attribute fid replies: a walk fid only held a copy; a create fid sets its value, or
/// with length 0 removes the attribute, once every byte of it was written, and is dropped otherwise.
int xattr_fid_apply(V9fsPDU* pdu, V9fsFidState* fidp) {
    V9fsXattr& xattr = fidp->xattr;
    if (xattr.xattrwalk_fid) {
        return 0;
    }
    const ScopeGuard free_name([&] { v9fs_string_free(&xattr.name); });
    if (xattr.len != xattr.copied_len) {
        return -EINVAL;
    }
    if (xattr.len) {
        return v9fs_co_lsetxattr(pdu, &fidp->path, &xattr.name, xattr.value.data(), xattr.len, xattr.flags);
    }
    return v9fs_co_lremovexattr(pdu, &fidp->path, &xattr.name);
}

}  // namespace

int v9fs_xattr_fid_finish(V9fsPDU* pdu, V9fsFidState* fidp) {
    const int retval = xattr_fid_apply(pdu, fidp);
    pdu->s->xattr_bytes -= fidp->xattr.value.size();
    fidp->xattr.value = {};
    return retval;
}

}  // namespace zova
