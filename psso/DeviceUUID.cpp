#include "psso/DeviceUUID.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace torvane::psso {
namespace {

std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return {};
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    return line;
}

bool isUUID(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

}  // namespace

std::string deviceUUID(const std::string& productUUIDPath, const std::string& machineIDPath) {
    // Readable by root only on most systems; the host runs as root.
    std::string product = firstLine(productUUIDPath);
    if (isUUID(product)) return product;
    std::string machine = firstLine(machineIDPath);
    if (machine.size() != 32) return {};
    for (char c : machine) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    }
    return machine.substr(0, 8) + "-" + machine.substr(8, 4) + "-" + machine.substr(12, 4) + "-" +
           machine.substr(16, 4) + "-" + machine.substr(20);
}

}  // namespace torvane::psso
