#pragma once
// Reading the files another program leaves for us (property lists, small text
// files). The shipped program reads the real file system; the interface keeps
// the service free of how that is done.
#include <optional>
#include <string>

#include "platform/PropertyList.h"

namespace torvane {

class ConfigFiles {
public:
    virtual ~ConfigFiles() = default;
    // No value when the file cannot be read or is not a property list.
    virtual std::optional<PropertyListValue> readPropertyList(const std::string& path) = 0;
    // The whole file's bytes; no value when it cannot be read.
    virtual std::optional<std::string> readFile(const std::string& path) = 0;
};

class FileSystemConfigFiles final : public ConfigFiles {
public:
    std::optional<PropertyListValue> readPropertyList(const std::string& path) override;
    std::optional<std::string> readFile(const std::string& path) override;
};

// Reads a regular file whole (bounded: agent files are small).
std::optional<std::string> readWholeFile(const std::string& path);

}  // namespace torvane
