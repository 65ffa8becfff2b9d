// The audio core with its none back end: voices share a hardware voice, re-opening with the same settings keeps
// a voice, writes to a disabled voice are refused, time stamps, captures shared by consumers of one format, and
// the generic byte ring of the back ends.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "host/audio/audio_int.h"
#include "tests/unit/base/async/loop_fixture.h"

namespace zova {
namespace {

class AudioTest : public MainLoopTest {
protected:
    AudioState* state = nullptr;
    ZovaSoundCard card;

    AudioTest() {
        auto dev = std::make_unique<Audiodev>(Audiodev{.id = "t", .driver = AUDIODEV_DRIVER_NONE});
        audio_check_audiodev(dev.get(), &error_abort);
        state = audio_init(std::move(dev), nullptr);
        card.state = state;
        audio_register_sound_card("test", &card);
    }
    // The state goes with the test rather than at the end of the process, with its saved-state section.
    ~AudioTest() override {
        audio_unregister_sound_card(&card);
        audio_cleanup_all();
    }

    static void ignore(void*, int) {}
};

TEST_F(AudioTest, VoicesOfAnySettingsShareTheOneHardwareVoice) {
    const AudioSettings narrow{.freq = 8000, .nchannels = 1, .fmt = AUDIO_FORMAT_U8};
    const AudioSettings wide{.freq = 48000, .nchannels = 2, .fmt = AUDIO_FORMAT_S16};
    SWVoiceOut* a = AUD_open_out(&card, nullptr, "a", nullptr, ignore, &narrow);
    SWVoiceOut* b = AUD_open_out(&card, nullptr, "b", nullptr, ignore, &wide);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->hw, b->hw);
    EXPECT_EQ(state->hw_head_out.size(), 1u);
    // The fixed settings of the audiodev: 44.1 kHz, stereo, s16.
    EXPECT_EQ(a->hw->info.freq, 44100);
    EXPECT_EQ(a->hw->info.nchannels, 2);
    EXPECT_EQ(a->ratio, (uint64_t(44100) << 32) / 8000);
    // The same settings again keep the voice as it is.
    EXPECT_EQ(AUD_open_out(&card, a, "a", nullptr, ignore, &narrow), a);
    AUD_close_out(&card, a);
    EXPECT_EQ(state->hw_head_out.size(), 1u);
    AUD_close_out(&card, b);
    EXPECT_TRUE(state->hw_head_out.empty());
}

// A soft voice holds as many of its own frames as the hardware buffer holds of the hardware's, each direction
// converting its own way; one that would hold none is refused by name.
TEST_F(AudioTest, SoftVoicesOfEachDirectionHoldTheHardwareBufferAtTheirRate) {
    const AudioSettings as{.freq = 8000, .nchannels = 1, .fmt = AUDIO_FORMAT_S16};
    SWVoiceOut* out = AUD_open_out(&card, nullptr, "out", nullptr, ignore, &as);
    SWVoiceIn* in = AUD_open_in(&card, nullptr, "in", nullptr, ignore, &as);
    ASSERT_NE(out, nullptr);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(out->buf_frames, out->hw->mix_buf.size * 8000 / 44100);
    EXPECT_EQ(in->buf_frames, in->hw->conv_buf.size * 8000 / 44100);
    EXPECT_NE(out->rate, nullptr);
    EXPECT_NE(in->rate, nullptr);
    AUD_close_out(&card, out);
    AUD_close_in(&card, in);

    const AudioSettings slow{.freq = 1, .nchannels = 1, .fmt = AUDIO_FORMAT_S16};
    testing::internal::CaptureStderr();
    EXPECT_EQ(AUD_open_in(&card, nullptr, "slow", nullptr, ignore, &slow), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Could not allocate buffer for `slow' (0 samples)"),
              std::string::npos);
}

TEST_F(AudioTest, DisabledVoiceTakesNothingAndEnabledOneMixes) {
    const AudioSettings as{.freq = 44100, .nchannels = 2, .fmt = AUDIO_FORMAT_S16};
    SWVoiceOut* sw = AUD_open_out(&card, nullptr, "v", nullptr, ignore, &as);
    std::vector<int16_t> samples(512, 1000);
    testing::internal::CaptureStderr();
    EXPECT_EQ(AUD_write_out(sw, samples.data(), samples.size() * 2), 0u);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Writing to disabled voice v"), std::string::npos);
    AUD_set_out_active(sw, true);
    EXPECT_TRUE(AUD_out_is_active(sw));
    EXPECT_EQ(AUD_write_out(sw, samples.data(), samples.size() * 2), samples.size() * 2);
    EXPECT_EQ(sw->total_hw_samples_mixed, 256u);
    EXPECT_EQ(sw->hw->mix_buf.buffer[0].l, int64_t(1000) << 16);
    AudioTimeStamp ts;
    AUD_mark_time_out(sw, &ts);
    EXPECT_EQ(AUD_time_since_out(sw, &ts), 0u);
    // Off while frames are mixed: the hardware voice stays on until they are played.
    AUD_set_out_active(sw, false);
    EXPECT_TRUE(sw->hw->enabled);
    EXPECT_TRUE(sw->hw->pending_disable);
    AUD_close_out(&card, sw);
}

TEST_F(AudioTest, MutedVoiceMixesSilence) {
    const AudioSettings as{.freq = 44100, .nchannels = 2, .fmt = AUDIO_FORMAT_S16};
    SWVoiceOut* sw = AUD_open_out(&card, nullptr, "m", nullptr, ignore, &as);
    AUD_set_out_active(sw, true);
    AUD_set_out_volume(sw, true, 255, 255);
    std::vector<int16_t> samples(64, 20000);
    EXPECT_EQ(AUD_write_out(sw, samples.data(), samples.size() * 2), samples.size() * 2);
    EXPECT_EQ(sw->hw->mix_buf.buffer[0].l, 0);
    EXPECT_EQ(sw->total_hw_samples_mixed, 32u);
    AUD_close_out(&card, sw);
}

int notifications[2];

void count_notify(void*, int cmd) { notifications[cmd]++; }
void no_capture(void*, const void*, int) {}
int destroyed;
void count_destroy(void*) { destroyed++; }

TEST_F(AudioTest, ConsumersOfOneFormatShareACapture) {
    const AudioSettings as{.freq = 44100, .nchannels = 2, .fmt = AUDIO_FORMAT_S16};
    const AudioCaptureOps ops{.notify = count_notify, .capture = no_capture, .destroy = count_destroy};
    int first = 0;
    int second = 0;
    CaptureVoiceOut* a = audio_capture_add(state, &as, &ops, &first);
    CaptureVoiceOut* b = audio_capture_add(state, &as, &ops, &second);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(state->cap_head.size(), 1u);
    // No output voice is on, so the capture stays disabled; a voice switched on enables it for both.
    SWVoiceOut* sw = AUD_open_out(&card, nullptr, "c", nullptr, ignore, &as);
    notifications[0] = notifications[1] = 0;
    AUD_set_out_active(sw, true);
    EXPECT_EQ(notifications[0], 2);
    destroyed = 0;
    audio_capture_remove(a, &second);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(state->cap_head.size(), 1u);
    audio_capture_remove(a, &first);
    EXPECT_TRUE(state->cap_head.empty());
    EXPECT_TRUE(sw->hw->cap_head.empty());
    AUD_close_out(&card, sw);
}

TEST_F(AudioTest, InvalidCaptureSettingsAreRefused) {
    const AudioSettings bad{.freq = 0, .nchannels = 2, .fmt = AUDIO_FORMAT_S16};
    const AudioCaptureOps ops{.notify = count_notify, .capture = no_capture, .destroy = count_destroy};
    testing::internal::CaptureStderr();
    EXPECT_EQ(audio_capture_add(state, &bad, &ops, nullptr), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Invalid settings were passed when trying to add capture"),
              std::string::npos);
}

TEST(AudioCore, SilenceOfEachFormat) {
    struct Case {
        AudioFormat fmt;
        int endianness;
        std::vector<uint8_t> frame;  // mono
    };
    const Case cases[] = {
        {AUDIO_FORMAT_U8, 0, {0x80}},
        {AUDIO_FORMAT_S16, 0, {0, 0}},
        {AUDIO_FORMAT_U16, 0, {0xff, 0x7f}},
        {AUDIO_FORMAT_U16, 1, {0x7f, 0xff}},
        {AUDIO_FORMAT_U32, 0, {0xff, 0xff, 0xff, 0x7f}},
        {AUDIO_FORMAT_F32, 0, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        PcmInfo info;
        const AudioSettings as{.freq = 8000, .nchannels = 1, .fmt = c.fmt, .endianness = c.endianness};
        audio_pcm_info_set(&info, &as);
        std::vector<uint8_t> buf(c.frame.size() * 2, 0x55);
        audio_pcm_info_clear_buf(&info, buf.data(), 2);
        EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + ptrdiff_t(c.frame.size())), c.frame);
    }
}

// A rate or channel count of 0, or one past the int range, would reach the voices as a divisor; a frame and a
// second of frames are counted in int too.
TEST(AudioCore, FrequencyAndChannelsOutOfRangeAreRefused) {
    struct Case {
        const char* name;
        bool in;
        std::optional<uint32_t> frequency, channels;
        const char* error;  // none when accepted
    };
    constexpr const char* frequency_past_int = "Parameter 'frequency' expects a value between 1 and 2147483647";
    constexpr const char* channels_past_int = "Parameter 'channels' expects a value between 1 and 2147483647";
    const Case cases[] = {
        {"out frequency 0", false, 0, {}, frequency_past_int},
        {"in frequency 0", true, 0, {}, frequency_past_int},
        {"out channels 0", false, {}, 0, channels_past_int},
        {"in channels past int", true, {}, 0x80000000u, channels_past_int},
        {"out frequency past int", false, 0x80000000u, {}, frequency_past_int},
        {"a second of frames past int",
         false,
         0x7fffffffu,
         {},
         "Parameter 'frequency' expects a value between 1 and 536870911"},
        {"largest stereo frequency", false, 268435455u, {}, nullptr},
        {"a frame past int", false, {}, 1u << 28, "Parameter 'channels' expects a value between 1 and 12173"},
        {"most channels at 44100 Hz", true, {}, 12173, nullptr},
        {"one channel", true, {}, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Audiodev dev{.id = "t", .driver = AUDIODEV_DRIVER_NONE};
        audio_fill_directions(&dev);
        AudiodevPerDirectionOptions* pdo = c.in ? audio_get_pdo_in(&dev) : audio_get_pdo_out(&dev);
        pdo->frequency = c.frequency;
        pdo->channels = c.channels;
        LocalError err;
        EXPECT_EQ(audio_check_audiodev(&dev, err.out()), c.error == nullptr);
        if (c.error) {
            EXPECT_STREQ(err.message(), c.error);
        }
    }
}

// The environment variables of old: sizes in frames become microseconds without wrapping, and a rate or channel
// count of 0 is a bad variable, not a divisor.
class AudioLegacyTest : public testing::Test {
protected:
    void set(const char* name, const char* value) {
        setenv(name, value, 1);
        names_.push_back(name);
    }
    ~AudioLegacyTest() override {
        for (const char* name : names_) {
            unsetenv(name);
        }
    }

private:
    std::vector<const char*> names_;
};

TEST_F(AudioLegacyTest, FragmentSizesBecomeMicrosecondsIn64Bits) {
    set("ZOVA_AUDIO_DRV", "oss");
    set("ZOVA_AUDIO_DAC_FIXED_FREQ", "8000");
    set("ZOVA_AUDIO_DAC_FIXED_CHANNELS", "1");
    set("ZOVA_AUDIO_DAC_FIXED_FMT", "u8");
    // 8000 one-byte frames at 8 kHz: one second, where 8000 x 1000000 no longer fits 32 bits.
    set("ZOVA_OSS_FRAGSIZE", "8000");
    const auto list = audio_legacy_build();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(audio_get_pdo_out(list[0].get())->buffer_length, 1000000u);
    // The input side keeps its defaults, 44.1 kHz stereo s16: 2000 frames.
    EXPECT_EQ(audio_get_pdo_in(list[0].get())->buffer_length, (2000u * 1000000 + 22050) / 44100);
}

TEST_F(AudioLegacyTest, ZeroRateOrChannelsIsABadVariable) {
    struct Case {
        const char* name;
        const char* value;
    } const cases[] = {
        {"ZOVA_AUDIO_DAC_FIXED_CHANNELS", "0"},
        {"ZOVA_AUDIO_ADC_FIXED_FREQ", "0"},
        {"ZOVA_AUDIO_DAC_FIXED_FREQ", "2147483648"},
    };
    set("ZOVA_AUDIO_DRV", "oss");
    set("ZOVA_OSS_FRAGSIZE", "4096");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                setenv(c.name, c.value, 1);
                audio_legacy_build();
                exit(0);
            },
            testing::ExitedWithCode(1), std::string("Invalid integer value `") + c.value + "'");
    }
}

// Variables that are good one by one can still make settings that the audiodev check refuses: the program ends
// with the check's message, as for a bad variable.
TEST_F(AudioLegacyTest, SettingsTheCheckRefusesEndTheProgram) {
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> vars;
        const char* message;
    } const cases[] = {
        {"rate without fixed settings",
         {{"ZOVA_AUDIO_DAC_FIXED_SETTINGS", "0"}, {"ZOVA_AUDIO_DAC_FIXED_FREQ", "8000"}},
         "You can't use frequency, channels or format with fixed-settings=off"},
        {"frame past int", {{"ZOVA_AUDIO_ADC_FIXED_CHANNELS", "100000"}}, "Parameter 'channels' expects"},
    };
    set("ZOVA_AUDIO_DRV", "none");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(
            {
                for (const auto& [name, value] : c.vars) {
                    setenv(name, value, 1);
                }
                audio_init(nullptr, "card");
                exit(0);
            },
            testing::ExitedWithCode(1), c.message);
    }
}

TEST(AudioCore, CallocRefusesBadCounts) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(audio_calloc("t", 0, 4), nullptr);
    EXPECT_EQ(audio_calloc("t", 2, SIZE_MAX), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("A bug was just triggered in audio_calloc"), std::string::npos);
    EXPECT_NE(err.find("t passed invalid arguments to audio_calloc"), std::string::npos);
    void* p = audio_calloc("t", 3, 4);
    EXPECT_NE(p, nullptr);
    free(p);
}

}  // namespace
}  // namespace zova
