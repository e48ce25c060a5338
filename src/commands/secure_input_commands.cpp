// The secure-input report for the pages, as the monitor keeps it.
#include "commands/arm_support.hpp"
#include "shortcut/secure_input/secure_input.hpp"

namespace bf::commands {

void add_secure_input_arms(Arms& arms) {
  (void)arms.add("get_secure_input_status", [](Call& c) -> Answer {
    auto si = c.need(c.parts().secure_input, "secureInputState");
    if (!si) return err(si.error());
    return answer((*si)->status());
  });
}

}  // namespace bf::commands
