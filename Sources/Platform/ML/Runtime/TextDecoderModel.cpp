#include "Platform/ML/Runtime/TextDecoderModel.h"

#include "Platform/ML/Float16.h"
#include "Platform/ML/MLError.h"
#include "Platform/ML/ModelFeatures.h"
#include "Platform/ML/Runtime/CrossStateKernels.h"
#include "Platform/ML/Runtime/FloatGemm.h"
#include "Platform/ML/Runtime/Kernels.h"
#include "Platform/ML/Runtime/ThreadPool.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <span>

namespace platform::runtime {

namespace {

constexpr std::size_t keptEncoderOutputs = 4;
// Bytes of its next matrix a thread requests while it waits for the others (well within a
// core's second-level cache).
constexpr std::size_t prefetchBudget = std::size_t{192} << 10;

// Feature names, made once so that a prediction builds no strings.
const std::string inputIdsName = featurename::inputIds;
const std::string cacheLengthName = featurename::cacheLength;
const std::string keyCacheName = featurename::keyCache;
const std::string valueCacheName = featurename::valueCache;
const std::string updateMaskName = featurename::kvCacheUpdateMask;
const std::string encoderOutputName = featurename::encoderOutputEmbeds;
const std::string paddingMaskName = featurename::decoderKeyPaddingMask;
const std::string logitsName = featurename::logits;
const std::string keyUpdatesName = featurename::keyCacheUpdates;
const std::string valueUpdatesName = featurename::valueCacheUpdates;
const std::string alignmentName = featurename::alignmentHeadsWeights;

// A fingerprint of an encoder output (contiguous, 32-bit or half-precision floats) from a
// few hundred evenly spaced values, so that an array whose contents were overwritten in
// place is not mistaken for the one it was.
std::uint64_t fingerprintOf(const MultiArray& array) {
    const auto* bytes = static_cast<const unsigned char*>(array.dataPointer());
    const std::size_t count = static_cast<std::size_t>(array.count()), size = elementSize(array.dataType());
    std::uint64_t hash = 1469598103934665603ull;
    const std::size_t samples = std::min<std::size_t>(count, 509);
    for (std::size_t i = 0; i < samples; ++i) {
        const std::size_t index = samples == count ? i : (i * (count - 1)) / (samples - 1);
        std::uint32_t word = 0;
        std::memcpy(&word, bytes + index * size, std::min<std::size_t>(size, sizeof word));
        hash = (hash ^ word) * 1099511628211ull;
    }
    return hash;
}

// Codes and scales (one per frame and head, over all layers) of the cross-attention keys
// (frames padded to whole key blocks) and values.
struct CrossStateSize {
    std::size_t keyCodes, keyScales, valueCodes, valueScales;
};
CrossStateSize crossStateSize(std::size_t layers, std::size_t heads, std::size_t frames, std::size_t headWidth) {
    const std::size_t all = layers * heads;
    return {all * kernels::paddedKeyFrames(frames) * headWidth, all * kernels::paddedKeyFrames(frames),
            all * kernels::valueCodesPerHead(frames, headWidth), all * frames};
}

// A matrix in single precision, its rows converted by the pool.
void dequantizeInParallel(ThreadPool& pool, const WeightMatrix& matrix, float* out) {
    pool.parallelFor(matrix.rows, 16, [&](std::size_t begin, std::size_t end) {
        kernels::matrixRows(matrix, begin, end, out + begin * matrix.cols);
    });
}

}  // namespace

WeightMatrix TextDecoderModel::matrix(const std::string& name, std::int64_t rows, std::int64_t cols, bool products) {
    return arena_->matrix(StoredMatrix::find(*weights_, name, rows, cols, weightFormat_), products);
}

const float* TextDecoderModel::floatVector(const std::string& name, std::int64_t length) {
    return arena_->single(weights_->require(name, {length}));
}

TextDecoderModel::TextDecoderModel(const ModelManifest& manifest, std::shared_ptr<SafeTensorsFile> weights,
                                   ComputeUnits computeUnits)
    : Model(manifest.description, computeUnits),
      parameters_(manifest.decoder),
      weights_(std::move(weights)),
      weightFormat_(manifest.weightFormat),
      crossCodes_(
          manifest.weightFormat != WeightFormat::half && manifest.decoder.heads > 0 &&
                  kernels::sixBitCodesFit(static_cast<std::size_t>(manifest.decoder.width / manifest.decoder.heads))
              ? kernels::CrossCodes::sixBit
              : kernels::CrossCodes::eightBit),
      logitsArrays_({1, 1, manifest.decoder.vocabulary}, MultiArrayDataType::float16),
      keyArrays_(decoderstep::cacheUpdatesShape(manifest.decoder.cacheWidth()), MultiArrayDataType::float16),
      valueArrays_(decoderstep::cacheUpdatesShape(manifest.decoder.cacheWidth()), MultiArrayDataType::float16),
      alignmentArrays_({1, manifest.decoder.audioFrames}, MultiArrayDataType::float16) {
    const auto& p = parameters_;
    const std::int64_t d = p.width;
    arena_ = std::make_unique<WeightArena>(WeightArena::roomFor(*weights_));
    tokenEmbedding_ = matrix("token_embedding", p.vocabulary, d);
    positions_ = arena_->half(weights_->require("positions", {p.textContext, d}));
    for (int i = 0; i < p.layers; ++i) {
        const std::string prefix = "layer." + std::to_string(i) + ".";
        Layer l{};
        l.selfNormWeight = floatVector(prefix + "self_attention_norm.weight", d);
        l.selfNormBias = floatVector(prefix + "self_attention_norm.bias", d);
        l.qkvWeight = matrix(prefix + "self_attention.qkv.weight", 3 * d, d);
        l.qkvBias = floatVector(prefix + "self_attention.qkv.bias", 3 * d);
        l.selfOutWeight = matrix(prefix + "self_attention.out.weight", d, d);
        l.selfOutBias = floatVector(prefix + "self_attention.out.bias", d);
        l.crossNormWeight = floatVector(prefix + "cross_attention_norm.weight", d);
        l.crossNormBias = floatVector(prefix + "cross_attention_norm.bias", d);
        l.crossQueryWeight = matrix(prefix + "cross_attention.query.weight", d, d);
        l.crossQueryBias = floatVector(prefix + "cross_attention.query.bias", d);
        l.crossKeyWeight = matrix(prefix + "cross_attention.key.weight", d, d, false);
        l.crossValueWeight = matrix(prefix + "cross_attention.value.weight", d, d, false);
        l.crossValueBias = floatVector(prefix + "cross_attention.value.bias", d);
        l.crossOutWeight = matrix(prefix + "cross_attention.out.weight", d, d);
        l.crossOutBias = floatVector(prefix + "cross_attention.out.bias", d);
        l.mlpNormWeight = floatVector(prefix + "mlp_norm.weight", d);
        l.mlpNormBias = floatVector(prefix + "mlp_norm.bias", d);
        l.upWeight = matrix(prefix + "mlp.up.weight", 4 * d, d);
        l.upBias = floatVector(prefix + "mlp.up.bias", 4 * d);
        l.downWeight = matrix(prefix + "mlp.down.weight", d, 4 * d);
        l.downBias = floatVector(prefix + "mlp.down.bias", d);
        layers_.push_back(l);
    }
    finalNormWeight_ = floatVector("final_norm.weight", d);
    finalNormBias_ = floatVector("final_norm.bias", d);
    weights_.reset();  // everything needed is in the arena now
    for (std::size_t layer = 0; layer < layers_.size(); ++layer) {
        alignmentHeadsBefore_.push_back(alignmentHeads_.size());
        for (const auto& [headLayer, head] : p.alignmentHeads)
            if (static_cast<std::size_t>(headLayer) == layer) alignmentHeads_.push_back(static_cast<std::size_t>(head));
    }
    alignmentHeadsBefore_.push_back(alignmentHeads_.size());
}

std::size_t TextDecoderModel::weightBytesPerStep() const {
    std::size_t bytes = tokenEmbedding_.bytes();
    for (const Layer& l : layers_)
        bytes += l.qkvWeight.bytes() + l.selfOutWeight.bytes() + l.crossQueryWeight.bytes() + l.crossOutWeight.bytes() +
                 l.upWeight.bytes() + l.downWeight.bytes();
    return bytes;
}

std::size_t TextDecoderModel::cachedEncoderOutputs() const {
    std::lock_guard lock(crossMutex_);
    return static_cast<std::size_t>(std::count_if(crossEntries_.begin(), crossEntries_.end(),
                                                  [](const CrossEntry& e) { return !e.storage.expired(); }));
}

std::size_t TextDecoderModel::stateBytesPerStep() const {
    const std::size_t d = static_cast<std::size_t>(parameters_.width);
    const std::size_t caches =
        2 * layers_.size() * d * static_cast<std::size_t>(parameters_.cacheLength) * sizeof(Float16);
    return caches + crossStateBytes();
}

std::size_t TextDecoderModel::crossStateBytes() const {
    const std::size_t d = static_cast<std::size_t>(parameters_.width);
    const std::size_t frames = static_cast<std::size_t>(parameters_.audioFrames);
    const std::size_t heads = static_cast<std::size_t>(parameters_.heads), headWidth = d / heads;
    const CrossStateSize size = crossStateSize(layers_.size(), heads, frames, headWidth);
    return kernels::crossCodeBytes(crossCodes_, size.keyCodes + size.valueCodes) +
           (size.keyScales + size.valueScales) * sizeof(float);
}

std::shared_ptr<const TextDecoderModel::CrossState> TextDecoderModel::computeCrossState(
    const MultiArray& embeddings) const {
    const std::size_t d = static_cast<std::size_t>(parameters_.width);
    const std::size_t frames = static_cast<std::size_t>(parameters_.audioFrames);
    const std::size_t heads = static_cast<std::size_t>(parameters_.heads), headWidth = d / heads;
    const std::size_t layers = layers_.size();
    const std::size_t padded = kernels::paddedKeyFrames(frames);
    ThreadPool& pool = ThreadPool::shared();
    auto state = std::make_shared<CrossState>();
    const CrossStateSize size = crossStateSize(layers, heads, frames, headWidth);
    const std::size_t keyBytes = kernels::crossCodeBytes(crossCodes_, size.keyCodes);
    const std::size_t valueBytes = kernels::crossCodeBytes(crossCodes_, size.valueCodes);
    state->memory = std::make_unique<WeightArena>(
        WeightArena::footprint(keyBytes, 1) + WeightArena::footprint(size.keyScales, sizeof(float)) +
        WeightArena::footprint(valueBytes, 1) + WeightArena::footprint(size.valueScales, sizeof(float)));
    state->keyCodes = state->memory->room<std::uint8_t>(keyBytes);
    state->keyScales = state->memory->room<float>(size.keyScales);
    state->valueCodes = state->memory->room<std::uint8_t>(valueBytes);
    state->valueScales = state->memory->room<float>(size.valueScales);
    const std::size_t valueCodesPerHead = kernels::valueCodesPerHead(frames, headWidth);
    // Scratch of its own, mapped for this computation and unmapped after it: it runs once a
    // window, and the allocator could keep blocks this large resident between windows.
    Workspace scratch;
    float* weight = scratch.floats(0, d * d, false);
    float* product = scratch.floats(1, frames * d, false);
    const std::size_t packingFloats = kernels::sgemmParallelScratchFloats(pool.threadCount(), d, d);
    const std::span<float> packing(scratch.floats(3, packingFloats, false), packingFloats);
    // The products read the embeddings as 32-bit floats, widened here when they are stored
    // in half precision.
    const float* encoderOutput = nullptr;
    if (embeddings.dataType() == MultiArrayDataType::float16) {
        float* widened = scratch.floats(2, frames * d, false);
        convertFloat16ToFloat(embeddings.data<Float16>(), widened, frames * d);
        encoderOutput = widened;
    } else {
        encoderOutput = embeddings.data<float>();
    }
    // The product's columns of each head, stored head by head ([head][frame][channel of the
    // head]) so that each head's scores and weighted values read one contiguous block, as
    // codes (keys in blocks of frames) with a scale per frame.
    auto store = [&](std::size_t layer, bool keys) {
        pool.parallelFor(heads, 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t head = begin; head < end; ++head) {
                const std::size_t index = layer * heads + head;
                const float* columns = product + head * headWidth;
                if (keys)
                    kernels::quantizeKeys(
                        crossCodes_, columns, frames, headWidth, d,
                        state->keyCodes + kernels::crossCodeBytes(crossCodes_, index * padded * headWidth),
                        state->keyScales + index * padded);
                else
                    kernels::quantizeValues(
                        crossCodes_, columns, frames, headWidth, d,
                        state->valueCodes + kernels::crossCodeBytes(crossCodes_, index * valueCodesPerHead),
                        state->valueScales + index * frames);
            }
        });
    };
    for (std::size_t l = 0; l < layers; ++l) {
        const Layer& layer = layers_[l];
        // keys[t][c] = Σ_i encoder[i][t] · Wk[c][i]
        dequantizeInParallel(pool, layer.crossKeyWeight, weight);
        kernels::sgemmParallel(pool, true, true, frames, d, d, 1.0f, encoderOutput, frames, weight, d, 0.0f, product, d,
                               packing);
        store(l, true);
        // values[t][c] = Σ_i encoder[i][t] · Wv[c][i] + bias[c]
        dequantizeInParallel(pool, layer.crossValueWeight, weight);
        kernels::sgemmParallel(pool, true, true, frames, d, d, 1.0f, encoderOutput, frames, weight, d, 0.0f, product, d,
                               packing);
        for (std::size_t t = 0; t < frames; ++t)
            for (std::size_t c = 0; c < d; ++c) product[t * d + c] += layer.crossValueBias[c];
        store(l, false);
    }
    return state;
}

std::shared_ptr<const TextDecoderModel::CrossState> TextDecoderModel::crossState(
    const MultiArray& encoderOutput) const {
    const void* data = encoderOutput.dataPointer();
    const std::uint64_t fingerprint = fingerprintOf(encoderOutput);
    const std::weak_ptr<void> storage = encoderOutput.storageReference();
    auto sameOwner = [](const std::weak_ptr<void>& a, const std::weak_ptr<void>& b) {
        return !a.owner_before(b) && !b.owner_before(a);
    };
    {
        std::lock_guard lock(crossMutex_);
        std::erase_if(crossEntries_, [](const CrossEntry& e) { return e.storage.expired(); });
        for (auto it = crossEntries_.begin(); it != crossEntries_.end(); ++it) {
            if (sameOwner(it->storage, storage) && it->data == data && it->fingerprint == fingerprint) {
                // Most recently used last.
                CrossEntry entry = *it;
                crossEntries_.erase(it);
                crossEntries_.push_back(entry);
                return entry.state;
            }
        }
    }
    auto state = computeCrossState(encoderOutput);
    std::lock_guard lock(crossMutex_);
    std::erase_if(crossEntries_, [&](const CrossEntry& e) { return sameOwner(e.storage, storage) && e.data == data; });
    if (crossEntries_.size() >= keptEncoderOutputs) crossEntries_.erase(crossEntries_.begin());
    crossEntries_.push_back(CrossEntry{storage, data, fingerprint, state});
    return state;
}

namespace {

// The workspace slots of a step.
namespace slot {
enum : std::size_t {
    residual,               // x, the residual stream [d]
    qkv,                    // the self-attention query, key and value [3d]
    attended,               // the self-attention output [d] (first the position's embedding)
    projected,              // the feed-forward hidden values [4d]
    selfScores,             // each head's scores over the cache [heads][positions]
    crossScores,            // each head's scores over the frames [heads][frames]
    alignment,              // the alignment heads' averaged weights [frames]
    logits,                 // [vocabulary]
    padding,                // the padding mask as floats [positions]
    newKeyValue,            // this step's key and value as the caches hold them [2d]
    blockMaxima,            // each cross-attention block's largest score [tasks]
    blockSums,              // each block's sum of exponentials from that maximum [tasks]
    blockOutputs,           // each block's values weighted by those exponentials [tasks][head width]
    normalised,             // each thread's layer norm of x [threads][d]
    merged,                 // each thread's cross-attention queries, then merged heads [threads][d]
    blockWeights,           // each thread's weights of the blocks in their heads [threads][tasks]
    alignmentScores,        // the alignment heads' scores [alignment heads][frames]
    alignmentMaxima,        // their blocks' maxima [alignment heads][blocks]
    alignmentSums,          // their blocks' sums [alignment heads][blocks]
    alignmentBlockWeights,  // each thread's weights of their blocks [threads][alignment heads][blocks]
};
}  // namespace slot

// The weight of each block of a head's cross-attention scores in the head's softmax, from
// each block's maximum and the sum of its exponentials taken from that maximum.
void softmaxBlockWeights(const float* maxima, const float* sums, std::size_t blocks, float* weights) {
    const float maximum = *std::max_element(maxima, maxima + blocks);
    float total = 0.0f;
    for (std::size_t b = 0; b < blocks; ++b) {
        weights[b] = std::exp(maxima[b] - maximum);
        total += sums[b] * weights[b];
    }
    for (std::size_t b = 0; b < blocks; ++b) weights[b] /= total;
}

// The preparations of a stage (run by a thread before its first part of the stage): none;
// the products' input set to `vector`; or to the layer norm of x, computed into the
// thread's own `h`.
constexpr auto nothing = [] {};
auto take(kernels::ProductInput& input, const float* vector, std::size_t columns) {
    return [&input, vector, columns] { input.set(vector, columns); };
}
auto normalise(kernels::ProductInput& input, const float* x, float* h, std::size_t d, const float* weight,
               const float* bias) {
    return [=, &input] {
        kernels::layerNorm(x, h, weight, bias, d);
        input.set(h, d);
    };
}

// What a thread does while the others finish a stage: it requests the first rows of its
// share of the matrix it reads next, so that its next stage starts on cached weights.
template <class Team>
auto ahead(Team& team, const WeightMatrix& next) {
    return [&team, &next] {
        const auto [begin, end] = team.ownItems(next.rows, 16);
        kernels::prefetchRows(next, begin, end, prefetchBudget);
    };
}
// The same for the query rows of the heads of its first cross-attention blocks.
template <class Team>
auto aheadQueries(Team& team, const WeightMatrix& next, std::size_t tasks, std::size_t frameBlocks,
                  std::size_t headWidth) {
    return [&team, &next, tasks, frameBlocks, headWidth] {
        const auto [begin, end] = team.ownItems(tasks, 1);
        if (begin < end)
            kernels::prefetchRows(next, begin / frameBlocks * headWidth, ((end - 1) / frameBlocks + 1) * headWidth,
                                  prefetchBudget);
    };
}

}  // namespace

// One prediction's sizes, inputs, outputs and workspace, shared by the threads of its team.
struct TextDecoderModel::Step {
    std::size_t d, heads, headWidth, hidden, positions, frames, vocabulary;
    // Cross-attention work items (`tasks`): heads × blocks of `frameBlock` frames.
    std::size_t frameBlocks, frameBlock, tasks, paddedFrames, valueCodesPerHead;
    std::size_t alignmentCount;
    // The positions up to the last one attended: a step reads and scores no others.
    std::size_t attendedPositions;
    float scale;  // of the attention scores, 1/√(head width)
    const Float16* keys;
    const Float16* values;
    const std::int32_t* updateMask;
    const CrossState* cross;
    Float16* keyOut;
    Float16* valueOut;
    Float16* logitsOut;
    Float16* alignmentOut;
    // The workspace's slots, as named there.
    float *x, *qkv, *attended, *projected, *selfScores, *crossScores, *alignment, *logits, *padding, *newKeyValue;
    float *blockMaxima, *blockSums, *blockOutputs, *normalised, *merged, *blockWeights;
    float *alignmentScores, *alignmentMaxima, *alignmentSums, *alignmentBlockWeights;
};

// What one thread of a step's team keeps: its share of the per-thread slots, and the input
// of the stage's products, set once per thread and stage and converted for the compressed
// products at most once (a thread runs one step at a time, so its own is free).
struct TextDecoderModel::StepThread {
    float* h;
    float* merged;  // first the cross-attention queries of the heads of its blocks, then their merge
    float* blockWeights;
    float* alignmentBlockWeights;
    kernels::ProductInput& input;
};

TextDecoderModel::Step TextDecoderModel::prepareStep(Workspace& workspace, std::size_t threads) const {
    const auto& p = parameters_;
    Step s{};
    s.d = static_cast<std::size_t>(p.width);
    s.heads = static_cast<std::size_t>(p.heads);
    s.headWidth = s.d / s.heads;
    s.hidden = 4 * s.d;
    s.positions = static_cast<std::size_t>(p.cacheLength);
    s.frames = static_cast<std::size_t>(p.audioFrames);
    s.vocabulary = static_cast<std::size_t>(p.vocabulary);
    s.scale = 1.0f / std::sqrt(static_cast<float>(s.headWidth));
    // As many cross-attention work items as an even split over the threads needs (a
    // multiple of the thread count where the head count allows).
    const std::size_t parts = threads * ThreadTeam::partsPerThread;
    std::size_t frameBlocks = std::lcm(s.heads, parts) / s.heads;
    if (frameBlocks * 64 > s.frames) frameBlocks = std::max<std::size_t>(1, (2 * parts + s.heads - 1) / s.heads);
    frameBlocks = std::min(frameBlocks, std::max<std::size_t>(1, s.frames / 16));
    // Coded keys are scored in whole blocks of frames.
    s.frameBlock = kernels::paddedKeyFrames((s.frames + frameBlocks - 1) / frameBlocks);
    s.frameBlocks = (s.frames + s.frameBlock - 1) / s.frameBlock;
    s.tasks = s.heads * s.frameBlocks;
    s.paddedFrames = kernels::paddedKeyFrames(s.frames);
    s.valueCodesPerHead = kernels::valueCodesPerHead(s.frames, s.headWidth);
    s.alignmentCount = alignmentHeads_.size();

    const std::size_t d = s.d, alignmentBlocks = s.alignmentCount * s.frameBlocks;
    s.x = workspace.floats(slot::residual, d, false);
    s.qkv = workspace.floats(slot::qkv, 3 * d, false);
    s.attended = workspace.floats(slot::attended, d, false);
    s.projected = workspace.floats(slot::projected, s.hidden, false);
    s.selfScores = workspace.floats(slot::selfScores, s.heads * s.positions, false);
    s.crossScores = workspace.floats(slot::crossScores, s.heads * s.frames, false);
    s.alignment = workspace.floats(slot::alignment, s.frames);
    s.logits = workspace.floats(slot::logits, s.vocabulary, false);
    s.padding = workspace.floats(slot::padding, s.positions, false);
    s.newKeyValue = workspace.floats(slot::newKeyValue, 2 * d, false);
    s.blockMaxima = workspace.floats(slot::blockMaxima, s.tasks, false);
    s.blockSums = workspace.floats(slot::blockSums, s.tasks, false);
    s.blockOutputs = workspace.floats(slot::blockOutputs, s.tasks * s.headWidth, false);
    s.normalised = workspace.floats(slot::normalised, threads * d, false);
    s.merged = workspace.floats(slot::merged, threads * d, false);
    s.blockWeights = workspace.floats(slot::blockWeights, threads * s.tasks, false);
    // The alignment heads' scores and block statistics are kept until the step's end, where
    // their weights are summed in one stage for all layers.
    s.alignmentScores = workspace.floats(slot::alignmentScores, s.alignmentCount * s.frames, false);
    s.alignmentMaxima = workspace.floats(slot::alignmentMaxima, alignmentBlocks, false);
    s.alignmentSums = workspace.floats(slot::alignmentSums, alignmentBlocks, false);
    s.alignmentBlockWeights = workspace.floats(slot::alignmentBlockWeights, threads * alignmentBlocks, false);
    return s;
}

// Self-attention: query, key and value; this step's key and value go out in half precision,
// and the attention sees them as the cache will hold them. Then the heads over the cache,
// and the output projection added to the residual stream.
template <class Team>
void TextDecoderModel::selfAttention(Team& team, const Step& s, StepThread& own, std::size_t l) const {
    const Layer& layer = layers_[l];
    const std::size_t d = s.d, headWidth = s.headWidth, positions = s.positions;
    const std::size_t attendedPositions = s.attendedPositions;
    const float scale = s.scale;
    kernels::ProductInput& input = own.input;
    float* qkv = s.qkv;
    float* newKeyValue = s.newKeyValue;
    team.stage(
        3 * d, 16, normalise(input, s.x, own.h, d, layer.selfNormWeight, layer.selfNormBias),
        [&](std::size_t begin, std::size_t end) {
            kernels::gemv(layer.qkvWeight, input, layer.qkvBias, qkv, begin, end);
            // Keys (rows d…2d) and values (rows 2d…3d) among these rows.
            for (const auto& [from, to, out] : {std::tuple{d, 2 * d, s.keyOut}, std::tuple{2 * d, 3 * d, s.valueOut}}) {
                const std::size_t first = std::max(begin, from), last = std::min(end, to);
                if (first >= last) continue;
                convertFloatToFloat16(qkv + first, out + l * d + (first - from), last - first);
                convertFloat16ToFloat(out + l * d + (first - from), newKeyValue + (first - d), last - first);
            }
        },
        ahead(team, layer.selfOutWeight));
    const std::int32_t* mask = s.updateMask;
    const float* padding = s.padding;
    team.stage(
        s.heads, 1, nothing,
        [&](std::size_t begin, std::size_t end) {
            const float* newKey = newKeyValue;
            const float* newValue = newKeyValue + d;
            for (std::size_t head = begin; head < end; ++head) {
                const std::size_t channel = head * headWidth;
                const float* q = qkv + channel;
                float* scores = s.selfScores + head * positions;
                kernels::gemvHalfTransposed(s.keys + (l * d + channel) * positions, positions, q, scores, headWidth,
                                            attendedPositions);
                for (std::size_t j = 0; j < attendedPositions; ++j) {
                    if (mask[j] != 0) {
                        float dot = 0.0f;
                        for (std::size_t c = 0; c < headWidth; ++c) dot += q[c] * newKey[channel + c];
                        scores[j] = dot;
                    }
                    scores[j] = scores[j] * scale + padding[j];
                }
                kernels::softmax(scores, attendedPositions);
                float fresh = 0.0f;
                for (std::size_t j = 0; j < attendedPositions; ++j) {
                    if (mask[j] != 0) {
                        fresh += scores[j];
                        scores[j] = 0.0f;
                    }
                }
                float* out = s.attended + channel;
                kernels::gemvHalf(s.values + (l * d + channel) * positions, positions, scores, nullptr, out, 0,
                                  headWidth, attendedPositions);
                if (fresh != 0.0f)
                    for (std::size_t c = 0; c < headWidth; ++c) out[c] += fresh * newValue[channel + c];
            }
        },
        ahead(team, layer.selfOutWeight));
    float* x = s.x;
    team.stage(
        d, 16, take(input, s.attended, d),
        [&](std::size_t begin, std::size_t end) {
            kernels::gemv(layer.selfOutWeight, input, layer.selfOutBias, x, begin, end, true);
        },
        aheadQueries(team, layer.crossQueryWeight, s.tasks, s.frameBlocks, headWidth));
}

// Cross-attention over the encoder frames. Each thread computes the query of the heads of
// its blocks itself, into its own buffer, when it first meets them: a stage of its own would
// cost more in waiting than the few rows computed twice. Each block keeps its scores'
// maximum, their exponentials' sum and the values weighted by those exponentials; every
// thread merges the blocks of each head for itself before the output projection, which is
// added to the residual stream.
template <class Team>
void TextDecoderModel::crossAttention(Team& team, const Step& s, StepThread& own, std::size_t l) const {
    const Layer& layer = layers_[l];
    const std::size_t d = s.d, heads = s.heads, headWidth = s.headWidth, frames = s.frames;
    const std::size_t frameBlocks = s.frameBlocks, frameBlock = s.frameBlock, paddedFrames = s.paddedFrames;
    const std::size_t valueCodesPerHead = s.valueCodesPerHead;
    const float scale = s.scale;
    const CrossState& cross = *s.cross;
    kernels::ProductInput& input = own.input;
    float* query = own.merged;      // the merge of the blocks, which comes after, reuses the buffer
    std::size_t queryHead = heads;  // the head whose query this thread's buffer holds
    team.stage(
        s.tasks, 1,
        [&, norm = normalise(input, s.x, own.h, d, layer.crossNormWeight, layer.crossNormBias)] {
            norm();
            queryHead = heads;
        },
        [&](std::size_t begin, std::size_t end) {
            for (std::size_t task = begin; task < end; ++task) {
                const std::size_t head = task / frameBlocks, block = task % frameBlocks;
                const std::size_t channel = head * headWidth;
                if (head != queryHead) {
                    kernels::gemv(layer.crossQueryWeight, input, layer.crossQueryBias, query, channel,
                                  channel + headWidth);
                    queryHead = head;
                }
                const std::size_t first = block * frameBlock, last = std::min(frames, first + frameBlock);
                float* scores = s.crossScores + head * frames;
                const std::size_t index = l * heads + head;
                kernels::keyScores(
                    crossCodes_,
                    cross.keyCodes + kernels::crossCodeBytes(crossCodes_, index * paddedFrames * headWidth),
                    cross.keyScales + index * paddedFrames, headWidth, query + channel, scale, scores, first, last);
                s.blockSums[task] = kernels::softmaxUnnormalised(scores + first, last - first, s.blockMaxima[task]);
                for (std::size_t k = alignmentHeadsBefore_[l]; k < alignmentHeadsBefore_[l + 1]; ++k) {
                    if (alignmentHeads_[k] != head) continue;
                    std::copy(scores + first, scores + last, s.alignmentScores + k * frames + first);
                    s.alignmentMaxima[k * frameBlocks + block] = s.blockMaxima[task];
                    s.alignmentSums[k * frameBlocks + block] = s.blockSums[task];
                }
                kernels::weightedValues(
                    crossCodes_,
                    cross.valueCodes +
                        kernels::crossCodeBytes(crossCodes_, index * valueCodesPerHead + first * headWidth),
                    cross.valueScales + index * frames + first, headWidth, scores + first, last - first,
                    s.blockOutputs + task * headWidth);
            }
        },
        ahead(team, layer.crossOutWeight));
    // The weight of each block of each head in its head's softmax, and the heads' outputs.
    float* merged = own.merged;
    auto mergeBlocks = [&] {
        for (std::size_t head = 0; head < heads; ++head) {
            float* weights = own.blockWeights + head * frameBlocks;
            softmaxBlockWeights(s.blockMaxima + head * frameBlocks, s.blockSums + head * frameBlocks, frameBlocks,
                                weights);
            float* out = merged + head * headWidth;
            std::fill(out, out + headWidth, 0.0f);
            for (std::size_t b = 0; b < frameBlocks; ++b) {
                const float* part = s.blockOutputs + (head * frameBlocks + b) * headWidth;
                for (std::size_t c = 0; c < headWidth; ++c) out[c] += weights[b] * part[c];
            }
        }
    };
    float* x = s.x;
    team.stage(
        d, 16,
        [&] {
            mergeBlocks();
            input.set(merged, d);
        },
        [&](std::size_t begin, std::size_t end) {
            kernels::gemv(layer.crossOutWeight, input, layer.crossOutBias, x, begin, end, true);
        },
        ahead(team, layer.upWeight));
}

// Feed-forward: the up projection and its activation, then the down projection added to the
// residual stream; the threads request `next`, the first matrix of what follows.
template <class Team>
void TextDecoderModel::feedForward(Team& team, const Step& s, StepThread& own, std::size_t l,
                                   const WeightMatrix& next) const {
    const Layer& layer = layers_[l];
    const std::size_t d = s.d, hidden = s.hidden;
    kernels::ProductInput& input = own.input;
    float* projected = s.projected;
    float* x = s.x;
    team.stage(
        hidden, 16, normalise(input, x, own.h, d, layer.mlpNormWeight, layer.mlpNormBias),
        [&](std::size_t begin, std::size_t end) {
            kernels::gemv(layer.upWeight, input, layer.upBias, projected, begin, end);
            kernels::gelu(projected + begin, end - begin);
        },
        ahead(team, layer.downWeight));
    team.stage(
        d, 16, take(input, projected, hidden),
        [&](std::size_t begin, std::size_t end) {
            kernels::gemv(layer.downWeight, input, layer.downBias, x, begin, end, true);
        },
        ahead(team, next));
}

// The logits: the final layer norm's product with the token embedding.
template <class Team>
void TextDecoderModel::logits(Team& team, const Step& s, StepThread& own) const {
    kernels::ProductInput& input = own.input;
    float* logits = s.logits;
    Float16* logitsOut = s.logitsOut;
    team.stage(s.vocabulary, 16, normalise(input, s.x, own.h, s.d, finalNormWeight_, finalNormBias_),
               [&](std::size_t begin, std::size_t end) {
                   kernels::gemv(tokenEmbedding_, input, nullptr, logits, begin, end);
                   convertFloatToFloat16(logits + begin, logitsOut + begin, end - begin);
               });
}

// The alignment heads' cross-attention weights over the frames, averaged, from the scores
// and block statistics the cross-attention of every layer kept.
template <class Team>
void TextDecoderModel::alignment(Team& team, const Step& s, StepThread& own) const {
    const std::size_t alignmentCount = s.alignmentCount, frameBlocks = s.frameBlocks, frames = s.frames;
    const std::size_t frameBlock = s.frameBlock;
    float* alignmentWeights = own.alignmentBlockWeights;
    float* alignment = s.alignment;
    team.stage(
        frames, 16,
        [&] {
            for (std::size_t k = 0; k < alignmentCount; ++k)
                softmaxBlockWeights(s.alignmentMaxima + k * frameBlocks, s.alignmentSums + k * frameBlocks, frameBlocks,
                                    alignmentWeights + k * frameBlocks);
        },
        [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = 0; k < alignmentCount; ++k) {
                const float* weights = alignmentWeights + k * frameBlocks;
                const float* scores = s.alignmentScores + k * frames;
                for (std::size_t t = begin; t < end; ++t) alignment[t] += weights[t / frameBlock] * scores[t];
            }
            const float inverse = 1.0f / static_cast<float>(alignmentCount);
            for (std::size_t t = begin; t < end; ++t) alignment[t] *= inverse;
            convertFloatToFloat16(alignment + begin, s.alignmentOut + begin, end - begin);
        });
}

std::shared_ptr<FeatureProvider> TextDecoderModel::predict(const FeatureProvider& input,
                                                           const PredictionOptions&) const {
    const auto& p = parameters_;
    auto array = [&](const std::string& name) {
        MultiArray a = *input.featureValue(name)->multiArrayValue();
        return a.isContiguous() ? a : a.copy();
    };
    const MultiArray inputIds = array(inputIdsName), cacheLength = array(cacheLengthName);
    const MultiArray keyCache = array(keyCacheName), valueCache = array(valueCacheName);
    const MultiArray updateMask = array(updateMaskName), paddingMask = array(paddingMaskName);
    const MultiArray encoderOutput = array(encoderOutputName);

    const std::int32_t token = inputIds.data<std::int32_t>()[0];
    const std::int32_t position = cacheLength.data<std::int32_t>()[0];
    if (token < 0 || token >= p.vocabulary)
        throw MLError(
            MLError::Code::predictionFailed,
            "input_ids holds " + std::to_string(token) + ", outside the vocabulary of " + std::to_string(p.vocabulary));
    if (position < 0 || position >= p.textContext)
        throw MLError(MLError::Code::predictionFailed, "cache_length holds " + std::to_string(position) +
                                                           ", outside 0..<" + std::to_string(p.textContext));

    auto cross = crossState(encoderOutput);
    ThreadPool& pool = ThreadPool::shared();
    // Every thread of the step computes what all need (layer norms, the merge of the
    // cross-attention blocks) in its own buffers rather than waiting for one to do it.
    const std::size_t threads = pool.threadCount();
    auto workspace = workspaces_.take();
    Step s = prepareStep(*workspace, threads);
    s.cross = cross.get();

    // The positions this step writes, and the padding mask as floats.
    s.updateMask = updateMask.data<std::int32_t>();
    convertFloat16ToFloat(paddingMask.data<Float16>(), s.padding, s.positions);
    // Positions past the last one attended (masked with the full `maskedOut` and not written
    // this step) weigh nothing in the softmax: they are neither read nor scored. The cache
    // holds the sequence from its start, so a step reads only what it has decoded so far.
    s.attendedPositions = s.positions;
    while (s.attendedPositions > 0 && s.padding[s.attendedPositions - 1] <= decoderstep::maskedOut &&
           s.updateMask[s.attendedPositions - 1] == 0)
        --s.attendedPositions;
    if (s.attendedPositions == 0)
        s.attendedPositions = s.positions;  // nothing attended: every position weighs the same, as the mask says

    const MultiArray keyUpdates = keyArrays_.take();
    const MultiArray valueUpdates = valueArrays_.take();
    const MultiArray logitsArray = logitsArrays_.take();
    const MultiArray alignmentArray = s.alignmentCount > 0 ? alignmentArrays_.take() : MultiArray();
    s.keyOut = keyUpdates.data<Float16>();
    s.valueOut = valueUpdates.data<Float16>();
    s.logitsOut = logitsArray.data<Float16>();
    s.alignmentOut = s.alignmentCount > 0 ? alignmentArray.data<Float16>() : nullptr;
    s.keys = keyCache.data<Float16>();
    s.values = valueCache.data<Float16>();

    // x = token embedding + position embedding
    kernels::matrixRows(tokenEmbedding_, static_cast<std::size_t>(token), static_cast<std::size_t>(token) + 1, s.x);
    convertFloat16ToFloat(positions_ + static_cast<std::size_t>(position) * s.d, s.attended, s.d);
    kernels::add(s.x, s.attended, s.d);

    // One parallel region for the whole step, in stages. Each thread first takes the same
    // rows of every matrix at every step (so that what fits stays in its caches); a stage
    // ends when all its parts are done. Inputs every thread needs (layer norms of the
    // residual stream, the merge of the cross-attention blocks) each thread computes for
    // itself, in its own buffers, rather than waiting for one thread to do it.
    pool.team([&](auto& team) {
        const std::size_t me = team.index();
        thread_local kernels::ProductInput threadInput;
        StepThread own{s.normalised + me * s.d, s.merged + me * s.d, s.blockWeights + me * s.tasks,
                       s.alignmentBlockWeights + me * s.alignmentCount * s.frameBlocks, threadInput};
        for (std::size_t l = 0; l < layers_.size(); ++l) {
            selfAttention(team, s, own, l);
            crossAttention(team, s, own, l);
            feedForward(team, s, own, l, l + 1 < layers_.size() ? layers_[l + 1].qkvWeight : tokenEmbedding_);
        }
        logits(team, s, own);
        if (s.alignmentCount > 0) alignment(team, s, own);
    });

    auto outputs = providers_.take();
    outputs->add(logitsName, logitsArray);
    outputs->add(keyUpdatesName, keyUpdates);
    outputs->add(valueUpdatesName, valueUpdates);
    if (s.alignmentCount > 0) outputs->add(alignmentName, alignmentArray);
    return outputs;
}

}  // namespace platform::runtime
