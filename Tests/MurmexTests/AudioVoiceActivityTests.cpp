// The operations every voice activity detector gets from the base class, worked out from its
// per-frame flags and frame settings alone.

#include "LevelVoiceDetector.h"

#include "Murmex/Model/VoiceActivityDetector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace {

using murmex::VoiceActivityDetector;
using murmex::test::LevelVoiceDetector;
using Range = std::pair<int64_t, int64_t>;

// Reports the flags it was given, whatever the samples: the operations can be shown on any
// flags, also on flags that do not fit the samples.
class FlagsDetector final : public VoiceActivityDetector {
public:
    FlagsDetector(int sampleRate, int frameLengthSamples, std::vector<bool> flags)
        : VoiceActivityDetector(sampleRate, frameLengthSamples, 0), flags_(std::move(flags)) {}
    std::vector<bool> voiceActivity(const std::vector<float>&) const override { return flags_; }

private:
    std::vector<bool> flags_;
};

TEST(VoiceActivityDetector, FrameIndicesBecomeSamplesAndSeconds) {
    const FlagsDetector standard(16000, 1600, {});
    EXPECT_EQ(standard.voiceActivityIndexToAudioSampleIndex(0), 0);
    EXPECT_EQ(standard.voiceActivityIndexToAudioSampleIndex(7), 11200);
    EXPECT_FLOAT_EQ(standard.voiceActivityIndexToSeconds(5), 0.5f);
    const FlagsDetector other(8000, 400, {});
    EXPECT_EQ(other.voiceActivityIndexToAudioSampleIndex(3), 1200);
    EXPECT_FLOAT_EQ(other.voiceActivityIndexToSeconds(3), 0.15f);
}

TEST(VoiceActivityDetector, ActiveChunksAreRunsOfVoicedFrames) {
    struct Case {
        const char* name;
        std::vector<bool> flags;
        int frameLength;
        size_t sampleCount;
        std::vector<Range> chunks;
    };
    const std::vector<Case> cases{
        {"two runs, the last frame short", {true, true, false, true}, 1600, 6000, {{0, 3200}, {4800, 6000}}},
        {"a run after silence", {false, true, true}, 1600, 4800, {{1600, 4800}}},
        {"one short frame", {true}, 1600, 1000, {{0, 1000}}},
        {"all silent", {false, false}, 1600, 3200, {}},
        {"no frames", {}, 1600, 0, {}},
        // A detector of the caller's own may report frames the samples do not hold, or frames of
        // no length: no range reaches past the samples or runs backwards.
        {"frames past the end", {true, false, true, true}, 1600, 2000, {{0, 1600}}},
        {"frames of no length", {true, true}, 0, 100, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FlagsDetector detector(16000, c.frameLength, c.flags);
        const std::vector<float> samples(c.sampleCount, 0.0f);
        EXPECT_EQ(detector.calculateActiveChunks(samples), c.chunks);
        EXPECT_EQ(detector.calculateNonSilentSeekClips(samples), c.chunks);
    }
}

TEST(VoiceActivityDetector, VoicedStretchesInSecondsFollowTheDetectorsDecision) {
    // Voiced, voiced, unvoiced, voiced frames over 6000 samples, decided by the detector's own level.
    std::vector<float> samples(6000, 0.0f);
    samples[100] = 0.5f;
    samples[2000] = -0.5f;
    samples[5999] = 0.5f;
    const LevelVoiceDetector detector(1600, 0.1f);
    EXPECT_EQ(detector.voiceActivity(samples), (std::vector<bool>{true, true, false, true}));
    EXPECT_EQ(detector.voiceActivityAsync(samples), detector.voiceActivity(samples));
    EXPECT_EQ(detector.calculateActiveChunks(samples), (std::vector<Range>{{0, 3200}, {4800, 6000}}));
    EXPECT_EQ(detector.calculateSeekTimestamps(samples),
              (std::vector<std::pair<float, float>>{{0.0f, 0.2f}, {0.3f, 0.375f}}));
    EXPECT_EQ(detector.voiceActivityClipTimestamps(samples), (std::vector<float>{0.0f, 0.2f, 0.3f, 0.375f}));
    EXPECT_TRUE(detector.voiceActivityClipTimestamps(std::vector<float>(6000, 0.0f)).empty());
}

TEST(VoiceActivityDetector, LongestSilenceIsTheFirstOfTheLongestRuns) {
    const FlagsDetector detector(16000, 1600, {});
    struct Case {
        std::vector<bool> flags;
        std::optional<Range> expected;
    };
    const std::vector<Case> cases{
        {{true, false, false, true, false, false}, Range{1, 3}},
        {{true, false, true, false, false, false, true}, Range{3, 6}},
        {{true, true, true}, std::nullopt},
        {{false, false, false, false}, Range{0, 4}},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detector.findLongestSilence(c.flags), c.expected);
    }
}

}  // namespace
