#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

namespace platform::conversion {

// Why creating a file or folder in `folder` failed with `error` (an errno value), in words: a
// full file system says which of its two limits it reached (no free blocks, or no free inodes).
std::string creationFailureCause(const std::filesystem::path& folder, int error);

// The same from the file system's figures: its inodes in all (0 where it does not count them)
// and those still free to this process.
std::string creationFailureCause(int error, std::uint64_t inodes, std::uint64_t freeInodes);

// How an installation ended.
enum class InstallOutcome {
    installed,           // this run's model folder is now at the destination
    installedByAnother,  // another run, waited for, installed a complete model folder there meanwhile
};

// Puts a newly written model folder in place at a destination without ever losing what was
// there, mixing two runs, or leaving a half-written folder where a model is looked for.
//
// Beside the destination NAME live its hidden helpers (their names shortened with a hash when
// the file system's name limit needs it): NAME's lock file, the staging folders of runs, each a
// fresh one, and, only where the file system cannot exchange two names at once, the earlier
// folder moved aside during the swap. A run holds the lock from the start of its staging to the
// end of its swap, so every staging folder found while holding the lock is a dead run's.
class ModelInstaller {
public:
    // Takes the destination as typed: made absolute, with any trailing slash dropped. Refuses
    // (MLError invalidArgument, "Cannot convert into …: why") a destination that names no
    // folder, whose name is longer than its file system takes, that is a mount point, is the
    // checkpoint folder, lies inside it or contains it, or that is anything but nothing or a
    // folder holding nothing else than what a conversion writes there: the models (in either
    // form), the tokenizer files and the markers kept beside them (the first other entry, in
    // name order, is named). Such a folder is replaced whether or not it is a complete model
    // folder, so a model folder that lost some of its files is replaced by a whole one. Nothing
    // is written here, so constructing an installer is also how a destination is checked before
    // the work of filling it begins.
    ModelInstaller(const std::filesystem::path& destination, const std::filesystem::path& checkpointFolder);

    const std::filesystem::path& destination() const { return destination_; }

    // Takes the destination's lock (waiting for another run as long as it holds it, after calling
    // `waiting`, when given, with the lock file's path), clears what dead runs left, and then,
    // unless the lock had to be waited for and the destination has meanwhile become a complete
    // model folder (installedByAnother), checks the destination again as the constructor does
    // (a folder of nothing but a model's own files is replaced, complete or not), and has
    // `write` fill a fresh staging folder (made with the process's usual permissions and holding
    // stagingMarker). That folder must then be complete, its models must agree with each other
    // and load as the runtime loads them; the destination is checked once more (something of the
    // user's may have appeared there meanwhile), `stop` a last time, the marker removed, and the
    // two are swapped in one step (RENAME_EXCHANGE; on file systems without it, two renames
    // whose interruption the next run or start repairs). The staging folder, with the earlier
    // model once swapped out, is then removed. On any failure, cancellation (ConversionCancelled)
    // included, the destination is as it was and no staging folder is left. A file at the lock
    // file's place that holds anything but the destination's name is not ours: it is refused
    // (MLError invalidArgument) and left as it is. Throws what `write` throws, MLError for a
    // refused destination or a folder that would not load, std::filesystem::filesystem_error for
    // a file-system failure (naming its cause).
    InstallOutcome install(const std::function<void(const std::filesystem::path& staging)>& write,
                           std::stop_token stop = {},
                           const std::function<void(const std::filesystem::path& lockFile)>& waiting = {});

    // Repairs what conversions killed part-way left in `folder`, a folder that models are
    // installed in (never below it, never through links): an earlier folder moved aside goes
    // back to its destination when that is missing and is removed otherwise, and staging folders
    // are removed. Only what a run of ours provably made is touched (a staging folder holding
    // stagingMarker, or a leftover that is a complete model folder holding nothing else), only
    // under a lock file of ours, and only for destinations whose lock nobody holds, so a live
    // run is never disturbed. For the start of an application that installs models there.
    // Never throws.
    static void recoverLeftovers(const std::filesystem::path& folder);

    // Removes the lock file beside `destination` when it is ours and nobody holds it (for when
    // the destination is deleted). Never throws.
    static void removeUnusedLock(const std::filesystem::path& destination);

    // The hidden file a run writes first into its staging folder, so that what a killed run
    // leaves is known as its own.
    static constexpr const char* stagingMarker = ".conversion-in-progress";
    // The hidden file the application keeps in a model folder it converted from a checkpoint,
    // holding the checkpoint's repository id.
    static constexpr const char* checkpointMarker = ".converted-from-checkpoint";

private:
    std::filesystem::path destination_;
    std::filesystem::path parent_;
    std::string name_;
};

}  // namespace platform::conversion
