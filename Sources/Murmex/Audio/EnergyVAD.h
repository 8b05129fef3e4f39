#pragma once

#include "Murmex/Model/VoiceActivityDetector.h"
#include "Platform/ML/AudioWindow.h"

#include <vector>

namespace murmex {

// The energy detector: a frame is voiced when the root-mean-square level of its samples
// exceeds a fixed threshold. Immutable; may be shared between threads.
class EnergyVAD : public VoiceActivityDetector {
public:
    // Frame length and overlap in seconds: each becomes sampleRate × seconds samples, computed
    // in 32-bit floating point and cut toward zero. The defaults are the standard detector.
    explicit EnergyVAD(int sampleRate = platform::audiowindow::sampleRate, float frameLength = 0.1f,
                       float frameOverlap = 0.0f, float energyThreshold = 0.02f);
    // Frame length and overlap in samples, as given.
    EnergyVAD(int sampleRate, int frameLengthSamples, int frameOverlapSamples, float energyThreshold);

    float energyThreshold() const { return energyThreshold_; }

    // One flag per frame: ceil(sample count / frame length) frames, the last possibly shorter;
    // a frame is voiced when the RMS of its samples (its overlap included) exceeds the threshold.
    std::vector<bool> voiceActivity(const std::vector<float>& samples) const override;

private:
    float energyThreshold_;
};

}  // namespace murmex
