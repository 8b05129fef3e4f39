#pragma once

// The features the three models of a variant exchange, and the contract of one text-decoder
// step over them. The runtime's programs, the tools and the speech library all name the
// features and keep the decoder's state through this header.
//
//   mel spectrogram  "audio"                      -> "melspectrogram_features"
//   audio encoder    "melspectrogram_features"    -> "encoder_output_embeds"
//   text decoder     "input_ids", "cache_length", "key_cache", "value_cache",
//                    "kv_cache_update_mask", "encoder_output_embeds", "decoder_key_padding_mask"
//                    -> "logits", "key_cache_updates", "value_cache_updates",
//                       "alignment_heads_weights" (optional)

#include "Platform/ML/MultiArray.h"

namespace platform {

namespace featurename {
inline constexpr const char* audio = "audio";
inline constexpr const char* melspectrogramFeatures = "melspectrogram_features";
inline constexpr const char* encoderOutputEmbeds = "encoder_output_embeds";
inline constexpr const char* inputIds = "input_ids";
inline constexpr const char* cacheLength = "cache_length";
inline constexpr const char* keyCache = "key_cache";
inline constexpr const char* valueCache = "value_cache";
inline constexpr const char* kvCacheUpdateMask = "kv_cache_update_mask";
inline constexpr const char* decoderKeyPaddingMask = "decoder_key_padding_mask";
inline constexpr const char* logits = "logits";
inline constexpr const char* keyCacheUpdates = "key_cache_updates";
inline constexpr const char* valueCacheUpdates = "value_cache_updates";
inline constexpr const char* alignmentHeadsWeights = "alignment_heads_weights";
}  // namespace featurename

// One decoder step predicts the token "input_ids" at position "cache_length" (int32 [1]).
//
// The key and value caches are half precision [1, E, 1, S]: E = layers × width channels,
// channel l·width + c holding layer l's channel c, and column j position j. A step returns
// its own entries as "key_cache_updates" and "value_cache_updates" [1, E, 1, 1], which the
// caller writes into column `position` of the caches (`updateCache`) for the steps after it.
//
// The update mask (int32 [1, S]) is 1 at the position the step writes and 0 elsewhere; the
// padding mask (half precision [1, S]) is added to the self-attention scores: `attended` at
// the positions filled so far and the step's own, `maskedOut` elsewhere. Before a window's
// first step both mark position 0 alone (`resetMasks`); after each step they move on by one
// (`advanceMasks`).
namespace decoderstep {

inline constexpr int cacheChannelAxis = 1;
inline constexpr int cachePositionAxis = 3;
inline constexpr float attended = 0.0f;
inline constexpr float maskedOut = -10000.0f;

inline Shape cacheShape(int channels, int positions) { return {1, channels, 1, positions}; }
inline Shape cacheUpdatesShape(int channels) { return cacheShape(channels, 1); }
inline Shape maskShape(int positions) { return {1, positions}; }

// Sets the masks to their state before a window's first step: the update mask 1 and the
// padding mask `attended` at position 0, and 0 and `maskedOut` at positions 1 to upTo − 1.
// Positions from `upTo` on, and any beyond a mask's length, are left as they are (so
// upTo = 1 marks position 0 alone).
void resetMasks(const MultiArray& updateMask, const MultiArray& paddingMask, std::int64_t upTo);

// After the step at `position`: the padding mask attends position + 1, and the update mask
// moves from `position` to position + 1. Calls `fatalError` when position + 1 lies outside
// either mask.
void advanceMasks(const MultiArray& updateMask, const MultiArray& paddingMask, std::int64_t position);

// Copies a step's cache entries into the caches: for every channel c < keyCache.shape[1]
// and every position j < keyUpdates.shape[3], element [0, c, 0, j] of `keyUpdates` to
// [0, c, 0, position + j] of `keyCache`, and the same element of `valueUpdates` to
// `valueCache`. Elements are copied as raw half-precision values, each array addressed
// through its strides, both updates through those of `keyUpdates` (the two share one
// layout). A broken precondition (arrays of fewer than four dimensions or not of 2-byte
// elements, positions outside the caches, updates narrower than the caches) calls
// `fatalError`.
void updateCache(const MultiArray& keyCache, const MultiArray& keyUpdates, const MultiArray& valueCache,
                 const MultiArray& valueUpdates, std::int64_t position);

}  // namespace decoderstep

}  // namespace platform
