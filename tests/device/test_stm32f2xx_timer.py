"""The STM32F2xx general-purpose timer under the test protocol, whose guest clock moves only when told: its update
event comes each ARR ticks once the counter and its interrupt are on, however long the driver took between the
writes that set it up."""

import pytest

# TIM5 of the netduinoplus2, counting at 1 GHz.
TIM5 = 0x4000_0C00
CR1, DIER, SR, PSC, ARR = 0x00, 0x0C, 0x10, 0x28, 0x2C
CEN = UIE = UIF = 1
PERIOD_NS = 1_000_000


@pytest.mark.parametrize("writes", [
    # The order of a driver that enables the interrupt before the counter, held up before either.
    [(PSC, 0), (ARR, PERIOD_NS), "late", (DIER, UIE), (CR1, CEN)],
    # And held up between the two.
    [(PSC, 0), (ARR, PERIOD_NS), (DIER, UIE), "late", (CR1, CEN)],
], ids=["before-the-interrupt", "before-the-counter"])
def test_the_update_event_comes_however_late_the_setup_ends(launch, writes):
    vm = launch("-M netduinoplus2 -nodefaults", ztest=True)
    z = vm.ztest
    for write in writes:
        if write == "late":
            # The driver's thread was held up past the first alarm.
            z.clock_step(3 * PERIOD_NS)
        else:
            z.writel(TIM5 + write[0], write[1])
    assert z.readl(TIM5 + SR) & UIF == 0
    for tick in range(3):
        z.clock_step(PERIOD_NS + 1)
        assert z.readl(TIM5 + SR) & UIF, f"no update event at tick {tick}"
        z.writel(TIM5 + SR, 0)


def test_a_stopped_counter_has_no_update_event(launch):
    vm = launch("-M netduinoplus2 -nodefaults", ztest=True)
    z = vm.ztest
    for register, value in [(PSC, 0), (ARR, PERIOD_NS), (DIER, UIE), (CR1, CEN)]:
        z.writel(TIM5 + register, value)
    z.clock_step(PERIOD_NS + 1)
    assert z.readl(TIM5 + SR) & UIF
    z.writel(TIM5 + CR1, 0)
    z.writel(TIM5 + SR, 0)
    z.clock_step(5 * PERIOD_NS)
    assert z.readl(TIM5 + SR) & UIF == 0
