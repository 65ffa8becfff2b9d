// The "wav" back end: the format its voice runs in is one that a PCM WAVE header can describe.

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>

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

}  // namespace
}  // namespace zova
