#include "Murmex/Model/VoiceActivityDetector.h"

#include <algorithm>

namespace murmex {

std::vector<bool> VoiceActivityDetector::voiceActivityAsync(const std::vector<float>& samples) const {
    return voiceActivity(samples);
}

std::vector<std::pair<int64_t, int64_t>> VoiceActivityDetector::calculateActiveChunks(
    const std::vector<float>& samples) const {
    const std::vector<bool> flags = voiceActivity(samples);
    const auto count = int64_t(samples.size());
    const int64_t frame = frameLengthSamples();
    std::vector<std::pair<int64_t, int64_t>> chunks;
    if (frame <= 0) {
        // Frames of no length cover nothing.
        return chunks;
    }
    for (size_t i = 0; i < flags.size(); ++i) {
        const int64_t start = int64_t(i) * frame;
        if (start >= count) {
            // A detector that reports more frames than the samples hold: the rest covers nothing.
            break;
        }
        if (!flags[i]) {
            continue;
        }
        const int64_t end = std::min(count, start + frame);
        if (i == 0 || !flags[i - 1]) {
            chunks.emplace_back(start, end);
        } else {
            chunks.back().second = end;
        }
    }
    return chunks;
}

int64_t VoiceActivityDetector::voiceActivityIndexToAudioSampleIndex(int64_t frameIndex) const {
    return frameIndex * frameLengthSamples();
}

float VoiceActivityDetector::voiceActivityIndexToSeconds(int64_t frameIndex) const {
    return float(frameIndex * frameLengthSamples()) / float(sampleRate());
}

std::optional<std::pair<int64_t, int64_t>> VoiceActivityDetector::findLongestSilence(
    const std::vector<bool>& flags) const {
    std::optional<std::pair<int64_t, int64_t>> longest;
    const auto count = int64_t(flags.size());
    int64_t index = 0;
    while (index < count) {
        if (flags[size_t(index)]) {
            ++index;
            continue;
        }
        const int64_t start = index;
        while (index < count && !flags[size_t(index)]) {
            ++index;
        }
        if (!longest || index - start > longest->second - longest->first) {
            longest = std::make_pair(start, index);
        }
    }
    return longest;
}

std::vector<float> VoiceActivityDetector::voiceActivityClipTimestamps(const std::vector<float>& samples) const {
    std::vector<float> timestamps;
    for (const auto& [start, end] : calculateSeekTimestamps(samples)) {
        timestamps.push_back(start);
        timestamps.push_back(end);
    }
    return timestamps;
}

std::vector<std::pair<int64_t, int64_t>> VoiceActivityDetector::calculateNonSilentSeekClips(
    const std::vector<float>& samples) const {
    return calculateActiveChunks(samples);
}

std::vector<std::pair<float, float>> VoiceActivityDetector::calculateSeekTimestamps(
    const std::vector<float>& samples) const {
    std::vector<std::pair<float, float>> timestamps;
    for (const auto& [start, end] : calculateActiveChunks(samples)) {
        timestamps.emplace_back(float(start) / float(sampleRate()), float(end) / float(sampleRate()));
    }
    return timestamps;
}

}  // namespace murmex
