// The "wav" back end: the format its voice runs in is one that a PCM WAVE header can describe, and the file takes
// whole frames of it.

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/async/loop_hooks.h"
#include "host/audio/audio_int.h"
#include "tests/unit/base/async/loop_fixture.h"

namespace zova {
namespace {

class WavTest : public MainLoopTest {
protected:
    std::string dir;
    ZovaSoundCard card;

    WavTest() {
        char pattern[] = "/tmp/wav-test-XXXXXX";
        dir = mkdtemp(pattern);
    }
    ~WavTest() override { rmdir(dir.c_str()); }

    static void ignore(void*, int) {}
};

// 8-bit PCM is unsigned and 16-bit PCM signed, whatever the audiodev's format says; the mixing engine converts.
TEST_F(WavTest, VoiceRunsInTheSignednessOfItsHeader) {
    struct Case {
        AudioFormat fmt;
        int bits;
        bool is_signed;
    } const cases[] = {
        {AUDIO_FORMAT_U8, 8, false},
        {AUDIO_FORMAT_S8, 8, false},
        {AUDIO_FORMAT_S16, 16, true},
        {AUDIO_FORMAT_U16, 16, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.fmt));
        const std::string path = dir + "/out.wav";
        auto dev = std::make_unique<Audiodev>(Audiodev{.id = "w", .driver = AUDIODEV_DRIVER_WAV});
        dev->u = AudiodevWavOptions{.path = path};
        audio_fill_directions(dev.get());
        audio_get_pdo_out(dev.get())->format = c.fmt;
        audio_check_audiodev(dev.get(), &error_abort);
        card.state = audio_init(std::move(dev), nullptr);
        ASSERT_NE(card.state, nullptr);
        audio_register_sound_card("test", &card);
        const AudioSettings as{.freq = 44100, .nchannels = 2, .fmt = AUDIO_FORMAT_S16};
        SWVoiceOut* sw = AUD_open_out(&card, nullptr, "v", nullptr, ignore, &as);
        ASSERT_NE(sw, nullptr);
        EXPECT_EQ(sw->hw->info.bits, c.bits);
        EXPECT_EQ(sw->hw->info.is_signed, c.is_signed);
        AUD_close_out(&card, sw);
        audio_unregister_sound_card(&card);
        audio_cleanup_all();

        FILE* f = fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        unsigned char header[44] = {};
        EXPECT_EQ(fread(header, 1, sizeof header, f), sizeof header);
        fclose(f);
        EXPECT_EQ(header[20], 1);  // PCM
        EXPECT_EQ(header[34], c.bits);
        unlink(path.c_str());
    }
}

int64_t fake_now = 0;

// Without the mixing engine the card's bytes reach the file as they come, in whatever lengths the card writes:
// the file takes whole frames of its own format, and what is left of a frame stays with the card.
TEST_F(WavTest, WithoutMixingEngineOnlyWholeFramesAreWritten) {
    cpu_clock_hooks.virtual_clock_ns = [] { return fake_now; };
    const std::string path = dir + "/raw.wav";
    auto dev = std::make_unique<Audiodev>(Audiodev{.id = "w", .driver = AUDIODEV_DRIVER_WAV});
    dev->u = AudiodevWavOptions{.path = path};
    audio_fill_directions(dev.get());
    audio_get_pdo_out(dev.get())->mixing_engine = false;
    audio_check_audiodev(dev.get(), &error_abort);
    card.state = audio_init(std::move(dev), nullptr);
    ASSERT_NE(card.state, nullptr);
    audio_register_sound_card("test", &card);
    // The card plays bytes; the file holds 16-bit stereo frames of 4 bytes.
    const AudioSettings as{.freq = 44100, .nchannels = 1, .fmt = AUDIO_FORMAT_U8};
    SWVoiceOut* sw = AUD_open_out(&card, nullptr, "v", nullptr, ignore, &as);
    ASSERT_NE(sw, nullptr);
    ASSERT_EQ(sw->hw->info.bytes_per_frame, 4);
    AUD_set_out_active(sw, true);
    fake_now += 1'000'000;  // 44 frames of time
    const uint8_t bytes[16] = {};
    struct Case {
        size_t length;
        size_t taken;
    } const cases[] = {{3, 0}, {7, 4}, {16, 16}, {1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(AUD_write_out(sw, bytes, c.length), c.taken);
    }
    AUD_close_out(&card, sw);
    audio_unregister_sound_card(&card);
    audio_cleanup_all();
    cpu_clock_hooks.virtual_clock_ns = host_monotonic_ns;

    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    unsigned char header[44] = {};
    EXPECT_EQ(fread(header, 1, sizeof header, f), sizeof header);
    fclose(f);
    EXPECT_EQ(header[40], 20);  // the data length
    unlink(path.c_str());
}

}  // namespace
}  // namespace zova
