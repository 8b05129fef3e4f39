#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace murmex {

// The base of the voice activity detectors: one voiced/unvoiced flag per frame of a sample
// array, and conversions between frames, samples and seconds. Frames start every
// `frameLengthSamples` samples; a frame's window reaches `frameOverlapSamples` further.
// A detector supplies only the per-frame decision, `voiceActivity`; every other operation is
// worked out here from those flags and the frame settings (and may still be overridden).
// Construction only stores the settings, so a subclass is complete once constructed.
// Detectors are immutable after construction and may be shared between threads.
class VoiceActivityDetector {
public:
    VoiceActivityDetector(int sampleRate, int frameLengthSamples, int frameOverlapSamples)
        : sampleRate_(sampleRate), frameLengthSamples_(frameLengthSamples), frameOverlapSamples_(frameOverlapSamples) {}
    virtual ~VoiceActivityDetector() = default;

    int sampleRate() const { return sampleRate_; }
    int frameLengthSamples() const { return frameLengthSamples_; }
    int frameOverlapSamples() const { return frameOverlapSamples_; }

    // One flag per frame: frame i starts at sample i × frameLengthSamples.
    virtual std::vector<bool> voiceActivity(const std::vector<float>& samples) const = 0;
    // The same flags as `voiceActivity`, computed on the caller's thread.
    virtual std::vector<bool> voiceActivityAsync(const std::vector<float>& samples) const;
    // Maximal runs of voiced frames as (start, end) sample ranges, end exclusive and cut at the
    // array's end; the overlap is not added. Flags of frames that start past the array's end,
    // and any flags at all when frames have no length, cover no samples and give no range.
    virtual std::vector<std::pair<std::int64_t, std::int64_t>> calculateActiveChunks(
        const std::vector<float>& samples) const;
    virtual std::int64_t voiceActivityIndexToAudioSampleIndex(std::int64_t frameIndex) const;
    virtual float voiceActivityIndexToSeconds(std::int64_t frameIndex) const;
    // The longest run of unvoiced flags (the first among equals) as (start, end) frame indices,
    // end exclusive; nothing when every flag is voiced or there is none.
    virtual std::optional<std::pair<std::int64_t, std::int64_t>> findLongestSilence(
        const std::vector<bool>& flags) const;
    // The voiced stretches in seconds, flattened as start, end, start, end… (the form of clip
    // timestamps in the decoding options).
    virtual std::vector<float> voiceActivityClipTimestamps(const std::vector<float>& samples) const;
    // The voiced stretches as sample ranges (the same as the active chunks).
    virtual std::vector<std::pair<std::int64_t, std::int64_t>> calculateNonSilentSeekClips(
        const std::vector<float>& samples) const;
    // The voiced stretches in seconds.
    virtual std::vector<std::pair<float, float>> calculateSeekTimestamps(const std::vector<float>& samples) const;

private:
    int sampleRate_;
    int frameLengthSamples_;
    int frameOverlapSamples_;
};

}  // namespace murmex
