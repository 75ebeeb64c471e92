#pragma once
// The machine's UUID for device registration.
#include <string>

namespace torvane::psso {

// The firmware's product UUID when readable (as the firmware writes it), else
// an identifier derived from the machine ID for this application alone, as
// machine-id(5) asks (the machine ID itself is never sent): the construction
// of systemd's sd_id128_get_machine_app_specific with our application ID,
// written as a UUID (8-4-4-4-12, lower case). "" when neither can be read.
// The paths are parameters for tests.
std::string deviceUUID(const std::string& productUUIDPath = "/sys/class/dmi/id/product_uuid",
                       const std::string& machineIDPath = "/etc/machine-id");

// The application-specific ID of a machine ID (32 hexadecimal digits), or ""
// when it is not one.
std::string applicationSpecificMachineUUID(const std::string& machineID);

}  // namespace torvane::psso
