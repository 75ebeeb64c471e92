#pragma once
// Hands a saved file to the desktop: to the default application of its type
// when one is registered for that very type, else to the file manager, which
// shows it selected in its folder (org.freedesktop.FileManager1.ShowItems on
// the session bus), else to whatever opens the folder.
#include <string>

namespace torvane::gtk {

namespace FileHandover {

enum class Route { handler, fileManager, folder };

// `contentType` is named, not guessed from the file: a type the desktop does
// not know (a configuration profile reads as XML) must not reach the handler
// of the type it resembles. `done` (optional) learns the route taken, on the
// main thread, once the file manager has answered or failed.
void open(const std::string& path, const std::string& contentType, void (*done)(Route, void*) = nullptr,
          void* data = nullptr);

}  // namespace FileHandover

}  // namespace torvane::gtk
