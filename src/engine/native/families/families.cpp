#include "engine/native/families/families.hpp"

#include "engine/native/transducer/parakeet.hpp"

namespace transcribe {

bool register_all_families() {
  bool ok = true;
  ok = parakeet::register_parakeet_arch() && ok;
  return ok;
}

}  // namespace transcribe
