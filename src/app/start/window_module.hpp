// The window module: the windowed application as a shared module beside the executable. The
// executable loads it only for a windowed run, so that a headless run maps none of the
// desktop's libraries (GTK, WebKitGTK, GStreamer and theirs: some 200, a quarter of a second
// before main).
#pragma once

namespace bf::app {

inline constexpr const char* kWindowModuleFile = "brook-fen-window.so";
// The module's entry: int (int argc, char** argv), the windowed process's main.
inline constexpr const char* kWindowModuleEntry = "brook_fen_window_main";

// Loads the module (found where the executable's libraries are) and runs its entry; the exit
// status, or 1 with the loader's reason on stderr when the module cannot be loaded.
int run_window_module(int argc, char** argv);

}  // namespace bf::app
