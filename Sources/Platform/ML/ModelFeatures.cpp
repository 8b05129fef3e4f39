#include "Platform/ML/ModelFeatures.h"

#include "Platform/ML/Fatal.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace platform::decoderstep {

void resetMasks(const MultiArray& updateMask, const MultiArray& paddingMask, std::int64_t upTo) {
    if (updateMask.count() > 0) updateMask.setValue(std::int64_t{0}, 1.0);
    if (paddingMask.count() > 0) paddingMask.setValue(std::int64_t{0}, attended);
    const std::int64_t updateEnd = std::min(upTo, updateMask.count());
    for (std::int64_t i = 1; i < updateEnd; ++i) updateMask.setValue(i, 0.0);
    const std::int64_t paddingEnd = std::min(upTo, paddingMask.count());
    for (std::int64_t i = 1; i < paddingEnd; ++i) paddingMask.setValue(i, maskedOut);
}

void advanceMasks(const MultiArray& updateMask, const MultiArray& paddingMask, std::int64_t position) {
    if (position < 0 || position + 1 >= paddingMask.count() || position + 1 >= updateMask.count())
        fatalError("Decoder masks are shorter than the token loop");
    paddingMask.setValue(position + 1, attended);
    updateMask.setValue(position, 0.0);
    updateMask.setValue(position + 1, 1.0);
}

void updateCache(const MultiArray& keyCache, const MultiArray& keyUpdates, const MultiArray& valueCache,
                 const MultiArray& valueUpdates, std::int64_t position) {
    for (const MultiArray* array : {&keyCache, &keyUpdates, &valueCache, &valueUpdates})
        if (array->shape().size() < 4) fatalError("updateKVCache needs arrays of four dimensions");
    const std::int64_t channels = keyCache.shape()[cacheChannelAxis];
    const std::int64_t positions = keyUpdates.shape()[cachePositionAxis];
    if (position < 0 || position + positions > keyCache.shape()[cachePositionAxis] ||
        position + positions > valueCache.shape()[cachePositionAxis] ||
        channels > valueCache.shape()[cacheChannelAxis] || channels > keyUpdates.shape()[cacheChannelAxis] ||
        channels > valueUpdates.shape()[cacheChannelAxis] || positions > valueUpdates.shape()[cachePositionAxis])
        fatalError("updateKVCache: position " + std::to_string(position) + " outside the cache");
    for (const MultiArray* array : {&keyCache, &keyUpdates, &valueCache, &valueUpdates})
        if (elementSize(array->dataType()) != 2) fatalError("updateKVCache copies half-precision elements only");

    const auto* keySource = static_cast<const std::uint16_t*>(keyUpdates.dataPointer());
    const auto* valueSource = static_cast<const std::uint16_t*>(valueUpdates.dataPointer());
    auto* keyDestination = static_cast<std::uint16_t*>(keyCache.dataPointer());
    auto* valueDestination = static_cast<std::uint16_t*>(valueCache.dataPointer());
    const std::int64_t sourceChannel = keyUpdates.strides()[cacheChannelAxis];
    const std::int64_t sourcePosition = keyUpdates.strides()[cachePositionAxis];
    const std::int64_t keyChannel = keyCache.strides()[cacheChannelAxis];
    const std::int64_t keyPosition = keyCache.strides()[cachePositionAxis];
    const std::int64_t valueChannel = valueCache.strides()[cacheChannelAxis];
    const std::int64_t valuePosition = valueCache.strides()[cachePositionAxis];
    for (std::int64_t c = 0; c < channels; ++c) {
        for (std::int64_t j = 0; j < positions; ++j) {
            const std::int64_t source = c * sourceChannel + j * sourcePosition;
            const std::int64_t to = position + j;
            keyDestination[c * keyChannel + to * keyPosition] = keySource[source];
            valueDestination[c * valueChannel + to * valuePosition] = valueSource[source];
        }
    }
}

}  // namespace platform::decoderstep
