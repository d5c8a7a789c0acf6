// Shows that decoding the model list and the machine list costs little memory whatever
// the text: anything can answer on the model server's port, and a list decoder that
// built a whole document would turn a 16 MiB body of "[" into more than a gigabyte.
// Each decoder gets the worst bodies at the list cap (kMaxModelListBytes): deep
// nesting, many small entries, long texts in ignored and in kept places. Each case runs
// in a fresh child process of its own, so that each peak resident size is that case's
// alone; the figure is the peak above the child's resident size at its start, the body
// itself included.
//
//   cmake --build --preset dev --target list_memory_bench && build/dev/bench/list_memory_bench
//
// Target: peak at most the body's size plus 8 MiB for every case. Prints the figures and
// PASS or FAIL for each; the exit status is 1 on any FAIL, 2 when a run itself went wrong.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench/rss.hpp"
#include "modelserver/model_list.hpp"
#include "modelserver/ollama_client.hpp"
#include "modelserver/podman_machines.hpp"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace {

using bench::inMiB;
using bench::kMiB;
using bench::peakRssBytes;

constexpr long long kAllowance = 8 * kMiB;
constexpr size_t kCap = modelserver::kMaxModelListBytes;

// ---- the bodies ---------------------------------------------------------------------

// `head`, then `unit` repeated, then `tail`, exactly `size` bytes long (the repeated part
// is cut where it has to be; a cut body is still a worst case, only not valid JSON).
std::string body(std::string_view head, std::string_view unit, std::string_view tail, size_t size) {
  std::string out;
  out.reserve(size);
  out.append(head);
  while (out.size() + unit.size() + tail.size() <= size) out.append(unit);
  out.append(std::string(size - out.size() - tail.size(), ' '));
  out.append(tail);
  return out;
}

struct bodyCase {
  const char* name;
  std::string_view head, unit, tail;
};

// The same shapes for both lists, each in the place the list keeps or ignores.
const bodyCase kModelCases[] = {
    {"deep [", "", "[", ""},
    {"deep [ under models", R"({"models":)", "[", ""},
    {"deep { under an ignored key", R"({"x":)", R"({"x":)", ""},
    {"many empty entries", R"({"models":[{})", ",{}", "]}"},
    {"many null entries", R"({"models":[null)", ",null", "]}"},
    {"many one-letter names", R"({"models":[{"name":"a"})", R"(,{"name":"a"})", "]}"},
    {"many small numbers", R"({"models":[0)", ",0", "]}"},
    {"one long ignored text", R"({"models":[],"x":")", "a", R"("})"},
    {"one long name", R"({"models":[{"name":")", "a", R"("}]})"},
    {"one long name of invalid bytes", R"({"models":[{"name":")", "\xff", R"("}]})"},
    {"one long name of escapes", R"({"models":[{"name":")", R"(\u00e6)", R"("}]})"},
    {"one long key", R"({")", "a", R"(":1})"},
};

const bodyCase kMachineCases[] = {
    {"deep [", "", "[", ""},
    {"deep [ in an entry", R"([{"x":)", "[", ""},
    {"many empty entries", "[{}", ",{}", "]"},
    {"many null entries", "[null", ",null", "]"},
    {"many one-letter names", R"([{"Name":"a"})", R"(,{"Name":"a"})", "]"},
    {"many small numbers", "[0", ",0", "]"},
    {"one long ignored text", R"([{"x":")", "a", R"("}])"},
    {"one long name", R"([{"Name":")", "a", R"("}])"},
    {"one long name of invalid bytes", R"([{"Name":")", "\xff", R"("}])"},
    {"one long key", R"([{")", "a", R"(":1}])"},
};

// ---- the child: one measured case ---------------------------------------------------

// Builds the body and decodes it; writes "<start> <peak> <body size> <ok>" to stdout.
int measure(const std::string& list, size_t index) {
  const long long start = peakRssBytes();
  const bool models = list == "models";
  const bodyCase& c = models ? kModelCases[index] : kMachineCases[index];
  std::string text = body(c.head, c.unit, c.tail, kCap);
  bool decoded = false;
  if (models) {
    modelserver::decodedModelList d = modelserver::decodeModelList(text);
    decoded = !d.err;
  } else {
    modelserver::machineList d = modelserver::decodeMachineList(text);
    decoded = !d.err;
  }
  std::printf("%lld %lld %zu %d\n", start, peakRssBytes(), text.size(), decoded ? 1 : 0);
  return 0;
}

// ---- the parent: one child per case, then the verdict -------------------------------

std::string ownExecutable(const char* argv0) {
  char buf[4096];
#ifdef __APPLE__
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) == 0) return buf;
#else
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
#endif
  return argv0;
}

struct figures {
  long long start = 0, peak = 0;
  size_t bodySize = 0;
  bool decoded = false;
};

bool runChild(const std::string& self, const std::string& list, size_t index, figures& f) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  std::string indexText = std::to_string(index);
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>("--child"),
                               const_cast<char*>(list.c_str()),
                               const_cast<char*>(indexText.c_str()), nullptr};
    ::execv(self.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return false;
  int decoded = 0;
  if (std::sscanf(out.c_str(), "%lld %lld %zu %d", &f.start, &f.peak, &f.bodySize, &decoded) != 4)
    return false;
  f.decoded = decoded != 0;
  return true;
}

int run(const char* argv0) {
  const std::string self = ownExecutable(argv0);
  std::printf(
      "list     case                              body (MiB)  peak above start (MiB)  "
      "limit (MiB)  decoded\n");
  bool ok = true;
  auto runList = [&](const std::string& list, const bodyCase* cases, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      figures f;
      if (!runChild(self, list, i, f)) {
        std::fprintf(stderr, "list_memory_bench: the case %s / %s failed\n", list.c_str(),
                     cases[i].name);
        return false;
      }
      const long long above = f.peak - f.start;
      const long long limit = static_cast<long long>(f.bodySize) + kAllowance;
      const bool pass = above <= limit;
      ok &= pass;
      std::printf("%-8s %-33s %10.1f  %22.1f  %11.1f  %-7s %s\n", list.c_str(), cases[i].name,
                  inMiB(static_cast<long long>(f.bodySize)), inMiB(above), inMiB(limit),
                  f.decoded ? "yes" : "no", pass ? "PASS" : "FAIL");
    }
    return true;
  };
  if (!runList("models", kModelCases, std::size(kModelCases))) return 2;
  if (!runList("machines", kMachineCases, std::size(kMachineCases))) return 2;
  std::printf("\n%s: peak at most the body's size plus %.0f MiB in every case\n",
              ok ? "PASS" : "FAIL", inMiB(kAllowance));
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--child") == 0) {
    const std::string list = argv[2];
    if (list != "models" && list != "machines") return 2;
    char* end = nullptr;
    unsigned long index = std::strtoul(argv[3], &end, 10);
    const size_t count = list == "models" ? std::size(kModelCases) : std::size(kMachineCases);
    if (end == argv[3] || *end != '\0' || index >= count) return 2;
    return measure(list, index);
  }
  if (argc != 1) {
    std::fprintf(stderr, "usage: %s\n", argv[0]);
    return 2;
  }
  return run(argv[0]);
}
