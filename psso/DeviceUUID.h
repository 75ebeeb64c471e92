#pragma once
// The machine's UUID for device registration.
#include <string>

namespace torvane::psso {

// The firmware's product UUID when readable, else the machine ID written as a
// UUID (8-4-4-4-12, lower case), else "". The paths are parameters for tests.
std::string deviceUUID(const std::string& productUUIDPath = "/sys/class/dmi/id/product_uuid",
                       const std::string& machineIDPath = "/etc/machine-id");

}  // namespace torvane::psso
