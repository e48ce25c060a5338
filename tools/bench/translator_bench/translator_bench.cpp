// The local engine's warm-up and request latency, through the real llama-server beside the
// executable with the tiny random-weight model:
//
//   translator_bench [--threads N] [--runs N]
//
// Prints the start time (spawn to our keyed health answer), the warm-up request (the small
// first request the warm-up sends), and the latency of a 20-word translation request, each
// also as a ratio to speaking those 20 words (8 s at 150 words a minute), with the load
// average of the machine at the end of the run.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "llm/translator/translator.hpp"
#include "tools/llm_fixture/llm_fixture.hpp"

namespace fs = std::filesystem;
using namespace bf;
using Secs = std::chrono::duration<double>;

namespace {

// The default settings over the bench's own data folder.
class BenchSettings final : public translator::TranslatorSettings {
 public:
  explicit BenchSettings(fs::path dir) : dir_(std::move(dir)) {}
  Result<fs::path> data_dir() override { return dir_; }
  settings::AppSettings read_settings() override { return {}; }
  void update_settings(const std::function<void(settings::AppSettings&)>&) override {}

 private:
  fs::path dir_;
};

}  // namespace

int main(int argc, char** argv) {
  int threads = 1, runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--threads") threads = std::stoi(argv[i + 1]);
    else if (a == "--runs") runs = std::max(1, std::stoi(argv[i + 1]));
  }
  log::set_console_filter(log::Filter::from_env("warn"));
  const fs::path data = fs::temp_directory_path() / fmt::format("bf-translator-bench-{}", ::getpid());
  fs::remove_all(data);
  fs::create_directories(data / "packs/translation");
  if (auto r = llm_fixture::write_tiny_llm(data / "packs/translation-bench-1.gguf"); !r) {
    std::cerr << r.error().full() << "\n";
    return 1;
  }
  translator::PackManifest m{"b10809", {}, "", "translation-bench-1", "translation-bench-1.gguf", "t"};
  std::ofstream(data / "packs/translation/pack.json") << translator::manifest_json(m).value();

  translator::TranslatorConfig c;
  c.settings = std::make_shared<BenchSettings>(data);
  c.port = 18794;
  c.threads = threads;
  auto tr = translator::Translator::create(std::move(c));
  if (!tr->find_llama_server()) {
    std::cerr << "no llama-server beside this executable (run scripts/setup and build)\n";
    return 1;
  }
  const double speech = 20.0 / 150.0 * 60.0;

  auto t0 = std::chrono::steady_clock::now();
  tr->prewarm("setting");
  if (!tr->wait_for_warmups(std::chrono::seconds(240)) || !tr->first_request_time()) {
    std::cerr << "the warm-up did not finish\n";
    return 1;
  }
  const double warm_total = Secs(std::chrono::steady_clock::now() - t0).count();
  const double first = Secs(*tr->first_request_time()).count();
  const double start = warm_total - first;

  const std::string text =
      "Good morning everyone, I will be about five minutes late to the meeting because my train is running behind "
      "today.";
  std::vector<double> lat;
  for (int i = 0; i < runs; ++i) {
    auto a = std::chrono::steady_clock::now();
    auto r = tr->translate_with_timeout(text, "German");
    if (!r) {
      std::cerr << "request failed: " << r.error().full() << "\n";
      return 1;
    }
    lat.push_back(Secs(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(lat.begin(), lat.end());
  const double median = lat[lat.size() / 2];
  tr->stop_server();
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  fmt::print("server start (spawn to keyed health): {:.3f} s  ({:.3f} x speaking 20 words)\n", start, start / speech);
  fmt::print("warm-up request (13 chars, 24 tokens): {:.3f} s  ({:.3f} x)\n", first, first / speech);
  fmt::print("warm-up total: {:.3f} s  ({:.3f} x)\n", warm_total, warm_total / speech);
  fmt::print("20-word request, median of {}: {:.3f} s  ({:.3f} x; min {:.3f}, max {:.3f})\n", runs, median,
             median / speech, lat.front(), lat.back());
  fmt::print("server threads {}, load average {}\n", threads, load);
  fs::remove_all(data);
  return 0;
}
