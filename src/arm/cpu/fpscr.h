// FPSCR, which AArch64 shows as FPCR and FPSR. Its bits are spread over the FP state, and gathered here.

#pragma once

#include <cstdint>

#include "base/util/bitfield.h"

namespace zova {

struct ARMCPUState;

constexpr uint32_t FPSCR_IOC = 1u << 0;
constexpr uint32_t FPSCR_DZC = 1u << 1;
constexpr uint32_t FPSCR_OFC = 1u << 2;
constexpr uint32_t FPSCR_UFC = 1u << 3;
constexpr uint32_t FPSCR_IXC = 1u << 4;
constexpr uint32_t FPSCR_IDC = 1u << 7;
constexpr BitField FPSCR_LEN{16, 3};
constexpr BitField FPSCR_LTPSIZE{16, 3};  ///< M profile; also in FPDSCR.
constexpr uint32_t FPSCR_FZ16 = 1u << 19;
constexpr BitField FPSCR_STRIDE{20, 2};
constexpr BitField FPSCR_RMODE{22, 2};
constexpr uint32_t FPSCR_FZ = 1u << 24;
constexpr uint32_t FPSCR_DN = 1u << 25;
constexpr uint32_t FPSCR_AHP = 1u << 26;
constexpr uint32_t FPSCR_QC = 1u << 27;
constexpr uint32_t FPSCR_NZCV = 0xfu << 28;

constexpr uint32_t FPCR_MASK = 0x07ff9f00;
constexpr uint32_t FPSR_MASK = 0xf800009f;

/// The LTPSIZE that turns tail predication off.
constexpr uint32_t LTPSIZE_NONE = 4;

uint32_t vfp_read_fpscr(const ARMCPUState* env);
void vfp_write_fpscr(ARMCPUState* env, uint32_t value);

inline uint32_t vfp_read_fpcr(const ARMCPUState* env) { return vfp_read_fpscr(env) & FPCR_MASK; }
inline uint32_t vfp_read_fpsr(const ARMCPUState* env) { return vfp_read_fpscr(env) & FPSR_MASK; }

inline void vfp_write_fpcr(ARMCPUState* env, uint32_t value) {
    vfp_write_fpscr(env, (vfp_read_fpscr(env) & ~FPCR_MASK) | (value & FPCR_MASK));
}

inline void vfp_write_fpsr(ARMCPUState* env, uint32_t value) {
    vfp_write_fpscr(env, (vfp_read_fpscr(env) & ~FPSR_MASK) | (value & FPSR_MASK));
}

}  // namespace zova
