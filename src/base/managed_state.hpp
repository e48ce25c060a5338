// The application's managed state: one shared value per type, registered at start-up and
// looked up by type wherever it is needed (the command layer, the threads, the handlers).
// Registering a type that is already there keeps the first value.
#pragma once

#include <any>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace bf {

class ManagedState {
 public:
  // Stores `value` unless a value of type T is already there; gives the one kept.
  template <class T>
  std::shared_ptr<T> manage(std::shared_ptr<T> value) {
    std::lock_guard g(mu_);
    auto [it, inserted] = values_.try_emplace(std::type_index(typeid(T)), value);
    return std::static_pointer_cast<T>(it->second);
  }
  // The value of type T, or null when none was registered.
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard g(mu_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace bf
