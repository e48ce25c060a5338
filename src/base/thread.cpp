#include "base/thread.hpp"

#include <pthread.h>

namespace bf {

void set_thread_name(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::thread spawn_named(std::string name, std::function<void()> fn) {
  return std::thread([name = std::move(name), fn = std::move(fn)] {
    set_thread_name(name);
    fn();
  });
}

}  // namespace bf
