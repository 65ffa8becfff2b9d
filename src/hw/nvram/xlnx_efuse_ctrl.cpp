// What the ZynqMP and Versal eFUSE controllers share.

#include "hw/nvram/xlnx_efuse_ctrl.h"

#include <algorithm>

#include "base/util/log.h"
#include "base/zom/object.h"

namespace zova {

// Helpers for the realize, write and reset hooks of the controllers: they report a missing array
// link, drop writes while the block is locked, and restore the reset values of the registers.
bool xlnx_efuse_ctrl_linked(Object* ctrl, const XlnxEfuse* efuse, Error** errp) {
    if (!efuse) {
        error_set_msg(errp, "%s.efuse: link property not connected to XLNX-EFUSE",
                      object_get_canonical_path(ctrl).c_str());
        return false;
    }
    return true;
}

void xlnx_efuse_ctrl_write(const Object* ctrl, bool locked, hwaddr lock, RegisterInfoArray* block, hwaddr addr,
                           uint64_t data, unsigned size) {
    // Without the exception for the lock register, a guest could not unlock the block again.
    if (addr != lock && locked) {
        log_guest_error("%s[reg_0x%02lx]: Attempt to write locked register.\n", object_get_canonical_path(ctrl).c_str(),
                        uint64_t(addr));
        return;
    }
    register_write_memory(block, addr, data, size);
}

void xlnx_efuse_ctrl_reset_regs(std::span<RegisterInfo> regs, std::initializer_list<hwaddr> crc_regs) {
    for (RegisterInfo& reg : regs) {
        // Slots of the register array with no register behind them have null pointers and are
        // passed over.
        if (!reg.data || !reg.access) {
            continue;
        }
        if (std::find(crc_regs.begin(), crc_regs.end(), reg.access->addr) != crc_regs.end()) {
            *static_cast<uint32_t*>(reg.data) = uint32_t(reg.access->reset);
            continue;
        }
        register_reset(&reg);
    }
}

}  // namespace zova
