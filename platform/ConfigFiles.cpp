#include "platform/ConfigFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/UniqueFd.h"

namespace torvane {
namespace {
// Far above any agent file (a property list or a token of a few hundred
// bytes); keeps a stray huge file from being read whole.
constexpr off_t maximumFileSize = off_t{1024} * 1024;
}  // namespace

std::optional<std::string> readWholeFile(const std::string& path) {
    // O_NONBLOCK: a FIFO planted at the path must not hang the reader in open().
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > maximumFileSize) return std::nullopt;
    std::string bytes;
    char buffer[8192];
    while (true) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
        if (static_cast<off_t>(bytes.size()) > maximumFileSize) return std::nullopt;
    }
    return bytes;
}

std::optional<PropertyListValue> FileSystemConfigFiles::readPropertyList(const std::string& path) {
    auto bytes = readWholeFile(path);
    if (!bytes) return std::nullopt;
    return PropertyList::parse(*bytes);
}

std::optional<std::string> FileSystemConfigFiles::readFile(const std::string& path) { return readWholeFile(path); }

}  // namespace torvane
