#include "Platform/ML/Float16.h"
#include "Platform/ML/ModelFeatures.h"
#include "Platform/ML/MultiArray.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using platform::Float16;
using platform::MultiArray;
using platform::MultiArrayDataType;
using platform::Shape;
namespace decoderstep = platform::decoderstep;

std::vector<double> valuesOf(const MultiArray& array) {
    std::vector<double> values;
    for (std::int64_t i = 0; i < array.count(); ++i) values.push_back(array.value(i));
    return values;
}

TEST(DecoderStepContract, MasksMarkPositionZeroThenMoveOnWithEachStep) {
    const int positions = 5;
    MultiArray updateMask(decoderstep::maskShape(positions), MultiArrayDataType::int32, std::int32_t{7});
    MultiArray padding(decoderstep::maskShape(positions), MultiArrayDataType::float16, Float16(3.0f));
    const double masked = decoderstep::maskedOut;
    EXPECT_EQ(Float16(decoderstep::maskedOut).floatValue(), -10000.0f);  // exact in half precision

    // A reset over four positions leaves the fifth as it was.
    decoderstep::resetMasks(updateMask, padding, 4);
    EXPECT_EQ(valuesOf(updateMask), (std::vector<double>{1, 0, 0, 0, 7}));
    EXPECT_EQ(valuesOf(padding), (std::vector<double>{0, masked, masked, masked, 3}));

    decoderstep::resetMasks(updateMask, padding, positions);
    struct Case {
        std::int64_t position;
        std::vector<double> update, padding;
    };
    const Case steps[] = {
        {0, {0, 1, 0, 0, 0}, {0, 0, masked, masked, masked}},
        {1, {0, 0, 1, 0, 0}, {0, 0, 0, masked, masked}},
        {2, {0, 0, 0, 1, 0}, {0, 0, 0, 0, masked}},
        {3, {0, 0, 0, 0, 1}, {0, 0, 0, 0, 0}},
    };
    for (const Case& step : steps) {
        decoderstep::advanceMasks(updateMask, padding, step.position);
        EXPECT_EQ(valuesOf(updateMask), step.update) << "after step " << step.position;
        EXPECT_EQ(valuesOf(padding), step.padding) << "after step " << step.position;
    }

    // Position 0 alone, as a prompt's prefill marks it.
    decoderstep::resetMasks(updateMask, padding, 1);
    EXPECT_EQ(valuesOf(updateMask), (std::vector<double>{1, 0, 0, 0, 1}));
    EXPECT_EQ(valuesOf(padding), (std::vector<double>{0, 0, 0, 0, 0}));
}

TEST(DecoderStepContract, CacheUpdatesGoThroughEachArraysStrides) {
    const int channels = 3, positions = 6;
    // Keys channel after channel, values position after position (channel stride 1).
    MultiArray keys(decoderstep::cacheShape(channels, positions), MultiArrayDataType::float16, Float16(0.0f));
    MultiArray values = MultiArray::withStrides(decoderstep::cacheShape(channels, positions),
                                                MultiArrayDataType::float16, {channels * positions, 1, 1, channels});
    for (std::int64_t i = 0; i < values.count(); ++i) values.setValue(i, 0.0);
    // Two positions at once, both updates in one layout that is not the caches'.
    const Shape updates = {1, channels, 1, 2};
    MultiArray keyUpdates = MultiArray::withStrides(updates, MultiArrayDataType::float16, {6, 1, 6, 3});
    MultiArray valueUpdates = MultiArray::withStrides(updates, MultiArrayDataType::float16, {6, 1, 6, 3});
    for (int c = 0; c < channels; ++c)
        for (int j = 0; j < 2; ++j) {
            keyUpdates.setValue(Shape{0, c, 0, j}, 10 * c + j + 1);
            valueUpdates.setValue(Shape{0, c, 0, j}, -(10 * c + j + 1));
        }
    decoderstep::updateCache(keys, keyUpdates, values, valueUpdates, 3);
    for (int c = 0; c < channels; ++c)
        for (int p = 0; p < positions; ++p) {
            const double expected = p == 3 || p == 4 ? 10 * c + (p - 3) + 1 : 0;
            EXPECT_EQ(keys.value(Shape{0, c, 0, p}), expected) << c << ", " << p;
            EXPECT_EQ(values.value(Shape{0, c, 0, p}), -expected) << c << ", " << p;
        }
}

TEST(DecoderStepContractDeathTest, StepsBeyondTheArraysStopTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MultiArray keys(decoderstep::cacheShape(2, 4), MultiArrayDataType::float16);
    MultiArray step(decoderstep::cacheUpdatesShape(2), MultiArrayDataType::float16);
    MultiArray narrow(decoderstep::cacheUpdatesShape(1), MultiArrayDataType::float16);
    MultiArray floats(decoderstep::cacheShape(2, 4), MultiArrayDataType::float32);
    MultiArray updateMask(decoderstep::maskShape(4), MultiArrayDataType::int32);
    MultiArray padding(decoderstep::maskShape(4), MultiArrayDataType::float16);
    EXPECT_DEATH(decoderstep::updateCache(keys, step, keys, step, 4), "outside the cache");
    EXPECT_DEATH(decoderstep::updateCache(keys, narrow, keys, step, 0), "outside the cache");
    EXPECT_DEATH(decoderstep::updateCache(floats, step, floats, step, 0), "half-precision elements only");
    EXPECT_DEATH(decoderstep::advanceMasks(updateMask, padding, 3), "shorter than the token loop");
}

}  // namespace
