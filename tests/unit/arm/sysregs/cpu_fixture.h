// A realized ARM CPU for the tests of its system registers, with helpers that reach a register as an MRS, MSR, MRC or
// MCR would once its checks have passed.

#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arm/cpu/cpu.h"
#include "arm/sysregs/catalogue.h"
#include "arm/sysregs/cpreg.h"
#include "arm/sysregs/cpreg_table.h"
#include "arm/sysregs/generic_timer.h"
#include "arm/sysregs/pmu.h"
#include "base/async/big_lock.h"
#include "base/async/timer.h"
#include "base/zom/object.h"

namespace zova {

class SysregCpuTest : public ::testing::Test {
public:
    ~SysregCpuTest() override {
        for (Object* cpu : made_) {
            object_unref(cpu);
        }
    }

    /// A CPU of the model with its registers defined and reset, as realize leaves them, and its timers. The CPU keeps
    /// the features of the model: realize would also apply the board's and the user's switches.
    ARMCPU* make(const char* model) {
        cpu_ = static_cast<ARMCPU*>(object_new(std::string(model) + "-arm-cpu"));
        made_.push_back(cpu_);
        EXPECT_TRUE(arm_cpu_settle_features(cpu_, nullptr));
        imply_features();
        if (arm_feature(&cpu_->env, ARM_FEATURE_PMU)) {
            pmu_init(cpu_);
        }
        register_cp_regs_for_features(cpu_);
        init_cpreg_list(cpu_);
        for (unsigned i = 0; i < GT_COUNT; i++) {
            cpu_->gt_timer[i] = std::make_unique<Timer>();
            const int scale = arm_feature(&cpu_->env, ARM_FEATURE_GENERIC_TIMER) ? gt_cntfrq_period_ns(cpu_) : 16;
            timer_setup(cpu_->gt_timer[i].get(), ZovaClockType::Virtual, scale,
                        arm_gt_timer_callback(cpu_, static_cast<GenericTimerIndex>(i)));
        }
        cp_reg_reset(cpu_);
        cp_reg_check_reset(cpu_);
        return cpu_;
    }

    /// What realize derives from a model's features, for the A and R profiles.
    void imply_features() {
        struct Implication {
            ARMFeature feature;
            std::initializer_list<ARMFeature> implied;
        };
        const Implication implications[] = {
            {ARM_FEATURE_V8, {ARM_FEATURE_V7VE}},
            {ARM_FEATURE_V7VE, {ARM_FEATURE_LPAE, ARM_FEATURE_V7}},
            {ARM_FEATURE_V7,
             {ARM_FEATURE_VA_TO_PA, ARM_FEATURE_THUMB2, ARM_FEATURE_MPIDR, ARM_FEATURE_VBAR, ARM_FEATURE_V6K}},
            {ARM_FEATURE_V6K, {ARM_FEATURE_V6, ARM_FEATURE_MVFR}},
            {ARM_FEATURE_V6, {ARM_FEATURE_V5, ARM_FEATURE_AUXCR}},
            {ARM_FEATURE_V5, {ARM_FEATURE_V4T}},
            {ARM_FEATURE_LPAE, {ARM_FEATURE_V7MP}},
            {ARM_FEATURE_CBAR_RO, {ARM_FEATURE_CBAR}},
        };
        for (const Implication& i : implications) {
            if (arm_feature(&cpu_->env, i.feature)) {
                for (ARMFeature implied : i.implied) {
                    cpu_->env.features |= arm_feature_bit(implied);
                }
            }
        }
    }

    const ARMCPRegInfo* aa64(unsigned op0, unsigned op1, unsigned crn, unsigned crm, unsigned op2) const {
        return arm_cp_reg_lookup(cpu_->cp_regs.get(), cp_reg_key_aa64(op0, op1, crn, crm, op2));
    }

    uint64_t read(const ARMCPRegInfo* ri) {
        if (ri->type & ARM_CP_CONST) {
            return ri->resetvalue;
        }
        return ri->readfn ? ri->readfn(&cpu_->env, ri) : raw_read(&cpu_->env, ri);
    }

    void write(const ARMCPRegInfo* ri, uint64_t value) {
        if (ri->type & ARM_CP_CONST) {
            return;
        }
        // Registers that drive lines are written under the big lock, as the translator arranges.
        const bool io = ri->type & ARM_CP_IO;
        if (io) {
            zova_mutex_lock_iothread();
        }
        if (ri->writefn) {
            ri->writefn(&cpu_->env, ri, value);
        } else {
            raw_write(&cpu_->env, ri, value);
        }
        if (io) {
            zova_mutex_unlock_iothread();
        }
    }

    ARMCPU* cpu_ = nullptr;
    std::vector<Object*> made_;
};

}  // namespace zova
