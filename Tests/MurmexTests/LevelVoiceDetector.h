#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "Murmex/Model/VoiceActivityDetector.h"

namespace murmex::test {

// A detector of a caller's own, written only from the per-frame decision: a frame is voiced
// when any of its samples is louder than `level`. Everything else comes from the base class.
class LevelVoiceDetector final : public VoiceActivityDetector {
public:
    LevelVoiceDetector(int frameLengthSamples, float level)
        : VoiceActivityDetector(16000, frameLengthSamples, 0), level_(level) {}

    std::vector<bool> voiceActivity(const std::vector<float>& samples) const override {
        const auto frame = static_cast<std::size_t>(frameLengthSamples());
        std::vector<bool> flags;
        for (std::size_t start = 0; start < samples.size(); start += frame) {
            const auto end = samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), start + frame));
            flags.push_back(std::any_of(samples.begin() + static_cast<std::ptrdiff_t>(start), end,
                                        [&](float sample) { return std::fabs(sample) > level_; }));
        }
        return flags;
    }

private:
    float level_;
};

}  // namespace murmex::test
