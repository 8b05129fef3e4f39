#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace halvex {
class Progress;
}

namespace murmex {

// The transfer of a model variant's files from the hub.
struct TransferProgress {
    // What `completed` and `total` count: bytes when the hub gave every file's size, whole
    // files otherwise.
    enum class Unit { files, bytes };

    Unit unit = Unit::files;
    std::int64_t completed = 0;
    std::int64_t total = 0;
    double fraction = 0;               // of the whole transfer, 0 to 1
    std::optional<double> throughput;  // bytes per second, when known

    friend bool operator==(const TransferProgress&, const TransferProgress&) = default;
};

// The conversion of a fetched checkpoint into this library's model format.
struct ConversionProgress {
    double fraction = 0;  // 0 to 1, never decreasing

    friend bool operator==(const ConversionProgress&, const ConversionProgress&) = default;
};

// The download waits for another download of the same model (in this process or another) to
// finish with what both need.
struct DownloadWaiting {
    enum class For {
        transfer,    // a file that the other download is fetching
        conversion,  // the other download's conversion into the same folder
    };

    For waitsFor = For::transfer;

    friend bool operator==(const DownloadWaiting&, const DownloadWaiting&) = default;
};

// One report of a model download, of whichever kind it is.
using ModelDownloadProgress = std::variant<TransferProgress, ConversionProgress, DownloadWaiting>;

// The report a hub snapshot's progress makes: a wait while it waits for another download of a
// file, the transfer otherwise.
ModelDownloadProgress modelDownloadProgress(const halvex::Progress& snapshot);

// The report as the debug log shows it, for example "Progress: 512 of 2048 bytes (0.25)".
std::string description(const ModelDownloadProgress& progress);

}  // namespace murmex
