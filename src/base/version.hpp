// The application's own version text, the one place it is written.
#pragma once

#include <string_view>

namespace bf {

inline constexpr std::string_view kAppVersion = "1.9.2";

}  // namespace bf
