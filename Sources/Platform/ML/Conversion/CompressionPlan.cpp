#include "Platform/ML/Conversion/CompressionPlan.h"

#include "Platform/ML/Conversion/ConversionError.h"
#include "Platform/ML/Conversion/WeightQuantizer.h"
#include "Platform/ML/Float16.h"
#include "Platform/ML/MLError.h"
#include "Platform/ML/ModelFolder.h"
#include "Platform/ML/Runtime/BlockwiseFormat.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <numbers>
#include <queue>
#include <sstream>

namespace platform::conversion {

namespace {

// Room in a weights file's header for one tensor's entry and its alignment.
constexpr std::uint64_t headerBytesPerTensor = 160 + 64;
// Room for a stage's model description (model.json, or the package's metadata) and its
// weights file's fixed header.
constexpr std::uint64_t bytesPerStage = 16 * 1024;
// Rows measured per matrix at most: enough for its error to within a few percent.
constexpr std::int64_t measuredRows = 512;

std::string separated(std::uint64_t value) {
    std::string digits = std::to_string(value), text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) text.push_back(',');
        text.push_back(digits[i]);
    }
    return text;
}

// How strongly a relative error of a matrix's products reaches the models' outputs, as measured
// by quantizing one group of matrices at a time to 5 bits in random checkpoints of the small
// size, with uniform weights and with heavy-tailed weights and outlier norm channels (the
// geometric mean of the two), and comparing the outputs with the half-precision model's: the
// squared relative error of the encoder output (counted twice, as it is held to a tighter bound)
// and of the logits, over the group's squared relative weight error. Cross-attention queries and
// keys hardly count in random models, whose cross-attention is almost even over the audio;
// trained models align with them, so they count as much as the self-attention's projections.
// The self-attention projections count more again where their scores are sharp (see sharpness).
struct GroupInfluence {
    std::string_view stage;
    std::string_view group;
    double influence;  // of the whole group, all layers together
};
constexpr GroupInfluence groupInfluences[] = {
    {ModelFolder::audioEncoder, "attention.qkv", 52.9},
    {ModelFolder::audioEncoder, "attention.out", 65.8},
    {ModelFolder::audioEncoder, "mlp.up", 20.8},
    {ModelFolder::audioEncoder, "mlp.down", 29.2},
    {ModelFolder::textDecoder, "token_embedding", 10.2},
    {ModelFolder::textDecoder, "self_attention.qkv", 5.8},
    {ModelFolder::textDecoder, "self_attention.out", 7.9},
    {ModelFolder::textDecoder, "cross_attention.query", 1.9},
    {ModelFolder::textDecoder, "cross_attention.key", 1.9},
    {ModelFolder::textDecoder, "cross_attention.value", 8.1},
    {ModelFolder::textDecoder, "cross_attention.out", 6.6},
    {ModelFolder::textDecoder, "mlp.up", 4.4},
    {ModelFolder::textDecoder, "mlp.down", 5.5},
};

// An error made in an early layer passes through every later one, and the residual stream it
// joins is still small: a layer's share falls as (layer + 1)^-exponent, measured the same way.
double layerShare(int layer, int layers, double exponent) {
    if (layer < 0) return 1.0;
    double total = 0;
    for (int l = 0; l < layers; ++l) total += std::pow(l + 1.0, -exponent);
    return std::pow(layer + 1.0, -exponent) / total;
}

double influence(const CompressibleMatrix& matrix, const CheckpointConfig& config) {
    const bool encoder = matrix.stage == ModelFolder::audioEncoder;
    const double share = encoder ? layerShare(matrix.layer, config.encoderLayers, 0.85)
                                 : layerShare(matrix.layer, config.decoderLayers, 0.6);
    for (const auto& g : groupInfluences)
        if (g.stage == matrix.stage && g.group == matrix.group) return g.influence * share;
    return share;
}

// Whether the decoder reads the matrix at every token: all of its matrices but the
// cross-attention keys' and values', which it applies once to each encoder output.
bool readAtEveryToken(const CompressibleMatrix& m) {
    return m.stage == ModelFolder::textDecoder && m.group != "cross_attention.key" &&
           m.group != "cross_attention.value";
}

// One way to store a matrix: its width (16: half precision), block, size and the weighed
// error it leaves.
struct Option {
    int bits = 8;
    int block = 64;
    std::uint64_t bytes = 0;
    double cost = 0;
    std::size_t index = 0;  // its place among the matrix's options
};

// The ways a matrix may be stored, smallest first: each width in the longest block the columns
// allow and in blocks of about half as many values (more scales, for weights whose blocks hold
// a few large values), never shorter than 32 values, which the runtime's fastest products need;
// the first quarter of each stage's layers (at least its first layer), whose errors pass through
// every later layer, may also stay in half precision, which keeps most of the folder's weights
// compressed however large the budget. The matrices the decoder reads at every token take no
// more bytes than 8 bits in the longest block: a token's time is the time to read them, so
// wider codes there would make every token slower, and the budget left over goes to the
// encoder and the cross-attention keys and values, which are read once a window.
std::vector<Option> optionsFor(const CompressibleMatrix& m, const CheckpointConfig& config) {
    std::vector<Option> options;
    const int longest = WeightQuantizer::blockFor(m.columns);
    if (longest == 0) return options;
    const int half = longest > 32 ? WeightQuantizer::blockFor(m.columns, 32) : 0;
    for (const int bits : runtime::kBlockwiseWidths)
        for (const int block : {longest, half == 32 ? half : 0})
            if (block > 0)
                options.push_back({bits, block, WeightQuantizer::storedBytes(m.rows, m.columns, bits, block), 0});
    const int layers = m.stage == ModelFolder::audioEncoder ? config.encoderLayers : config.decoderLayers;
    if (m.layer >= 0 && m.layer < std::max(1, layers / 4))
        options.push_back({16, 0, static_cast<std::uint64_t>(m.rows) * static_cast<std::uint64_t>(m.columns) * 2, 0});
    if (readAtEveryToken(m)) {
        const std::uint64_t widest = WeightQuantizer::storedBytes(m.rows, m.columns, 8, longest);
        std::erase_if(options, [&](const Option& option) { return option.bytes > widest; });
    }
    std::sort(options.begin(), options.end(), [](const Option& a, const Option& b) { return a.bytes < b.bytes; });
    return options;
}

// The weighed relative error half precision leaves in the sampled rows.
double halfPrecisionError(const std::vector<float>& values, std::int64_t columns, std::int64_t step,
                          const std::vector<float>& columnWeights) {
    double error = 0, signal = 0;
    const auto rows = static_cast<std::int64_t>(values.size()) / columns;
    for (std::int64_t r = 0; r < rows; r += step) {
        for (std::int64_t j = 0; j < columns; ++j) {
            const float x = values[static_cast<std::size_t>(r * columns + j)];
            const double d = static_cast<double>(x) - Float16(x).floatValue();
            const double w = columnWeights.empty() ? 1.0 : columnWeights[static_cast<std::size_t>(j)];
            error += w * d * d;
            signal += w * x * x;
        }
    }
    return signal > 0 ? error / signal : 0;
}

// One matrix while the widths are chosen: its options from the smallest up.
struct Candidate {
    CompressionPlan::Entry entry;
    std::vector<Option> options;
    std::vector<double> errors;  // relative, by option, before weighing
    std::size_t chosen = 0;
    // For the self-attention projections: the mean square of each query and key component over
    // inputs of the mean squares the input norm gives.
    std::vector<double> queries, keys;
    // For a matrix after a layer norm: each output's mean square over such inputs; for one whose
    // inputs come from another matrix (attention out, MLP down): each column's sum of squares.
    std::vector<double> outputs, columnSquares;
    // How much more (or less) its block's outputs weigh in the residual stream than they did in
    // the checkpoints the influences were measured on.
    double streamShare = 1.0;
    // How much its squared relative error adds to the encoder output's and to the logits' squared
    // relative errors (in the influences' units).
    double encoderWeight = 0, logitsWeight = 0;
    // Whether a few of its input columns carry far larger mean squares than the rest.
    bool outlierInputs = false;
};

// sum over j of columnWeights[j] × values[i][j]² for `count` rows from `first`.
std::vector<double> rowMoments(const std::vector<float>& values, std::int64_t columns, std::int64_t first,
                               std::int64_t count, const std::vector<float>& columnWeights) {
    std::vector<double> moments(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        double sum = 0;
        for (std::int64_t j = 0; j < columns; ++j) {
            const double x = values[static_cast<std::size_t>((first + i) * columns + j)];
            sum += (columnWeights.empty() ? 1.0 : columnWeights[static_cast<std::size_t>(j)]) * x * x;
        }
        moments[static_cast<std::size_t>(i)] = sum;
    }
    return moments;
}

// How much sharper than even the attention scores of these projections are: the mean over
// components of query × key mean squares, which is the variance of the scaled scores (1 for
// projections of unit-sized weights on normalized inputs). An error in sharp scores moves the
// attention more, so the projections' errors count that many times more.
double sharpness(const std::vector<double>& queries, const std::vector<double>& keys) {
    if (queries.empty() || queries.size() != keys.size()) return 1.0;
    double sum = 0;
    for (std::size_t i = 0; i < queries.size(); ++i) sum += queries[i] * keys[i];
    return std::clamp(sum / static_cast<double>(queries.size()), 0.25, 64.0);
}

// E[gelu(z)²] for z ~ N(0, variance): the mean square of an MLP's hidden unit.
double geluMeanSquare(double variance) {
    if (!(variance > 0)) return 0;
    const double deviation = std::sqrt(variance);
    double sum = 0, density = 0;
    for (int k = -64; k <= 64; ++k) {
        const double t = k / 8.0;  // standard deviations, to ±8
        const double p = std::exp(-0.5 * t * t);
        const double z = deviation * t;
        const double g = 0.5 * z * (1.0 + std::erf(z / std::numbers::sqrt2));
        sum += p * g * g;
        density += p;
    }
    return sum / density;
}

double mean(const std::vector<double>& values) {
    double sum = 0;
    for (const double v : values) sum += v;
    return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

double meanSquare(const std::vector<float>& values) {
    double sum = 0;
    for (const float v : values) sum += static_cast<double>(v) * v;
    return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

// The mean square a block adds to the residual stream: its last matrix's column sums of squares
// against the mean squares of the inputs it multiplies.
double contribution(const std::vector<double>& inputs, const std::vector<double>& columnSquares, std::int64_t rows) {
    double sum = 0;
    for (std::size_t j = 0; j < std::min(inputs.size(), columnSquares.size()); ++j) sum += inputs[j] * columnSquares[j];
    return rows > 0 ? sum / static_cast<double>(rows) : 0;
}

// How strongly each block's errors reach the outputs depends on the scale of the weights: an error
// a block makes is an error of its share of the residual stream just after it (each later block
// answers a relative change of its input with about the same relative change of its output, so
// that share is what reaches the final norm). The influences above were measured on checkpoints
// whose matrices keep activations at unit size and whose streams start at the positions' size
// (sinusoids, mean square ½, after a unit-sized convolution stem in the encoder; 4/3 in the
// decoder); a checkpoint drawn at another scale, as common initialisations draw them, has streams
// that start far smaller or larger against what its blocks add. This estimates each block's share
// from the checkpoint's own weights (each matrix's gain on inputs of the mean squares its layer
// norm gives, the MLP's activation on those) and sets every matrix's streamShare to its block's
// share over the share the same estimate gives the measured checkpoints.
void estimateStreamShares(std::vector<Candidate>& candidates, const CheckpointConfig& config,
                          const CompressionPlan::TensorSource& tensor) {
    const std::int64_t d = config.width;
    std::map<std::pair<std::string_view, std::string>, Candidate*> byName;
    for (auto& c : candidates) byName[{c.entry.matrix.stage, c.entry.matrix.name}] = &c;
    auto find = [&](std::string_view stage, int layer, const std::string& group) -> Candidate* {
        const auto found = byName.find({stage, "layer." + std::to_string(layer) + "." + group + ".weight"});
        return found == byName.end() ? nullptr : found->second;
    };
    // The reference: unit gains, the MLP's hidden units at the activation of unit inputs.
    const double unitAttention = 1.0, unitMlp = geluMeanSquare(1.0);

    // A block of a layer: the matrix whose outputs (from row `firstValue` on, for attention: its
    // values) the block's last matrix multiplies, that last matrix, whether the two make an MLP,
    // and the block's other matrices.
    struct Block {
        std::string in, out;
        bool mlp = false;
        std::size_t firstValue = 0;
        std::vector<std::string> others = {};
    };
    // Walks a stage's blocks layer by layer, each adding its contribution to the stream.
    auto walk = [&](std::string_view stage, int layers, double start, double referenceStart,
                    const std::vector<Block>& blocks) {
        double stream = start, reference = referenceStart;
        for (int layer = 0; layer < layers; ++layer) {
            for (const auto& block : blocks) {
                Candidate* in = find(stage, layer, block.in);
                Candidate* out = find(stage, layer, block.out);
                if (!in || !out || in->outputs.empty() || out->columnSquares.empty()) continue;
                const auto first = in->outputs.begin() + static_cast<std::ptrdiff_t>(block.firstValue);
                std::vector<double> inputs(first, first + static_cast<std::ptrdiff_t>(out->columnSquares.size()));
                if (block.mlp)
                    for (auto& v : inputs) v = geluMeanSquare(v);
                const double added = contribution(inputs, out->columnSquares, out->entry.matrix.rows);
                const double unit = block.mlp ? unitMlp : unitAttention;
                const double share = added / std::max(stream + added, 1e-30);
                const double referenceShare = unit / (reference + unit);
                const double ratio = std::clamp(share / referenceShare, 1.0 / 16, 16.0);
                for (const auto& group : block.others)
                    if (Candidate* member = find(stage, layer, group)) member->streamShare = ratio;
                in->streamShare = out->streamShare = ratio;
                stream += added;
                reference += unit;
            }
        }
    };

    // The encoder's stream starts as the convolution stem's output (on inputs of unit mean square)
    // and the positions.
    const auto conv1 = tensor("encoder.conv1.weight", {d, config.melCount, 3});
    const auto conv2 = tensor("encoder.conv2.weight", {d, d, 3});
    std::vector<double> hidden(static_cast<std::size_t>(d)), stem(static_cast<std::size_t>(d));
    const std::size_t taps1 = static_cast<std::size_t>(config.melCount) * 3, taps2 = static_cast<std::size_t>(d) * 3;
    for (std::size_t o = 0; o < hidden.size(); ++o) {
        double sum = 0;
        for (std::size_t k = 0; k < taps1; ++k) sum += static_cast<double>(conv1[o * taps1 + k]) * conv1[o * taps1 + k];
        hidden[o] = geluMeanSquare(sum);
    }
    for (std::size_t o = 0; o < stem.size(); ++o) {
        double sum = 0;
        for (std::size_t k = 0; k < taps2; ++k) {
            const double w = conv2[o * taps2 + k];
            sum += w * w * hidden[k / 3];
        }
        stem[o] = geluMeanSquare(sum);
    }
    const double encoderPositions = meanSquare(tensor("encoder.embed_positions.weight", {config.audioFrames, d}));
    const double unitStem = geluMeanSquare(geluMeanSquare(1.0));
    const auto values = static_cast<std::size_t>(2 * d);  // the first of a qkv matrix's value rows
    const Block mlp{.in = "mlp.up", .out = "mlp.down", .mlp = true};
    walk(ModelFolder::audioEncoder, config.encoderLayers, mean(stem) + encoderPositions, unitStem + encoderPositions,
         {{.in = "attention.qkv", .out = "attention.out", .firstValue = values}, mlp});

    // The decoder's starts as a token's embedding and its position.
    double embedding = 0;
    for (const auto& c : candidates)
        if (c.entry.matrix.group == "token_embedding" && !c.columnSquares.empty()) {
            double sum = 0;
            for (std::size_t j = 0; j < c.columnSquares.size(); ++j) sum += c.columnSquares[j];
            embedding = sum / static_cast<double>(c.entry.matrix.rows) / static_cast<double>(d);
        }
    const double decoderPositions = meanSquare(tensor("decoder.embed_positions.weight", {config.textContext, d}));
    walk(ModelFolder::textDecoder, config.decoderLayers, embedding + decoderPositions, 4.0 / 3.0,
         {{.in = "self_attention.qkv", .out = "self_attention.out", .firstValue = values},
          {.in = "cross_attention.value",
           .out = "cross_attention.out",
           .others = {"cross_attention.query", "cross_attention.key"}},
          mlp});
}

// Keeps the options that are worth their bytes: each costs less than every smaller one, and
// each step up removes less error per byte than the step before it.
void keepLowerHull(std::vector<Option>& options) {
    std::vector<Option> hull;
    auto gain = [](const Option& from, const Option& to) {
        return (from.cost - to.cost) / static_cast<double>(to.bytes - from.bytes);
    };
    for (const auto& option : options) {
        if (!hull.empty() && (option.bytes == hull.back().bytes || option.cost >= hull.back().cost)) {
            if (option.bytes == hull.back().bytes && option.cost < hull.back().cost) hull.back() = option;
            continue;
        }
        while (hull.size() >= 2 && gain(hull[hull.size() - 2], hull.back()) <= gain(hull.back(), option))
            hull.pop_back();
        hull.push_back(option);
    }
    options = std::move(hull);
}

// Of an encoder matrix's influence, the share that is the encoder output's own error (counted
// twice, see groupInfluences); the rest is the logits'. Measured as the influences were, on
// checkpoints of unit-sized and of 0.02 weights: 0.58–0.79.
constexpr double encoderOutputShare = 0.7;
// An input column whose mean square is this many times the average makes an outlier channel.
constexpr double outlierFactor = 16.0;
// The encoder output's error bound over the logits' for a folder that needs narrow codes (3.5% and
// 5% for small at 216 MB).
constexpr double encoderOverLogitsBound = 3.5 / 5.0;

// Chooses the candidates' options within the budget so that the larger of the two outputs'
// errors, each over its bound, is least, and returns the folder's bytes (`narrowest` with every
// candidate at its smallest option). For a weighing of the encoder output's error against the
// logits', bytes go first where they remove the most weighed error per byte; of the weighings
// tried, the plan whose predicted errors stay furthest inside their bounds is kept.
std::uint64_t spend(std::vector<Candidate>& candidates, std::uint64_t narrowest, std::uint64_t budget) {
    std::uint64_t best = 0;
    double bestScore = std::numeric_limits<double>::infinity();
    std::vector<std::size_t> bestChoice;
    for (const double encoderWeighing : {0.0, 0.5, 1.0, 2.0, 4.0, 8.0}) {
        // Each candidate's options worth their bytes at this weighing. A matrix that multiplies
        // outlier channels keeps the encoder output's full weight: narrow codes there cost the
        // encoder output far more than the influences say (a trained-looking small at 216 MB went
        // from 2.1% to 6.6% when its encoder MLPs took them).
        std::vector<std::vector<Option>> hulls(candidates.size());
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            auto& c = candidates[i];
            auto& hull = hulls[i];
            for (std::size_t o = 0; o < c.options.size(); ++o) {
                hull.push_back(c.options[o]);
                const double weighing = c.outlierInputs ? std::max(encoderWeighing, 2.0) : encoderWeighing;
                hull.back().cost = (weighing * c.encoderWeight + c.logitsWeight) * c.errors[o];
                hull.back().index = o;
            }
            keepLowerHull(hull);  // which keeps the smallest option
        }
        std::uint64_t total = narrowest;
        std::vector<std::size_t> chosen(candidates.size(), 0);
        using Step = std::pair<double, std::size_t>;  // (error removed per byte, candidate)
        auto later = [](const Step& a, const Step& b) {
            return a.first < b.first || (a.first == b.first && a.second > b.second);
        };
        std::priority_queue<Step, std::vector<Step>, decltype(later)> steps(later);
        auto offer = [&](std::size_t i) {
            if (chosen[i] + 1 >= hulls[i].size()) return;
            const Option& from = hulls[i][chosen[i]];
            const Option& to = hulls[i][chosen[i] + 1];
            steps.emplace((from.cost - to.cost) / static_cast<double>(to.bytes - from.bytes), i);
        };
        for (std::size_t i = 0; i < candidates.size(); ++i) offer(i);
        while (!steps.empty()) {
            const std::size_t i = steps.top().second;
            steps.pop();
            const std::uint64_t extra = hulls[i][chosen[i] + 1].bytes - hulls[i][chosen[i]].bytes;
            if (total + extra > budget) continue;
            total += extra;
            ++chosen[i];
            offer(i);
        }
        double encoder = 0, logits = 0;
        std::vector<std::size_t> choice(candidates.size());
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            choice[i] = hulls[i][chosen[i]].index;
            encoder += candidates[i].encoderWeight * candidates[i].errors[choice[i]];
            logits += candidates[i].logitsWeight * candidates[i].errors[choice[i]];
        }
        const double score = std::max(encoder / (encoderOverLogitsBound * encoderOverLogitsBound), logits);
        if (score < bestScore) {
            bestScore = score;
            bestChoice = std::move(choice);
            best = total;
        }
    }
    for (std::size_t i = 0; i < candidates.size(); ++i) candidates[i].chosen = bestChoice[i];
    return best;
}

}  // namespace

std::vector<CompressibleMatrix> compressibleMatrices(const CheckpointConfig& c) {
    std::vector<CompressibleMatrix> matrices;
    const std::int64_t d = c.width;
    auto add = [&](std::string_view stage, int layer, std::string group, std::int64_t rows, std::int64_t columns,
                   std::vector<std::string> sources, std::string norm) {
        CompressibleMatrix m;
        m.stage = stage;
        m.name = (layer >= 0 ? "layer." + std::to_string(layer) + "." : std::string()) + group +
                 (layer >= 0 ? ".weight" : "");
        m.group = std::move(group);
        m.layer = layer;
        m.rows = rows;
        m.columns = columns;
        m.sources = std::move(sources);
        m.inputNorm = std::move(norm);
        matrices.push_back(std::move(m));
    };
    for (int i = 0; i < c.encoderLayers; ++i) {
        const std::string hub = "encoder.layers." + std::to_string(i) + ".";
        const auto stage = ModelFolder::audioEncoder;
        add(stage, i, "attention.qkv", 3 * d, d,
            {hub + "self_attn.q_proj.weight", hub + "self_attn.k_proj.weight", hub + "self_attn.v_proj.weight"},
            hub + "self_attn_layer_norm");
        add(stage, i, "attention.out", d, d, {hub + "self_attn.out_proj.weight"}, "");
        add(stage, i, "mlp.up", 4 * d, d, {hub + "fc1.weight"}, hub + "final_layer_norm");
        add(stage, i, "mlp.down", d, 4 * d, {hub + "fc2.weight"}, "");
    }
    const auto stage = ModelFolder::textDecoder;
    add(stage, -1, "token_embedding", c.vocabulary, d, {"decoder.embed_tokens.weight"}, "decoder.layer_norm");
    for (int i = 0; i < c.decoderLayers; ++i) {
        const std::string hub = "decoder.layers." + std::to_string(i) + ".";
        add(stage, i, "self_attention.qkv", 3 * d, d,
            {hub + "self_attn.q_proj.weight", hub + "self_attn.k_proj.weight", hub + "self_attn.v_proj.weight"},
            hub + "self_attn_layer_norm");
        add(stage, i, "self_attention.out", d, d, {hub + "self_attn.out_proj.weight"}, "");
        add(stage, i, "cross_attention.query", d, d, {hub + "encoder_attn.q_proj.weight"},
            hub + "encoder_attn_layer_norm");
        add(stage, i, "cross_attention.key", d, d, {hub + "encoder_attn.k_proj.weight"}, "encoder.layer_norm");
        add(stage, i, "cross_attention.value", d, d, {hub + "encoder_attn.v_proj.weight"}, "encoder.layer_norm");
        add(stage, i, "cross_attention.out", d, d, {hub + "encoder_attn.out_proj.weight"}, "");
        add(stage, i, "mlp.up", 4 * d, d, {hub + "fc1.weight"}, hub + "final_layer_norm");
        add(stage, i, "mlp.down", d, 4 * d, {hub + "fc2.weight"}, "");
    }
    return matrices;
}

std::uint64_t CompressionPlan::fixedBytes(const CheckpointConfig& c, const std::filesystem::path& checkpointFolder) {
    namespace fs = std::filesystem;
    const auto d = static_cast<std::uint64_t>(c.width);
    const auto mels = static_cast<std::uint64_t>(c.melCount);
    const auto encoderLayers = static_cast<std::uint64_t>(c.encoderLayers);
    const auto decoderLayers = static_cast<std::uint64_t>(c.decoderLayers);
    // Tensors besides the compressible matrices, in the element types the converter writes.
    std::uint64_t bytes = mels * 201 * 4;                        // mel filterbank
    bytes += d * mels * 3 * 2 + d * d * 3 * 2 + 2 * d * 4;       // convolutions
    bytes += static_cast<std::uint64_t>(c.audioFrames) * d * 2;  // encoder positions
    bytes += encoderLayers * 13 * d * 4 + 2 * d * 4;             // encoder norms and biases
    bytes += static_cast<std::uint64_t>(c.textContext) * d * 2;  // decoder positions
    bytes += decoderLayers * 18 * d * 4 + 2 * d * 4;             // decoder norms and biases
    const std::uint64_t tensors = 1 + 7 + encoderLayers * 16 + 3 + decoderLayers * 29 + 2;
    bytes += tensors * headerBytesPerTensor + 3 * bytesPerStage;
    // Matrices no block divides stay in half precision.
    for (const auto& m : compressibleMatrices(c))
        if (WeightQuantizer::blockFor(m.columns) == 0)
            bytes += static_cast<std::uint64_t>(m.rows) * static_cast<std::uint64_t>(m.columns) * 2;
    std::error_code error;
    for (const auto& name : ModelFolder::tokenizerFiles()) {
        const fs::path file = checkpointFolder / name;
        if (!fs::is_regular_file(file, error)) continue;
        const auto size = fs::file_size(file, error);
        if (!error) bytes += size;
    }
    return bytes;
}

namespace {

// Bytes of every compressible matrix stored its widest way.
std::uint64_t widestBytes(const CheckpointConfig& config) {
    std::uint64_t bytes = 0;
    for (const auto& m : compressibleMatrices(config)) {
        const auto options = optionsFor(m, config);
        if (!options.empty()) bytes += options.back().bytes;
    }
    return bytes;
}

}  // namespace

bool CompressionPlan::measures(const CheckpointConfig& config, std::uint64_t budget, std::uint64_t otherBytes) {
    return otherBytes + widestBytes(config) > budget;
}

CompressionPlan CompressionPlan::choose(const CheckpointConfig& config, std::uint64_t budget, std::uint64_t otherBytes,
                                        const TensorSource& tensor) {
    std::vector<Candidate> candidates;
    for (auto& matrix : compressibleMatrices(config)) {
        Candidate candidate;
        candidate.options = optionsFor(matrix, config);
        if (candidate.options.empty()) continue;
        if (!matrix.inputNorm.empty()) {
            const auto gain = tensor(matrix.inputNorm + ".weight", {matrix.columns});
            const auto bias = tensor(matrix.inputNorm + ".bias", {matrix.columns});
            auto& weights = candidate.entry.columnWeights;
            weights.resize(static_cast<std::size_t>(matrix.columns));
            for (std::size_t j = 0; j < gain.size(); ++j) weights[j] = gain[j] * gain[j] + bias[j] * bias[j];
            double sum = 0;
            for (const float w : weights) sum += w;
            const double average = weights.empty() ? 0 : sum / static_cast<double>(weights.size());
            candidate.outlierInputs =
                std::any_of(weights.begin(), weights.end(), [&](float w) { return w > outlierFactor * average; });
        }
        candidate.entry.matrix = std::move(matrix);
        candidates.push_back(std::move(candidate));
    }

    CompressionPlan plan;
    plan.budget_ = budget;
    std::uint64_t total = otherBytes;
    for (const auto& candidate : candidates) total += candidate.options.front().bytes;
    if (total > budget)
        throw ConversionError(MLError::Code::invalidArgument,
                              "the model does not fit in " + separated(budget) + " bytes; with the narrowest " +
                                  std::to_string(candidates.empty() ? 0 : candidates.front().options.front().bits) +
                                  "-bit codes it takes " + separated(total) + " bytes");

    if (!measures(config, budget, otherBytes)) {
        // Everything fits at the widest codes: nothing to weigh.
        total = otherBytes;
        for (auto& candidate : candidates) {
            candidate.chosen = candidate.options.size() - 1;
            total += candidate.options.back().bytes;
        }
    } else {
        for (auto& candidate : candidates) {
            const auto& m = candidate.entry.matrix;
            std::vector<float> values;
            for (const auto& source : m.sources) {
                const auto part = tensor(source, {m.rows / static_cast<std::int64_t>(m.sources.size()), m.columns});
                values.insert(values.end(), part.begin(), part.end());
            }
            const std::int64_t step = std::max<std::int64_t>(1, m.rows / measuredRows);
            for (auto& option : candidate.options) {
                candidate.errors.push_back(
                    option.bits == 16 ? halfPrecisionError(values, m.columns, step, candidate.entry.columnWeights)
                                      : WeightQuantizer::measure(values.data(), m.rows, m.columns, option.bits,
                                                                 option.block, candidate.entry.columnWeights, step)
                                            .relative());
            }
            const auto& weights = candidate.entry.columnWeights;
            const std::int64_t d = config.width;
            if (m.group.ends_with("attention.qkv")) {
                candidate.queries = rowMoments(values, m.columns, 0, d, weights);
                candidate.keys = rowMoments(values, m.columns, d, d, weights);
            }
            if (!m.inputNorm.empty() && m.layer >= 0)
                candidate.outputs = rowMoments(values, m.columns, 0, m.rows, weights);
            if (m.inputNorm.empty() || m.layer < 0) {
                candidate.columnSquares.assign(static_cast<std::size_t>(m.columns), 0.0);
                for (std::int64_t r = 0; r < m.rows; ++r)
                    for (std::int64_t j = 0; j < m.columns; ++j) {
                        const double x = values[static_cast<std::size_t>(r * m.columns + j)];
                        candidate.columnSquares[static_cast<std::size_t>(j)] += x * x;
                    }
            }
        }
        estimateStreamShares(candidates, config, tensor);
        for (auto& candidate : candidates) {
            const auto& m = candidate.entry.matrix;
            double weight = influence(m, config) * candidate.streamShare;
            // Two of the three projections make the scores.
            if (m.group.ends_with("attention.qkv"))
                weight *= (2 * sharpness(candidate.queries, candidate.keys) + 1) / 3;
            if (m.stage == ModelFolder::audioEncoder) {
                candidate.encoderWeight = encoderOutputShare / 2 * weight;
                candidate.logitsWeight = (1 - encoderOutputShare) * weight;
            } else {
                candidate.logitsWeight = weight;
            }
        }
        total = spend(candidates, total, budget);
    }
    for (auto& candidate : candidates) {
        candidate.entry.bits = candidate.options[candidate.chosen].bits;
        candidate.entry.block = candidate.options[candidate.chosen].block;
        plan.entries_.push_back(std::move(candidate.entry));
    }
    plan.estimatedBytes_ = total;
    return plan;
}

const CompressionPlan::Entry* CompressionPlan::find(std::string_view stage, const std::string& name) const {
    for (const auto& entry : entries_)
        if (entry.matrix.stage == stage && entry.matrix.name == name) return &entry;
    return nullptr;
}

std::string CompressionPlan::describe() const {
    // Groups in the order they first appear, each with its widths by layer ("6", or "6/32" for
    // blocks shorter than the longest the matrix allows).
    std::vector<std::pair<std::string, std::map<int, std::string>>> groups;
    std::uint64_t weights = 0, bytes = 0;
    for (const auto& entry : entries_) {
        const auto& m = entry.matrix;
        const std::string key = std::string(m.stage) + " " + m.group;
        auto found = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
        if (found == groups.end()) found = groups.insert(groups.end(), {key, {}});
        char width[24];
        if (entry.bits == 16 || entry.block == WeightQuantizer::blockFor(m.columns))
            std::snprintf(width, sizeof width, "%d", entry.bits);
        else
            std::snprintf(width, sizeof width, "%d/%d", entry.bits, entry.block);
        found->second[m.layer] = width;
        weights += static_cast<std::uint64_t>(m.rows) * static_cast<std::uint64_t>(m.columns);
        bytes += entry.bits == 16 ? static_cast<std::uint64_t>(m.rows) * static_cast<std::uint64_t>(m.columns) * 2
                                  : WeightQuantizer::storedBytes(m.rows, m.columns, entry.bits, entry.block);
    }
    std::size_t longest = 0;
    for (const auto& group : groups) longest = std::max(longest, group.first.size());
    std::ostringstream text;
    text << "bits per weight, layer by layer (/32: in blocks of 32 values; 16: half precision; ×n: n layers):\n";
    for (const auto& [key, widths] : groups) {
        text << "  " << key << std::string(longest + 2 - key.size(), ' ');
        // Runs of three or more layers of one width as "width ×count".
        std::vector<std::string> ordered;
        for (const auto& [layer, width] : widths) ordered.push_back(width);
        for (std::size_t i = 0; i < ordered.size();) {
            std::size_t end = i;
            while (end < ordered.size() && ordered[end] == ordered[i]) ++end;
            if (end - i >= 3)
                text << ' ' << ordered[i] << " ×" << end - i;
            else
                for (std::size_t k = i; k < end; ++k) text << ' ' << ordered[k];
            i = end;
        }
        text << '\n';
    }
    char average[32];
    std::snprintf(average, sizeof average, "%.2f", weights > 0 ? 8.0 * static_cast<double>(bytes) / weights : 0.0);
    text << "layer matrices and token embedding: " << separated(weights) << " weights in " << separated(bytes)
         << " bytes, " << average << " bits per weight with the scales\n";
    text << "estimated size: " << separated(estimatedBytes_) << " bytes of " << separated(budget_) << '\n';
    return text.str();
}

}  // namespace platform::conversion
