// The start function through the real executable: where data and the log go, the console
// filter, and the hand-over of a second launch.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>
#include <chrono>
#include <thread>

#include "app/subprocess.hpp"
#include "fixtures/remove_at_exit.hpp"

namespace {

namespace fs = std::filesystem;
const std::string kExe = BF_BINARY_DIR "/bin/brook-fen";

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: the socket path inside must fit a Unix socket address.
    static int serial = 0;
    dir = fs::temp_directory_path() / ("bf-run-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
    bf::test::remove_settled(dir);
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "runtime");
    fs::permissions(dir / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    env = {"HOME=" + (dir / "home").string(), "XDG_DATA_HOME=" + (dir / "data").string(),
           "XDG_STATE_HOME=" + (dir / "state").string(), "XDG_RUNTIME_DIR=" + (dir / "runtime").string(), "BF_PLATFORM=virtual"};
  }
  void TearDown() override { bf::test::remove_settled(dir); }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> with(std::vector<std::string> extra) const {
    auto e = env;
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  fs::path dir;
  std::vector<std::string> env;
};

// The engine's own lines carry the binding's target.
const std::regex kLine(R"(^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[(brook_fen_lib|transcribe_native)(::[a-z_]+)*\]\[(ERROR|WARN|INFO|DEBUG|TRACE)\] .+$)");

TEST_F(RunTest, WithoutMarkerTheLogLiesInTheXdgStateFolder) {
  auto r = bf::test::run_process({kExe, "--transcribe-file", "missing.wav", "--model", "x"}, env);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");  // a headless run's console is stderr
  EXPECT_NE(r.err.find("error: cannot open missing.wav: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("[portable]"), std::string::npos);
  std::string log = slurp(dir / "state" / "com.brookfen.app" / "logs" / "brook-fen.log");
  ASSERT_FALSE(log.empty());
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(std::regex_match(line, kLine)) << line;
}

TEST_F(RunTest, PortableMarkerMovesTheLogUnderData) {
  fs::path usb = dir / "usb";
  fs::create_directories(usb);
  fs::copy_file(kExe, usb / "brook-fen");
  std::ofstream(usb / "portable") << "Brook Fen Portable Mode\n";
  // The copy finds the build's shared libraries through the loader path.
  auto r = bf::test::run_process({(usb / "brook-fen").string(), "--transcribe-file", "x.wav"},
                                 with({"LD_LIBRARY_PATH=" BF_BINARY_DIR "/bin"}));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.find("[portable] data dir: " + (usb / "Data").string() + "\n"), 0u) << r.err;
  EXPECT_TRUE(fs::is_regular_file(usb / "Data" / "logs" / "brook-fen.log"));
  EXPECT_FALSE(fs::exists(dir / "state"));
  EXPECT_FALSE(fs::exists(dir / "data"));
}

bool wait_for(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

// The desktop's libraries come with the window module, which only a windowed run loads.
TEST_F(RunTest, AHeadlessRunMapsNoneOfTheDesktopsLibraries) {
  const std::vector<std::string> desktop = {"libgtk-3.so", "libwebkit2gtk-4.1.so", "libgstreamer-1.0.so", "libX11.so",
                                            "brook-fen-window.so"};
  // What the dynamic loader opened in the processes that wrote into a folder (LD_DEBUG=files).
  auto loaded_files = [](const fs::path& folder) {
    std::string all;
    for (const auto& e : fs::directory_iterator(folder)) all += slurp(e.path());
    return all;
  };
  fs::create_directories(dir / "ld-headless");
  auto r = bf::test::run_process({kExe, "--list-devices"},
                                 with({"LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + (dir / "ld-headless" / "ld").string()}));
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string headless = loaded_files(dir / "ld-headless");
  EXPECT_NE(headless.find("/libggml-cpu-"), std::string::npos) << "the engine's libraries are there";
  for (const auto& lib : desktop) EXPECT_EQ(headless.find(lib), std::string::npos) << lib;

  fs::create_directories(dir / "ld-windowed");
  fs::path log = dir / "state" / "com.brookfen.app" / "logs" / "brook-fen.log";
  {
    bf::test::Background windowed({kExe}, with({"LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + (dir / "ld-windowed" / "ld").string()}),
                                  (dir / "windowed.out").string());
    ASSERT_TRUE(wait_for([&] { return slurp(log).find("windowed start complete on the virtual shell") != std::string::npos; }))
        << slurp(dir / "windowed.out");
    EXPECT_EQ(windowed.stop(SIGTERM), 0);
  }
  const std::string windowed = loaded_files(dir / "ld-windowed");
  for (const auto& lib : desktop) EXPECT_NE(windowed.find(lib), std::string::npos) << lib;
}

// A program folder without the module still does headless work; a windowed start names the
// missing file.
TEST_F(RunTest, WithoutTheWindowModuleAWindowedStartSaysWhy) {
  fs::path prog = dir / "prog", libs = dir / "libs";
  fs::create_directories(prog);
  fs::create_directories(libs);
  fs::copy_file(kExe, prog / "brook-fen");
  for (const auto& e : fs::directory_iterator(BF_BINARY_DIR "/bin")) {
    const auto name = e.path().filename().string();
    if (name.find(".so") != std::string::npos && name != "brook-fen-window.so") fs::create_symlink(e.path(), libs / name);
  }
  const auto env_libs = with({"LD_LIBRARY_PATH=" + libs.string()});
  auto windowed = bf::test::run_process({(prog / "brook-fen").string()}, env_libs);
  EXPECT_EQ(windowed.status, 1);
  EXPECT_EQ(windowed.err,
            "error: the windowed application cannot start: brook-fen-window.so: cannot open shared object file: No such "
            "file or directory\n");
  auto headless = bf::test::run_process({(prog / "brook-fen").string(), "--transcribe-file", "missing.wav"}, env_libs);
  EXPECT_EQ(headless.status, 2);
  EXPECT_NE(headless.err.find("error: cannot open missing.wav: "), std::string::npos) << headless.err;
}

TEST_F(RunTest, PortableWindowedRunReadsItsSettingsFromData) {
  fs::path usb = dir / "usb";
  fs::create_directories(usb / "Data");
  fs::copy_file(kExe, usb / "brook-fen");
  std::ofstream(usb / "portable") << "Brook Fen Portable Mode";
  // A portable folder carries the program's resources beside it.
  fs::create_directory_symlink(BF_SOURCE_DIR "/resources", usb / "resources");
  std::ofstream(usb / "Data" / "settings_store.json") << R"({"settings": {"onboarding_completed": true}})";
  fs::path sock = dir / "runtime" / "com.brookfen.app" / "instance.sock";
  fs::path log = usb / "Data" / "logs" / "brook-fen.log";
  {
    bf::test::Background first({(usb / "brook-fen").string()}, with({"LD_LIBRARY_PATH=" BF_BINARY_DIR "/bin"}),
                               (dir / "first.out").string());
    ASSERT_TRUE(wait_for([&] { return slurp(log).find("windowed start complete on the virtual shell") != std::string::npos; }))
        << slurp(dir / "first.out");
    EXPECT_TRUE(fs::exists(sock));
    EXPECT_EQ(first.stop(SIGINT), 0);
  }
  // Hidden start (the default), tray on, onboarding done: Accessory.
  EXPECT_NE(slurp(log).find("[brook_fen_lib][INFO] Starting hidden with tray available: launching as Accessory"),
            std::string::npos)
      << slurp(log);
  EXPECT_FALSE(fs::exists(dir / "state"));
  EXPECT_FALSE(fs::exists(dir / "data"));

  // --no-tray keeps the default policy.
  bf::test::Background again({(usb / "brook-fen").string(), "--no-tray"},
                             with({"LD_LIBRARY_PATH=" BF_BINARY_DIR "/bin"}), (dir / "again.out").string());
  ASSERT_TRUE(wait_for([&] {
    auto text = slurp(log);
    auto first_serving = text.find("windowed start complete on the virtual shell");
    return first_serving != std::string::npos && text.find("windowed start complete on the virtual shell", first_serving + 1) != std::string::npos;
  }));
  EXPECT_EQ(again.stop(SIGTERM), 0);
  auto text = slurp(log);
  auto second_start = text.rfind("Brook Fen starting (windowed run)");
  ASSERT_NE(second_start, text.find("Brook Fen starting (windowed run)"));
  EXPECT_EQ(text.find("launching as Accessory", second_start), std::string::npos) << text;
}

TEST_F(RunTest, ConsoleFollowsBfLog) {
  const std::string cli_line = "[brook_fen_lib::cli][DEBUG] command line: --list-models";
  const std::string run_line = "[brook_fen_lib][INFO] Brook Fen starting (headless run)";
  struct Case {
    std::vector<std::string> env;
    bool cli, run;
  };
  const std::vector<Case> cases = {
      {{}, false, true},
      {{"BF_LOG=  "}, false, true},
      {{"BF_LOG=brook_fen_lib::cli=trace"}, true, false},
      {{"BF_LOG=debug"}, true, true},
      {{"BF_LOG=a/b/c"}, false, true},          // two "/": ignored
      {{"BF_LOG=brook_fen_lib=loud"}, false, true},  // no such level: ignored
      {{"BF_LOG=brook_fen_lib=off"}, false, false},
  };
  for (const auto& c : cases) {
    auto r = bf::test::run_process({kExe, "--list-models"}, with(c.env));
    std::string name = c.env.empty() ? "unset" : c.env[0];
    EXPECT_EQ(r.err.find(cli_line) != std::string::npos, c.cli) << name << "\n" << r.err;
    EXPECT_EQ(r.err.find(run_line) != std::string::npos, c.run) << name << "\n" << r.err;
  }
  // The file keeps its own level whatever the console shows.
  EXPECT_NE(slurp(dir / "state" / "com.brookfen.app" / "logs" / "brook-fen.log").find(run_line), std::string::npos);
}

// A headless run names the compute devices first, as the windowed one does from a thread.
TEST_F(RunTest, AHeadlessRunLogsItsComputeDevices) {
  auto r = bf::test::run_process({kExe, "--list-models"}, with({"BF_LOG=info"}));
  EXPECT_EQ(r.status, 0) << r.err;
  // Masked, as every record is: the engine's name goes out as its code.
  EXPECT_NE(r.err.find("e12 initialized with "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("transcribe-native"), std::string::npos) << r.err;
}

// A windowed run that starts and is ended by SIGTERM logs no error on its way out.
TEST_F(RunTest, AWindowedRunEndedBySigtermLogsNoError) {
  fs::path out = dir / "quiet.out";
  bf::test::Background first({kExe}, env, out.string());
  ASSERT_TRUE(first.running());
  fs::path log = dir / "state" / "com.brookfen.app" / "logs" / "brook-fen.log";
  ASSERT_TRUE(wait_for([&] { return slurp(log).find("windowed start complete") != std::string::npos; })) << slurp(out);
  EXPECT_EQ(first.stop(SIGTERM), 0);
  const std::string text = slurp(log);
  EXPECT_NE(text.find("the event loop ended"), std::string::npos) << text;
  EXPECT_EQ(text.find("][ERROR]"), std::string::npos) << text;
}

TEST_F(RunTest, SecondLaunchHandsItsWordsToTheFirstAndExits) {
  fs::path out = dir / "first.out";
  bf::test::Background first({kExe}, env, out.string());
  ASSERT_TRUE(first.running());
  fs::path sock = dir / "runtime" / "com.brookfen.app" / "instance.sock";
  ASSERT_TRUE(wait_for([&] { return fs::exists(sock); }));

  auto bad = bf::test::run_process({kExe, "--toggle-transcriptoin"}, env);
  EXPECT_EQ(bad.status, 2);
  auto second = bf::test::run_process({kExe, "--toggle-transcription", "--debug"}, env, dir.string());
  EXPECT_EQ(second.status, 0) << second.err;
  // A headless launch runs beside the instance instead of handing over.
  auto headless = bf::test::run_process({kExe, "--list-devices"}, env);
  EXPECT_EQ(headless.status, 0);

  fs::path log = dir / "state" / "com.brookfen.app" / "logs" / "brook-fen.log";
  const std::string want = "second launch in " + dir.string() + ": " + kExe + " --toggle-transcription --debug";
  wait_for([&] { return slurp(log).find(want) != std::string::npos; });
  std::string text = slurp(log);
  EXPECT_NE(text.find(want), std::string::npos) << text;
  EXPECT_EQ(text.find("toggle-transcriptoin"), std::string::npos);
  EXPECT_EQ(text.find("second launch in " + dir.string() + ": " + kExe + " --list-devices"), std::string::npos);

  EXPECT_EQ(first.stop(SIGTERM), 0);
  EXPECT_FALSE(fs::exists(sock));
  // Without a marker the settings live in the XDG data folder.
  EXPECT_TRUE(fs::is_regular_file(dir / "data" / "com.brookfen.app" / "settings_store.json"));
}

// SIGUSR2 and a second launch with --toggle-transcription drive the running instance's
// dictation: the first starts one on the virtual microphone, the second stops it.
TEST_F(RunTest, SignalAndSecondLaunchStartAndStopADictation) {
  fs::path out = dir / "first.out";
  bf::test::Background first({kExe, "--debug"}, env, out.string());
  ASSERT_TRUE(first.running());
  fs::path log = dir / "state" / "com.brookfen.app" / "logs" / "brook-fen.log";
  ASSERT_TRUE(wait_for([&] { return slurp(log).find("windowed start complete") != std::string::npos; })) << slurp(out);
  auto has = [&](const std::string& s) { return slurp(log).find(s) != std::string::npos; };

  ::kill(first.pid(), SIGUSR2);
  EXPECT_TRUE(wait_for([&] { return has("Recording request accepted"); })) << slurp(log);
  EXPECT_TRUE(has("[brook_fen_lib::signal_handle][DEBUG] Received SIGUSR2"));
  EXPECT_TRUE(has("TranscribeAction::start called for binding: transcribe"));

  auto second = bf::test::run_process({kExe, "--toggle-transcription"}, env, dir.string());
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(wait_for([&] { return has("TranscribeAction::stop called for binding: transcribe"); })) << slurp(log);
  // The virtual microphone delivered nothing: the task ends without a history entry.
  EXPECT_TRUE(wait_for([&] { return has("Recording produced no audio samples; skipping persistence"); }));
  EXPECT_EQ(first.stop(SIGTERM), 0);
}

}  // namespace
