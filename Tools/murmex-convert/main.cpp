// murmex-convert: turns a hub Whisper checkpoint folder into a model folder of the
// runtime's format (MelSpectrogram, AudioEncoder and TextDecoder, plus the tokenizer files).
// The model folder appears whole or not at all: the models are written into a hidden folder
// beside it, which replaces it only once everything is written and loads. Only a new or empty
// folder or a folder of nothing but a model's own files (complete or not) is replaced; two
// conversions into one folder take turns.
//
//   murmex-convert [--package] [--cache-length N] [--quiet] [--size-budget MB | --half-precision]
//                  <checkpoint folder> <model folder>
//
// Options may stand before, between or after the two folders; "--" ends the options.
// A model folder named "…_<N>MB" is compressed to at most N × 10^6 bytes; --size-budget sets
// another budget, --half-precision keeps every matrix in half precision whatever the name says.
// The compression plan (code widths by layer) and the folder's final size are printed.
#include "Platform/ML/Conversion/CompressionPlan.h"
#include "Platform/ML/Conversion/FolderSizeBudget.h"
#include "Platform/ML/Conversion/ModelConverter.h"
#include "Platform/ML/ModelFolder.h"
#include "Platform/Text/MessageText.h"
#include "Platform/Text/NumberText.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Ctrl-C or a termination request stops the conversion between two tensors. The handler only
// writes a byte into a pipe, which is safe in a signal handler and works whichever thread the
// signal lands on (the linear-algebra library starts threads of its own before main runs); a
// thread of the tool reads the pipe and requests the stop.
int stopPipe[2] = {-1, -1};

extern "C" void onStopSignal(int) {
    const int saved = errno;
    const char stop = 's';
    [[maybe_unused]] const auto written = ::write(stopPipe[1], &stop, 1);
    errno = saved;
}

// Installed first thing in main, before anything of the conversion runs.
bool catchStopSignals() {
    if (::pipe2(stopPipe, O_CLOEXEC) != 0) return false;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGINT, &action, nullptr) == 0 && ::sigaction(SIGTERM, &action, nullptr) == 0;
}

class InterruptWatcher {
public:
    InterruptWatcher() {
        thread_ = std::thread([this] {
            for (;;) {
                char received = 0;
                const auto read = ::read(stopPipe[0], &received, 1);
                if (read < 0 && errno == EINTR) continue;
                if (read != 1 || received == 'q') return;
                source_.request_stop();
            }
        });
    }
    ~InterruptWatcher() {
        const char quit = 'q';
        [[maybe_unused]] const auto written = ::write(stopPipe[1], &quit, 1);
        thread_.join();
    }
    std::stop_token token() const { return source_.get_token(); }

private:
    std::stop_source source_;
    std::thread thread_;
};

}  // namespace

constexpr const char* usage =
    "usage: murmex-convert [--package] [--cache-length N] [--quiet] [--size-budget MB | --half-precision]\n"
    "                      <checkpoint folder> <model folder>\n";

int main(int argc, char** argv) {
    if (!catchStopSignals()) {
        std::perror("murmex-convert: cannot catch Ctrl-C");
        return 1;
    }
    using namespace platform;
    conversion::ConversionOptions options;
    bool quiet = false;
    std::vector<std::string> folders;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (optionsEnded || !argument.starts_with("-") || argument == "-") {
            folders.push_back(argument);
        } else if (argument == "--") {
            optionsEnded = true;
        } else if (argument == "--package") {
            options.packages = true;
        } else if (argument == "--quiet") {
            quiet = true;
        } else if (argument == "--half-precision") {
            options.halfPrecision = true;
        } else if (argument == "--size-budget") {
            const long long value = i + 1 < argc ? numbertext::parseInteger(argv[i + 1]).value_or(0) : 0;
            if (value < 1 || static_cast<std::uint64_t>(value) > conversion::largestFolderBudgetMegabytes) {
                std::fprintf(stderr, "murmex-convert: --size-budget expects a whole number of megabytes from 1 on%s\n",
                             i + 1 < argc ? (", not \"" + messagetext::shortened(argv[i + 1]) + "\"").c_str() : "");
                return 2;
            }
            options.sizeBudget = static_cast<std::uint64_t>(value) * 1000000u;
            ++i;
        } else if (argument == "--cache-length") {
            const long long value = i + 1 < argc ? numbertext::parseInteger(argv[i + 1]).value_or(0) : 0;
            if (value < 1 || value > (1 << 16)) {
                std::fprintf(stderr, "murmex-convert: --cache-length expects a whole number of positions from 1 on%s\n",
                             i + 1 < argc ? (", not \"" + messagetext::shortened(argv[i + 1]) + "\"").c_str() : "");
                return 2;
            }
            options.cacheLength = static_cast<int>(value);
            ++i;
        } else {
            std::fprintf(stderr, "murmex-convert: unknown option %s\n%s", messagetext::shortened(argument).c_str(),
                         usage);
            return 2;
        }
    }
    if (folders.size() != 2) {
        std::fprintf(stderr, "murmex-convert: expected a checkpoint folder and a model folder, got %zu folder%s\n%s",
                     folders.size(), folders.size() == 1 ? "" : "s", usage);
        return 2;
    }
    if (options.halfPrecision && options.sizeBudget) {
        std::fprintf(stderr, "murmex-convert: --size-budget and --half-precision exclude each other\n");
        return 2;
    }
    const std::string& checkpoint = folders[0];
    const std::string& destination = folders[1];
    int shown = -1;
    options.planned = [&shown](const conversion::CompressionPlan& plan) {
        if (shown >= 0 && shown < 100) std::fputc('\n', stderr);
        shown = -1;
        std::printf("%s", plan.describe().c_str());
        std::fflush(stdout);
    };
    try {
        InterruptWatcher watcher;
        options.stop = watcher.token();
        if (!quiet) {
            options.progress = [&shown](double fraction) {
                const int percent = static_cast<int>(fraction * 100.0);
                if (percent == shown) return;
                shown = percent;
                std::fprintf(stderr, "\rconverting… %3d%%", percent);
                if (percent >= 100) std::fputc('\n', stderr);
            };
            options.waiting = [&destination](const std::filesystem::path& lockFile) {
                std::fprintf(stderr,
                             "murmex-convert: waiting for another conversion into %s to finish (it holds %s)…\n",
                             destination.c_str(), lockFile.c_str());
            };
        }
        const auto outcome = conversion::installConvertedModel(checkpoint, destination, options);
        if (outcome == conversion::InstallOutcome::installedByAnother) {
            const std::string said = "another conversion installed a complete model at " + destination +
                                     " while this one waited for it; that model was left in place";
            std::fprintf(stderr, "murmex-convert: %s\n", said.c_str());
            std::printf("%s\n", said.c_str());
        }
        std::printf("%s: %ju bytes\n", destination.c_str(), ModelFolder::bytesOnDisk(destination));
    } catch (const conversion::ConversionCancelled&) {
        std::fprintf(stderr, "\nmurmex-convert: interrupted; %s was left as it was\n", destination.c_str());
        return 130;
    } catch (const std::exception& error) {
        if (shown >= 0 && shown < 100) std::fputc('\n', stderr);
        std::fprintf(stderr, "murmex-convert: %s\n", error.what());
        return 1;
    }
    return 0;
}
