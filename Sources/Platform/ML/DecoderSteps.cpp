#include "Platform/ML/DecoderSteps.h"

#include "Platform/ML/MLError.h"
#include "Platform/ML/ModelFeatures.h"

#include <string>
#include <utility>

namespace platform {

namespace {

MultiArray output(const FeatureProvider& result, const std::string& name) {
    const auto value = result.featureValue(name);
    const auto array = value ? value->multiArrayValue() : std::nullopt;
    if (!array) throw MLError(MLError::Code::invalidModel, "The model gave no " + name);
    return *array;
}

}  // namespace

DecoderSteps::DecoderSteps(const Model& decoder, MultiArray encoderOutput)
    : decoder_(decoder), encoderOutput_(std::move(encoderOutput)) {
    const Shape cache = decoder_.modelDescription().input(featurename::keyCache)->multiArrayConstraint->shape;
    positions_ = static_cast<int>(cache[decoderstep::cachePositionAxis]);
    inputIds_ = MultiArray({1}, MultiArrayDataType::int32);
    cacheLength_ = MultiArray({1}, MultiArrayDataType::int32);
    keyCache_ = MultiArray(cache, MultiArrayDataType::float16, Float16(0.0f));
    valueCache_ = MultiArray(cache, MultiArrayDataType::float16, Float16(0.0f));
    updateMask_ = MultiArray(decoderstep::maskShape(positions_), MultiArrayDataType::int32);
    paddingMask_ = MultiArray(decoderstep::maskShape(positions_), MultiArrayDataType::float16);
    decoderstep::resetMasks(updateMask_, paddingMask_, positions_);
}

std::shared_ptr<FeatureProvider> DecoderSteps::predict(int token, int position) {
    inputIds_.data<std::int32_t>()[0] = token;
    cacheLength_.data<std::int32_t>()[0] = position;
    return decoder_.prediction(DictionaryFeatureProvider({{featurename::inputIds, inputIds_},
                                                          {featurename::cacheLength, cacheLength_},
                                                          {featurename::keyCache, keyCache_},
                                                          {featurename::valueCache, valueCache_},
                                                          {featurename::kvCacheUpdateMask, updateMask_},
                                                          {featurename::encoderOutputEmbeds, encoderOutput_},
                                                          {featurename::decoderKeyPaddingMask, paddingMask_}}));
}

std::shared_ptr<FeatureProvider> DecoderSteps::step(int token, int position) {
    auto result = predict(token, position);
    const MultiArray keys = output(*result, featurename::keyCacheUpdates);
    const MultiArray values = output(*result, featurename::valueCacheUpdates);
    decoderstep::updateCache(keyCache_, keys, valueCache_, values, position);
    if (position + 1 < positions_) decoderstep::advanceMasks(updateMask_, paddingMask_, position);
    return result;
}

}  // namespace platform
