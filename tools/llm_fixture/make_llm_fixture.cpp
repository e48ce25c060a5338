// Writes the tiny random-weight language model: make_llm_fixture <out.gguf>
#include <iostream>

#include "tools/llm_fixture/llm_fixture.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_llm_fixture <out.gguf>\n";
    return 2;
  }
  auto r = bf::llm_fixture::write_tiny_llm(argv[1]);
  if (!r) {
    std::cerr << r.error().full() << "\n";
    return 1;
  }
  return 0;
}
