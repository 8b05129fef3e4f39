#include "Platform/ML/Conversion/ModelInstaller.h"

#include "Platform/IO/FileLock.h"
#include "Platform/IO/RegularFile.h"
#include "Platform/ML/Conversion/ConversionError.h"
#include "Platform/ML/Conversion/ModelConverter.h"
#include "Platform/ML/MLError.h"
#include "Platform/ML/Model.h"
#include "Platform/ML/ModelFolder.h"
#include "Platform/ML/ModelFolderManifests.h"
#include "Platform/Text/MessageText.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <system_error>
#include <vector>

namespace platform::conversion {

namespace {

namespace fs = std::filesystem;
using messagetext::shortened;

constexpr const char* lockSuffix = ".lock";
constexpr const char* replacedSuffix = ".replaced";
constexpr const char* stagingSuffix = ".converting";
// mkdtemp's six characters after the staging suffix and a dot.
constexpr std::size_t stagingUniqueLength = 6;
constexpr std::size_t longestSuffix = 11 + 1 + stagingUniqueLength;  // ".converting.XXXXXX"

// The longest file name the file system holding `folder` (or its nearest existing ancestor) takes.
std::size_t nameLimit(const fs::path& folder) {
    fs::path existing = folder;
    std::error_code error;
    while (!existing.empty() && !fs::exists(existing, error)) existing = existing.parent_path();
    const long limit = existing.empty() ? -1 : ::pathconf(existing.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : 255;
}

// The hidden names beside a destination NAME: ".NAME" and a suffix, or, when that would pass
// the file system's name limit, a shortened NAME with a hash of the whole of it, so the names of
// two long destinations still differ and the same destination always gets the same names.
struct HiddenNames {
    std::string base;

    HiddenNames(const std::string& name, std::size_t limit) {
        if (1 + name.size() + longestSuffix <= limit) {
            base.assign(1, '.').append(name);
            return;
        }
        std::uint64_t hash = 14695981039346656037ull;
        for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
        const std::size_t room = limit > longestSuffix + 18 + 16 ? limit - longestSuffix - 18 : 16;
        std::size_t keep = std::min(room, name.size());
        while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
        base.assign(1, '.').append(name, 0, keep).append(1, '~').append(hex);
    }

    std::string lock() const { return base + lockSuffix; }
    std::string replaced() const { return base + replacedSuffix; }
    std::string stagingTemplate() const { return base + stagingSuffix + "." + std::string(stagingUniqueLength, 'X'); }
    bool isStaging(const std::string& file) const { return isStagingOf(base, file); }

    // Whether `file` is a staging folder of the destination whose hidden names start with
    // `base` (or the one fixed name that earlier versions used).
    static bool isStagingOf(const std::string& base, const std::string& file) {
        const std::string prefix = base + stagingSuffix;
        if (file == prefix) return true;
        if (file.size() != prefix.size() + 1 + stagingUniqueLength || !file.starts_with(prefix + ".")) return false;
        for (std::size_t i = prefix.size() + 1; i < file.size(); ++i)
            if (!std::isalnum(static_cast<unsigned char>(file[i]))) return false;
        return true;
    }
};

// The base of a hidden helper's name (".NAME" or its shortened form), when `file` is one of
// the leftovers a run can leave: a folder moved aside or a staging folder.
std::optional<std::string> leftoverBase(const std::string& file) {
    if (!file.starts_with(".")) return std::nullopt;
    if (file.ends_with(replacedSuffix)) return file.substr(0, file.size() - std::string_view(replacedSuffix).size());
    if (file.ends_with(stagingSuffix)) return file.substr(0, file.size() - std::string_view(stagingSuffix).size());
    if (file.size() > longestSuffix) {
        std::string base = file.substr(0, file.size() - longestSuffix);
        if (HiddenNames::isStagingOf(base, file)) return base;
    }
    return std::nullopt;
}

// Whether `name`, an entry directly inside a model folder, is one that a conversion or the
// application writes there: the three models in either form, the tokenizer files and the
// markers kept beside them.
bool isConversionEntry(const std::string& name) {
    for (const std::string_view model : ModelFolder::modelNames) {
        if (name == std::string(model).append(ModelFolder::compiledExtension) ||
            name == std::string(model).append(ModelFolder::packageExtension))
            return true;
    }
    const auto& tokenizer = ModelFolder::tokenizerFiles();
    if (std::find(tokenizer.begin(), tokenizer.end(), name) != tokenizer.end()) return true;
    return name == ModelInstaller::checkpointMarker || name == ModelInstaller::stagingMarker;
}

// The first entry of `folder`, in name order, that a conversion does not write; nothing when
// there is none (or the folder cannot be read).
std::optional<std::string> firstForeignEntry(const fs::path& folder) {
    std::error_code error;
    std::vector<std::string> foreign;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        std::string name = entry->path().filename().string();
        if (!isConversionEntry(name)) foreign.push_back(std::move(name));
    }
    if (error) return std::string();
    if (foreign.empty()) return std::nullopt;
    return *std::min_element(foreign.begin(), foreign.end());
}

// Whether `folder` is provably what a run of ours left: a folder (not a link) that holds the
// marker every run writes first into its staging folder, or a complete model folder holding
// nothing else (what a swap moves aside, or a staging folder about to be swapped in).
bool madeByConversion(const fs::path& folder) {
    std::error_code error;
    const auto status = fs::symlink_status(folder, error);
    if (error || !fs::is_directory(status)) return false;
    if (fs::is_regular_file(fs::symlink_status(folder / ModelInstaller::stagingMarker, error))) return true;
    return !firstForeignEntry(folder).has_value() && ModelFolder::isComplete(folder);
}

bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool present(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// Under the destination's lock: puts back a folder that a run killed between its two renames
// moved aside, and removes dead runs' staging folders.
void repair(const fs::path& parent, const std::string& name, const HiddenNames& names) {
    std::error_code error;
    const fs::path replaced = parent / names.replaced();
    if (madeByConversion(replaced)) {
        if (!present(parent / name)) {
            fs::rename(replaced, parent / name, error);
        } else {
            fs::remove_all(replaced, error);
        }
    }
    std::vector<fs::path> staging;
    for (fs::directory_iterator entry(parent, error), end; !error && entry != end; entry.increment(error)) {
        if (names.isStaging(entry->path().filename().string()) && madeByConversion(entry->path()))
            staging.push_back(entry->path());
    }
    for (const auto& folder : staging) fs::remove_all(folder, error);
}

[[noreturn]] void refuse(const fs::path& destination, const std::string& why) {
    throw MLError(MLError::Code::invalidArgument, "Cannot convert into " + destination.string() + ": " + why);
}

// The lock file records its destination's name, so the start-up repair can find the
// destination of a shortened name. A file there that holds anything else is not a lock file of
// ours: it is refused and left as it is.
void recordName(const FileLock& lock, const fs::path& lockPath, const fs::path& destination, const std::string& name) {
    struct stat status {};
    if (::fstat(lock.descriptor(), &status) != 0) return;
    if (status.st_size == 0) {
        [[maybe_unused]] const auto written = ::pwrite(lock.descriptor(), name.data(), name.size(), 0);
        return;
    }
    std::string held(name.size() + 1, '\0');
    const auto read = ::pread(lock.descriptor(), held.data(), held.size(), 0);
    if (read != static_cast<ssize_t>(name.size()) || held.compare(0, name.size(), name) != 0)
        refuse(destination, "the file " + lockPath.filename().string() +
                                " beside it is not the lock file of a conversion; move it away and try again");
}

// Whether `inner` lies strictly inside `outer` (both absolute and normal).
bool isWithin(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    for (; i != inner.end(); ++i)
        if (!i->empty()) return true;
    return false;
}

// A destination is replaced only when it holds nothing of the user's: missing, an empty
// folder, or a folder with nothing in it but what a conversion writes there, whether or not
// that still makes a complete model (a model folder damaged or partly removed is replaced by
// a whole one all the same).
void requireReplaceable(const fs::path& destination) {
    std::error_code error;
    const auto status = fs::symlink_status(destination, error);
    if (!fs::exists(status)) return;
    if (!fs::is_directory(fs::status(destination, error)))
        refuse(destination,
               "it is a file, not a folder; a conversion replaces only a new or empty folder or a "
               "model folder");
    constexpr const char* rule =
        "; a conversion replaces only a new or empty folder or a model folder that holds nothing else";
    if (const auto foreign = firstForeignEntry(destination))
        refuse(destination, "the folder holds other files (such as \"" + shortened(*foreign) + "\")" + rule);
}

// A folder that another file system is mounted on cannot be renamed, so it can never be
// replaced.
void requireNoMountPoint(const fs::path& destination, const fs::path& parent) {
    struct stat own {
    }, above{};
    if (::stat(destination.c_str(), &own) != 0 || !S_ISDIR(own.st_mode) || ::stat(parent.c_str(), &above) != 0) return;
    if (own.st_dev != above.st_dev || own.st_ino == above.st_ino)
        refuse(destination,
               "it is a mount point, which a conversion cannot replace; convert into a folder inside it instead");
}

// The staging folder goes whatever ends the installation early.
class StagingFolder {
public:
    // A fresh folder made as any folder the user makes (its mode follows the umask), holding
    // the marker that proves it ours before anything else is written.
    StagingFolder(const fs::path& parent, const HiddenNames& names) {
        static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        std::random_device seed;
        std::mt19937_64 random(seed());
        std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
        const auto fail = [&](const char* what, int error) {
            throw fs::filesystem_error(std::string("Cannot create a ") + what + " for the conversion beside " +
                                           (parent / names.base.substr(1)).string() + ": " +
                                           creationFailureCause(parent, error),
                                       std::error_code(error, std::generic_category()));
        };
        const std::string pattern = names.stagingTemplate();
        for (int attempt = 0;; ++attempt) {
            std::string name = pattern;
            for (std::size_t i = name.size() - stagingUniqueLength; i < name.size(); ++i)
                name[i] = letters[pick(random)];
            const fs::path candidate = parent / name;
            if (::mkdir(candidate.c_str(), 0777) == 0) {
                path_ = candidate;
                break;
            }
            if (errno != EEXIST || attempt == 100) fail("folder", errno);
        }
        const int marker =
            ::open((path_ / ModelInstaller::stagingMarker).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (marker < 0) {
            const int error = errno;
            std::error_code ignored;
            fs::remove_all(path_, ignored);
            fail("file", error);
        }
        ::close(marker);
    }
    ~StagingFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// What the runtime will do with the folder: find each model whole, read the three descriptions,
// see that they fit together, and load each model.
void verify(const fs::path& staging) {
    if (!ModelFolder::isComplete(staging))
        throw ConversionError(MLError::Code::invalidModel, "the converted models are incomplete");
    try {
        const auto manifests = ModelFolderManifests::read(staging);
        const auto disagreements = manifests.disagreements(staging);
        if (!disagreements.empty())
            throw MLError(MLError::Code::invalidModel, "the three models do not belong together: " + disagreements[0]);
        for (const std::string_view name : ModelFolder::modelNames)
            Model::load(ModelFolder::modelLocation(staging, name), ComputeUnits::cpuOnly);
    } catch (const MLError& error) {
        throw ConversionError(MLError::Code::invalidModel,
                              std::string("the converted models would not load: ") + error.what());
    }
}

// Puts `staging` in place of `destination` in one step where the file system can, so that at
// every moment either the earlier folder or the new one stands at the destination.
void swap(const fs::path& staging, const fs::path& destination, const fs::path& replaced) {
    const auto fail = [&](const char* what, int error) {
        throw fs::filesystem_error(what, destination, std::error_code(error, std::generic_category()));
    };
    const bool hadDestination = present(destination);
    const unsigned flags = hadDestination ? RENAME_EXCHANGE : RENAME_NOREPLACE;
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, destination.c_str(), flags) == 0) return;
    if (errno != EINVAL && errno != ENOSYS) fail("Cannot move the converted model into place", errno);
    // A file system without these flags: two renames, which the next run repairs if cut between.
    std::error_code error;
    if (hadDestination) {
        fs::rename(destination, replaced, error);
        if (error) fail("Cannot move the earlier model folder aside", error.value());
    }
    fs::rename(staging, destination, error);
    if (error) {
        std::error_code ignored;
        if (hadDestination) fs::rename(replaced, destination, ignored);
        fail("Cannot move the converted model into place", error.value());
    }
    if (hadDestination) {
        // The earlier folder is removed with the staging folder.
        fs::rename(replaced, staging, error);
        if (error) fs::remove_all(replaced, error);
    }
}

}  // namespace

std::string creationFailureCause(const fs::path& folder, int error) {
    struct statvfs status {};
    if (error == ENOSPC && ::statvfs(folder.c_str(), &status) == 0)
        return creationFailureCause(error, status.f_files, status.f_favail);
    return creationFailureCause(error, 0, 0);
}

std::string creationFailureCause(int error, std::uint64_t inodes, std::uint64_t freeInodes) {
    if (error == ENOSPC && inodes > 0 && freeInodes == 0)
        return "the file system has no free inodes (file entries) left";
    return std::strerror(error);
}

ModelInstaller::ModelInstaller(const fs::path& destination, const fs::path& checkpointFolder) {
    if (destination.empty()) refuse(destination, "no folder is named");
    fs::path absolute = fs::absolute(destination).lexically_normal();
    while (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
    if (!absolute.has_filename() || absolute == absolute.root_path())
        refuse(destination, "it names no folder to put the model in");
    destination_ = absolute;
    parent_ = absolute.parent_path();
    name_ = absolute.filename().string();

    const std::size_t limit = nameLimit(parent_);
    if (name_.size() > limit)
        refuse(destination_, "the folder name is " + std::to_string(name_.size()) +
                                 " bytes long; its file system takes names of at most " + std::to_string(limit));

    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(destination_, error);
    const fs::path checkpoint = fs::weakly_canonical(fs::absolute(checkpointFolder), error);
    if (!error) {
        if (resolved == checkpoint) refuse(destination_, "it is the checkpoint folder");
        if (isWithin(resolved, checkpoint)) refuse(destination_, "it lies inside the checkpoint folder");
        if (isWithin(checkpoint, resolved)) refuse(destination_, "it contains the checkpoint folder");
    }
    requireNoMountPoint(destination_, parent_);
    requireReplaceable(destination_);
}

InstallOutcome ModelInstaller::install(const std::function<void(const fs::path& staging)>& write, std::stop_token stop,
                                       const std::function<void(const fs::path&)>& waiting) {
    std::error_code error;
    fs::create_directories(parent_, error);
    if (error) throw fs::filesystem_error("Cannot create the folder for the converted model", parent_, error);
    const HiddenNames names(name_, nameLimit(parent_));

    bool waited = false;
    const fs::path lockPath = parent_ / names.lock();
    const auto lock = FileLock::acquire(lockPath, stop, &waited, [&] {
        if (waiting) waiting(lockPath);
    });
    if (!lock) throw ConversionCancelled();
    recordName(*lock, lockPath, destination_, name_);
    repair(parent_, name_, names);
    if (waited && ModelFolder::isComplete(destination_)) return InstallOutcome::installedByAnother;
    requireNoMountPoint(destination_, parent_);
    requireReplaceable(destination_);

    const StagingFolder staging(parent_, names);
    write(staging.path());
    verify(staging.path());
    // Nothing of the user's may have appeared at the destination meanwhile, and a stop
    // requested up to this point still leaves it as it was.
    requireReplaceable(destination_);
    if (stop.stop_requested()) throw ConversionCancelled();
    // The marker goes; from here on the folder is known as ours by holding nothing but a model.
    fs::remove(staging.path() / stagingMarker, error);
    swap(staging.path(), destination_, parent_ / names.replaced());
    return InstallOutcome::installed;
}

void ModelInstaller::recoverLeftovers(const fs::path& folder) {
    const auto visit = [](const fs::path& folder) {
        // Each base of a leftover, with whether any of its leftovers is provably a run's of ours.
        std::error_code error;
        std::map<std::string, bool> bases;
        for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
            if (const auto base = leftoverBase(entry->path().filename().string())) {
                bool& ours = bases[*base];
                ours = ours || madeByConversion(entry->path());
            }
        }
        const std::size_t limit = nameLimit(folder);
        for (const auto& [base, ours] : bases) {
            if (!ours) continue;  // only what a run of ours provably left is touched
            // The destination's name: recorded in its lock file, or, for a name that was not
            // shortened, the helper's own name without its dot.
            std::string recorded;
            try {
                recorded = readRegularFile(folder / (base + lockSuffix), 4096);
            } catch (const RegularFileError&) {}
            std::string name;
            for (const std::string& candidate : {recorded, base.substr(1)}) {
                if (isPlainName(candidate) && HiddenNames(candidate, limit).base == base) {
                    name = candidate;
                    break;
                }
            }
            if (name.empty()) continue;
            if (!recorded.empty() && recorded != name) continue;  // a lock file that is not ours
            const HiddenNames names(name, limit);
            const auto lock = FileLock::tryAcquire(folder / names.lock());
            if (!lock) continue;  // a live run's
            repair(folder, name, names);
        }
    };
    try {
        visit(folder);
    } catch (...) {
        // Repairs are a courtesy of the start; nothing here may stop it.
    }
}

void ModelInstaller::removeUnusedLock(const fs::path& destination) {
    std::error_code error;
    const fs::path absolute = fs::absolute(destination, error).lexically_normal();
    if (error || !absolute.has_filename()) return;
    const fs::path parent = absolute.parent_path();
    const std::string name = absolute.filename().string();
    const fs::path lockPath = parent / HiddenNames(name, nameLimit(parent)).lock();
    if (!fs::is_regular_file(fs::symlink_status(lockPath, error))) return;
    // Only a lock file of ours (empty, or holding the destination's name) that nobody holds.
    std::string held;
    try {
        held = readRegularFile(lockPath, 4096);
    } catch (const RegularFileError&) {
        return;
    }
    if (!held.empty() && held != name) return;
    const auto lock = FileLock::tryAcquire(lockPath);
    if (!lock) return;
    fs::remove(lockPath, error);
}

}  // namespace platform::conversion
