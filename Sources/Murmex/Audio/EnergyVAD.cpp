#include "Murmex/Audio/EnergyVAD.h"

#include "Murmex/Audio/AudioProcessor.h"

#include <cmath>
#include <limits>

namespace murmex {

namespace {

int samplesFor(int sampleRate, float seconds) {
    const float samples = std::trunc(float(sampleRate) * seconds);
    if (!(samples > 0)) {
        return 0;
    }
    return samples >= float(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max() : int(samples);
}

}  // namespace

EnergyVAD::EnergyVAD(int sampleRate, float frameLength, float frameOverlap, float energyThreshold)
    : VoiceActivityDetector(sampleRate, samplesFor(sampleRate, frameLength), samplesFor(sampleRate, frameOverlap)),
      energyThreshold_(energyThreshold) {}

EnergyVAD::EnergyVAD(InSamples, int sampleRate, int frameLengthSamples, int frameOverlapSamples, float energyThreshold)
    : VoiceActivityDetector(sampleRate, frameLengthSamples, frameOverlapSamples), energyThreshold_(energyThreshold) {}

EnergyVAD EnergyVAD::withFrameSamples(int sampleRate, int frameLengthSamples, int frameOverlapSamples,
                                      float energyThreshold) {
    return EnergyVAD(InSamples{}, sampleRate, frameLengthSamples, frameOverlapSamples, energyThreshold);
}

std::vector<bool> EnergyVAD::voiceActivity(const std::vector<float>& samples) const {
    if (frameLengthSamples() <= 0) {
        // Frames of no length cover nothing.
        return {};
    }
    const auto frames = int(std::ceil(double(samples.size()) / double(frameLengthSamples())));
    return AudioProcessor::calculateVoiceActivityInChunks(samples, frames, frameLengthSamples(), frameOverlapSamples(),
                                                          energyThreshold_);
}

}  // namespace murmex
