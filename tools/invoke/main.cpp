// tools/invoke: starts the core on the virtual desktop and runs JSON-line commands.
//   invoke --data-dir DIR [--resources DIR] [--hub URL] [--catalog FILE] [--mic-rate HZ] [SCRIPT]
// The script (standard input without one) holds one JSON object per line; see invoke.hpp.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "base/log.hpp"
#include "tools/invoke/invoke.hpp"

int main(int argc, char** argv) {
  bf::invoke::Options o;
  std::string script;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "error: " << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--data-dir") o.data_dir = value();
    else if (a == "--resources") o.resource_dir = value();
    else if (a == "--hub") o.hub_url = value();
    else if (a == "--catalog") o.catalog = value();
    else if (a == "--mic-rate") o.mic_rate = static_cast<std::uint32_t>(std::stoul(value()));
    else if (a == "--help" || a == "-h") {
      std::cout << "usage: invoke --data-dir DIR [--resources DIR] [--hub URL] [--catalog FILE] [--mic-rate HZ] "
                   "[SCRIPT]\n";
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      std::cerr << "error: unknown option " << a << "\n";
      return 2;
    } else {
      script = a;
    }
  }
  if (o.data_dir.empty()) {
    std::cerr << "error: --data-dir is required\n";
    return 2;
  }
  bf::log::set_console_filter(bf::log::Filter::from_env(std::getenv("BF_LOG")));
  bf::log::set_console_stderr(true);
  if (script.empty()) return bf::invoke::run(o, std::cin, std::cout, std::cerr);
  std::ifstream in(script);
  if (!in) {
    std::cerr << "error: cannot read " << script << "\n";
    return 2;
  }
  return bf::invoke::run(o, in, std::cout, std::cerr);
}
