#pragma once
// The host's state directory: owner-only permissions, files written atomically
// (temporary file, fsync, rename) with mode 0600.
#include <optional>
#include <stdexcept>
#include <string>

namespace torvane::psso::host {

class StateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class StateDirectory {
public:
    // Creates the directory (mode 0700) when missing. Throws StateError when it
    // is not a directory, not ours, or open to group or others.
    explicit StateDirectory(std::string path);

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // The file's bytes; nothing when it does not exist. Throws StateError when
    // it is not a regular file of ours or others may read or write it.
    std::optional<std::string> read(const std::string& name) const;
    void write(const std::string& name, const std::string& bytes) const;
    // Creates a subdirectory (0700) when missing, with the same checks.
    void makeSubdirectory(const std::string& name) const;

private:
    std::string path_;
};

// Refuses a directory or file that is not owned by us or that group or others may use.
void checkOwnerOnly(const std::string& path, bool directory);

}  // namespace torvane::psso::host
