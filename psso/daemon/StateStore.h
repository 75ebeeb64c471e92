#pragma once
// The daemon's state directory, opened once as a directory descriptor. Every
// file below it is reached with openat and O_NOFOLLOW (subdirectories with
// O_DIRECTORY too), so renaming the directory's path or putting a symbolic
// link in its place after start never redirects a read or a write. Owner-only
// permissions; files written whole (temporary file, fsync, rename, fsync of
// the directory) with mode 0600.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"

namespace torvane::psso::daemon {

class StateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class StateStore {
public:
    // Opens the directory, making it (0700) and missing parents (0755) first.
    // Every component is opened with O_NOFOLLOW: a path through a symbolic
    // link is refused. Throws StateError when the directory is not ours or is
    // open to group or others.
    static StateStore open(const std::string& path);

    const std::string& path() const { return path_; }

    // Names are "file" or "subdirectory/file". Nothing when the file (or its
    // subdirectory) does not exist; StateError when it is not a regular file
    // of ours or others may use it.
    std::optional<std::string> read(const std::string& name) const;
    // Makes the subdirectory (0700) when the name has one.
    void write(const std::string& name, const std::string& bytes) const;
    // False when there was nothing to remove.
    bool remove(const std::string& name) const;
    // The regular files in a subdirectory; empty when it does not exist.
    std::vector<std::string> list(const std::string& subdirectory) const;

    // Takes an exclusive lock on "daemon.lock" for the descriptor's life;
    // false when another process holds it.
    bool lockForThisProcess();

private:
    StateStore(UniqueFd directory, std::string path) : directory_(std::move(directory)), path_(std::move(path)) {}
    // The directory holding the name's file, and the file's own name.
    std::pair<UniqueFd, std::string> locate(const std::string& name, bool create) const;

    UniqueFd directory_;
    UniqueFd lock_;
    std::string path_;
};

}  // namespace torvane::psso::daemon
