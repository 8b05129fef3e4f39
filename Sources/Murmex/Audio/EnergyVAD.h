#pragma once

#include "Murmex/Model/VoiceActivityDetector.h"
#include "Platform/ML/AudioWindow.h"

#include <concepts>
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
    // A whole-number frame length is a count of samples, never seconds: it does not compile
    // here, and frames in samples come from withFrameSamples.
    template <std::integral Length, typename... Rest>
    EnergyVAD(int sampleRate, Length frameLength, Rest&&... rest) = delete;

    // Frame length and overlap in samples, as given.
    static EnergyVAD withFrameSamples(int sampleRate, int frameLengthSamples, int frameOverlapSamples,
                                      float energyThreshold);
    // A fraction of a sample is no frame setting: a floating-point length or overlap does not
    // compile.
    static EnergyVAD withFrameSamples(int, std::floating_point auto, auto, float) = delete;
    static EnergyVAD withFrameSamples(int, std::integral auto, std::floating_point auto, float) = delete;

    float energyThreshold() const { return energyThreshold_; }

    // One flag per frame: ceil(sample count / frame length) frames, the last possibly shorter;
    // a frame is voiced when the RMS of its samples (its overlap included) exceeds the threshold.
    std::vector<bool> voiceActivity(const std::vector<float>& samples) const override;

private:
    struct InSamples {};
    EnergyVAD(InSamples, int sampleRate, int frameLengthSamples, int frameOverlapSamples, float energyThreshold);

    float energyThreshold_;
};

}  // namespace murmex
