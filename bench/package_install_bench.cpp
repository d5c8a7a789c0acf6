// A first start from a classroom package, timed and counted: the image (IMAGE bytes,
// default 1 GB) and the model (MODEL bytes, default 2 GB) on a tmpfs, loaded and copied
// through the Podman stand-in, which reads its standard input as real Podman's remote
// client does, into a volume on the same tmpfs.
//
// The package's promise is "each file read once, at the speed of that read", and so:
// - bytes the launcher reads from the package's two files per first start (every read
//   call of its code counted, read_counter_linux.cpp) ÷ their size: goal 1.00. Podman
//   reads only the pipe the launcher writes, never the files;
// - from tmpfs: the time from the notice "Kontrollerer klassepakken …" to the model
//   listed by the server ÷ the time of one `sha256sum` of the same two files: goal at
//   most 1.5 ×;
// - at a stick's speed: the same start with every read of the package paced at
//   150 MB/s, as a USB 3 stick reads (the pacing is in read_counter_linux.cpp), ÷ the
//   time of one read of the two files through the same pacing: goal at most 1.10 ×.
// Each round measures all four, the start and its floor in turns, the order turned
// round every other round, so that a busy machine slows both alike; each round first
// prints the load average. The peak resident size of the process (the launcher's code;
// the stand-ins and sha256sum are other processes) after each round shows whether
// memory stays flat.
//
//   cmake --build --preset dev --target package_install_bench fjelltavlaren-installer
//   build/dev/bench/package_install_bench [ROUNDS [IMAGE MODEL]]
//
// Linux only (the read counter). Needs about 2 × (IMAGE + MODEL) free
// in /dev/shm. Prints each round and the medians, PASS or FAIL; exit 1 on FAIL, 2 when a
// start itself went wrong.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "bench/read_counter.hpp"
#include "bench/rss.hpp"
#include "bridge/desktop.hpp"
#include "bridge/runner.hpp"
#include "classroom/file_check.hpp"
#include "classroom/package_index.hpp"
#include "classroom/package_search.hpp"
#include "modelserver/ollama_client.hpp"
#include "modelserver/provisioning.hpp"
#include "runtime/paths.hpp"
#include "runtime/run_log.hpp"
#include "testing/support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using wall = std::chrono::system_clock;

double secondsSinceEpoch(wall::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long long sizeOf(const std::string& path) {
  std::error_code ec;
  return static_cast<long long>(fs::file_size(path, ec));
}

// pakke.json for the two files as they lie.
bool writeIndex(const std::string& pkg) {
  classroom::packageIndex index;
  index.Format = 1;
  auto sum = [](const std::string& path, classroom::fileSum& out) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    out = classroom::sumOfFile(fd.get());
    return !out.err;
  };
  classroom::fileSum image, model;
  if (!sum(pkg + "/ollama-amd64.tar", image) || !sum(pkg + "/llama3.2.tar", model)) return false;
  index.Images.push_back({.Reference = "docker.io/ollama/ollama",
                          .Arch = "amd64",
                          .File = "ollama-amd64.tar",
                          .Bytes = image.bytes,
                          .Sha256 = image.sha256});
  index.Model = classroom::packageModel{
      .Name = "llama3.2", .File = "llama3.2.tar", .Bytes = model.bytes, .Sha256 = model.sha256};
  testsupport::writeFile(pkg + "/pakke.json", classroom::encodePackageIndex(index));
  return true;
}

struct startFigures {
  bool ok = false;
  double seconds = 0;  // "Kontrollerer klassepakken …" to the model listed
  long long bytesRead = 0;
};

// When the first "Kontrollerer klassepakken …" notice was asked for, by the record of
// the osascript stand-in; 0 when there is none.
double firstCheckNotice(const std::string& record) {
  for (const auto& call : testsupport::readJsonLines(record)) {
    if (call["tool"] != "osascript" || call["argv"].size() != 3) continue;
    if (call["argv"][2] == "Kontrollerer klassepakken …") return call["time"].get<double>();
  }
  return 0;
}

startFigures firstStart(const std::string& work, const std::string& pkg, int port) {
  startFigures r;
  (void)bridge::runQuiet(20s, "podman", {"stop", "ollama"});  // the last round's server
  fs::remove_all(work + "/podman-volumes");
  fs::remove(work + "/record");
  fs::remove(work + "/log");
  testsupport::writeFile(work + "/state.json", R"({"machines": [{"Name": "podman-machine-default",
      "Running": true}], "volumes": ["ollama_storage"], "images": []})");
  if (!runtime::openRunLog(work + "/log")) return r;
  classroom::packageSearch package({pkg});
  modelserver::ollamaClient server("http://127.0.0.1:" + std::to_string(port));
  const long long before = bench::countedBytesRead();
  base::error err = modelserver::startOllamaInPodman(server, {.probePause = 50ms}, &package);
  if (!err) err = server.ensureModel(&package);
  const double end = secondsSinceEpoch(wall::now());
  r.bytesRead = bench::countedBytesRead() - before;
  runtime::closeRunLog();
  const std::string log = testsupport::readFile(work + "/log");
  const double start = firstCheckNotice(work + "/record");
  if (err || start == 0 || log.find("Klassepakken kunne ikke brukes") != std::string::npos ||
      log.find("Laster ned") != std::string::npos) {
    std::fprintf(stderr, "the start from the package failed: %s\n%s\n",
                 err ? err.message().c_str() : "", log.c_str());
    return r;
  }
  r.seconds = end - start;
  r.ok = true;
  return r;
}

// As a USB 3 stick reads.
constexpr double kStickBytesPerSecond = 150e6;

double secondsOf(const std::function<bool()>& work, bool& ok) {
  const auto t0 = std::chrono::steady_clock::now();
  ok = work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The files read once through this process's read(), as the launcher reads them, and
// so through the same pacing; the bytes go nowhere.
bool readThrough(const std::vector<std::string>& files) {
  std::vector<char> buf(256 * 1024);
  for (const std::string& path : files) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    ssize_t got;
    while ((got = ::read(fd.get(), buf.data(), buf.size())) > 0) {
    }
    if (got < 0) return false;
  }
  return true;
}

std::string loadAverage() {
  std::array<double, 3> load{};
  if (::getloadavg(load.data(), 3) != 3) return "?";
  return fmt::format("{:.2f} {:.2f} {:.2f}", load[0], load[1], load[2]);
}

// Processor seconds so far of this process and of the children it has reaped (the
// stand-ins, the container's tar, tee and sha256sum, the floor's sha256sum): on a busy
// machine the wall clock says more about the others than about the start.
double processorSeconds() {
  auto of = [](int who) {
    rusage u{};
    ::getrusage(who, &u);
    auto s = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return s(u.ru_utime) + s(u.ru_stime);
  };
  return of(RUSAGE_SELF) + of(RUSAGE_CHILDREN);
}

// One start and its floor, in the order given.
struct timings {
  double start = 0;
  double floor = 0;
  long long bytesRead = 0;
  double startCpu = 0;  // processor seconds, this process and every child it reaped
  double floorCpu = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const long long imageBytes = argc > 3 ? std::atoll(argv[2]) : 1'000'000'000LL;
  const long long modelBytes = argc > 3 ? std::atoll(argv[3]) : 2'000'000'000LL;
  char dir[] = "/dev/shm/fjt-package-install-XXXXXX";
  if (!::mkdtemp(dir)) return 2;
  const std::string work = dir;
  const std::string pkg = work + "/stick/Fjelltavlaren-pakke";
  const std::string tools = testsupport::testingDir() + "/fake_tools";
  bridge::runDesktopToolsFrom(tools);
  const int port = testsupport::freeLoopbackPort();
  testsupport::ScopedEnv path("PATH", tools + ":/usr/bin:/bin");
  testsupport::ScopedEnv home("HOME", work + "/home");
  testsupport::ScopedEnv record("FAKE_RECORD", work + "/record");
  testsupport::ScopedEnv state("FAKE_PODMAN_STATE", work + "/state.json");
  testsupport::ScopedEnv scenario("FAKE_PODMAN_SCENARIO", work + "/podman.json");
  testsupport::ScopedEnv answers("FAKE_DIALOG_ANSWERS", work + "/answers");
  testsupport::ScopedEnv ui("FAKE_UI_SOCKET", std::nullopt);
  // Last in, first out: the server stopped while the stand-ins' variables still stand.
  struct cleanup {
    std::string dir;
    ~cleanup() {
      (void)bridge::runQuiet(20s, "podman", {"stop", "ollama"});
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } removeAfter{work};
  fs::create_directories(runtime::supportDir());
  testsupport::writeFile(work + "/ollama.json", R"({"models": []})");
  testsupport::writeFile(
      work + "/podman.json",
      fmt::format(R"({{"ollama": {{"port": {}, "scenario": "{}", "lifetime": 900}}}})", port,
                  work + "/ollama.json"));

  std::printf("writing the package: image %lld bytes, model %lld bytes, in %s …\n", imageBytes,
              modelBytes, work.c_str());
  std::fflush(stdout);
  const std::string make =
      fmt::format("{} {}/../bench/package_install/make_package.py '{}' {} {}",
                  testsupport::python(), testsupport::testingDir(), pkg, imageBytes, modelBytes);
  if (std::system(make.c_str()) != 0 || !writeIndex(pkg)) return 2;
  if (!bench::countReadsOf(pkg + "/ollama-amd64.tar") ||
      !bench::countReadsOf(pkg + "/llama3.2.tar"))
    return 2;
  const long long total = sizeOf(pkg + "/ollama-amd64.tar") + sizeOf(pkg + "/llama3.2.tar");
  const std::string sha256sum =
      fmt::format("sha256sum '{0}/ollama-amd64.tar' '{0}/llama3.2.tar' > /dev/null", pkg);
  if (std::system(sha256sum.c_str()) != 0) return 2;  // the files in the page cache for both

  const std::vector<std::string> files{pkg + "/ollama-amd64.tar", pkg + "/llama3.2.tar"};

  // A start, then its floor; or the floor first.
  auto measure = [&](bool startFirst, bool paced, const std::function<bool()>& floor,
                     timings& out) {
    auto start = [&] {
      bench::throttleCountedReads(paced ? kStickBytesPerSecond : 0);
      const double cpu = processorSeconds();
      startFigures r = firstStart(work, pkg, port);
      out.startCpu = processorSeconds() - cpu;
      bench::throttleCountedReads(0);
      out.start = r.seconds;
      out.bytesRead = r.bytesRead;
      return r.ok;
    };
    auto timedFloor = [&] {
      bench::throttleCountedReads(paced ? kStickBytesPerSecond : 0);
      bool ok = false;
      const double cpu = processorSeconds();
      out.floor = secondsOf(floor, ok);
      out.floorCpu = processorSeconds() - cpu;
      bench::throttleCountedReads(0);
      return ok;
    };
    return startFirst ? start() && timedFloor() : timedFloor() && start();
  };
  auto sum = [&] { return std::system(sha256sum.c_str()) == 0; };
  auto stick = [&] { return readThrough(files); };

  std::vector<double> ours, floors, pacedOurs, pacedFloors, reads;
  for (int n = 1; n <= rounds; ++n) {
    const bool startFirst = n % 2 == 1;
    std::printf("round %d: load average %s before it\n", n, loadAverage().c_str());
    std::fflush(stdout);
    timings tmpfs, paced;
    if (!measure(startFirst, false, sum, tmpfs) || !measure(startFirst, true, stick, paced))
      return 2;
    const double read = static_cast<double>(std::max(tmpfs.bytesRead, paced.bytesRead)) /
                        static_cast<double>(total);
    std::printf(
        "round %d (%s first): from tmpfs %.2f s, sha256sum %.2f s (%.2f ×); at 150 MB/s "
        "%.2f s, the paced read %.2f s (%.3f ×); read %.4f × the files; peak RSS %.1f MiB; "
        "processor time: start %.1f s, sha256sum %.1f s, paced start %.1f s\n",
        n, startFirst ? "start" : "floor", tmpfs.start, tmpfs.floor, tmpfs.start / tmpfs.floor,
        paced.start, paced.floor, paced.start / paced.floor, read,
        bench::inMiB(bench::peakRssBytes()), tmpfs.startCpu, tmpfs.floorCpu, paced.startCpu);
    std::fflush(stdout);
    ours.push_back(tmpfs.start);
    floors.push_back(tmpfs.floor);
    pacedOurs.push_back(paced.start);
    pacedFloors.push_back(paced.floor);
    reads.push_back(read);
  }
  const double time = median(ours) / median(floors);
  const double pacedTime = median(pacedOurs) / median(pacedFloors);
  const double read = median(reads);
  const bool pass = read <= 1.005 && time <= 1.5 && pacedTime <= 1.10;
  std::printf(
      "median: from tmpfs %.2f s, sha256sum %.2f s: %.2f × (goal at most 1.5); at 150 MB/s "
      "%.2f s, the paced read %.2f s: %.3f × (goal at most 1.10); bytes read %.4f × the files "
      "(goal 1.00); peak RSS %.1f MiB: %s\n",
      median(ours), median(floors), time, median(pacedOurs), median(pacedFloors), pacedTime, read,
      bench::inMiB(bench::peakRssBytes()), pass ? "PASS" : "FAIL");
  return pass ? 0 : 1;
}
