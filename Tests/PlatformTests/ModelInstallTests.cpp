// Installing a converted model folder: what a destination may hold, destinations as users type
// them, two conversions into one destination at once, a stop at any point, and what runs that
// were killed part-way leave behind.
#include "Platform/IO/FileLock.h"
#include "Platform/ML/Conversion/CheckpointGenerator.h"
#include "Platform/ML/Conversion/ConversionError.h"
#include "Platform/ML/Conversion/FolderSizeBudget.h"
#include "Platform/ML/Conversion/ModelConverter.h"
#include "Platform/ML/Conversion/ModelInstaller.h"
#include "Platform/ML/MLError.h"
#include "Platform/ML/ModelFolder.h"
#include "Support/Files.h"
#include "Support/Fixtures.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <latch>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace platform;
using namespace platform::conversion;
using norvel::test::leftoversBeside;
using norvel::test::readText;
using norvel::test::snapshot;
using norvel::test::TemporaryDirectory;
using norvel::test::writeText;
namespace fs = std::filesystem;
using Snapshot = std::map<std::string, std::string>;

// Two small checkpoints of different widths, made once, and the model folder each converts into.
struct Checkpoints {
    TemporaryDirectory dir;
    fs::path wide = dir / "wide", narrow = dir / "narrow";
    fs::path wideModel = dir / "wide-model", narrowModel = dir / "narrow-model";

    Checkpoints() {
        make(wide, 64, 5);
        make(narrow, 32, 6);
        convertCheckpoint(wide, wideModel);
        convertCheckpoint(narrow, narrowModel);
    }
    static void make(const fs::path& folder, int width, std::uint64_t seed) {
        CheckpointConfig config = *checkpointPreset("tiny");
        config.width = width;
        config.encoderHeads = config.decoderHeads = 2;
        config.encoderLayers = config.decoderLayers = 1;
        config.alignmentHeads = {{0, 1}};
        GeneratorOptions options;
        options.seed = seed;
        options.tokenizerFolder = norvel::test::fixture("tokenizers/multilingual");
        generateCheckpoint(folder, config, options);
    }
};

const Checkpoints& checkpoints() {
    static const Checkpoints made;
    return made;
}

// Runs with another current folder.
class CurrentFolder {
public:
    explicit CurrentFolder(const fs::path& folder) : saved_(fs::current_path()) { fs::current_path(folder); }
    ~CurrentFolder() { fs::current_path(saved_); }

private:
    fs::path saved_;
};

TEST(ModelInstall, RefusesDestinationsThatHoldAnythingButAModelAndKeepsThem) {
    const auto& made = checkpoints();
    struct Case {
        const char* name;
        // Prepares the folder; answers the destination and the checkpoint to convert.
        std::function<std::pair<fs::path, fs::path>(const fs::path&)> prepare;
        const char* expected;
    };
    const auto checkpointCopy = [&](const fs::path& folder) {
        fs::create_directories(folder);
        fs::copy(made.wide, folder, fs::copy_options::recursive);
        return folder;
    };
    const Case cases[] = {
        {"a user's file",
         [&](const fs::path& dir) {
             writeText(dir / "notes.txt", "my notes");
             return std::pair{dir / "notes.txt", made.wide};
         },
         "it is a file, not a folder"},
        {"a folder of other files",
         [&](const fs::path& dir) {
             writeText(dir / "documents" / "letter.txt", "dear");
             return std::pair{dir / "documents", made.wide};
         },
         "the folder holds other files (such as \"letter.txt\")"},
        {"a complete model folder that also holds the user's files",
         [&](const fs::path& dir) {
             fs::copy(made.narrowModel, dir / "m", fs::copy_options::recursive);
             writeText(dir / "m" / "recordings" / "a.wav", "RIFF");
             writeText(dir / "m" / "notes.txt", "my notes");
             return std::pair{dir / "m", made.wide};
         },
         "the folder holds other files (such as \"notes.txt\")"},
        {"a complete model folder that also holds a hidden file of the user's",
         [&](const fs::path& dir) {
             fs::copy(made.narrowModel, dir / "m", fs::copy_options::recursive);
             writeText(dir / "m" / ".settings", "mine");
             return std::pair{dir / "m", made.wide};
         },
         "the folder holds other files (such as \".settings\")"},
        {"a mount point",
         [&](const fs::path&) {
             return std::pair{fs::path("/proc"), made.wide};
         },
         "it is a mount point"},
        {"a name whose size ending is not whole megabytes",
         [&](const fs::path& dir) {
             return std::pair{dir / "model_-5MB", made.wide};
         },
         "ends in \"_-5MB\""},
        {"an incomplete model folder that also holds the user's files",
         [&](const fs::path& dir) {
             fs::create_directories(dir / "model");
             fs::copy(made.narrowModel / "MelSpectrogram.mlmodelc", dir / "model" / "MelSpectrogram.mlmodelc");
             writeText(dir / "model" / "notes.txt", "my notes");
             return std::pair{dir / "model", made.wide};
         },
         "the folder holds other files (such as \"notes.txt\")"},
        {"the checkpoint folder itself",
         [&](const fs::path& dir) {
             const auto checkpoint = checkpointCopy(dir / "checkpoint");
             return std::pair{checkpoint, checkpoint};
         },
         "it is the checkpoint folder"},
        {"a link to the checkpoint folder",
         [&](const fs::path& dir) {
             const auto checkpoint = checkpointCopy(dir / "checkpoint");
             fs::create_directory_symlink(checkpoint, dir / "link");
             return std::pair{dir / "link", checkpoint};
         },
         "it is the checkpoint folder"},
        {"a folder inside the checkpoint",
         [&](const fs::path& dir) {
             const auto checkpoint = checkpointCopy(dir / "checkpoint");
             return std::pair{checkpoint / "model", checkpoint};
         },
         "it lies inside the checkpoint folder"},
        {"the folder of the checkpoint and other models",
         [&](const fs::path& dir) {
             const auto checkpoint = checkpointCopy(dir / "Models" / "checkpoint");
             fs::copy(made.narrowModel, dir / "Models" / "openai_whisper-base", fs::copy_options::recursive);
             return std::pair{dir / "Models", checkpoint};
         },
         "it contains the checkpoint folder"},
        {"a name longer than the file system takes",
         [&](const fs::path& dir) {
             return std::pair{dir / std::string(300, 'n'), made.wide};
         },
         "takes names of at most 255"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        TemporaryDirectory dir;
        const auto [destination, checkpoint] = row.prepare(dir.path());
        const Snapshot before = snapshot(dir.path());
        try {
            installConvertedModel(checkpoint, destination);
            ADD_FAILURE() << "the destination was accepted";
        } catch (const MLError& error) {
            EXPECT_EQ(error.code(), MLError::Code::invalidArgument);
            EXPECT_NE(std::string(error.what()).find(row.expected), std::string::npos) << error.what();
        }
        EXPECT_EQ(snapshot(dir.path()), before) << "nothing may change";
    }
}

TEST(ModelInstall, InstallsIntoNewEmptyOrModelFoldersHoweverTheyAreTyped) {
    const auto& made = checkpoints();
    const Snapshot expected = snapshot(made.wideModel);
    struct Case {
        const char* name;
        // Prepares the folder; answers the destination as typed and where the model must end up.
        std::function<std::pair<std::string, fs::path>(const fs::path&)> prepare;
    };
    const Case cases[] = {
        {"a new folder below new folders",
         [](const fs::path& dir) {
             return std::pair{(dir / "a" / "b" / "model").string(), dir / "a" / "b" / "model"};
         }},
        {"an empty folder",
         [](const fs::path& dir) {
             fs::create_directory(dir / "empty");
             return std::pair{(dir / "empty").string(), dir / "empty"};
         }},
        {"a model folder to replace",
         [&](const fs::path& dir) {
             fs::copy(made.narrowModel, dir / "model", fs::copy_options::recursive);
             return std::pair{(dir / "model").string(), dir / "model"};
         }},
        // What a damaged disk or a hand that removed part of a model folder leaves is replaced
        // by a whole model, as long as it holds nothing but a model's own files.
        {"a model folder that lost the decoder's weights",
         [&](const fs::path& dir) {
             fs::copy(made.narrowModel, dir / "model", fs::copy_options::recursive);
             fs::remove(dir / "model" / "TextDecoder.mlmodelc" / "weights.safetensors");
             return std::pair{(dir / "model").string(), dir / "model"};
         }},
        {"a model folder left with only its mel model",
         [&](const fs::path& dir) {
             fs::create_directories(dir / "model");
             fs::copy(made.narrowModel / "MelSpectrogram.mlmodelc", dir / "model" / "MelSpectrogram.mlmodelc");
             return std::pair{(dir / "model").string(), dir / "model"};
         }},
        {"a model folder left with only its tokenizer files and marker",
         [&](const fs::path& dir) {
             fs::create_directories(dir / "model");
             for (const auto& file : ModelFolder::tokenizerFiles()) {
                 if (fs::exists(made.narrowModel / file)) fs::copy(made.narrowModel / file, dir / "model" / file);
             }
             writeText(dir / "model" / ModelInstaller::checkpointMarker, "openai/whisper-tiny\n");
             return std::pair{(dir / "model").string(), dir / "model"};
         }},
        {"a bare relative name",
         [](const fs::path& dir) {
             return std::pair{std::string("model"), dir / "model"};
         }},
        {"a trailing slash",
         [](const fs::path& dir) {
             return std::pair{(dir / "model").string() + "/", dir / "model"};
         }},
        {"a relative path with dots",
         [](const fs::path& dir) {
             return std::pair{std::string("./sub/../model/."), dir / "model"};
         }},
        {"a long name whose hidden names would pass the limit",
         [](const fs::path& dir) {
             return std::pair{(dir / std::string(250, 'l')).string(), dir / std::string(250, 'l')};
         }},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        TemporaryDirectory dir;
        const CurrentFolder inside(dir.path());
        const auto [typed, installed] = row.prepare(dir.path());
        EXPECT_EQ(installConvertedModel(made.wide, typed), InstallOutcome::installed);
        EXPECT_EQ(snapshot(installed), expected);
        EXPECT_EQ(leftoversBeside(installed), std::vector<std::string>{});
    }
}

TEST(ModelInstall, TwoConversionsIntoOneDestinationLeaveOneWholeModel) {
    const auto& made = checkpoints();
    const Snapshot wide = snapshot(made.wideModel), narrow = snapshot(made.narrowModel);
    for (const bool earlierModel : {false, true, false, true}) {
        SCOPED_TRACE(earlierModel ? "over an earlier model" : "into a new folder");
        TemporaryDirectory dir;
        const fs::path destination = dir / "model";
        if (earlierModel) fs::copy(made.narrowModel, destination, fs::copy_options::recursive);
        std::latch start(2);
        std::optional<InstallOutcome> outcomes[2];
        std::string errors[2];
        const fs::path sources[2] = {made.wide, made.narrow};
        std::vector<std::thread> runs;
        for (int i = 0; i < 2; ++i) {
            runs.emplace_back([&, i] {
                start.arrive_and_wait();
                try {
                    outcomes[i] = installConvertedModel(sources[i], destination);
                } catch (const std::exception& error) {
                    errors[i] = error.what();
                }
            });
        }
        for (auto& run : runs) run.join();
        EXPECT_EQ(errors[0], "");
        EXPECT_EQ(errors[1], "");
        EXPECT_TRUE(outcomes[0] == InstallOutcome::installed || outcomes[1] == InstallOutcome::installed);
        const Snapshot result = snapshot(destination);
        EXPECT_TRUE(result == wide || result == narrow) << "the models of one checkpoint, whole";
        EXPECT_EQ(leftoversBeside(destination), std::vector<std::string>{});
    }
}

TEST(ModelInstall, AStopAtAnyPointLeavesTheDestinationAsItWas) {
    const auto& made = checkpoints();
    // The reports a whole conversion makes.
    int reports = 0;
    {
        TemporaryDirectory dir;
        ConversionOptions options;
        options.progress = [&](double) { ++reports; };
        installConvertedModel(made.wide, dir / "model", options);
    }
    ASSERT_GT(reports, 20);
    // A stop requested before anything starts, during the reading, the writing of each model
    // (the decoder last), and at the last report, after the tokenizer files are copied.
    std::set<int> stops = {0, 1, reports / 4, reports / 2, 3 * reports / 4, reports - 2, reports - 1, reports};
    TemporaryDirectory dir;
    const fs::path destination = dir / "model";
    fs::copy(made.narrowModel, destination, fs::copy_options::recursive);
    const Snapshot before = snapshot(destination);
    for (const int stop : stops) {
        SCOPED_TRACE("a stop at report " + std::to_string(stop) + " of " + std::to_string(reports));
        std::stop_source source;
        if (stop == 0) source.request_stop();
        int count = 0;
        ConversionOptions options;
        options.stop = source.get_token();
        options.progress = [&](double) {
            if (++count == stop) source.request_stop();
        };
        EXPECT_THROW(installConvertedModel(made.wide, destination, options), ConversionCancelled);
        EXPECT_EQ(snapshot(destination), before);
        EXPECT_EQ(leftoversBeside(destination), std::vector<std::string>{});
    }

    // A stop while waiting for another conversion into the same destination ends the wait.
    const auto held = FileLock::acquire(dir / ".model.lock");
    ASSERT_TRUE(held.has_value());
    std::stop_source source;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        source.request_stop();
    });
    ConversionOptions options;
    options.stop = source.get_token();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_THROW(installConvertedModel(made.wide, destination, options), ConversionCancelled);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    EXPECT_EQ(snapshot(destination), before);
}

// Whatever writes the staging folder, a folder that the runtime would refuse never replaces the
// destination.
TEST(ModelInstall, AFolderTheRuntimeWouldRefuseIsNeverInstalled) {
    const auto& made = checkpoints();
    struct Case {
        const char* name;
        std::function<void(const fs::path& staging)> damage;
        const char* expected;
    };
    const Case cases[] = {
        {"models of two checkpoints",
         [&](const fs::path& staging) {
             fs::remove_all(staging / "AudioEncoder.mlmodelc");
             fs::copy(made.narrowModel / "AudioEncoder.mlmodelc", staging / "AudioEncoder.mlmodelc");
         },
         "do not belong together: the audio encoder is 32 wide, the text decoder 64"},
        {"a decoder description the runtime refuses",
         [](const fs::path& staging) {
             const fs::path manifest = staging / "TextDecoder.mlmodelc" / "model.json";
             std::string text = readText(manifest);
             text.replace(text.find("\"vocabulary\": 51865"), 19, "\"vocabulary\": 51866");
             writeText(manifest, text);
         },
         "would not load: Invalid model description"},
        {"decoder weights cut short",
         [](const fs::path& staging) {
             const fs::path weights = staging / "TextDecoder.mlmodelc" / "weights.safetensors";
             fs::resize_file(weights, fs::file_size(weights) - 1000);
         },
         "would not load: Invalid weights file"},
        {"a folder without its decoder",
         [](const fs::path& staging) { fs::remove_all(staging / "TextDecoder.mlmodelc"); },
         "the converted models are incomplete"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        TemporaryDirectory dir;
        const fs::path destination = dir / "model";
        fs::copy(made.narrowModel, destination, fs::copy_options::recursive);
        const Snapshot before = snapshot(destination);
        ModelInstaller installer(destination, made.wide);
        try {
            installer.install([&](const fs::path& staging) {
                fs::copy(made.wideModel, staging, fs::copy_options::recursive);
                row.damage(staging);
            });
            ADD_FAILURE() << "the folder was installed";
        } catch (const MLError& error) {
            EXPECT_EQ(error.code(), MLError::Code::invalidModel);
            EXPECT_NE(std::string(error.what()).find(row.expected), std::string::npos) << error.what();
        }
        EXPECT_EQ(snapshot(destination), before);
        EXPECT_EQ(leftoversBeside(destination), std::vector<std::string>{});
    }
}

TEST(ModelInstall, WhatKilledRunsLeftIsRepairedWithoutTouchingALiveRun) {
    const auto& made = checkpoints();
    struct Case {
        const char* name;
        // Leaves in `folder` what a run killed at some point leaves for the destination "model".
        std::function<void(const fs::path& folder)> leave;
        // What the destination holds once repaired (empty: nothing).
        fs::path repaired;
    };
    const auto copy = [](const fs::path& from, const fs::path& to) { fs::copy(from, to, fs::copy_options::recursive); };
    const Case cases[] = {
        {"killed while converting",
         [&](const fs::path& folder) {
             copy(made.narrowModel, folder / "model");
             writeText(folder / ".model.converting.Ab12Cd" / ModelInstaller::stagingMarker, "");
             writeText(folder / ".model.converting.Ab12Cd" / ".TextDecoder.partial" / "weights.safetensors.partial",
                       "x");
         },
         made.narrowModel},
        {"killed between the two renames of a swap",
         [&](const fs::path& folder) {
             copy(made.narrowModel, folder / ".model.replaced");
             copy(made.wideModel, folder / ".model.converting.Zz9Yy8");
         },
         made.narrowModel},
        {"killed after the two renames of a swap",
         [&](const fs::path& folder) {
             copy(made.wideModel, folder / "model");
             copy(made.narrowModel, folder / ".model.replaced");
         },
         made.wideModel},
        {"left by an earlier version, without a lock file",
         [&](const fs::path& folder) {
             copy(made.narrowModel, folder / ".model.replaced");
             copy(made.wideModel, folder / ".model.converting");
         },
         made.narrowModel},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        TemporaryDirectory root;
        const fs::path folder = root / "models" / "org" / "repository";
        fs::create_directories(folder);
        // A sibling destination's helpers must be left alone.
        writeText(folder / ".model-2.converting.Qq1Ww2" / "x", "another destination's");
        const auto other = FileLock::acquire(folder / ".model-2.lock");
        row.leave(folder);
        const Snapshot before = snapshot(root.path());
        {
            // A live run holds the lock: nothing of its destination is touched.
            const auto live = FileLock::acquire(folder / ".model.lock");
            ModelInstaller::recoverLeftovers(folder);
            fs::remove(folder / ".model.lock");
            Snapshot now = snapshot(root.path());
            EXPECT_EQ(now, before);
        }
        ModelInstaller::recoverLeftovers(folder);
        EXPECT_EQ(snapshot(folder / "model"), snapshot(row.repaired));
        EXPECT_EQ(leftoversBeside(folder / "model"), std::vector<std::string>{".model-2.converting.Qq1Ww2"});

        // The next conversion into the destination repairs the same leftovers first.
        TemporaryDirectory again;
        row.leave(again.path());
        EXPECT_EQ(installConvertedModel(made.wide, again / "model"), InstallOutcome::installed);
        EXPECT_EQ(snapshot(again / "model"), snapshot(made.wideModel));
        EXPECT_EQ(leftoversBeside(again / "model"), std::vector<std::string>{});
    }
}

// Files of the user's beside a destination that look like a run's leftovers, and a file of the
// user's at the lock file's place, survive the start-up repair and conversions.
TEST(ModelInstall, FilesOfTheUsersBesideADestinationAreNeverTaken) {
    const auto& made = checkpoints();
    TemporaryDirectory dir;
    const fs::path folder = dir / "Models";
    fs::create_directories(folder);
    fs::copy(made.narrowModel, folder / "m", fs::copy_options::recursive);
    writeText(folder / ".m.replaced" / "thesis.tex", "chapter one");
    writeText(folder / ".m.converting.abc123" / "data.txt", "measurements");
    writeText(folder / ".m.converting" / "draft.txt", "a draft");
    writeText(folder / ".x.converting.abc123" / "data.txt", "more measurements");
    writeText(folder / ".notes.replaced", "my notes, set aside");
    writeText(folder / "photos" / ".holiday.replaced", "a photo");
    const auto userFiles = [&] {
        Snapshot files = snapshot(folder);
        std::erase_if(files, [](const auto& entry) {
            return entry.first.starts_with("m/") || entry.first.starts_with("m\\") || entry.first.ends_with(".lock");
        });
        return files;
    };
    const Snapshot before = userFiles();
    ModelInstaller::recoverLeftovers(folder);
    ModelInstaller::recoverLeftovers(folder / "photos");
    EXPECT_EQ(userFiles(), before);
    EXPECT_FALSE(fs::exists(folder / "notes"));
    EXPECT_EQ(installConvertedModel(made.wide, folder / "m"), InstallOutcome::installed);
    EXPECT_EQ(snapshot(folder / "m"), snapshot(made.wideModel));
    EXPECT_EQ(userFiles(), before);

    // A file of the user's named as the lock file is refused, not truncated or overwritten.
    writeText(folder / ".n.lock", "a list of locks to buy");
    try {
        installConvertedModel(made.wide, folder / "n");
        ADD_FAILURE() << "the conversion went ahead";
    } catch (const MLError& error) {
        EXPECT_NE(std::string(error.what()).find(".n.lock beside it is not the lock file of a conversion"),
                  std::string::npos)
            << error.what();
    }
    EXPECT_EQ(readText(folder / ".n.lock"), "a list of locks to buy");
    EXPECT_FALSE(fs::exists(folder / "n"));
}

// The installed folder is made as any folder of the user's: its mode follows the umask, also
// when it replaces a folder of another mode.
TEST(ModelInstall, TheInstalledFolderFollowsTheUmask) {
    const auto& made = checkpoints();
    const auto mode = [](const fs::path& path) {
        struct stat status {};
        EXPECT_EQ(::stat(path.c_str(), &status), 0);
        return status.st_mode & 07777;
    };
    for (const mode_t mask : {mode_t(022), mode_t(027)}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        const mode_t saved = ::umask(mask);
        TemporaryDirectory dir;
        installConvertedModel(made.wide, dir / "new");
        EXPECT_EQ(mode(dir / "new"), 0777 & ~mask);
        fs::copy(made.narrowModel, dir / "earlier", fs::copy_options::recursive);
        fs::permissions(dir / "earlier", fs::perms(0755));
        installConvertedModel(made.wide, dir / "earlier");
        EXPECT_EQ(mode(dir / "earlier"), 0777 & ~mask);
        ::umask(saved);
    }
}

// A conversion that has to wait for another run says so, naming the lock file, and goes on
// once the other run ends.
TEST(ModelInstall, AConversionThatWaitsSaysSo) {
    const auto& made = checkpoints();
    TemporaryDirectory dir;
    auto held = FileLock::acquire(dir / ".model.lock");
    ASSERT_TRUE(held.has_value());
    std::promise<fs::path> told;
    ConversionOptions options;
    int calls = 0;
    options.waiting = [&](const fs::path& lockFile) {
        if (++calls == 1) told.set_value(lockFile);
    };
    std::optional<InstallOutcome> outcome;
    std::thread run([&] { outcome = installConvertedModel(made.wide, dir / "model", options); });
    auto future = told.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(future.get(), dir / ".model.lock");
    held.reset();
    run.join();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(outcome, InstallOutcome::installed);
}

// A checkpoint the converter refuses fails with a ConversionError whose reason says what is
// wrong by itself; a destination the installer refuses is no conversion failure.
TEST(ModelInstall, AConversionFailureCarriesItsReason) {
    const auto& made = checkpoints();
    struct Case {
        const char* name;
        std::function<void(const fs::path& checkpoint)> damage;
        MLError::Code code;
        const char* reason;  // its beginning
    };
    const Case cases[] = {
        {"no configuration", [](const fs::path& checkpoint) { fs::remove(checkpoint / "config.json"); },
         MLError::Code::modelNotFound, "the checkpoint has no config.json"},
        {"no weights", [](const fs::path& checkpoint) { fs::remove(checkpoint / "model.safetensors"); },
         MLError::Code::modelNotFound, "the checkpoint has neither model.safetensors nor"},
        {"weights cut short",
         [](const fs::path& checkpoint) {
             fs::resize_file(checkpoint / "model.safetensors", fs::file_size(checkpoint / "model.safetensors") / 2);
         },
         MLError::Code::invalidModel, "model.safetensors is truncated or damaged"},
        {"a tokenizer file that is not JSON",
         [](const fs::path& checkpoint) { writeText(checkpoint / "tokenizer_config.json", "{"); },
         MLError::Code::invalidModel, "the tokenizer file tokenizer_config.json is not valid JSON"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        TemporaryDirectory dir;
        fs::copy(made.wide, dir / "checkpoint", fs::copy_options::recursive);
        row.damage(dir / "checkpoint");
        try {
            installConvertedModel(dir / "checkpoint", dir / "model");
            ADD_FAILURE() << "converted";
        } catch (const ConversionError& error) {
            EXPECT_EQ(error.code(), row.code);
            EXPECT_TRUE(error.reason().starts_with(row.reason)) << error.reason();
            EXPECT_EQ(std::string(error.what()), "Cannot convert: " + error.reason());
        }
        EXPECT_FALSE(fs::exists(dir / "model"));
    }

    TemporaryDirectory dir;
    writeText(dir / "model" / "notes.txt", "the user's");
    try {
        installConvertedModel(made.wide, dir / "model");
        ADD_FAILURE() << "converted";
    } catch (const MLError& error) {
        EXPECT_EQ(dynamic_cast<const ConversionError*>(&error), nullptr) << error.what();
    }
}

// The one reading of a folder name's size ending.
TEST(ModelInstall, FolderNamesAskForASizeOnlyWithAWellFormedEnding) {
    const struct {
        const char* name;
        std::optional<std::uint64_t> budget;
        bool refused;
    } cases[] = {
        {"openai_whisper-small_216MB", 216000000, false},
        {"openai_whisper-large-v3_turbo_954MB", 954000000, false},
        {"model_1MB", 1000000, false},
        {"openai_whisper-tiny", std::nullopt, false},
        {"model_v2mb", std::nullopt, false},
        {"200MB", std::nullopt, false},
        {"model_MB", std::nullopt, false},
        {"model_216 MB", std::nullopt, false},
        {"model_216MB.old", std::nullopt, false},
        {"model_216mb", std::nullopt, true},
        {"model_216Mb", std::nullopt, true},
        {"model_-5MB", std::nullopt, true},
        {"model_+5MB", std::nullopt, true},
        {"model_0MB", std::nullopt, true},
        {"model_2.5MB", std::nullopt, true},
        {"model_99999999999999MB", std::nullopt, true},
        {"model_99999999999999999999999MB", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.refused) {
            EXPECT_THROW(folderSizeBudget(c.name), MLError);
        } else {
            EXPECT_EQ(folderSizeBudget(c.name), c.budget);
        }
    }
}

// A failure to create a file says why: a full file system says whether it ran out of inodes or of
// blocks (one that counts no inodes has only blocks to run out of), any other error its own cause.
TEST(ModelInstall, AFailureToCreateAFileNamesItsCause) {
    const std::string noInodes = "the file system has no free inodes (file entries) left";
    const struct {
        const char* what;
        int error;
        std::uint64_t inodes, freeInodes;
        std::string cause;
    } cases[] = {
        {"no free inodes", ENOSPC, 65536, 0, noInodes},
        {"free inodes, no free blocks", ENOSPC, 65536, 12, std::strerror(ENOSPC)},
        {"a file system that counts no inodes", ENOSPC, 0, 0, std::strerror(ENOSPC)},
        {"no permission", EACCES, 65536, 0, std::strerror(EACCES)},
        {"a read-only file system", EROFS, 65536, 0, std::strerror(EROFS)},
        {"a quota reached", EDQUOT, 65536, 0, std::strerror(EDQUOT)},
        {"a name too long", ENAMETOOLONG, 65536, 0, std::strerror(ENAMETOOLONG)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(creationFailureCause(c.error, c.inodes, c.freeInodes), c.cause);
    }
    // A folder on a file system with inodes to spare.
    TemporaryDirectory dir;
    EXPECT_EQ(creationFailureCause(dir.path(), ENOSPC), std::strerror(ENOSPC));
    EXPECT_EQ(creationFailureCause(dir.path(), EACCES), std::strerror(EACCES));
}

// The disk-space message names the folder the user asked for and shows the two amounts with as
// many decimals as make them differ, so that it never reads "215 MB needed, 215 MB free".
TEST(ModelInstall, TheDiskSpaceMessageNamesTheDestinationAndAmountsThatDiffer) {
    const fs::path destination = "/home/user/Models/openai_whisper-small_216MB";
    const struct {
        std::uint64_t needed, available;
        const char* amounts;
    } cases[] = {
        {215'000'000, 214'600'000, "(215.0 MB needed, 214.6 MB free)"},
        {215'000'000, 100'000'000, "(215 MB needed, 100 MB free)"},
        {215'000'000, 214'960'000, "(215.00 MB needed, 214.96 MB free)"},
        {215'000'001, 215'000'000, "(215.000001 MB needed, 215.000000 MB free)"},
        {2'150'000'000, 2'149'999'999, "(2150.000000 MB needed, 2149.999999 MB free)"},
        {16'777'216, 0, "(17 MB needed, 0 MB free)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.amounts);
        const auto error = notEnoughSpace(destination, c.needed, c.available);
        const std::string message = error.what();
        EXPECT_NE(message.find(std::string("Not enough disk space to convert the checkpoint ") + c.amounts),
                  std::string::npos)
            << message;
        EXPECT_EQ(error.path1(), destination);
        EXPECT_NE(message.find(destination.string()), std::string::npos) << message;
        EXPECT_EQ(error.code(), std::errc::no_space_on_device);
    }
}

}  // namespace
