// What the ZynqMP and Versal eFUSE controllers do alike: the link to their fuse array that realizing them needs, and
// with their register blocks the write lock that guards every other register and the reset of the key CRC
// registers. Big lock.

#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

#include "base/util/error.h"
#include "machine/device/register.h"

namespace zova {

struct XlnxEfuse;

/// Whether the controller `ctrl` has its fuse array `efuse` linked; if not, says so through `errp`.
bool xlnx_efuse_ctrl_linked(Object* ctrl, const XlnxEfuse* efuse, Error** errp);

/// A write to the controller `ctrl`'s block. While the write lock is set (`locked`), a write to any register but
/// the lock itself, at `lock`, is refused and logged.
void xlnx_efuse_ctrl_write(const Object* ctrl, bool locked, hwaddr lock, RegisterInfoArray* block, hwaddr addr,
                           uint64_t data, unsigned size);

/// Resets the controller's registers. The key CRC registers at `crc_regs` take their reset values without running
/// the check that a write of them starts.
void xlnx_efuse_ctrl_reset_regs(std::span<RegisterInfo> regs, std::initializer_list<hwaddr> crc_regs);

}  // namespace zova
