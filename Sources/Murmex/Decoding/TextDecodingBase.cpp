#include "Murmex/Decoding/TextDecodingBase.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "HalvexCore/FatalError.h"
#include "Murmex/Decoding/DecodingInputs.h"
#include "Murmex/Model/WhisperError.h"
#include "Platform/ML/Float16.h"
#include "Platform/ML/ModelFeatures.h"

namespace murmex {

namespace {

constexpr std::size_t maxPreviousTextTokens = 111;
constexpr std::int64_t maxPromptBeforePrefix = 222;
constexpr std::int64_t maxPrefixTokens = 112;

std::vector<int> lastTextTokens(const std::vector<int>& tokens, std::size_t count, int specialTokenBegin) {
    const std::size_t first = tokens.size() > count ? tokens.size() - count : 0;
    std::vector<int> kept;
    for (std::size_t i = first; i < tokens.size(); ++i) {
        if (tokens[i] < specialTokenBegin) kept.push_back(tokens[i]);
    }
    return kept;
}

// The masks' position 0 as a window's first step has it.
void markFirstPosition(DecodingInputs& inputs) {
    platform::decoderstep::resetMasks(inputs.kvCacheUpdateMask(), inputs.decoderKeyPaddingMask(), 1);
}

}  // namespace

std::shared_ptr<DecodingInputsType> TextDecodingBase::prepareDecoderInputs(const std::vector<int>& prompt) {
    const auto embedDim = kvCacheEmbedDim();
    if (!embedDim)
        throw WhisperError::prepareDecoderInputsFailed(std::string(WhisperErrorMessage::unknownKvCacheEmbedDim));
    const auto sequenceLength = kvCacheMaxSequenceLength();
    if (!sequenceLength) {
        throw WhisperError::prepareDecoderInputsFailed(
            std::string(WhisperErrorMessage::unknownKvCacheMaxSequenceLength));
    }
    const auto window = windowSize();
    if (!window)
        throw WhisperError::prepareDecoderInputsFailed(std::string(WhisperErrorMessage::unknownEncoderOutputDim));

    using platform::Float16;
    using platform::MultiArray;
    using platform::MultiArrayDataType;
    const int E = *embedDim;
    const int S = *sequenceLength;
    const int W = *window;
    MultiArray inputIds({1}, MultiArrayDataType::int32, std::int32_t{0});
    MultiArray cacheLength({1}, MultiArrayDataType::int32, std::int32_t{0});
    using platform::decoderstep::cacheShape;
    using platform::decoderstep::maskShape;
    MultiArray keyCache(cacheShape(E, S), MultiArrayDataType::float16, Float16(0.0f));
    MultiArray valueCache(cacheShape(E, S), MultiArrayDataType::float16, Float16(0.0f));
    MultiArray alignmentWeights({S, W}, MultiArrayDataType::float16, Float16(0.0f));
    MultiArray kvCacheUpdateMask(maskShape(S), MultiArrayDataType::int32, std::int32_t{0});
    MultiArray decoderKeyPaddingMask(maskShape(S), MultiArrayDataType::float16,
                                     Float16(platform::decoderstep::maskedOut));
    auto inputs = std::make_shared<DecodingInputs>(prompt, inputIds, cacheLength, keyCache, valueCache,
                                                   alignmentWeights, kvCacheUpdateMask, decoderKeyPaddingMask);
    markFirstPosition(*inputs);
    return inputs;
}

std::shared_ptr<DecodingInputsType> TextDecodingBase::prefillDecoderInputs(
    const std::shared_ptr<DecodingInputsType>& inputs, const std::optional<DecodingOptions>& options) {
    const auto tokenizer = this->tokenizer();
    if (!tokenizer) throw WhisperError::tokenizerUnavailable();
    auto* decodingInputs = dynamic_cast<DecodingInputs*>(inputs.get());
    if (decodingInputs == nullptr) {
        throw WhisperError::prepareDecoderInputsFailed(
            std::string(WhisperErrorMessage::decoderInputsNotDecodingInputs));
    }

    const SpecialTokens& special = tokenizer->specialTokens();
    std::vector<int> prompt = {special.startOfTranscriptToken};
    if (options) {
        if (isModelMultilingual()) {
            const std::string language = options->language.value_or("en");
            prompt.push_back(tokenizer->convertTokenToId("<|" + language + "|>").value_or(special.englishToken));
            const std::string task(description(options->task));
            prompt.push_back(tokenizer->convertTokenToId("<|" + task + "|>").value_or(special.transcribeToken));
        }
        prompt.push_back(options->withoutTimestamps ? special.noTimestampsToken : special.timeTokenBegin);

        if (options->promptTokens) {
            const auto previous = lastTextTokens(tokenIds(*options->promptTokens, "promptTokens"),
                                                 maxPreviousTextTokens, special.specialTokenBegin);
            if (!previous.empty()) {
                std::vector<int> withPrevious = {special.startOfPreviousToken};
                withPrevious.insert(withPrevious.end(), previous.begin(), previous.end());
                withPrevious.insert(withPrevious.end(), prompt.begin(), prompt.end());
                prompt = std::move(withPrevious);
            }
        }
        if (options->prefixTokens) {
            const std::int64_t room = maxPromptBeforePrefix - static_cast<std::int64_t>(prompt.size());
            const auto count = static_cast<std::size_t>(std::min(std::max<std::int64_t>(room, 0), maxPrefixTokens));
            const auto prefix =
                lastTextTokens(tokenIds(*options->prefixTokens, "prefixTokens"), count, special.specialTokenBegin);
            prompt.insert(prompt.end(), prefix.begin(), prefix.end());
        }
    }

    decodingInputs->initialPrompt() = std::move(prompt);
    markFirstPosition(*decodingInputs);
    return inputs;
}

void TextDecodingBase::updateKVCache(const platform::MultiArray& keyTensor, const platform::MultiArray& keySlice,
                                     const platform::MultiArray& valueTensor, const platform::MultiArray& valueSlice,
                                     int insertAtIndex) {
    platform::decoderstep::updateCache(keyTensor, keySlice, valueTensor, valueSlice, insertAtIndex);
}

void TextDecodingBase::updateAlignmentWeights(const platform::MultiArray& alignmentTensor,
                                              const platform::MultiArray& alignmentSlice, int insertAtIndex) {
    if (alignmentTensor.shape().size() < 2 || alignmentSlice.shape().size() < 2) {
        halvex::fatalError("updateAlignmentWeights needs arrays of two dimensions");
    }
    const std::int64_t row = static_cast<std::int64_t>(insertAtIndex) + 1;
    const std::int64_t columns = alignmentTensor.shape()[1];
    if (insertAtIndex < 0 || row >= alignmentTensor.shape()[0] || alignmentSlice.count() < columns ||
        alignmentSlice.shape()[1] < columns) {
        halvex::fatalError("updateAlignmentWeights: row " + std::to_string(row) + " outside the alignment weights");
    }
    if (platform::elementSize(alignmentTensor.dataType()) != 2 ||
        platform::elementSize(alignmentSlice.dataType()) != 2) {
        halvex::fatalError("updateAlignmentWeights copies half-precision elements only");
    }
    const auto* source = static_cast<const std::uint16_t*>(alignmentSlice.dataPointer());
    auto* destination = static_cast<std::uint16_t*>(alignmentTensor.dataPointer());
    const auto& strides = alignmentTensor.strides();
    const std::int64_t sourceStride = alignmentSlice.strides()[1];
    for (std::int64_t k = 0; k < columns; ++k) {
        destination[row * strides[0] + k * strides[1]] = source[k * sourceStride];
    }
}

}  // namespace murmex
