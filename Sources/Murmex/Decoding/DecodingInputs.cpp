#include "Murmex/Decoding/DecodingInputs.h"

#include <utility>

#include "Platform/ML/ModelFeatures.h"

namespace murmex {

DecodingInputs::DecodingInputs(std::vector<int> initialPrompt, platform::MultiArray inputIds,
                               platform::MultiArray cacheLength, platform::MultiArray keyCache,
                               platform::MultiArray valueCache, platform::MultiArray alignmentWeights,
                               platform::MultiArray kvCacheUpdateMask, platform::MultiArray decoderKeyPaddingMask)
    : initialPrompt_(std::move(initialPrompt)),
      inputIds_(std::move(inputIds)),
      cacheLength_(std::move(cacheLength)),
      keyCache_(std::move(keyCache)),
      valueCache_(std::move(valueCache)),
      alignmentWeights_(std::move(alignmentWeights)),
      kvCacheUpdateMask_(std::move(kvCacheUpdateMask)),
      decoderKeyPaddingMask_(std::move(decoderKeyPaddingMask)) {}

void DecodingInputs::reset(int maxTokenContext) {
    if (cacheLength_.count() > 0) cacheLength_.setValue(std::int64_t{0}, 0.0);
    platform::decoderstep::resetMasks(kvCacheUpdateMask_, decoderKeyPaddingMask_, maxTokenContext);
}

}  // namespace murmex
