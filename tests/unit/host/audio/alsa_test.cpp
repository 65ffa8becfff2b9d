// The ALSA back end in poll mode on the library's "null" device, whose descriptor is always ready and whose
// capture stream always has data: such a voice must be served about as often as the audio timer would, not on
// every pass of the main loop, and sound must still flow both ways.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/async/clock.h"
#include "base/async/timer.h"
#include "host/audio/audio_int.h"
#include "tests/unit/base/async/loop_fixture.h"

namespace zova {
namespace {

constexpr int64_t TIMER_PERIOD_US = 10000;

class AlsaTest : public MainLoopTest {
protected:
    AudioState* state = nullptr;
    ZovaSoundCard card;
    const AudioSettings as{.freq = 44100, .nchannels = 2, .fmt = AUDIO_FORMAT_S16};

    // The poll state waits on the guest's clock, as the audio timer does.
    AlsaTest() { zova_clock_enable(ZovaClockType::Virtual, true); }
    ~AlsaTest() override {
        audio_cleanup_all();
        zova_clock_enable(ZovaClockType::Virtual, false);
    }

    void start() {
        auto owned = std::make_unique<Audiodev>(Audiodev{.id = "a", .driver = AUDIODEV_DRIVER_ALSA});
        Audiodev* dev = owned.get();
        audio_fill_directions(dev);
        dev->timer_period = uint32_t(TIMER_PERIOD_US);
        auto& opts = dev->u.get<AudiodevAlsaOptions>();
        opts.in->dev = "null";
        opts.out->dev = "null";
        ASSERT_TRUE(audio_check_audiodev(dev, nullptr));
        state = audio_init(std::move(owned), nullptr);
        ASSERT_NE(state, nullptr);
        state->vm_running = true;
        card.state = state;
        audio_register_sound_card("alsa-test", &card);
    }

    /// Runs the main loop until `done` holds or `ms` milliseconds of host time have passed.
    template <class F>
    static void run_for_ms(int64_t ms, F done) {
        const int64_t end = zova_clock_now_ns(ZovaClockType::Realtime) + ms * SCALE_MS;
        // Ends the last wait, should nothing else.
        Timer wake;
        timer_setup(&wake, ZovaClockType::Realtime, SCALE_NS, [] {});
        timer_arm_ns(&wake, end);
        while (!done() && zova_clock_now_ns(ZovaClockType::Realtime) < end) {
            main_loop_wait(false);
        }
        timer_cancel(&wake);
    }
};

struct Capture {
    SWVoiceIn* sw = nullptr;
    bool take = false;  ///< Whether the card reads what it is offered, or leaves it as an idle guest does.
    int calls = 0;
    size_t bytes = 0;
};

void capture_ready(void* opaque, int avail) {
    auto* c = static_cast<Capture*>(opaque);
    c->calls++;
    if (c->take) {
        std::vector<uint8_t> buf(static_cast<size_t>(avail));
        c->bytes += AUD_read_in(c->sw, buf.data(), buf.size());
    }
}

struct Playback {
    SWVoiceOut* sw = nullptr;
    size_t bytes = 0;
};

void playback_ready(void* opaque, int free) {
    auto* p = static_cast<Playback*>(opaque);
    const std::vector<uint8_t> silence(static_cast<size_t>(free));
    p->bytes += AUD_write_out(p->sw, silence.data(), silence.size());
}

TEST_F(AlsaTest, IdleCaptureVoiceIsServedOncePerTimerPeriod) {
    start();
    Capture c;
    testing::internal::CaptureStderr();
    c.sw = AUD_open_in(&card, nullptr, "in", &c, capture_ready, &as);
    const std::string err = testing::internal::GetCapturedStderr();
    if (!c.sw) {
        audio_unregister_sound_card(&card);
        GTEST_SKIP() << "no null device: " << err;
    }
    AUD_set_in_active(c.sw, true);
    ASSERT_TRUE(c.sw->hw->poll_mode);
    run_for_ms(60000, [&] { return c.calls > 0; });
    ASSERT_GT(c.calls, 0);
    // The card is offered data on every pass, and takes none: the passes are counted. Each waits for a timer
    // period, and a busy host only makes them fewer; a descriptor watched on every loop pass makes thousands.
    c.calls = 0;
    constexpr int64_t ms = 300;
    run_for_ms(ms, [] { return false; });
    EXPECT_LE(c.calls, ms * 1000 / TIMER_PERIOD_US + 5);
    AUD_close_in(&card, c.sw);
    audio_unregister_sound_card(&card);
}

TEST_F(AlsaTest, SoundFlowsBothWaysInPollMode) {
    start();
    Capture c{.take = true};
    Playback p;
    testing::internal::CaptureStderr();
    c.sw = AUD_open_in(&card, nullptr, "in", &c, capture_ready, &as);
    p.sw = AUD_open_out(&card, nullptr, "out", &p, playback_ready, &as);
    const std::string err = testing::internal::GetCapturedStderr();
    if (!c.sw || !p.sw) {
        AUD_close_in(&card, c.sw);
        AUD_close_out(&card, p.sw);
        audio_unregister_sound_card(&card);
        GTEST_SKIP() << "no null device: " << err;
    }
    AUD_set_in_active(c.sw, true);
    AUD_set_out_active(p.sw, true);
    ASSERT_TRUE(c.sw->hw->poll_mode);
    ASSERT_TRUE(p.sw->hw->poll_mode);
    // A second of sound each way, with a generous limit for a busy host.
    const size_t second = size_t(as.freq) * 4;
    run_for_ms(60000, [&] { return c.bytes >= second && p.bytes >= second; });
    EXPECT_GE(c.bytes, second);
    EXPECT_GE(p.bytes, second);
    AUD_close_in(&card, c.sw);
    AUD_close_out(&card, p.sw);
    audio_unregister_sound_card(&card);
}

}  // namespace
}  // namespace zova
