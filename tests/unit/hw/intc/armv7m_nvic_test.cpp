// The NVIC on an M-profile CPU that is not running: realize checks, the choice of the pending exception,
// escalation, completion with forged numbers, the traces of Secure state and the NMI line, the bounds of ITNS, ICTR and
// the MPU region registers, the reach of the software trigger, and the saved state a load refuses.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arm/cpu/cpu.h"
#include "arm/cpu/m_profile.h"
#include "base/async/rcu.h"
#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "base/zom/object.h"
#include "hw/intc/armv7m_nvic.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/mmio.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/support/trace_capture.h"

namespace zova {
namespace {

class NvicTest : public ::testing::Test {
protected:
    ~NvicTest() override {
        if (nvic_) {
            object_unparent(nvic_);
        }
        // Controllers that were unparented let go of their link to the CPU on the RCU thread.
        rcu_drain_callbacks();
        object_unref(cpu_);
    }

    /// An ARMv8-M Main CPU, with the Security Extension when `secure`.
    void make_cpu(bool secure) {
        cpu_ = static_cast<ARMCPU*>(object_new(std::string("cortex-a7-arm-cpu")));
        env_ = &cpu_->env;
        env_->features = arm_feature_bit(ARM_FEATURE_M) | arm_feature_bit(ARM_FEATURE_M_MAIN) |
                         arm_feature_bit(ARM_FEATURE_V8) | arm_feature_bit(ARM_FEATURE_V7) |
                         arm_feature_bit(ARM_FEATURE_PMSA);
        if (secure) {
            env_->features |= arm_feature_bit(ARM_FEATURE_M_SECURITY);
        }
        env_->aarch64 = false;
        env_->thumb = true;
        cpu_->pmsav7_dregion = 6;
    }

    NVICState* make_nvic(uint32_t num_irq, Error** errp) {
        SysBusDevice* dev = sysbus_new(TYPE_NVIC);
        zdev_prop_set_uint32(dev, "num-irq", num_irq);
        NVICState* s = static_cast<NVICState*>(dev);
        // As a link property does, the controller holds a reference to its CPU.
        s->cpu = cpu_;
        object_ref(cpu_);
        if (!sysbus_realize_and_unref(dev, errp)) {
            return nullptr;
        }
        device_legacy_reset(s);
        return s;
    }

    void SetUpNvic(bool secure, uint32_t num_irq = 64) {
        make_cpu(secure);
        nvic_ = make_nvic(num_irq, &error_abort);
        env_->nvic = nvic_;
        env_->nvic_ops = &armv7m_nvic_ops;
    }

    uint32_t read(hwaddr offset, bool secure = false) {
        uint64_t value = 0;
        MemTxAttrs attrs{};
        attrs.secure = secure;
        memory_region_io_read(sysbus_mmio_get_region(nvic_, 0), offset, &value, MO_32, attrs);
        return uint32_t(value);
    }

    void write(hwaddr offset, uint32_t value, bool secure = false, MemOp op = MO_32) {
        MemTxAttrs attrs{};
        attrs.secure = secure;
        memory_region_io_write(sysbus_mmio_get_region(nvic_, 0), offset, value, op, attrs);
    }

    /// Saves the controller, resets it and loads what was saved: whether the load took it.
    bool save_reset_and_load() {
        const VMStateDescription* vmsd = DEVICE_GET_CLASS(nvic_)->vmsd;
        std::vector<uint8_t> bytes =
            saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, nvic_, nullptr); });
        bytes.push_back(0);  // what follows the section: not a subsection
        device_legacy_reset(nvic_);
        return load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, nvic_, vmsd->version_id); }) ==
               0;
    }

    /// Lets go of the controller and the CPU, for a case that makes its own.
    void tear_down() {
        object_unparent(nvic_);
        nvic_ = nullptr;
        rcu_drain_callbacks();
        object_unref(cpu_);
        cpu_ = nullptr;
    }

    ARMCPU* cpu_ = nullptr;
    ARMCPUState* env_ = nullptr;
    NVICState* nvic_ = nullptr;
};

TEST_F(NvicTest, RealizeNeedsAnMProfileCpuAndABoundedLineCount) {
    make_cpu(false);
    LocalError err;
    EXPECT_EQ(make_nvic(497, err.out()), nullptr);
    EXPECT_STREQ(err.message(), "num-irq 497 exceeds NVIC maximum");
    NVICState* s = make_nvic(496, &error_abort);
    EXPECT_EQ(s->num_irq, 512u);
    object_unparent(s);
    env_->features &= ~arm_feature_bit(ARM_FEATURE_M);
    LocalError err2;
    EXPECT_EQ(make_nvic(32, err2.out()), nullptr);
    EXPECT_STREQ(err2.message(), "The NVIC can only be used with a Cortex-M CPU");
}

TEST_F(NvicTest, ResetStateDependsOnTheSecurityExtension) {
    SetUpNvic(false);
    EXPECT_TRUE(nvic_->vectors[V7M_EXCP_HARD].enabled);
    EXPECT_TRUE(nvic_->itns[16] && nvic_->itns[511]);
    EXPECT_EQ(nvic_->vectors[V7M_EXCP_RESET].prio, -4);
}

TEST_F(NvicTest, SecureResetDisablesTheNonSecureHardFault) {
    SetUpNvic(true);
    EXPECT_FALSE(nvic_->vectors[V7M_EXCP_HARD].enabled);
    EXPECT_TRUE(nvic_->sec_vectors[V7M_EXCP_HARD].enabled);
    EXPECT_FALSE(nvic_->itns[16]);
    // BFHFNMINS moves HardFault, NMI and BusFault to Non-secure state.
    write(0xd0c, 0x05fa0000 | V7M_AIRCR_BFHFNMINS, true);
    EXPECT_TRUE(nvic_->vectors[V7M_EXCP_HARD].enabled);
    EXPECT_EQ(nvic_->sec_vectors[V7M_EXCP_HARD].prio, -3);
}

TEST_F(NvicTest, SubpriorityBreaksTiesOfGroupPriority) {
    SetUpNvic(true);
    write(0x380, 0xffffffff, true);  // Lines 0-31 target Non-secure.
    write(0xd0c, 0x05fa0400);        // Non-secure PRIGROUP 4: bits 7:5 group, 4:0 subpriority.
    write(0x400 + 4, 0x48, false, MO_8);
    write(0x400 + 9, 0x44, false, MO_8);
    write(0x100, (1u << 4) | (1u << 9));
    write(0x200, (1u << 4) | (1u << 9));
    EXPECT_EQ(nvic_->vectpending, 16 + 9);
    // Equal subpriorities: the lower number wins.
    write(0x400 + 9, 0x48, false, MO_8);
    EXPECT_EQ(nvic_->vectpending, 16 + 4);
    // PRIS halves the Non-secure priorities into the lower half of the range.
    write(0xd0c, 0x05fa0000 | V7M_AIRCR_PRIS, true);
    write(0x400 + 4, 0x00, false, MO_8);
    EXPECT_EQ(nvic_->vectpending_prio, 0x80);
}

// A disabled fault is a forced HardFault; a debug event the disabled monitor cannot take is a HardFault by debug
// event.
TEST_F(NvicTest, DisabledFaultsEscalateToHardFault) {
    struct Case {
        int exception;
        uint32_t hfsr;
    };
    for (const Case c : {Case{V7M_EXCP_USAGE, V7M_HFSR_FORCED}, Case{V7M_EXCP_DEBUG, V7M_HFSR_DEBUGEVT}}) {
        SCOPED_TRACE(c.exception);
        SetUpNvic(false);
        armv7m_nvic_set_pending(nvic_, c.exception, false);
        EXPECT_FALSE(nvic_->vectors[c.exception].pending);
        EXPECT_TRUE(nvic_->vectors[V7M_EXCP_HARD].pending);
        EXPECT_EQ(env_->v7m.hfsr, c.hfsr);
        EXPECT_EQ(nvic_->vectpending, V7M_EXCP_HARD);
        tear_down();
    }
}

TEST_F(NvicTest, CompletionRefusesNumbersAGuestCanForge) {
    SetUpNvic(false, 32);
    write(0x100, 1);
    write(0x200, 1);
    armv7m_nvic_acknowledge_irq(nvic_);
    EXPECT_EQ(env_->v7m.exception, 16);
    for (int forged : {0, 1, 48, 511, 1000}) {
        EXPECT_EQ(armv7m_nvic_complete_irq(nvic_, forged, false), -1) << forged;
    }
    EXPECT_TRUE(nvic_->vectors[16].active);
    EXPECT_EQ(armv7m_nvic_complete_irq(nvic_, 16, false), 1);
    EXPECT_FALSE(nvic_->vectors[16].active);
    // Not active: refused.
    EXPECT_EQ(armv7m_nvic_complete_irq(nvic_, 16, false), -1);
}

TEST_F(NvicTest, ASecureExternalInterruptCompletesFromSecureState) {
    // With the Security Extension, line 0 targets Secure state (ITNS clear): its return comes with secure set,
    // though external interrupts are not banked.
    SetUpNvic(true, 32);
    write(0x100, 1, true);
    write(0x200, 1, true);
    armv7m_nvic_acknowledge_irq(nvic_);
    ASSERT_EQ(env_->v7m.exception, 16);
    EXPECT_EQ(armv7m_nvic_complete_irq(nvic_, 16, true), 1);
    EXPECT_FALSE(nvic_->vectors[16].active);
}

TEST_F(NvicTest, SecureStateAndTheNmiLineAreTraced) {
    SetUpNvic(true, 32);
    TraceCapture traces("nvic_*");
    zova_set_irq(zdev_get_gpio_in_named(nvic_, "NMI", 0), 1);
    zova_set_irq(zdev_get_gpio_in(nvic_, 3), 1);
    // Both target Secure state: NMI while BFHFNMINS is clear, line 3 while its ITNS bit is.
    EXPECT_EQ(traces.take(),
              "nvic_set_nmi_level NVIC external NMI level set to 1\n"
              "nvic_set_pending NVIC set pending irq 2 secure-bank 0 targets_secure 1 derived 0 (enabled: 1 priority "
              "-2)\n"
              "nvic_recompute_state_secure NVIC state recomputed: vectpending 2 is_s_banked 0 vectpending_prio -2 "
              "exception_prio 256\n"
              "nvic_irq_update NVIC vectpending 2 pending prio -2 exception_prio 256: setting irq line to 1\n"
              "nvic_set_irq_level NVIC external irq 19 level set to 1\n"
              "nvic_set_pending NVIC set pending irq 19 secure-bank 0 targets_secure 1 derived 0 (enabled: 0 priority "
              "0)\n"
              "nvic_recompute_state_secure NVIC state recomputed: vectpending 2 is_s_banked 0 vectpending_prio -2 "
              "exception_prio 256\n"
              "nvic_irq_update NVIC vectpending 2 pending prio -2 exception_prio 256: setting irq line to 1\n");
}

TEST_F(NvicTest, IctrCountsPartialGroupsOfLines) {
    struct Case {
        uint32_t lines, ictr;
    };
    make_cpu(false);
    for (const Case c : {Case{0, 0}, Case{1, 0}, Case{32, 0}, Case{33, 1}, Case{40, 1}, Case{496, 15}}) {
        nvic_ = make_nvic(c.lines, &error_abort);
        EXPECT_EQ(read(0x004), c.ictr) << c.lines;
        object_unparent(nvic_);
        nvic_ = nullptr;
    }
}

TEST_F(NvicTest, ItnsStopsAtTheLastException) {
    SetUpNvic(true, 496);
    write(0x3bc, 0xffffffff, true);
    EXPECT_EQ(read(0x3bc, true), 0xffffu);  // Exceptions 496 to 511.
    EXPECT_EQ(read(0x3bc, false), 0u);      // Non-secure code sees none.
}

// The software trigger pends only what the writer's state may pend through the set-pending words: Non-secure code
// cannot raise an interrupt that targets Secure state.
TEST_F(NvicTest, NonSecureSoftwareTriggerReachesOnlyNonSecureInterrupts) {
    SetUpNvic(true);
    write(0x380, 1u << 3, true);  // ITNS0: line 3 targets Non-secure state, the others Secure state.
    struct Case {
        bool secure;
        uint32_t line;
        bool pends;
    };
    for (const Case c : {Case{false, 2, false}, Case{false, 3, true}, Case{true, 2, true}, Case{true, 3, true}}) {
        SCOPED_TRACE(testing::Message() << "secure " << c.secure << " line " << c.line);
        write(0x280, 0xffffffff, true);  // ICPR0: nothing pending.
        write(0xf00, c.line, c.secure);
        EXPECT_EQ(nvic_->vectors[16 + c.line].pending, c.pends);
        EXPECT_EQ(read(0x200, true), c.pends ? 1u << c.line : 0u);  // ISPR0 as Secure code reads it.
    }
}

TEST_F(NvicTest, MpuRegionAliasesBeyondTheRegionCountAreIgnored) {
    SetUpNvic(false);
    write(0xd98, 5);  // RNR: 5 of 6 regions.
    write(0xd9c, 0x20000000);
    EXPECT_EQ(read(0xd9c), 0x20000000u);
    // Alias 3 reaches region 7, which does not exist.
    write(0xdb4, 0x30000000);
    EXPECT_EQ(read(0xdb4), 0u);
    write(0xdb8, 0x1234);
    EXPECT_EQ(read(0xdb8), 0u);
    EXPECT_EQ(read(0xd9c), 0x20000000u);
    // RNR itself refuses a number at or above the count.
    write(0xd98, 6);
    EXPECT_EQ(read(0xd98), 5u);
}

TEST_F(NvicTest, ALoadRefusesAPriorityGroupingWiderThanItsField) {
    struct Case {
        bool secure;  // the bank of the grouping, saved in the security subsection
        uint32_t prigroup;
        bool loads;
    };
    for (const Case& c : {Case{false, 7, true}, Case{false, 8, false}, Case{false, 0x3f3f3f3f, false},
                          Case{true, 7, true}, Case{true, 8, false}}) {
        SCOPED_TRACE(testing::Message() << "secure " << c.secure << " prigroup " << c.prigroup);
        SetUpNvic(c.secure);
        nvic_->prigroup[c.secure ? M_REG_S : M_REG_NS] = c.prigroup;
        EXPECT_EQ(save_reset_and_load(), c.loads);
        tear_down();
    }
}

// The flags of a stream are indexes in all but name: a pending Reset would be taken as an exception, a line level on
// a system exception would re-pend it on return, and a flag of 2 counts twice towards the return to base.
TEST_F(NvicTest, ALoadRefusesFlagsNoExceptionCanHave) {
    struct Case {
        const char* what;
        bool secure;
        void (*change)(NVICState*);
        bool loads;
    };
    const Case cases[] = {
        {"pending reset", false,
         [](NVICState* s) {
             s->vectors[V7M_EXCP_RESET] = {-4, 1, 1, 0, 0};
         },
         false},
        {"reserved number pending", false, [](NVICState* s) { s->vectors[8].pending = 1; }, false},
        {"level on BusFault", false, [](NVICState* s) { s->vectors[V7M_EXCP_BUS].level = 1; }, false},
        {"active flag of 2", false, [](NVICState* s) { s->vectors[20].active = 2; }, false},
        {"level on a line", false, [](NVICState* s) { s->vectors[20].level = 1; }, true},
        {"secure BusFault", true, [](NVICState* s) { s->sec_vectors[V7M_EXCP_BUS].active = 1; }, false},
        {"level on Secure HardFault", true, [](NVICState* s) { s->sec_vectors[V7M_EXCP_HARD].level = 1; }, false},
        {"secure SVCall active", true, [](NVICState* s) { s->sec_vectors[V7M_EXCP_SVC].active = 1; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUpNvic(c.secure);
        c.change(nvic_);
        EXPECT_EQ(save_reset_and_load(), c.loads);
        tear_down();
    }
}

}  // namespace
}  // namespace zova
