// The -d word: which backend it names and the names that backend gets.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "audio_device.h"

namespace {

// Checks how parse_device_name turns the -d word into a backend and a pair of capture and playback
// names. Each table row becomes a test of its own, named by its label and printed as its word. The
// rows cover defaults, empty parts and names that contain colons themselves.
struct NameCase {
  const char* label;
  const char* word;
  DEVICE_KIND kind;
  const char* capture;
  const char* playback;
};

// A single ALSA name serves both directions, while pulse:mic leaves the sink empty. The colon
// inside a card name does not separate: alsa:hw:1,0:plughw:2,0 gives hw:1,0 and plughw:2,0.
const std::vector<NameCase> kCases = {
    {"OssDefault", "/dev/dsp", DEVICE_OSS, "/dev/dsp", "/dev/dsp"},
    {"OssRelativePath", "dsp1", DEVICE_OSS, "dsp1", "dsp1"},
    {"OssFileCalledPulse", "./pulse", DEVICE_OSS, "./pulse", "./pulse"},
    {"OssWordStartingLikeABackend", "pulseaudio", DEVICE_OSS, "pulseaudio", "pulseaudio"},
    {"PulseDefaults", "pulse", DEVICE_PULSE, "", ""},
    {"PulseEmptyNames", "pulse::", DEVICE_PULSE, "", ""},
    {"PulseSourceOnly", "pulse:mic", DEVICE_PULSE, "mic", ""},
    {"PulseSinkOnly", "pulse::speakers", DEVICE_PULSE, "", "speakers"},
    {"PulseBoth", "pulse:a.monitor:b", DEVICE_PULSE, "a.monitor", "b"},
    {"AlsaDefault", "alsa", DEVICE_ALSA, "default", "default"},
    {"AlsaEmpty", "alsa:", DEVICE_ALSA, "default", "default"},
    {"AlsaOnePlainPcm", "alsa:pulse", DEVICE_ALSA, "pulse", "pulse"},
    {"AlsaCardAndDevice", "alsa:hw:1,0", DEVICE_ALSA, "hw:1,0", "hw:1,0"},
    {"AlsaPlugCard", "alsa:plughw:1", DEVICE_ALSA, "plughw:1", "plughw:1"},
    {"AlsaNamedArguments", "alsa:hw:CARD=PCH,DEV=0", DEVICE_ALSA, "hw:CARD=PCH,DEV=0", "hw:CARD=PCH,DEV=0"},
    {"AlsaTwoPlainPcms", "alsa:default:pulse", DEVICE_ALSA, "default", "pulse"},
    {"AlsaTwoCards", "alsa:hw:1,0:plughw:2,0", DEVICE_ALSA, "hw:1,0", "plughw:2,0"},
    {"AlsaNamedThenPlain", "alsa:hw:CARD=PCH,DEV=0:dmix", DEVICE_ALSA, "hw:CARD=PCH,DEV=0", "dmix"},
    {"AlsaEmptyCapture", "alsa::hw:1", DEVICE_ALSA, "default", "hw:1"},
    {"AlsaEmptyPlayback", "alsa:plughw:1:", DEVICE_ALSA, "plughw:1", "default"},
};

// GoogleTest finds this by argument type, so it must stay in the namespace of NameCase.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.word; }

class DeviceName : public testing::TestWithParam<NameCase> {};

TEST_P(DeviceName, NamesItsBackendAndDevices) {
  const NameCase& c = GetParam();
  const DEVICE_NAME n = parse_device_name(c.word);
  EXPECT_EQ(n.kind, c.kind) << c.word;
  EXPECT_EQ(n.capture, c.capture) << c.word;
  EXPECT_EQ(n.playback, c.playback) << c.word;
}

// Labels become part of the test names, so they must be unique and use just letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Words, DeviceName, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<NameCase>& i) { return std::string(i.param.label); });

}  // namespace
