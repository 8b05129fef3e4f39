#pragma once

#include "Platform/IO/FileHandle.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>

namespace platform {

// An exclusive advisory lock (flock) on a lock file, held while the object lives. Every
// process and thread that opens the same file through this type excludes the others; the
// kernel releases the lock when its holder dies, so a lock of a run that was killed never
// stands in anyone's way. A lock file may be removed only by a holder of its lock: whoever
// takes a lock checks that the file it locked is still the one at the path.
class FileLock {
public:
    // Takes the lock on `path` (created when missing; a link there is refused), waiting for
    // its holder as long as needed. Nothing when `stop` is requested while waiting. `waited`,
    // when given, tells whether another holder had to be waited for; `onWait`, when given, is
    // called once as the wait begins. A lock file that its holder removed meanwhile is opened
    // anew, so two holders never hold two different files.
    // Throws std::filesystem::filesystem_error when the lock file cannot be opened or locked.
    static std::optional<FileLock> acquire(const std::filesystem::path& path, std::stop_token stop = {},
                                           bool* waited = nullptr, const std::function<void()>& onWait = {});
    // Takes the lock only when nobody holds it; nothing otherwise (and when the lock file
    // cannot be opened).
    static std::optional<FileLock> tryAcquire(const std::filesystem::path& path);

    // The descriptor of the lock file, open for reading and writing.
    int descriptor() const { return file_.get(); }

private:
    explicit FileLock(FileHandle file) : file_(std::move(file)) {}

    FileHandle file_;
};

}  // namespace platform
