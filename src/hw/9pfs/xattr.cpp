// Extended attributes through fids: Txattrwalk fetches a value or the list of names for reading, Txattrcreate
// collects a new value through writes, which the clunk applies.

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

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

void v9fs_xattrwalk(V9fsPDU* pdu) {
    V9fsState* s = pdu->s;
    uint32_t fid, newfid;
    V9fsString name;
    V9fsFidState* file_fidp = nullptr;
    V9fsFidState* xattr_fidp = nullptr;
    int64_t size;
    ssize_t err = pdu_unmarshal(pdu, 7, "dds", &fid, &newfid, &name);
    if (err < 0) {
        goto out_nofid;
    }
    trace_v9fs_xattrwalk(pdu->tag, pdu->id, int(fid), int(newfid), name.data);
    file_fidp = get_fid(pdu, fid);
    if (!file_fidp) {
        err = -ENOENT;
        goto out_nofid;
    }
    xattr_fidp = alloc_fid(s, newfid);
    if (!xattr_fidp) {
        err = -EINVAL;
        goto out;
    }
    v9fs_path_copy(&xattr_fidp->path, &file_fidp->path);
    if (!name.size) {
        // The list of all the names.
        size = v9fs_co_llistxattr(pdu, &xattr_fidp->path, nullptr, 0);
    } else {
        size = v9fs_co_lgetxattr(pdu, &xattr_fidp->path, &name, nullptr, 0);
    }
    if (size < 0) {
        err = size;
        v9fs_fid_detach(s, xattr_fidp->fid);
        goto out;
    }
    xattr_fidp->fs.xattr = &xattr_fidp->xattr;
    xattr_fidp->fid_type = P9_FID_XATTR;
    xattr_fidp->xattr.len = uint64_t(size);
    xattr_fidp->xattr.xattrwalk_fid = true;
    xattr_fidp->xattr.value = g_malloc0(size_t(size));
    if (size) {
        err = !name.size ? v9fs_co_llistxattr(pdu, &xattr_fidp->path, xattr_fidp->xattr.value, size_t(size))
                         : v9fs_co_lgetxattr(pdu, &xattr_fidp->path, &name, xattr_fidp->xattr.value, size_t(size));
        if (err < 0) {
            v9fs_fid_detach(s, xattr_fidp->fid);
            goto out;
        }
    }
    err = pdu_marshal(pdu, 7, "q", uint64_t(size));
    if (err < 0) {
        goto out;
    }
    err += 7;
    trace_v9fs_xattrwalk_return(pdu->tag, pdu->id, long(size));
out:
    put_fid(pdu, file_fidp);
    if (xattr_fidp) {
        put_fid(pdu, xattr_fidp);
    }
out_nofid:
    pdu_complete(pdu, err);
    v9fs_string_free(&name);
}

void v9fs_xattrcreate(V9fsPDU* pdu) {
    uint32_t fid, flags;
    uint64_t size;
    V9fsString name;
    V9fsFidState* file_fidp = nullptr;
    V9fsFidState* xattr_fidp;
    int p9_flags = 0;
    ssize_t err = pdu_unmarshal(pdu, 7, "dsqd", &fid, &name, &size, &flags);
    if (err < 0) {
        goto out_nofid;
    }
    trace_v9fs_xattrcreate(pdu->tag, pdu->id, int(fid), name.data, long(size), int(flags));
    if (flags & ~uint32_t(XATTR_CREATE | XATTR_REPLACE)) {
        err = -EINVAL;
        goto out_nofid;
    }
    if (flags & 1) {
        p9_flags |= XATTR_CREATE;
    }
    if (flags & 2) {
        p9_flags |= XATTR_REPLACE;
    }
    if (size > P9_XATTR_SIZE_MAX) {
        err = -E2BIG;
        goto out_nofid;
    }
    file_fidp = get_fid(pdu, fid);
    if (!file_fidp) {
        err = -EINVAL;
        goto out_nofid;
    }
    if (file_fidp->fid_type != P9_FID_NONE) {
        err = -EINVAL;
        goto out_put_fid;
    }
    // The fid collects the value, which its clunk applies.
    xattr_fidp = file_fidp;
    xattr_fidp->fid_type = P9_FID_XATTR;
    xattr_fidp->fs.xattr = &xattr_fidp->xattr;
    xattr_fidp->xattr.copied_len = 0;
    xattr_fidp->xattr.xattrwalk_fid = false;
    xattr_fidp->xattr.len = size;
    xattr_fidp->xattr.flags = p9_flags;
    v9fs_string_init(&xattr_fidp->xattr.name);
    v9fs_string_copy(&xattr_fidp->xattr.name, &name);
    xattr_fidp->xattr.value = g_malloc0(size_t(size));
    err = 7;
out_put_fid:
    put_fid(pdu, file_fidp);
out_nofid:
    pdu_complete(pdu, err);
    v9fs_string_free(&name);
}

int v9fs_xattr_fid_read(V9fsPDU* pdu, V9fsFidState* fidp, uint64_t off, uint32_t max_count) {
    V9fsXattr* xattr = &fidp->xattr;
    uint64_t read_count = off <= xattr->len ? xattr->len - off : 0;
    if (read_count > max_count) {
        read_count = max_count;
    }
    ssize_t err = pdu_marshal(pdu, 7, "d", uint32_t(read_count));
    if (err < 0) {
        return int(err);
    }
    iovec* iov;
    unsigned niov;
    pdu->s->transport->init_in_iov_from_pdu(pdu, &iov, &niov, 11 + read_count);
    if (read_count) {
        err = v9fs_iov_from_buf(iov, niov, 11, static_cast<uint8_t*>(xattr->value) + off, read_count);
        if (err < 0) {
            return int(err);
        }
    }
    return int(7 + 4 + read_count);
}

int v9fs_xattr_fid_write(V9fsPDU* pdu, V9fsFidState* fidp, uint64_t off, uint32_t count, const iovec* sg, int cnt) {
    V9fsXattr* xattr = &fidp->xattr;
    if (off > xattr->len) {
        return -ENOSPC;
    }
    uint64_t write_count = xattr->len - off;
    if (write_count > count) {
        write_count = count;
    }
    const ssize_t err = pdu_marshal(pdu, 7, "d", uint32_t(write_count));
    if (err < 0) {
        return int(err);
    }
    xattr->copied_len += write_count;
    // Counts what was written, not where: a client that writes a range twice leaves a hole.
    for (int i = 0; i < cnt && write_count; i++) {
        const size_t to_copy = std::min<uint64_t>(sg[i].iov_len, write_count);
        memcpy(static_cast<uint8_t*>(xattr->value) + off, sg[i].iov_base, to_copy);
        off += to_copy;
        write_count -= to_copy;
    }
    return int(7 + err);
}

int v9fs_xattr_fid_finish(V9fsPDU* pdu, V9fsFidState* fidp) {
    int retval = 0;
    if (fidp->xattr.xattrwalk_fid) {
        // A walk fid only held a copy.
        goto free_value;
    }
    if (fidp->xattr.len != fidp->xattr.copied_len) {
        // Written only partly: dropped.
        retval = -EINVAL;
        goto free_out;
    }
    if (fidp->xattr.len) {
        retval = v9fs_co_lsetxattr(pdu, &fidp->path, &fidp->xattr.name, fidp->xattr.value, fidp->xattr.len,
                                   fidp->xattr.flags);
    } else {
        retval = v9fs_co_lremovexattr(pdu, &fidp->path, &fidp->xattr.name);
    }
free_out:
    v9fs_string_free(&fidp->xattr.name);
free_value:
    g_free(fidp->xattr.value);
    fidp->xattr.value = nullptr;
    return retval;
}

}  // namespace zova
