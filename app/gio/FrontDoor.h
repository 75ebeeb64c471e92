#pragma once
// The dock application's front door: the object that owns the application's
// name on the session bus. Owning the name is what makes an instance the
// primary one, atomically: of two launches at the same moment exactly one
// gets it. A later launch finds the name taken and hands its request over the
// bus (GApplication's Open with the deep link, or Activate) before the toolkit
// module is even loaded, then ends.
//
// It lives in a small module of its own (GIO only, see app/CMakeLists.txt), so
// that neither the notify command nor a handing-over launch pays for GTK.
// Only C types cross the module boundary.

namespace torvane::FrontDoor {

inline constexpr const char* moduleName = "torvane-instance.so";
inline constexpr const char* startEntryPoint = "torvane_instance_start";

// Object data on the front door (a GApplication): the startup-notification id
// or activation token of the launch whose Activate or Open is being emitted, so
// that the window can be presented with the launcher's permission to take focus.
inline constexpr const char* startupIdKey = "torvane-startup-id";
// The same for a Wayland activation token (XDG_ACTIVATION_TOKEN).
inline constexpr const char* activationTokenKey = "torvane-activation-token";

enum class Start : int {
    primary = 0,     // *application is the front door, owned by the caller
    handedOver = 1,  // another instance has the request; end with status 0
    declined = 2,    // a bus activation that found the name taken; end with status 0
};

// forwardURL: a deep link already checked to be of the application's scheme,
// or null. background: started at login (a second such launch does not bring
// the first one forward). busService: started by D-Bus activation.
using StartFunction = int (*)(const char* applicationId, const char* forwardURL, int background, int busService,
                              void** application);

}  // namespace torvane::FrontDoor
