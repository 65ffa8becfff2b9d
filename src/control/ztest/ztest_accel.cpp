// The test accelerator: its vCPUs never run guest code, and its virtual clock is the one that the test
// protocol moves.

#include "base/zom/type.h"
#include "control/ztest/ztest.h"
#include "host/block/core/throttle_groups.h"
#include "machine/cpu/accel.h"
#include "machine/cpu/vcpu.h"

namespace zova {
namespace {

int ztest_init_accel(Accel*, Machine*) {
    // The command line's groups were made before the test accelerator was chosen, on the host's clock.
    throttle_groups_use_virtual_clock();
    return 0;
}

void ztest_accel_class_init(ObjectClass* oc, void*) {
    AccelClass* ac = static_cast<AccelClass*>(oc);
    ac->name = "ZTest";
    ac->init_machine = ztest_init_accel;
    ac->allowed = &ztest_allowed;
}

void ztest_accel_ops_class_init(ObjectClass* oc, void*) {
    AccelOpsClass* ops = static_cast<AccelOpsClass*>(oc);
    ops->create_vcpu_thread = dummy_start_vcpu_thread;
    ops->get_virtual_clock = ztest_virtual_clock;
}

const TypeRegistration<> ztest_accel_type{{
    .name = "ztest-accel",
    .parent = TYPE_ACCEL,
    .class_init = hook<ztest_accel_class_init>,
}};

const TypeRegistration<> ztest_accel_ops_type{{
    .name = "ztest-accel-ops",
    .parent = TYPE_ACCEL_OPS,
    .abstract = true,
    .class_init = hook<ztest_accel_ops_class_init>,
}};

}  // namespace
}  // namespace zova
