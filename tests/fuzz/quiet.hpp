// Fuzz targets run millions of inputs: the app's log outputs are turned off once (the
// engine targets also silence the engine's own log).
#pragma once

#include "base/log.hpp"

namespace bf::fuzz {

inline bool quiet() {
  static const bool once = [] {
    bf::log::set_console_filter(bf::log::Filter(std::vector<bf::log::Directive>{{"", bf::log::Level::off}}));
    bf::log::LOG_LEVEL_FILTER = 0;
    return true;
  }();
  return once;
}

}  // namespace bf::fuzz
