#include "Platform/ML/DecoderSteps.h"
#include "Platform/ML/MLError.h"
#include "Platform/ML/Model.h"
#include "Platform/ML/ModelFolder.h"
#include "Platform/ML/Runtime/BlockwiseGemm.h"
#include "Platform/ML/Runtime/BlockwiseKernels.h"
#include "Platform/ML/Runtime/CrossStateKernels.h"
#include "Platform/ML/Runtime/Kernels.h"
#include "Platform/ML/Runtime/TextDecoderModel.h"
#include "Platform/ML/Runtime/ThreadPool.h"
#include "Support/CompressedModel.h"
#include "Support/Files.h"
#include "Support/Fixtures.h"
#include "Support/GeneratedModel.h"
#include "Support/InstructionSets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace {

using namespace platform;
using namespace platform::runtime;
using norvel::test::TemporaryDirectory;
namespace fs = std::filesystem;

using norvel::test::InstructionSetScope;

// The kernels' paths this processor can run: each instruction set, and AVX-512 both with
// and without the byte dot products and byte permutes (processors with AVX-512 but without
// them take paths of their own).
struct KernelPath {
    kernels::InstructionSet set;
    bool byteInstructions;
    std::string name() const {
        return std::string(kernels::instructionSetName(set)) +
               (set == kernels::InstructionSet::avx512 && !byteInstructions ? " without byte instructions" : "");
    }
    // Makes this path the one in use; false where the processor lacks it.
    bool use() const {
        return kernels::useInstructionSet(set) == set &&
               kernels::useByteInstructions(byteInstructions) == byteInstructions;
    }
};

std::vector<KernelPath> availableKernelPaths() {
    std::vector<KernelPath> paths;
    const auto best = kernels::bestInstructionSet();
    for (auto set : {kernels::InstructionSet::generic, kernels::InstructionSet::avx2, kernels::InstructionSet::avx512})
        if (set <= best) paths.push_back({set, false});
    if (best == kernels::InstructionSet::avx512 && kernels::useByteInstructions(true))
        paths.push_back({kernels::InstructionSet::avx512, true});
    return paths;
}

// A compressed matrix of random codes and scales, with the padding the products may read.
struct RandomMatrix {
    BlockwiseLayout layout;
    std::vector<std::uint8_t> codes;
    std::vector<Float16> scales;
    std::vector<float> dequantized;  // the reference values, row after row

    RandomMatrix(BlockwiseLayout l, std::mt19937& random) : layout(l) {
        codes.resize(layout.packedBytes() + kBlockwiseReadPadding, 0xA5);
        scales.resize(layout.scaleCount());
        const int maxCode = blockwiseMaxCode(layout.bits);
        std::uniform_int_distribution<int> code(-maxCode, maxCode);
        std::uniform_real_distribution<float> scale(0.001f, 0.05f);
        std::vector<std::int8_t> row(static_cast<std::size_t>(layout.cols));
        for (std::int64_t r = 0; r < layout.rows; ++r) {
            for (auto& q : row) q = static_cast<std::int8_t>(code(random));
            // The extremes of the code range in every row.
            row[0] = static_cast<std::int8_t>(maxCode);
            row[1] = static_cast<std::int8_t>(-maxCode);
            packBlockwiseRow(row.data(), layout.cols, layout.bits, codes.data() + r * layout.rowBytes());
        }
        for (auto& s : scales) s = Float16(scale(random));
        dequantized.resize(static_cast<std::size_t>(layout.rows * layout.cols));
        for (std::int64_t r = 0; r < layout.rows; ++r)
            dequantizeBlockwiseRow(layout, codes.data() + r * layout.rowBytes(),
                                   scales.data() + r * layout.blocksPerRow(), dequantized.data() + r * layout.cols);
    }
    BlockwiseMatrix view() const { return BlockwiseMatrix{codes.data(), scales.data(), layout}; }
};

// The same matrix with its whole groups of rows grouped, as decoders hold it (the scales
// copied first and regrouped where they are, as a model's load does).
struct GroupedMatrix {
    std::vector<std::uint8_t> codes;
    std::vector<Float16> scales;
    BlockwiseMatrix matrix;
    explicit GroupedMatrix(const RandomMatrix& rows)
        : codes(rows.codes.size(), 0xA5),
          scales(rows.scales),
          matrix(kernels::groupRows(BlockwiseMatrix{rows.codes.data(), scales.data(), rows.layout}, codes.data(),
                                    scales.data())) {}
};

TEST(CompressedKernels, ProductsMatchTheDequantizedMatrixOnEveryInstructionSet) {
    InstructionSetScope restore;
    // Every width; blocks of sixteens and of odd eights; row counts around the four-row
    // groups and the sixteen-row groups; rows from 24 to 256 columns. Layouts that fit groups
    // of rows are also multiplied grouped, with groups cut at the ranges' ends.
    const BlockwiseLayout layouts[] = {{37, 128, 8, 64}, {9, 96, 6, 32},    {13, 48, 5, 16},  {6, 24, 8, 8},
                                       {5, 80, 6, 40},   {150, 256, 5, 64}, {4, 64, 6, 64},   {11, 192, 6, 32},
                                       {9, 128, 5, 32},  {16, 64, 8, 32},   {40, 128, 6, 64}, {35, 64, 6, 32}};
    std::mt19937 random(5);
    std::size_t groupedLayouts = 0;
    for (const auto& layout : layouts) {
        const RandomMatrix matrix(layout, random);
        const GroupedMatrix grouped(matrix);
        EXPECT_EQ(grouped.matrix.groupedRows,
                  kernels::rowGroupsFit(layout) ? static_cast<std::size_t>(layout.rows) / 16 * 16 : 0);
        groupedLayouts += grouped.matrix.groupedRows > 0;
        const auto rows = static_cast<std::size_t>(layout.rows), cols = static_cast<std::size_t>(layout.cols);
        std::vector<float> x(cols), bias(rows);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        for (auto& v : x) v = normal(random);
        for (auto& v : bias) v = normal(random);
        // The products may take x at 15-bit precision (one step for the whole vector): an
        // error of at most half a step, 2⁻¹⁵ of the largest |x|, per value.
        const double largest = std::fabs(
            *std::max_element(x.begin(), x.end(), [](float a, float b) { return std::fabs(a) < std::fabs(b); }));
        std::vector<double> expected(rows), tolerance(rows);
        for (std::size_t r = 0; r < rows; ++r) {
            double weights = 0;
            for (std::size_t c = 0; c < cols; ++c) {
                const double wrc = matrix.dequantized[r * cols + c];
                expected[r] += wrc * x[c];
                weights += std::fabs(wrc);
            }
            tolerance[r] = weights * largest * std::ldexp(1.0, -15) + 1e-5 * (1.0 + std::fabs(expected[r]));
        }
        std::vector<BlockwiseMatrix> forms = {matrix.view()};
        if (grouped.matrix.groupedRows > 0) forms.push_back(grouped.matrix);
        for (const auto& path : availableKernelPaths())
            for (const BlockwiseMatrix& view : forms) {
                ASSERT_TRUE(path.use());
                SCOPED_TRACE(path.name() + " " + std::to_string(layout.bits) + " bits, block " +
                             std::to_string(layout.block) + ", " + std::to_string(rows) + "×" + std::to_string(cols) +
                             (view.groupedRows > 0 ? ", grouped" : ""));
                // All rows with the bias; rows from 3 on added to what is there.
                std::vector<float> y(rows + 1, -7.0f), added(rows, 1.5f);
                kernels::gemvBlockwise(view, x.data(), bias.data(), y.data(), 0, rows);
                kernels::gemvBlockwise(view, x.data(), nullptr, added.data(), 3, rows, true);
                for (std::size_t r = 0; r < rows; ++r) {
                    EXPECT_NEAR(y[r], expected[r] + bias[r], tolerance[r]) << r;
                    EXPECT_NEAR(added[r], r < 3 ? 1.5 : 1.5 + expected[r], tolerance[r]) << r;
                }
                EXPECT_EQ(y[rows], -7.0f) << "written past the end";
                // A vector prepared once for several products gives the same results.
                WeightMatrix weights;
                weights.blockwise = view;
                weights.rows = rows;
                weights.cols = cols;
                kernels::ProductInput prepared;
                prepared.set(x.data(), cols);
                std::vector<float> viaPrepared(rows, -7.0f);
                kernels::gemv(weights, prepared, bias.data(), viaPrepared.data(), 0, rows / 2);
                kernels::gemv(weights, prepared, bias.data(), viaPrepared.data(), rows / 2, rows);
                for (std::size_t r = 0; r < rows; ++r) EXPECT_EQ(viaPrepared[r], y[r]) << r;
                // Rows back as values: the last two, and every row of a grouped matrix.
                const std::size_t from = view.groupedRows > 0 ? 0 : rows - 2;
                std::vector<float> restored((rows - from) * cols);
                kernels::dequantizeBlockwiseRows(view, from, rows, restored.data());
                EXPECT_TRUE(std::equal(restored.begin(), restored.end(), matrix.dequantized.begin() + from * cols));
            }
    }
    EXPECT_EQ(groupedLayouts, 5u);
}

TEST(CompressedKernels, CodedCrossAttentionStateMatchesItsValuesOnEveryInstructionSet) {
    InstructionSetScope restore;
    struct Case {
        std::size_t frames, width, first, last;
    };
    // Heads as wide as every model's (64) and others, some of which six-bit codes do not
    // take (not a multiple of 16) or a vector path takes in part (48: three value groups);
    // frame counts that leave a part block or quad; ranges from a later block and ending
    // inside one.
    const Case cases[] = {{37, 64, 0, 37},  {37, 64, 16, 30}, {16, 40, 0, 16}, {5, 24, 0, 5},
                          {50, 72, 32, 50}, {40, 32, 16, 40}, {21, 48, 0, 21}, {33, 16, 16, 33}};
    std::mt19937 random(11);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (const auto& c : cases) {
        const std::size_t stride = c.width + 3;  // rows of a wider product, as the decoder passes them
        std::vector<float> keys(c.frames * stride), values(c.frames * stride), q(c.width), weights(c.frames);
        for (auto* v : {&keys, &values})
            for (auto& x : *v) x = 3.0f * normal(random);
        for (std::size_t ch = 0; ch < c.width; ++ch) keys[2 * stride + ch] = 0.0f;  // a row of zeros
        keys[3 * stride + 1] = 1e4f;                                                // a row with one outlier
        for (auto& x : q) x = normal(random);
        for (auto& x : weights) x = std::fabs(normal(random));
        const std::size_t padded = kernels::paddedKeyFrames(c.frames);
        const std::size_t valueCount = kernels::valueCodesPerHead(c.frames, c.width);
        for (auto codes : {kernels::CrossCodes::eightBit, kernels::CrossCodes::sixBit}) {
            const bool six = codes == kernels::CrossCodes::sixBit;
            if (six && !kernels::sixBitCodesFit(c.width)) continue;
            for (const auto& path : availableKernelPaths()) {
                ASSERT_TRUE(path.use());
                SCOPED_TRACE(path.name() + (six ? " six" : " eight") + "-bit codes, " + std::to_string(c.frames) +
                             " frames × " + std::to_string(c.width) + ", from " + std::to_string(c.first));
                // Exactly as many bytes as the codes take, so that a kernel reading past them
                // reads the next head's codes in the decoder, and a sanitiser's red zone here.
                std::vector<std::uint8_t> keyCodes(kernels::crossCodeBytes(codes, padded * c.width), 99),
                    valueCodes(kernels::crossCodeBytes(codes, valueCount), 99);
                std::vector<float> keyScales(padded, -1.0f), valueScales(c.frames);
                kernels::quantizeKeys(codes, keys.data(), c.frames, c.width, stride, keyCodes.data(), keyScales.data());
                kernels::quantizeValues(codes, values.data(), c.frames, c.width, stride, valueCodes.data(),
                                        valueScales.data());
                // Each value within half a step of its row's scale; the zero row codes to zeros.
                auto key = [&](std::size_t t, std::size_t ch) {
                    return keyScales[t] * static_cast<float>(kernels::keyCode(codes, keyCodes.data(), c.width, t, ch));
                };
                auto value = [&](std::size_t t, std::size_t ch) {
                    return valueScales[t] *
                           static_cast<float>(kernels::valueCode(codes, valueCodes.data(), c.width, t, ch));
                };
                const int largest = six ? 31 : 127;
                for (std::size_t t = 0; t < c.frames; ++t)
                    for (std::size_t ch = 0; ch < c.width; ++ch) {
                        ASSERT_NEAR(key(t, ch), keys[t * stride + ch], 0.5001 * keyScales[t]) << t << " " << ch;
                        ASSERT_NEAR(value(t, ch), values[t * stride + ch], 0.5001 * valueScales[t]) << t << " " << ch;
                        ASSERT_LE(std::abs(kernels::keyCode(codes, keyCodes.data(), c.width, t, ch)), largest);
                        ASSERT_LE(std::abs(kernels::valueCode(codes, valueCodes.data(), c.width, t, ch)), largest);
                    }
                EXPECT_EQ(keyScales[2], 0.0f);
                for (std::size_t t = c.frames; t < padded; ++t) EXPECT_EQ(keyScales[t], 0.0f) << "padding " << t;

                // The products against the coded values, computed here in double precision. The
                // six-bit vector paths multiply the query and the weights as 15-bit integers (one
                // step for the whole vector), which may move each term by 2⁻¹⁵ of the largest.
                const double integerError = six && path.set != kernels::InstructionSet::generic ? 1.0 / 32767 : 0.0;
                std::vector<float> scores(c.frames + 1, -5.0f);
                kernels::keyScores(codes, keyCodes.data(), keyScales.data(), c.width, q.data(), 0.125f, scores.data(),
                                   c.first, c.last);
                const double largestQuery = std::fabs(*std::max_element(
                    q.begin(), q.end(), [](float a, float b) { return std::fabs(a) < std::fabs(b); }));
                for (std::size_t t = 0; t < c.frames + 1; ++t) {
                    if (t < c.first || t >= c.last) {
                        EXPECT_EQ(scores[t], -5.0f) << "written outside the range at " << t;
                        continue;
                    }
                    double expected = 0, magnitude = 0, keyMagnitude = 0;
                    for (std::size_t ch = 0; ch < c.width; ++ch) {
                        expected += 0.125 * q[ch] * key(t, ch);
                        magnitude += std::fabs(0.125 * q[ch] * key(t, ch));
                        keyMagnitude += std::fabs(key(t, ch));
                    }
                    EXPECT_NEAR(scores[t], expected,
                                1e-5 * magnitude + integerError * 0.125 * largestQuery * keyMagnitude + 1e-6)
                        << t;
                }
                const std::size_t count = c.last - c.first;
                std::vector<float> out(c.width + 1, -5.0f);
                kernels::weightedValues(codes, valueCodes.data() + kernels::crossCodeBytes(codes, c.first * c.width),
                                        valueScales.data() + c.first, c.width, weights.data() + c.first, count,
                                        out.data());
                double largestWeight = 0;
                for (std::size_t t = c.first; t < c.last; ++t)
                    largestWeight = std::max(largestWeight, std::fabs(double{weights[t]} * valueScales[t]));
                for (std::size_t ch = 0; ch < c.width; ++ch) {
                    double expected = 0, magnitude = 0, codeMagnitude = 0;
                    for (std::size_t t = c.first; t < c.last; ++t) {
                        expected += weights[t] * value(t, ch);
                        magnitude += std::fabs(weights[t] * value(t, ch));
                        codeMagnitude += std::abs(kernels::valueCode(codes, valueCodes.data(), c.width, t, ch));
                    }
                    EXPECT_NEAR(out[ch], expected,
                                1e-5 * magnitude + integerError * largestWeight * codeMagnitude + 1e-6)
                        << ch;
                }
                EXPECT_EQ(out[c.width], -5.0f) << "written past the head";
            }
        }
    }
}

TEST(CompressedKernels, IntegerMatrixProductsMatchTheDequantizedMatrix) {
    const BlockwiseLayout layouts[] = {{64, 128, 8, 64}, {96, 96, 6, 32}, {32, 48, 5, 16}, {64, 24, 8, 8}};
    if (!kernels::gemm::available(layouts[0])) GTEST_SKIP() << "no integer dot products on this processor";
    std::mt19937 random(9);
    for (const auto& layout : layouts) {
        SCOPED_TRACE(std::to_string(layout.bits) + " bits, block " + std::to_string(layout.block) + ", " +
                     std::to_string(layout.rows) + "×" + std::to_string(layout.cols));
        const RandomMatrix matrix(layout, random);
        const auto n = static_cast<std::size_t>(layout.rows), k = static_cast<std::size_t>(layout.cols);
        // Thirteen rows of x (two tiles of six and one left over); row 4 all zero, row 7 with
        // one channel twenty times the others.
        const std::size_t m = 13;
        std::vector<float> x(m * k);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        for (auto& v : x) v = normal(random);
        std::fill_n(x.begin() + 4 * static_cast<long>(k), k, 0.0f);
        x[7 * k + 3] = 20.0f;
        std::vector<std::byte> packed(kernels::gemm::packedBytes(layout) + 64);
        void* aligned = packed.data() + (64 - reinterpret_cast<std::uintptr_t>(packed.data()) % 64) % 64;
        const std::size_t panels = n / kernels::gemm::panelRows;
        kernels::gemm::pack(matrix.view(), 0, 1, aligned);
        kernels::gemm::pack(matrix.view(), 1, panels, aligned);
        std::vector<std::int16_t> x16(m * k);
        std::vector<float> steps(m);
        kernels::gemm::quantizeRows(x.data(), k, k, 0, m, x16.data(), steps.data());
        // All rows and panels; then rows 2… and panels 1… added to what is there.
        std::vector<float> c(m * n, 99.0f), added(m * n, 1.5f);
        kernels::gemm::multiply(x16.data(), steps.data(), 0, m, layout, aligned, 0, panels, c.data(), n, false);
        kernels::gemm::multiply(x16.data(), steps.data(), 2, m, layout, aligned, 1, panels, added.data(), n, true);
        for (std::size_t row = 0; row < m; ++row) {
            float largest = 0;
            for (std::size_t col = 0; col < k; ++col) largest = std::max(largest, std::fabs(x[row * k + col]));
            for (std::size_t col = 0; col < n; ++col) {
                double expected = 0, weights = 0;
                for (std::size_t i = 0; i < k; ++i) {
                    expected += double(matrix.dequantized[col * k + i]) * x[row * k + i];
                    weights += std::fabs(matrix.dequantized[col * k + i]);
                }
                // Half a step of the row's 16-bit integers per value, and rounding.
                const double tolerance = weights * largest * std::ldexp(1.0, -16) + 1e-5 * (1.0 + std::fabs(expected));
                ASSERT_NEAR(c[row * n + col], expected, tolerance) << row << ", " << col;
                const bool inRange = row >= 2 && col >= kernels::gemm::panelRows;
                ASSERT_NEAR(added[row * n + col], inRange ? 1.5 + expected : 1.5, tolerance) << row << ", " << col;
            }
        }
    }
}

TEST(CompressedKernels, HalfPrecisionMatricesOfCompressedStagesMultiplyAsTwelveBitCodes) {
    const std::size_t n = 64, k = 96, m = 13;
    const BlockwiseLayout layout =
        kernels::gemm::halfLayout(static_cast<std::int64_t>(n), static_cast<std::int64_t>(k));
    if (!kernels::gemm::available(layout)) GTEST_SKIP() << "no integer dot products on this processor";
    const std::size_t block = static_cast<std::size_t>(layout.block);
    std::mt19937 random(11);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    // Weights of 0.05 or so; row 5's second block all zero; row 9 all ±0.5, against x's row 3
    // of ±7 with the same signs: every block's integer sum as large as it can be.
    auto sign = [](std::size_t i) { return (i * 7) % 3 == 0 ? -1.0f : 1.0f; };
    std::vector<Float16> w(n * k);
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = Float16(0.05f * normal(random));
    for (std::size_t i = block; i < 2 * block; ++i) w[5 * k + i] = Float16(0.0f);
    for (std::size_t i = 0; i < k; ++i) w[9 * k + i] = Float16(0.5f * sign(i));
    std::vector<float> x(m * k);
    for (auto& v : x) v = normal(random);
    for (std::size_t i = 0; i < k; ++i) x[3 * k + i] = 7.0f * sign(i);

    std::vector<std::byte> packed(kernels::gemm::packedBytes(layout) + 64);
    void* aligned = packed.data() + (64 - reinterpret_cast<std::uintptr_t>(packed.data()) % 64) % 64;
    kernels::gemm::packHalf(w.data(), layout, 0, 1, aligned);
    kernels::gemm::packHalf(w.data(), layout, 1, n / kernels::gemm::panelRows, aligned);
    std::vector<std::int16_t> x16(m * k);
    std::vector<float> steps(m);
    kernels::gemm::quantizeRows(x.data(), k, k, 0, m, x16.data(), steps.data());
    std::vector<float> c(m * n, 99.0f);
    kernels::gemm::multiply(x16.data(), steps.data(), 0, m, layout, aligned, 0, n / kernels::gemm::panelRows, c.data(),
                            n, false);
    for (std::size_t row = 0; row < m; ++row) {
        float largest = 0;
        for (std::size_t i = 0; i < k; ++i) largest = std::max(largest, std::fabs(x[row * k + i]));
        for (std::size_t col = 0; col < n; ++col) {
            double expected = 0, tolerance = 1e-5;
            for (std::size_t b = 0; b < k / block; ++b) {
                float blockLargest = 0;
                for (std::size_t i = b * block; i < (b + 1) * block; ++i)
                    blockLargest = std::max(blockLargest, std::fabs(w[col * k + i].floatValue()));
                for (std::size_t i = b * block; i < (b + 1) * block; ++i) {
                    const double weight = w[col * k + i].floatValue(), value = x[row * k + i];
                    expected += weight * value;
                    // Half a step of the block's 12-bit codes and of the row's 16-bit integers.
                    tolerance += std::fabs(value) * blockLargest / 2047 / 2 + std::fabs(weight) * largest / 32767 / 2;
                }
            }
            ASSERT_NEAR(c[row * n + col], expected, tolerance + 1e-5 * std::fabs(expected)) << row << ", " << col;
        }
    }
    EXPECT_NEAR(c[3 * n + 9], 0.5 * 7.0 * k, 0.5 * 7.0 * k * 1e-4) << "the largest sums must not overflow";
}

// Relative RMS difference of two equally long sequences.
double relativeError(const std::vector<float>& value, const std::vector<float>& reference) {
    double error = 0, norm = 0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        error += (double(value[i]) - reference[i]) * (double(value[i]) - reference[i]);
        norm += double(reference[i]) * reference[i];
    }
    return std::sqrt(error / norm);
}

// The encoder output and the logits and alignment weights of a few decoder steps.
struct Outputs {
    std::vector<float> encoder, logits, alignment;
};

Outputs run(const fs::path& folder) {
    auto encoder = Model::load(ModelFolder::compiledModel(folder, ModelFolder::audioEncoder));
    auto decoder = Model::load(ModelFolder::compiledModel(folder, ModelFolder::textDecoder));
    MultiArray mel({1, 80, 1, 3000}, MultiArrayDataType::float32);
    for (std::int64_t i = 0; i < mel.count(); ++i)
        mel.data<float>()[i] =
            std::sin(0.001f * static_cast<float>(i)) + 0.3f * std::cos(0.37f * static_cast<float>(i));
    const MultiArray embeds = *encoder->prediction(DictionaryFeatureProvider({{"melspectrogram_features", mel}}))
                                   ->featureValue("encoder_output_embeds")
                                   ->multiArrayValue();
    Outputs out;
    out.encoder = embeds.floatValues();
    DecoderSteps steps(*decoder, embeds);
    const int tokens[] = {50258, 50259, 50359, 50363, 440};
    for (int position = 0; position < 5; ++position) {
        const auto step = steps.step(tokens[position], position);
        for (float v : step->featureValue("logits")->multiArrayValue()->floatValues()) out.logits.push_back(v);
        for (float v : step->featureValue("alignment_heads_weights")->multiArrayValue()->floatValues())
            out.alignment.push_back(v);
    }
    return out;
}

TEST(CompressedModel, FollowsTheHalfPrecisionModelWithinTheErrorOfItsWidths) {
    TemporaryDirectory half;
    norvel::test::GeneratedModelOptions options;
    options.withTokenizer = false;
    norvel::test::generateModelFolder(half.path(), options);
    const Outputs reference = run(half.path());

    struct Case {
        const char* what;
        norvel::test::CompressionOptions compression;
        double encoderError, logitsError;
    };
    auto widths = [](int attention, int other) {
        return [=](const std::string& name) { return name.find("attention") != std::string::npos ? attention : other; };
    };
    const Case cases[] = {
        {"8 bits, blocks of 32", {32, widths(8, 8)}, 0.015, 0.02},
        {"8 bits, blocks of 64", {64, widths(8, 8)}, 0.015, 0.02},
        {"6 and 5 bits", {32, widths(6, 5)}, 0.08, 0.1},
        {"8 bits and half precision", {16, widths(8, 0)}, 0.015, 0.02},
    };
    InstructionSetScope restore;
    for (const auto& c : cases) {
        TemporaryDirectory compressed;
        fs::copy(half.path(), compressed.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        norvel::test::compressModelFolder(compressed.path(), c.compression);
        // The first folder on every path, the others on the best.
        const auto paths = availableKernelPaths();
        for (const auto& path : paths) {
            if (&c != &cases[0] && &path != &paths.back()) continue;
            ASSERT_TRUE(path.use());
            SCOPED_TRACE(std::string(c.what) + " on " + path.name());
            const Outputs outputs = run(compressed.path());
            const double encoderError = relativeError(outputs.encoder, reference.encoder);
            const double logitsError = relativeError(outputs.logits, reference.logits);
            EXPECT_LT(encoderError, c.encoderError);
            EXPECT_LT(logitsError, c.logitsError);
            // Some error there must be: the compressed weights are in use.
            EXPECT_GT(encoderError, 1e-5);
            EXPECT_GT(logitsError, 1e-5);
            EXPECT_LT(relativeError(outputs.alignment, reference.alignment), 4 * c.logitsError);
        }
    }
}

TEST(CompressedModel, DamagedBlockLayoutsFailToLoadNamingTheTensor) {
    TemporaryDirectory source;
    norvel::test::GeneratedModelOptions options;
    options.withTokenizer = false;
    norvel::test::generateModelFolder(source.path(), options);
    norvel::test::compressModelFolder(source.path());
    const fs::path decoder = ModelFolder::compiledModel(source.path(), ModelFolder::textDecoder);
    const std::string victim = "layer.1.mlp.down.weight";  // [64, 256], blocks of 32

    using Edit = std::function<void(const TensorView&, SafeTensorsWriter&)>;
    auto replacing = [&](const std::string& name, Edit edit) {
        return [=](const TensorView& tensor, SafeTensorsWriter& writer) {
            if (tensor.name == name)
                edit(tensor, writer);
            else
                norvel::test::copyTensor(tensor, writer);
        };
    };
    auto bytes = [](std::size_t count) { return std::vector<std::byte>(count, std::byte{0x11}); };
    struct Case {
        const char* what;
        norvel::test::TensorEdit edit;
    };
    const Case cases[] = {
        {"scales missing", replacing(victim + ".scale", [](const TensorView&, SafeTensorsWriter&) {})},
        {"scales in single precision",
         replacing(victim + ".scale",
                   [](const TensorView& t, SafeTensorsWriter& w) { w.addF32(t.name, t.shape, t.toFloat()); })},
        {"packed bytes shorter than the shape needs",
         replacing(victim,
                   [&](const TensorView& t, SafeTensorsWriter& w) {
                       w.add(t.name, TensorDType::U8, {64, 255}, bytes(64 * 255));
                   })},
        {"width not supported (7 bits)", replacing(victim,
                                                   [&](const TensorView& t, SafeTensorsWriter& w) {
                                                       w.add(t.name, TensorDType::U8, {64, 224}, bytes(64 * 224));
                                                   })},
        {"block size 0", replacing(victim + ".scale",
                                   [&](const TensorView& t, SafeTensorsWriter& w) {
                                       w.add(t.name, TensorDType::F16, {64, 0}, {});
                                   })},
        {"block larger than the row", replacing(victim + ".scale",
                                                [&](const TensorView& t, SafeTensorsWriter& w) {
                                                    w.add(t.name, TensorDType::F16, {64, 1}, bytes(64 * 2));
                                                })},
        {"scale rows missing", replacing(victim + ".scale",
                                         [&](const TensorView& t, SafeTensorsWriter& w) {
                                             w.add(t.name, TensorDType::F16, {63, 8}, bytes(63 * 8 * 2));
                                         })},
        {"a scale not finite", replacing(victim + ".scale",
                                         [&](const TensorView& t, SafeTensorsWriter& w) {
                                             auto values = t.toFloat();
                                             values[77] = INFINITY;
                                             w.addF16(t.name, t.shape, values);
                                         })},
        {"an embedding compressed with a wrong row count",
         replacing("token_embedding",
                   [&](const TensorView& t, SafeTensorsWriter& w) {
                       w.add(t.name, TensorDType::U8, {t.shape[0] - 1, t.shape[1]},
                             bytes(static_cast<std::size_t>((t.shape[0] - 1) * t.shape[1])));
                   })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TemporaryDirectory dir;
        const fs::path model = dir / "TextDecoder.mlmodelc";
        fs::copy(decoder, model);
        norvel::test::rewriteWeights(model / ModelFolder::weightsFile, c.edit);
        try {
            Model::load(model);
            ADD_FAILURE() << "loaded";
        } catch (const MLError& error) {
            EXPECT_EQ(error.code(), MLError::Code::invalidModel);
            const std::string message = error.what();
            const std::string named =
                std::string(c.what).find("embedding") != std::string::npos ? "token_embedding" : victim;
            EXPECT_NE(message.find(named), std::string::npos) << message;
        }
    }
    // A folder marked with a version this runtime does not know.
    TemporaryDirectory dir;
    const fs::path model = dir / "TextDecoder.mlmodelc";
    fs::copy(decoder, model);
    std::string manifest = norvel::test::readText(model / ModelFolder::manifestFile);
    manifest.replace(manifest.find("\"weightFormatVersion\": 1"), 24, "\"weightFormatVersion\": 3");
    norvel::test::writeText(model / ModelFolder::manifestFile, manifest);
    try {
        Model::load(model);
        ADD_FAILURE() << "loaded";
    } catch (const MLError& error) {
        EXPECT_NE(std::string(error.what()).find("version 3, which this runtime cannot read"), std::string::npos)
            << error.what();
    }
}

}  // namespace
