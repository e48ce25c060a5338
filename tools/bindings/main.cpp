// Writes (--write) or checks (--check, the default) the pages' typed bindings module,
// web/src/bindings.ts, from the core's descriptions. Run from the source tree's root, or give
// the root as the last argument.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "commands/bindings_ts.hpp"

int main(int argc, char** argv) {
  bool write = false;
  std::filesystem::path root = ".";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--write") write = true;
    else if (a == "--check") write = false;
    else root = a;
  }
  auto path = root / bf::commands::kBindingsPath;
  std::string text = bf::commands::generate_typescript_bindings();
  if (write) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    std::cout << "wrote " << path.string() << "\n";
    return 0;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  if (ss.str() != text) {
    std::cerr << path.string() << " is out of date: run bindings --write\n";
    return 1;
  }
  std::cout << path.string() << " is up to date\n";
  return 0;
}
