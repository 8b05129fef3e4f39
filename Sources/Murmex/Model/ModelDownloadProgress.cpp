#include "Murmex/Model/ModelDownloadProgress.h"

#include "HalvexCore/External/Hub/Progress.h"
#include "Platform/Text/NumberText.h"

namespace murmex {

ModelDownloadProgress modelDownloadProgress(const halvex::Progress& snapshot) {
    if (snapshot.isWaiting()) return DownloadWaiting{DownloadWaiting::For::transfer};
    TransferProgress transfer;
    transfer.unit = snapshot.unit() == halvex::Progress::Unit::bytes ? TransferProgress::Unit::bytes
                                                                     : TransferProgress::Unit::files;
    transfer.completed = snapshot.completedUnitCount();
    transfer.total = snapshot.totalUnitCount();
    transfer.fraction = snapshot.fractionCompleted();
    transfer.throughput = snapshot.throughput();
    return transfer;
}

std::string description(const ModelDownloadProgress& progress) {
    struct Describe {
        std::string operator()(const TransferProgress& transfer) const {
            return "Progress: " + std::to_string(transfer.completed) + " of " + std::to_string(transfer.total) +
                   (transfer.unit == TransferProgress::Unit::bytes ? " bytes" : " files") + " (" +
                   platform::numbertext::shortestWithFraction(transfer.fraction) + ")";
        }
        std::string operator()(const ConversionProgress& conversion) const {
            return "Conversion progress: " + platform::numbertext::shortestWithFraction(conversion.fraction);
        }
        std::string operator()(const DownloadWaiting& waiting) const {
            return waiting.waitsFor == DownloadWaiting::For::transfer
                       ? "Waiting for another download of a file of the model"
                       : "Waiting for another conversion of the model";
        }
    };
    return std::visit(Describe{}, progress);
}

}  // namespace murmex
