// Named, owned threads: every long-lived thread has a name (shown by the debugger and ps)
// and an owner that stops and joins it.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace bf {

// Starts `fn` on a new thread named `name` (cut to the 15 bytes the kernel keeps).
std::thread spawn_named(std::string name, std::function<void()> fn);

// Sets the calling thread's name.
void set_thread_name(const std::string& name);

}  // namespace bf
