// The OSS back end against a stand-in DSP device: the fragments it asks for, the formats it maps, and a device that
// refuses.

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/soundcard.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "base/async/timer.h"
#include "host/audio/audio_int.h"
#include "host/audio/oss_host.h"
#include "tests/unit/base/async/loop_fixture.h"

namespace zova {
namespace {

struct FakeDsp {
    std::vector<int> fragment_requests;
    std::vector<int> formats;
    int granted_format = -1;  ///< -1 grants what is asked.
    int fragstotal = 4;
    int fragsize = 4096;
    bool refuse_speed = false;
    std::vector<uint8_t> written;
};

FakeDsp* dsp;

int fake_ioctl(int, unsigned long request, void* arg) {
    auto* value = static_cast<int*>(arg);
    switch (request) {
    case SNDCTL_DSP_SAMPLESIZE:
        dsp->formats.push_back(*value);
        if (dsp->granted_format >= 0) {
            *value = dsp->granted_format;
        }
        return 0;
    case SNDCTL_DSP_CHANNELS: return 0;
    case SNDCTL_DSP_SPEED: return dsp->refuse_speed ? -1 : 0;
    case SNDCTL_DSP_NONBLOCK: return 0;
    case SNDCTL_DSP_SETFRAGMENT: dsp->fragment_requests.push_back(*value); return 0;
    case SNDCTL_DSP_GETOSPACE:
    case SNDCTL_DSP_GETISPACE: {
        auto* info = static_cast<audio_buf_info*>(arg);
        info->fragstotal = dsp->fragstotal;
        info->fragsize = dsp->fragsize;
        return 0;
    }
    default: return -1;
    }
}

class OssTest : public MainLoopTest {
protected:
    FakeDsp fake;
    OssHostOps saved = oss_host_ops;
    AudioState* state = nullptr;
    ZovaSoundCard card;

    OssTest() {
        dsp = &fake;
        oss_host_ops.open = [](const char*, int) { return 99; };
        oss_host_ops.close = [](int) { return 0; };
        oss_host_ops.ioctl = fake_ioctl;
        oss_host_ops.access = [](const char*, int) { return 0; };
        oss_host_ops.write = [](int, const void* buf, size_t len) {
            dsp->written.insert(dsp->written.end(), static_cast<const uint8_t*>(buf),
                                static_cast<const uint8_t*>(buf) + len);
            return ssize_t(len);
        };
    }
    // The state goes while the stand-in device is still there to be closed.
    ~OssTest() override {
        audio_cleanup_all();
        oss_host_ops = saved;
    }

    void start(const char* frequency_option) {
        auto owned = std::make_unique<Audiodev>(Audiodev{.id = "o", .driver = AUDIODEV_DRIVER_OSS});
        Audiodev* dev = owned.get();
        audio_fill_directions(dev);
        if (frequency_option) {
            audio_get_pdo_out(dev)->frequency = uint32_t(atoi(frequency_option));
        }
        ASSERT_TRUE(audio_check_audiodev(dev, nullptr));
        state = audio_init(std::move(owned), nullptr);
        ASSERT_NE(state, nullptr);
        card.state = state;
        audio_register_sound_card("oss-test", &card);
    }

    static void ignore(void*, int) {}
};

TEST_F(OssTest, DefaultFragmentsAt44100) {
    start(nullptr);
    const AudioSettings as{.freq = 44100, .nchannels = 2, .fmt = AUDIO_FORMAT_S16};
    SWVoiceOut* sw = AUD_open_out(&card, nullptr, "o", nullptr, ignore, &as);
    ASSERT_NE(sw, nullptr);
    // Four fragments of 23220 us: 1024 frames, 4096 bytes, selector 12.
    ASSERT_EQ(fake.fragment_requests.size(), 1u);
    EXPECT_EQ(fake.fragment_requests[0], (4 << 16) | 12);
    EXPECT_EQ(fake.formats[0], AFMT_S16_LE);
    EXPECT_EQ(sw->hw->samples, 4096u);  // 4 fragments of 4096 bytes, 4 bytes a frame
    AUD_close_out(&card, sw);
    audio_unregister_sound_card(&card);
}

TEST_F(OssTest, FragmentSelectorCountsTrailingZeros) {
    start("48000");
    const AudioSettings as{.freq = 48000, .nchannels = 2, .fmt = AUDIO_FORMAT_S16};
    SWVoiceOut* sw = AUD_open_out(&card, nullptr, "o", nullptr, ignore, &as);
    ASSERT_NE(sw, nullptr);
    // 1115 frames are 4460 bytes, whose lowest set bit is bit 2.
    EXPECT_EQ(fake.fragment_requests[0], (4 << 16) | 2);
    AUD_close_out(&card, sw);
    audio_unregister_sound_card(&card);
}

TEST_F(OssTest, AnUnsupportedFormatAsksForU8AndAFailedIoctlFailsTheVoice) {
    start(nullptr);
    fake.refuse_speed = true;
    testing::internal::CaptureStderr();
    AudiodevPerDirectionOptions* out = audio_get_pdo_out(state->dev.get());
    out->format = AUDIO_FORMAT_S32;
    const AudioSettings as{.freq = 44100, .nchannels = 2, .fmt = AUDIO_FORMAT_S32};
    EXPECT_EQ(AUD_open_out(&card, nullptr, "o", nullptr, ignore, &as), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("oss: Internal logic error: Bad audio format 5"), std::string::npos);
    EXPECT_NE(err.find("oss: Could not initialize DAC"), std::string::npos);
    EXPECT_NE(err.find("Failed to set frequency 44100"), std::string::npos);
    EXPECT_EQ(fake.formats[0], AFMT_U8);
    audio_unregister_sound_card(&card);
}

TEST_F(OssTest, BogusBufferInformationFailsTheVoice) {
    start(nullptr);
    fake.fragsize = 0;
    testing::internal::CaptureStderr();
    const AudioSettings as{.freq = 44100, .nchannels = 2, .fmt = AUDIO_FORMAT_S16};
    EXPECT_EQ(AUD_open_out(&card, nullptr, "o", nullptr, ignore, &as), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Returned bogus buffer information(4, 0) for DAC"),
              std::string::npos);
    audio_unregister_sound_card(&card);
}

// Fragments that do not hold whole frames are taken, with a warning that names the direction, and the voice keeps
// the frames that fit.
TEST_F(OssTest, MisalignedFragmentsAreTakenWithAWarningForEitherDirection) {
    start(nullptr);
    fake.fragstotal = 3;
    fake.fragsize = 4098;
    const AudioSettings as{.freq = 44100, .nchannels = 2, .fmt = AUDIO_FORMAT_S16};
    testing::internal::CaptureStderr();
    SWVoiceOut* out = AUD_open_out(&card, nullptr, "o", nullptr, ignore, &as);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(out, nullptr);
    EXPECT_NE(err.find("warning: Misaligned DAC buffer, size 12294, alignment 4"), std::string::npos) << err;
    EXPECT_EQ(out->hw->samples, 3073u);
    testing::internal::CaptureStderr();
    SWVoiceIn* in = AUD_open_in(&card, nullptr, "i", nullptr, ignore, &as);
    err = testing::internal::GetCapturedStderr();
    ASSERT_NE(in, nullptr);
    EXPECT_NE(err.find("warning: Misaligned ADC buffer, size 12294, alignment 4"), std::string::npos) << err;
    EXPECT_EQ(in->hw->samples, 3073u);
    AUD_close_in(&card, in);
    AUD_close_out(&card, out);
    audio_unregister_sound_card(&card);
}

// A capture device that always has data, and a card that takes none of it, as an idle guest does: the voice is
// served once a timer period, not on every pass of the main loop.
TEST_F(OssTest, AReadyDeviceThatTheGuestLeavesAloneIsServedOncePerTimerPeriod) {
    start(nullptr);
    const int fd = eventfd(1, EFD_NONBLOCK);  // readable until read, and never read
    ASSERT_GE(fd, 0);
    static int device_fd;
    device_fd = fd;
    oss_host_ops.open = [](const char*, int) { return device_fd; };
    oss_host_ops.read = [](int, void* buf, size_t len) {
        memset(buf, 0, len);
        return ssize_t(len);
    };
    constexpr int64_t period_us = 10000;
    state->dev->timer_period = uint32_t(period_us);
    state->period_ticks = period_us * 1000;
    state->vm_running = true;
    zova_clock_enable(ZovaClockType::Virtual, true);
    static int calls;
    calls = 0;
    const AudioSettings as{.freq = 44100, .nchannels = 2, .fmt = AUDIO_FORMAT_S16};
    SWVoiceIn* sw = AUD_open_in(
        &card, nullptr, "i", nullptr, [](void*, int) { calls++; }, &as);
    ASSERT_NE(sw, nullptr);
    AUD_set_in_active(sw, true);
    ASSERT_TRUE(sw->hw->poll_mode);
    // Runs the main loop until `done` holds or `ms` milliseconds of host time have passed.
    const auto run_for_ms = [](int64_t ms, auto done) {
        const int64_t end = zova_clock_now_ns(ZovaClockType::Realtime) + ms * SCALE_MS;
        Timer wake;
        timer_setup(&wake, ZovaClockType::Realtime, SCALE_NS, [] {});
        timer_arm_ns(&wake, end);
        while (!done() && zova_clock_now_ns(ZovaClockType::Realtime) < end) {
            main_loop_wait(false);
        }
        timer_cancel(&wake);
    };
    run_for_ms(60000, [] { return calls > 0; });
    ASSERT_GT(calls, 0);
    // Each pass offers the card data; a busy host only makes the passes fewer.
    calls = 0;
    constexpr int64_t ms = 300;
    run_for_ms(ms, [] { return false; });
    EXPECT_LE(calls, ms * 1000 / period_us + 5);
    AUD_close_in(&card, sw);
    audio_unregister_sound_card(&card);
    zova_clock_enable(ZovaClockType::Virtual, false);
    close(fd);
}

}  // namespace
}  // namespace zova
