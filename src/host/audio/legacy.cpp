// The audio environment variables of old, turned into candidate audiodevs for a state that has none, and the
// -audio-help listing of the -audiodev options that they amount to.

#include <algorithm>
#include <cassert>
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/numbers.h"
#include "base/zapi/visitor.h"
#include "host/audio/audio_int.h"

namespace zova {
namespace {

constexpr const char* AUDIO_CAP = "audio-legacy";

uint32_t toui32(const char* str) {
    uint64_t ret = 0;
    if (parse_uint_entire(str, &ret, 10) == 0 && ret <= UINT32_MAX) {
        return uint32_t(ret);
    }
    audio_log(AUDIO_CAP, "Invalid integer value `%s'\n", str);
    exit(1);
}

void get_str(const char* env, std::optional<std::string>* dst) {
    if (const char* val = getenv(env)) {
        *dst = val;
    }
}

void get_bool(const char* env, std::optional<bool>* dst) {
    if (const char* val = getenv(env)) {
        *dst = toui32(val) != 0;
    }
}

void get_int(const char* env, std::optional<uint32_t>* dst) {
    if (const char* val = getenv(env)) {
        *dst = toui32(val);
    }
}

// A frequency or channel count: the voices divide by both and keep them as int.
void get_rate(const char* env, std::optional<uint32_t>* dst) {
    if (const char* val = getenv(env)) {
        const uint32_t v = toui32(val);
        if (v == 0 || v > uint32_t(INT32_MAX)) {
            audio_log(AUDIO_CAP, "Invalid integer value `%s'\n", val);
            exit(1);
        }
        *dst = v;
    }
}

// Microseconds past the option's range stay at its largest value.
uint32_t usecs_saturate(uint64_t usecs) { return uint32_t(std::min<uint64_t>(usecs, UINT32_MAX)); }

void get_fmt(const char* env, std::optional<AudioFormat>* dst) {
    const char* val = getenv(env);
    if (!val) {
        return;
    }
    for (int i = 0; i < AUDIO_FORMAT__MAX; i++) {
        if (strcasecmp(val, zapi_enum_name(AudioFormat(i))) == 0) {
            *dst = AudioFormat(i);
            return;
        }
    }
    audio_log(AUDIO_CAP, "Invalid audio format `%s'\n", val);
    exit(1);
}

std::string env_name(const char* prefix, const char* suffix) { return std::string(prefix) + suffix; }

uint32_t frames_to_usecs(uint32_t frames, AudiodevPerDirectionOptions* pdo) {
    const uint32_t freq = pdo->frequency ? *pdo->frequency : 44100;
    return usecs_saturate((uint64_t(frames) * 1000000 + freq / 2) / freq);
}

uint32_t samples_to_usecs(uint32_t samples, AudiodevPerDirectionOptions* pdo) {
    const uint32_t channels = pdo->channels ? *pdo->channels : 2;
    return frames_to_usecs(samples / channels, pdo);
}

uint32_t bytes_to_usecs(uint32_t bytes, AudiodevPerDirectionOptions* pdo) {
    const AudioFormat fmt = pdo->format ? *pdo->format : AUDIO_FORMAT_S16;
    uint32_t bytes_per_sample = 2;
    switch (fmt) {
    case AUDIO_FORMAT_U8:
    case AUDIO_FORMAT_S8: bytes_per_sample = 1; break;
    case AUDIO_FORMAT_U16:
    case AUDIO_FORMAT_S16: bytes_per_sample = 2; break;
    default: bytes_per_sample = 4; break;
    }
    return samples_to_usecs(bytes / bytes_per_sample, pdo);
}

void get_frames_to_usecs(const char* env, std::optional<uint32_t>* dst, AudiodevPerDirectionOptions* pdo) {
    if (const char* val = getenv(env)) {
        *dst = frames_to_usecs(toui32(val), pdo);
    }
}

void get_samples_to_usecs(const char* env, std::optional<uint32_t>* dst, AudiodevPerDirectionOptions* pdo) {
    if (const char* val = getenv(env)) {
        *dst = samples_to_usecs(toui32(val), pdo);
    }
}

void get_bytes_to_usecs(const char* env, std::optional<uint32_t>* dst, AudiodevPerDirectionOptions* pdo) {
    if (const char* val = getenv(env)) {
        *dst = bytes_to_usecs(toui32(val), pdo);
    }
}

void get_millis_to_usecs(const char* env, std::optional<uint32_t>* dst) {
    if (const char* val = getenv(env)) {
        *dst = usecs_saturate(uint64_t(toui32(val)) * 1000);
    }
}

void handle_per_direction(AudiodevPerDirectionOptions* pdo, const char* prefix) {
    get_bool(env_name(prefix, "FIXED_SETTINGS").c_str(), &pdo->fixed_settings);
    get_rate(env_name(prefix, "FIXED_FREQ").c_str(), &pdo->frequency);
    get_fmt(env_name(prefix, "FIXED_FMT").c_str(), &pdo->format);
    get_rate(env_name(prefix, "FIXED_CHANNELS").c_str(), &pdo->channels);
    get_int(env_name(prefix, "VOICES").c_str(), &pdo->voices);
}

void handle_alsa_per_direction(AudiodevAlsaPerDirectionOptions* apdo, const char* prefix) {
    get_bool(env_name(prefix, "TRY_POLL").c_str(), &apdo->try_poll);
    get_str(env_name(prefix, "DEV").c_str(), &apdo->dev);
    std::optional<bool> size_in_usecs;
    get_bool(env_name(prefix, "SIZE_IN_USEC").c_str(), &size_in_usecs);
    const bool usecs = size_in_usecs.value_or(false);
    const std::string period = env_name(prefix, "PERIOD_SIZE");
    const std::string buffer = env_name(prefix, "BUFFER_SIZE");
    if (usecs) {
        get_int(period.c_str(), &apdo->period_length);
        get_int(buffer.c_str(), &apdo->buffer_length);
    } else {
        get_frames_to_usecs(period.c_str(), &apdo->period_length, apdo);
        get_frames_to_usecs(buffer.c_str(), &apdo->buffer_length, apdo);
    }
}

void handle_alsa(Audiodev* dev) {
    auto& opts = dev->u.get<AudiodevAlsaOptions>();
    handle_alsa_per_direction(&*opts.in, "ZOVA_ALSA_ADC_");
    handle_alsa_per_direction(&*opts.out, "ZOVA_ALSA_DAC_");
    get_millis_to_usecs("ZOVA_ALSA_THRESHOLD", &opts.threshold);
}

void handle_oss(Audiodev* dev) {
    auto& opts = dev->u.get<AudiodevOssOptions>();
    get_bool("ZOVA_AUDIO_ADC_TRY_POLL", &opts.in->try_poll);
    get_bool("ZOVA_AUDIO_DAC_TRY_POLL", &opts.out->try_poll);
    get_str("ZOVA_OSS_ADC_DEV", &opts.in->dev);
    get_str("ZOVA_OSS_DAC_DEV", &opts.out->dev);
    get_bytes_to_usecs("ZOVA_OSS_FRAGSIZE", &opts.in->buffer_length, &*opts.in);
    get_bytes_to_usecs("ZOVA_OSS_FRAGSIZE", &opts.out->buffer_length, &*opts.out);
    get_int("ZOVA_OSS_NFRAGS", &opts.in->buffer_count);
    get_int("ZOVA_OSS_NFRAGS", &opts.out->buffer_count);
    get_bool("ZOVA_OSS_MMAP", &opts.try_mmap);
    get_bool("ZOVA_OSS_EXCLUSIVE", &opts.exclusive);
    get_int("ZOVA_OSS_POLICY", &opts.dsp_policy);
}

void handle_pa(Audiodev* dev) {
    auto& opts = dev->u.get<AudiodevPaOptions>();
    get_samples_to_usecs("ZOVA_PA_SAMPLES", &opts.in->buffer_length, &*opts.in);
    get_samples_to_usecs("ZOVA_PA_SAMPLES", &opts.out->buffer_length, &*opts.out);
    get_str("ZOVA_PA_SERVER", &opts.server);
    get_str("ZOVA_PA_SINK", &opts.out->name);
    get_str("ZOVA_PA_SOURCE", &opts.in->name);
}

void handle_wav(Audiodev* dev) {
    auto& opts = dev->u.get<AudiodevWavOptions>();
    get_rate("ZOVA_WAV_FREQUENCY", &opts.out->frequency);
    get_fmt("ZOVA_WAV_FORMAT", &opts.out->format);
    get_rate("ZOVA_WAV_DAC_FIXED_CHANNELS", &opts.out->channels);
    get_str("ZOVA_WAV_PATH", &opts.path);
}

AudiodevDriver driver_by_name(const char* name) {
    for (int i = 0; i < AUDIODEV_DRIVER__MAX; i++) {
        if (strcmp(zapi_enum_name(AudiodevDriver(i)), name) == 0) {
            return AudiodevDriver(i);
        }
    }
    abort();
}

std::unique_ptr<Audiodev> audio_legacy_audiodev(const char* drvname) {
    auto owned = std::make_unique<Audiodev>();
    Audiodev* dev = owned.get();
    dev->id = drvname;
    dev->driver = driver_by_name(drvname);
    audio_fill_directions(dev);
    handle_per_direction(audio_get_pdo_in(dev), "ZOVA_AUDIO_ADC_");
    handle_per_direction(audio_get_pdo_out(dev), "ZOVA_AUDIO_DAC_");
    if (const char* val = getenv("ZOVA_AUDIO_TIMER_PERIOD")) {
        const uint32_t hz = toui32(val);
        dev->timer_period = hz ? 1000000 / hz : 0;
    }
    switch (dev->driver) {
    case AUDIODEV_DRIVER_ALSA: handle_alsa(dev); break;
    case AUDIODEV_DRIVER_OSS: handle_oss(dev); break;
    case AUDIODEV_DRIVER_PA: handle_pa(dev); break;
    case AUDIODEV_DRIVER_WAV: handle_wav(dev); break;
    default: break;
    }
    return owned;
}

// Prints every member that is present as key=value, pairs separated by ",", the key prefixed by the names of the
// enclosing records joined with "." (in.frequency), in the order the schema visits them.
class LegacyPrintVisitor final : public Visitor {
public:
    explicit LegacyPrintVisitor(std::string* result) : Visitor(VISITOR_OUTPUT), result_(result) {}

    bool start_struct(const char* name, Error**) override {
        if (name) {
            path_.emplace_back(name);
        } else {
            // The outermost record, or a branch that continues its parent's members.
            path_.emplace_back();
        }
        return true;
    }
    void end_struct() override { path_.pop_back(); }

    bool type_int64(const char* name, int64_t* obj, Error**) override {
        pair(name, string_printf("%li", long(*obj)));
        return true;
    }
    bool type_uint64(const char* name, uint64_t* obj, Error**) override {
        pair(name, string_printf("%lu", static_cast<unsigned long>(*obj)));
        return true;
    }
    bool type_bool(const char* name, bool* obj, Error**) override {
        pair(name, *obj ? "on" : "off");
        return true;
    }
    bool type_str(const char* name, std::string* obj, Error**) override {
        std::string doubled;
        for (char c : *obj) {
            doubled += c;
            if (c == ',') {
                doubled += ',';
            }
        }
        pair(name, doubled);
        return true;
    }

    void complete() override { lv_complete(); }

private:
    void lv_complete() {
        // The walk ends with no record open.
        assert(path_.empty() && "lv->path == NULL");
    }

    void pair(const char* name, const std::string& value) {
        if (!result_->empty()) {
            *result_ += ',';
        }
        for (const std::string& part : path_) {
            if (!part.empty()) {
                *result_ += part + ".";
            }
        }
        *result_ += name;
        *result_ += '=';
        *result_ += value;
    }

    std::string* result_;
    std::vector<std::string> path_;
};

}  // namespace

std::vector<std::unique_ptr<Audiodev>> audio_legacy_build() {
    std::vector<std::unique_ptr<Audiodev>> list;
    if (const char* drvname = getenv("ZOVA_AUDIO_DRV")) {
        if (!audio_find_driver(drvname)) {
            audio_log(AUDIO_CAP, "Unknown audio driver `%s'\n", drvname);
            exit(1);
        }
        list.push_back(audio_legacy_audiodev(drvname));
        return list;
    }
    for (const char* name : {"spice", "pa", "oss", "none", "wav"}) {
        AudioDriver* driver = audio_find_driver(name);
        if (driver && driver->can_be_default) {
            list.push_back(audio_legacy_audiodev(driver->name));
        }
    }
    if (list.empty()) {
        audio_log(AUDIO_CAP, "Internal error: no default audio driver available\n");
        exit(1);
    }
    return list;
}

void audio_env_help() {
    printf("Environment variable based configuration deprecated.\n");
    printf("Please use the new -audiodev option.\n");
    const std::vector<std::unique_ptr<Audiodev>> list = audio_legacy_build();
    printf("\nEquivalent -audiodev to your current environment variables:\n");
    if (!getenv("ZOVA_AUDIO_DRV")) {
        printf("(Since you didn't specify ZOVA_AUDIO_DRV, I'll list all possibilities)\n");
    }
    for (const std::unique_ptr<Audiodev>& dev : list) {
        std::string options;
        LegacyPrintVisitor v(&options);
        visit_type(&v, nullptr, dev.get(), &error_abort);
        visit_complete(&v);
        printf("-audiodev %s\n", options.c_str());
    }
}

}  // namespace zova
