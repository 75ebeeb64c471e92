#pragma once
// Where downloads go and under which name. WebKit deletes a file it is told
// not to overwrite, so it never gets a path that exists: each download is
// written inside a private directory in the Downloads folder and moved to its
// numbered name with renameat2(RENAME_NOREPLACE), which never replaces a file.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/UniqueFd.h"

namespace torvane::DownloadFiles {

constexpr int maximumNumberedAlternatives = 999;
constexpr std::string_view fallbackName = "download";

// The Downloads folder: the XDG one when it is a directory, else ~/Downloads
// when that is; no value when neither exists.
std::optional<std::string> downloadsFolder(const std::optional<std::string>& xdgDownloadDir,
                                           const std::optional<std::string>& home);

// The last path component of the suggested name, or "download" when that is
// empty, "." or "..".
std::string fileName(std::string_view suggested);

// The name tried at attempt i: the name itself for 0, "stem (i).ext" for 1 to 999.
std::string numberedName(std::string_view name, int i);

// The first of the names that does not exist in the folder now; no value when
// all 1000 are taken.
std::optional<std::string> firstFreeName(const std::string& folder, std::string_view name);

constexpr std::string_view privateDirectoryPrefix = ".torvane-download-";

// A download's private directory, locked (flock) for as long as this lives:
// a directory nobody holds was left by a program that died mid-download.
struct PrivateDirectory {
    std::string path;
    UniqueFd lock;
};

// A new private directory inside the folder (mode 0700), locked; no value on failure.
std::optional<PrivateDirectory> makePrivateDirectory(const std::string& folder);

// Removes the private directories in the folder that no running download
// holds (ours: this user's, named as makePrivateDirectory names them, real
// directories, not links), with what is left in them. Returns how many.
int removeStalePrivateDirectories(const std::string& folder);

// Why a download could not be put in its place, as the log line says it.
struct Failure {
    std::string description;
};

// Moves the finished file into the folder under the first free numbered name,
// never replacing a file; the path it now has, or why not: every name is taken,
// or the system's reason the move failed (the file is then removed).
std::variant<std::string, Failure> placeFile(const std::string& finishedFile, const std::string& folder,
                                             std::string_view name);

// The log text when every numbered name is taken.
std::string everyNameTaken(std::string_view name);

// Removes the private directory and what is left in it (WebKit's partial file).
void removePrivateDirectory(const std::string& directory);

}  // namespace torvane::DownloadFiles
