#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "HalvexCore/HubApiWrapper.h"
#include "Murmex/Model/ModelCheckpoint.h"
#include "Murmex/Pipeline/CheckpointDownload.h"
#include "Murmex/Pipeline/Murmex.h"
#include "Platform/ML/Conversion/ModelInstaller.h"

namespace murmex {

namespace fs = std::filesystem;

namespace {

// Where the hub client keeps repository `repo` below `downloadBase`.
fs::path localRepository(const fs::path& downloadBase, const std::string& repo) {
    const halvex::HubApiWrapper hub(downloadBase, std::string(), std::string(), false);
    return hub.localRepoLocation({repo, halvex::HubApiWrapper::RepoType::models});
}

// Removes `path` and, for a folder (not a link to one), all it holds, going on past entries
// that cannot be removed.
void removeEverything(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (error || !fs::exists(status)) return;
    if (fs::is_directory(status)) {
        std::vector<fs::path> entries;
        for (fs::directory_iterator entry(path, error), end; !error && entry != end; entry.increment(error))
            entries.push_back(entry->path());
        for (const auto& entry : entries) removeEverything(entry);
    }
    fs::remove(path, error);
}

}  // namespace

void Murmex::repairInterruptedInstalls(const fs::path& downloadBase, const std::vector<fs::path>& installFolders,
                                       const std::string& repo) {
    std::set<fs::path> folders;
    for (const auto& folder : installFolders) folders.insert(fs::absolute(folder).lexically_normal());
    folders.insert(fs::absolute(localRepository(downloadBase, repo)).lexically_normal());
    for (const auto& folder : folders) platform::conversion::ModelInstaller::recoverLeftovers(folder);
}

std::vector<fs::path> Murmex::downloadWorkFolders(const std::string& variant, const fs::path& downloadBase) {
    const auto checkpoint = ModelCheckpoint::forVariant(variant);
    if (!checkpoint) return {};
    return {localRepository(downloadBase, checkpoint->repository)};
}

void Murmex::removeLeftoverCheckpointWeights(const std::string& variant, const fs::path& downloadBase) {
    for (const auto& folder : downloadWorkFolders(variant, downloadBase)) CheckpointDownload::removeWeights(folder);
}

void Murmex::removeDownloadedFiles(const std::string& variant, const std::vector<fs::path>& paths) {
    for (const auto& path : paths) removeEverything(path);
    for (const auto& path : paths) {
        if (path.filename() == variant) platform::conversion::ModelInstaller::removeUnusedLock(path);
    }
}

}  // namespace murmex
