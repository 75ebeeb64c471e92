/*
 * Chooses the folder and name for a download, gives it a locked directory of its own, and moves
 * the finished file to a name nobody has taken. The lock in PrivateDirectory marks the directory
 * as in use: removeStalePrivateDirectories skips what it cannot lock, and the kernel drops the
 * lock once its holder has exited, so leftovers go at the next sweep. placeFile and firstFreeName
 * walk the same sequence from numberedName.
 */
#include "browser/DownloadFiles.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace torvane::DownloadFiles {
namespace {

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat does not follow links, so a dangling symbolic link also counts as a taken name.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::optional<std::string> downloadsFolder(const std::optional<std::string>& xdgDownloadDir,
                                           const std::optional<std::string>& home) {
    if (xdgDownloadDir && !xdgDownloadDir->empty() && isDirectory(*xdgDownloadDir)) return xdgDownloadDir;
    if (home && !home->empty()) {
        std::string fallback = *home + "/Downloads";
        if (isDirectory(fallback)) return fallback;
    }
    return std::nullopt;
}

// Keeps the last path component, so a suggested name cannot lead out of the folder: "a/b/" gives
// "b", while "/" and ".." give the fallback.
std::string fileName(std::string_view suggested) {
    while (!suggested.empty() && suggested.back() == '/') suggested.remove_suffix(1);
    auto slash = suggested.rfind('/');
    std::string_view last = slash == std::string_view::npos ? suggested : suggested.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return std::string(fallbackName);
    return std::string(last);
}

std::string numberedName(std::string_view name, int i) {
    if (i == 0) return std::string(name);
    auto dot = name.rfind('.');
    // A leading or trailing dot starts no extension: "report.pdf" with 2 becomes "report (2).pdf",
    // but ".profile" becomes ".profile (2)".
    bool hasExtension = dot != std::string_view::npos && dot > 0 && dot + 1 < name.size();
    std::string_view stem = hasExtension ? name.substr(0, dot) : name;
    std::string numbered = std::string(stem) + " (" + std::to_string(i) + ")";
    if (hasExtension) numbered += std::string(name.substr(dot));
    return numbered;
}

// The answer may be outdated at once, since nothing reserves the name; placeFile tests again while
// moving.
std::optional<std::string> firstFreeName(const std::string& folder, std::string_view name) {
    for (int i = 0; i <= maximumNumberedAlternatives; ++i) {
        std::string candidate = numberedName(name, i);
        if (!exists(folder + "/" + candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<PrivateDirectory> makePrivateDirectory(const std::string& folder) {
    std::string pattern = folder + "/" + std::string(privateDirectoryPrefix) + "XXXXXX";
    // mkdtemp writes the six characters into pattern itself, which from here on is the real path.
    if (!::mkdtemp(pattern.data())) return std::nullopt;
    UniqueFd lock(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        // rmdir may overwrite errno, and the caller should see why open or flock failed.
        int reason = errno;
        ::rmdir(pattern.c_str());
        errno = reason;
        return std::nullopt;
    }
    return PrivateDirectory{std::move(pattern), std::move(lock)};
}

int removeStalePrivateDirectories(const std::string& folder) {
    int removed = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        std::string name = entry.path().filename().string();
        if (!name.starts_with(privateDirectoryPrefix) || name.size() != privateDirectoryPrefix.size() + 6) continue;
        std::string path = entry.path().string();
        // O_NOFOLLOW makes a symbolic link with a matching name fail here, so its target is never
        // swept.
        UniqueFd lock(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!lock || ::fstat(lock.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
        // Held: a download of a running program (another session's) is writing there.
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;
        std::error_code ignored;
        if (std::filesystem::remove_all(path, ignored) > 0) ++removed;
    }
    return removed;
}

std::string everyNameTaken(std::string_view name) { return "every name for " + std::string(name) + " is taken"; }

std::variant<std::string, Failure> placeFile(const std::string& finishedFile, const std::string& folder,
                                             std::string_view name) {
    Failure failure{everyNameTaken(name)};
    for (int i = 0; i <= maximumNumberedAlternatives; ++i) {
        std::string target = folder + "/" + numberedName(name, i);
        // Test and move are one atomic step, so a file created meanwhile is not overwritten.
        if (::renameat2(AT_FDCWD, finishedFile.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            return target;
        }
        // Only a taken name is worth another number; an error such as EXDEV, for a folder on
        // another file system, would just repeat.
        if (errno != EEXIST) {
            failure.description = std::strerror(errno);
            break;
        }
    }
    ::unlink(finishedFile.c_str());
    return failure;
}

void removePrivateDirectory(const std::string& directory) {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
}

}  // namespace torvane::DownloadFiles
