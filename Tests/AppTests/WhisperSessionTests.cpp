// The speech session: progress fractions, the text kept after a cancel, the download rate,
// the fixed decoding options, and loading and running a generated model.
#include "App/Model/NorvelError.h"
#include "App/Services/AudioPrep.h"
#include "App/Services/WhisperSession.h"
#include "AppTestSupport.h"
#include "Support/Files.h"
#include "Support/Fixtures.h"
#include "Support/GeneratedCheckpoint.h"
#include "Support/GeneratedModel.h"
#include "Support/HubServer.h"
#include "Support/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <QFile>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace norvel {
namespace {

TEST(WhisperSession, ProgressFractions) {
    const struct {
        std::size_t tokens;
        int window;
        double duration;
        double fraction;
    } cases[] = {
        {100, 2, 300, 0.25},
        {300, 2, 300, 0.295},
        {190, 2, 300, 0.295},
        {200, 0, 20, 0.99},
        {0, 0, 300, 0.0},
        {20, 0, 0.5, 0.99},
        {2, 0, 0.5, 0.3},
        {10, 1, 600, (0.05 + 1) * 30 / 600},
        {50, 3, std::nan(""), 0.99},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(WhisperSession::progressFraction(c.tokens, c.window, c.duration), c.fraction, 1e-12)
            << c.tokens << " tokens, window " << c.window << ", " << c.duration << " s";
    }
}

TEST(WhisperSession, WindowTextsAfterACancel) {
    WindowTexts texts;
    texts.store(3, QStringLiteral(" last words "));
    texts.store(0, QStringLiteral("first"));
    texts.store(1, QStringLiteral(" \n "));
    texts.store(2, QStringLiteral("old"));
    texts.store(2, QStringLiteral("middle"));  // the latest text of a window counts
    EXPECT_EQ(WhisperSession::fromWindows(texts, 100),
              (std::vector<EngineSegment>{{0, 30, QStringLiteral("first")},
                                          {60, 90, QStringLiteral("middle")},
                                          {90, 100, QStringLiteral("last words")}}));
    // Unknown length: whole windows.
    EXPECT_EQ(WhisperSession::fromWindows(texts, 0).back(), (EngineSegment{90, 120, QStringLiteral("last words")}));
    // Windows advance less than 30 s, so a late window may lie beyond the audio's end: its text
    // is kept at the end, never in a segment that runs backwards.
    EXPECT_EQ(WhisperSession::fromWindows(texts, 70),
              (std::vector<EngineSegment>{{0, 30, QStringLiteral("first")},
                                          {60, 70, QStringLiteral("middle")},
                                          {70, 70, QStringLiteral("last words")}}));
}

TEST(WhisperSession, SpeedMeterSmoothsOverHalfSecondsFromTheFirstCountItSees) {
    struct Step {
        double advance;  // seconds since the step before (the first: since the meter was made)
        std::int64_t bytes;
        std::optional<double> rate;
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"a fresh download",
         {{0, 500, std::nullopt},    // where the meter starts
          {0.4, 400, std::nullopt},  // under half a second
          {0.6, 1500, 1000.0},       // 1000 bytes in 1 s
          {1, 3500, 1400.0},         // 0.4 × 2000 + 0.6 × 1000
          {1, 2000, 1400.0},         // went backwards: unchanged
          {0.5, 2500, 0.4 * 1000 + 0.6 * 1400}}},
        // 60 MB were on disk before; the first count comes after the hub was asked.
        {"a resumed download", {{0.6, 60'000'000, std::nullopt}, {1, 100'000'000, 40e6}, {1, 140'000'000, 40e6}}},
        // The library reports a stall with the count it had; the next bytes start afresh.
        {"a stall", {{0, 0, std::nullopt}, {1, 99'800'000, 99.8e6}, {8, 99'800'000, 0.0}, {1, 100'800'000, 1e6}}},
    };
    for (const auto& c : cases) {
        double now = 100;
        SpeedMeter meter([&] { return now; });
        for (const Step& step : c.steps) {
            now += step.advance;
            const std::optional<double> rate = meter.update(step.bytes);
            ASSERT_EQ(rate.has_value(), step.rate.has_value()) << c.name << " at " << step.bytes;
            EXPECT_NEAR(rate.value_or(0), step.rate.value_or(0), 1e-6) << c.name << " at " << step.bytes;
        }
    }
}

TEST(WhisperSession, DecodingOptionsOfEveryRun) {
    const murmex::DecodingOptions detect = WhisperSession::decodingOptions(std::nullopt, false);
    EXPECT_EQ(detect.task, murmex::DecodingTask::transcribe);
    EXPECT_EQ(detect.language, std::nullopt);
    EXPECT_TRUE(detect.detectLanguage);
    EXPECT_TRUE(detect.skipSpecialTokens);
    EXPECT_EQ(detect.chunkingStrategy, std::nullopt);
    EXPECT_EQ(detect.sampleLength, 224);
    EXPECT_FALSE(detect.wordTimestamps);
    EXPECT_TRUE(detect.usePrefillPrompt);
    EXPECT_EQ(detect.concurrentWorkerCount, 16);

    // Apart from the four the session sets, every option is the library's default.
    murmex::DecodingOptions expected;
    expected.task = murmex::DecodingTask::translate;
    expected.language = "de";
    expected.detectLanguage = false;
    expected.skipSpecialTokens = true;
    EXPECT_EQ(WhisperSession::decodingOptions(QStringLiteral("de"), true), expected);
}

TEST(WhisperSession, RunBeforeLoadFails) {
    WhisperSession session;
    try {
        session.run(QStringLiteral("/nothing.wav"), std::nullopt, false, 1, {}, std::make_shared<CancelFlag>());
        ADD_FAILURE() << "run did not fail";
    } catch (const NorvelError& error) {
        EXPECT_EQ(error.kind(), NorvelError::Kind::general);
        EXPECT_EQ(error.message(), QStringLiteral("The model is not loaded."));
        EXPECT_EQ(error.details(), QStringLiteral("run() was called before load()."));
    }
}

class WhisperSessionModelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new test::TemporaryDirectory();
        test::generateModelFolder(folder_->path() / "model");
        const QString wav = AudioPrep::prepare(QString::fromStdString(test::fixture("audio/jfk.flac").string()), {}, {},
                                               QString::fromStdString(folder_->path().string()))
                                .url;
        audio_ = new QString(wav);
    }
    static void TearDownTestSuite() {
        delete folder_;
        delete audio_;
    }

    static QString model() { return QString::fromStdString((folder_->path() / "model").string()); }
    static QString base() { return QString::fromStdString(folder_->path().string()); }

    static test::TemporaryDirectory* folder_;
    static QString* audio_;
};

test::TemporaryDirectory* WhisperSessionModelTest::folder_ = nullptr;
QString* WhisperSessionModelTest::audio_ = nullptr;

TEST_F(WhisperSessionModelTest, LoadsOnceRunsAndStopsWhenCancelled) {
    WhisperSession session;
    session.load(model(), base());
    EXPECT_EQ(session.loadedFolder(), model());
    // The same folder again is not loaded again: even with its files gone for a moment.
    const std::filesystem::path path = model().toStdString();
    std::filesystem::rename(path, path.string() + ".away");
    EXPECT_NO_THROW(session.load(model(), base()));
    std::filesystem::rename(path.string() + ".away", path);
    EXPECT_EQ(session.loadedFolder(), model());

    std::atomic<int> reports{0};
    std::atomic<double> last{-1};
    const EngineOutput output = session.run(
        *audio_, QStringLiteral("en"), false, 11.0,
        [&](double fraction, const QString&) {
            ++reports;
            EXPECT_GE(fraction, 0.0);
            EXPECT_LE(fraction, 0.99);
            last = fraction;
        },
        std::make_shared<CancelFlag>());
    EXPECT_GT(reports.load(), 0);
    EXPECT_FALSE(output.cancelled);
    EXPECT_EQ(output.language, QStringLiteral("en"));
    for (const auto& segment : output.segments) {
        EXPECT_GE(segment.start, 0.0);
        EXPECT_LE(segment.start, segment.end);
    }

    // A flag set from the first report on stops the run; what was decoded is kept.
    auto flag = std::make_shared<CancelFlag>();
    std::atomic<int> cancelledReports{0};
    const EngineOutput cancelled = session.run(
        *audio_, std::nullopt, false, 11.0,
        [&](double, const QString&) {
            ++cancelledReports;
            flag->set();
        },
        flag);
    EXPECT_TRUE(cancelled.cancelled);
    EXPECT_LT(cancelledReports.load(), reports.load());
}

TEST_F(WhisperSessionModelTest, AFailedLoadLeavesTheSessionEmpty) {
    WhisperSession session;
    session.load(model(), base());
    test::TemporaryDirectory broken;
    std::filesystem::create_directories(broken.path() / "MelSpectrogram.mlmodelc");
    EXPECT_ANY_THROW(session.load(QString::fromStdString(broken.path().string()), base()));
    EXPECT_TRUE(session.loadedFolder().isEmpty());
    EXPECT_THROW(session.run(*audio_, std::nullopt, false, 11.0, {}, std::make_shared<CancelFlag>()), NorvelError);
}

// A download's reports reach the session by their kind: a transfer that counts bytes shows its
// bytes and has a rate however few bytes it moves.
TEST(WhisperSessionDownload, ATransferOfFewBytesCountsBytes) {
    test::ScopedEnvironment online("CI_DISABLE_NETWORK_MONITOR", "1");
    test::HubServer server;
    test::TemporaryDirectory dir;
    const std::string repository = "norvel-test/murmex-models";
    for (const char* model : {"MelSpectrogram", "AudioEncoder", "TextDecoder"})
        server.addFile(repository, std::string("openai_whisper-tiny/") + model + ".mlmodelc/model.json",
                       std::string(2000, 'm'));

    std::vector<std::pair<std::int64_t, std::int64_t>> bytes;
    std::vector<double> fractions;
    int conversions = 0;
    int waits = 0;
    WhisperSession::download(
        QStringLiteral("openai_whisper-tiny"), QString::fromStdString((dir.path() / "Models").string()),
        [&](double fraction, std::optional<double>) { fractions.push_back(fraction); }, {},
        QString::fromStdString(server.endpoint()), QString::fromStdString(repository), [&](double) { ++conversions; },
        [&](std::int64_t received, std::int64_t total) { bytes.emplace_back(received, total); }, [&] { ++waits; });

    ASSERT_FALSE(bytes.empty()) << "6000 bytes are counted as bytes";
    for (const auto& [received, total] : bytes) {
        EXPECT_EQ(total, 6000);
        EXPECT_LE(received, total);
    }
    EXPECT_EQ(bytes.back().first, 6000);
    ASSERT_FALSE(fractions.empty());
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
    EXPECT_EQ(conversions, 0);
    EXPECT_EQ(waits, 0);
}

// A checkpoint the converter refuses fails the download with the converter's reason, said once.
TEST(WhisperSessionDownload, ACheckpointThatCannotBeConvertedFailsWithTheConvertersReason) {
    test::ScopedEnvironment online("CI_DISABLE_NETWORK_MONITOR", "1");
    test::HubServer server;
    test::TemporaryDirectory dir;
    const auto checkpoint = dir.path() / "checkpoint";
    test::generateCheckpointFolder(checkpoint);
    std::string config = test::readText(checkpoint / "config.json");
    config.replace(config.find("\"d_model\""), 9, "\"width\"");
    std::ofstream(checkpoint / "config.json") << config;
    test::serveCheckpoint(server, "openai/whisper-tiny", checkpoint);

    std::exception_ptr failure;
    std::vector<double> conversions;
    try {
        WhisperSession::download(
            QStringLiteral("openai_whisper-tiny"), QString::fromStdString((dir.path() / "Models").string()), {}, {},
            QString::fromStdString(server.endpoint()), {}, [&](double fraction) { conversions.push_back(fraction); });
    } catch (...) {
        failure = std::current_exception();
    }
    ASSERT_TRUE(failure);
    EXPECT_FALSE(conversions.empty()) << "the conversion had begun";
    const NorvelError error = NorvelError::from(failure);
    EXPECT_EQ(error.message(),
              QStringLiteral("Something went wrong: The checkpoint openai/whisper-tiny could not be converted: "
                             "config.json has no whole number \"d_model\""));
    EXPECT_FALSE(error.details().contains(QStringLiteral("Cannot convert"))) << error.details().toStdString();
}

}  // namespace
}  // namespace norvel
