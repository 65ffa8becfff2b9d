// The VM state area, where an internal snapshot keeps the machine's state: read and written by the first node
// down the chain whose driver has one.

#include "host/block/core/block.h"

#include "base/util/iovec.h"

namespace zova {
namespace {

int bdrv_co_rw_vmstate(BlockNode* bs, ZovaIovec* ziov, int64_t pos, bool is_read) {
    const int ret = bdrv_check_request(pos, static_cast<int64_t>(ziov->size), nullptr);
    if (ret < 0) {
        return ret;
    }
    const BlockDriver* drv = bs->drv;
    if (!drv) {
        return -ENOMEDIUM;
    }
    bdrv_in_flight_inc(bs);
    int result = -ENOTSUP;
    if (is_read ? drv->bdrv_load_vmstate : drv->bdrv_save_vmstate) {
        result = is_read ? drv->bdrv_load_vmstate(bs, ziov, pos) : drv->bdrv_save_vmstate(bs, ziov, pos);
    } else if (BdrvChild* child = bdrv_primary_child(bs)) {
        result = bdrv_co_rw_vmstate(child->bs, ziov, pos, is_read);
    }
    bdrv_in_flight_dec(bs);
    return result;
}

}  // namespace

int bdrv_co_load_vmstate_vector(BlockNode* bs, ZovaIovec* ziov, int64_t pos) {
    return bdrv_co_rw_vmstate(bs, ziov, pos, true);
}

int bdrv_co_save_vmstate_vector(BlockNode* bs, ZovaIovec* ziov, int64_t pos) {
    return bdrv_co_rw_vmstate(bs, ziov, pos, false);
}

}  // namespace zova
