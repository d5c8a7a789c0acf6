#include "modelserver/provisioning.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "base/text.hpp"
#include "bridge/desktop.hpp"
#include "bridge/runner.hpp"
#include "modelserver/podman_machines.hpp"
#include "runtime/run_log.hpp"
#include "testing/support/leaping_clock.hpp"
#include "testing/support/mac_tools_test.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::ScopedEnv;
using testsupport::TempDir;

const std::string kRunCommand =
    "podman run -d -e OLLAMA_ORIGINS=* -v ollama_storage:/root/.ollama -p 127.0.0.1:11434:11434 "
    "--name ollama docker.io/ollama/ollama";
const std::string kFirstStartDialog =
    "dialog: Første oppstart av Fjelltavlaren.\n\nFjelltavlaren oppretter nå en virtuell "
    "Podman-maskin, starter Ollama og laster ned språkmodellen Llama 3.2. Til sammen lastes om "
    "lag 4 GB ned, og det kan ta 10–40 minutter.\n\nLlama 3.2 er lisensiert under Llama 3.2 "
    "Community License fra Meta. Ved å fortsette godtar du lisensvilkårene. Følg skolens rutiner "
    "for personvern og KI, og la ikke elever skrive inn personopplysninger. [Avbryt|Les "
    "lisensen|Fortsett] default Fortsett";
// Podman 5.8, the stand-in's own release: the list of every provider's machines.
const std::string kMachineList = "podman machine list --format json --all-providers";
const std::string kVersion = "podman --version";

// The podman, osascript and open stand-ins, with a model server that podman's
// container start brings up on a free port.
class Provisioning : public testsupport::macToolsTest {
 protected:
  void SetUp() override {
    macToolsTest::SetUp();
    scenario(R"({})");
  }
  void TearDown() override {
    // Stops the stand-in server if a test left one; there is none to stop otherwise.
    (void)bridge::runQuiet(20s, "podman", {"stop", "ollama"});
    macToolsTest::TearDown();
  }

  // `extra` is spliced into the podman scenario object.
  void scenario(const std::string& extra, const std::string& ollamaExtra = "") {
    testsupport::writeFile(dir_ / "ollama.json", R"({"models": []})");
    std::string s =
        fmt::format(R"({{"ollama": {{"port": {}, "scenario": "{}", "lifetime": 120{}}}{}{}}})",
                    port_, dir_ / "ollama.json", ollamaExtra, extra == "{}" ? "" : ", ",
                    extra == "{}" ? "" : extra.substr(1, extra.size() - 2));
    testsupport::writeFile(dir_ / "podman.json", s);
  }
  void state(const std::string& json) { testsupport::writeFile(dir_ / "state.json", json); }

  // Each recorded call as one readable line.
  std::vector<std::string> steps() {
    std::vector<std::string> out;
    for (const auto& c : calls()) {
      std::vector<std::string> argv = c["argv"];
      if (c["tool"] == "osascript" && argv.size() == 3) {
        out.push_back("notice: " + argv[2]);
      } else if (c["tool"] == "osascript") {
        std::vector<std::string> buttons(argv.begin() + 4, argv.end());
        out.push_back("dialog: " + argv[2] + " [" + base::join(buttons, "|") + "] default " +
                      argv[3]);
      } else {
        out.push_back(std::string(c["tool"]) + " " + base::join(argv, " "));
      }
    }
    return out;
  }
  std::vector<std::string> podmanCalls() {
    std::vector<std::string> out;
    for (const std::string& c : steps())
      if (c.rfind("podman ", 0) == 0) out.push_back(c);
    return out;
  }
  base::error provision(std::chrono::milliseconds pause = 50ms) {
    modelserver::ollamaClient server("http://127.0.0.1:" + std::to_string(port_));
    return modelserver::startOllamaInPodman(server,
                                            {.probePause = pause, .signOfLife = signOfLife_});
  }

  std::chrono::milliseconds signOfLife_ = std::chrono::minutes(5);
  int port_ = testsupport::freeLoopbackPort();
  ScopedEnv state_{"FAKE_PODMAN_STATE", dir_ / "state.json"};
  ScopedEnv scenario_{"FAKE_PODMAN_SCENARIO", dir_ / "podman.json"};
};

TEST_F(Provisioning, FirstStartCreatesEverythingInOrder) {
  ASSERT_FALSE(provision()) << "";
  std::vector<std::string> expected = {
      kVersion,
      kMachineList,
      kFirstStartDialog,
      "notice: Oppretter Podman-maskinen. Dette tar noen minutter …",
      "podman machine init --memory 4096",
      kMachineList,
      "notice: Starter språkmodellen …",
      "podman machine start",
      "podman volume exists ollama_storage",
      "podman volume create ollama_storage",
      "podman container exists ollama",
      "podman image exists docker.io/ollama/ollama",
      "notice: Laster ned Ollama …",
      "podman pull docker.io/ollama/ollama",
      kRunCommand,
  };
  EXPECT_EQ(steps(), expected);
  std::string log = testsupport::readFile(dir_ / "log");
  EXPECT_NE(log.find("  $ podman machine init --memory 4096\n"), std::string::npos);
  EXPECT_NE(log.find("  $ " + kRunCommand.substr(0) + "\n"), std::string::npos);
  EXPECT_EQ(log.find("$ podman machine list"), std::string::npos);  // listed quietly
  EXPECT_NE(log.find("  Ollama kjører på http://localhost:11434\n"), std::string::npos);
}

// At the program's own pace, on a clock where minutes pass at once: a machine that takes
// 5 min 1 s to create gets one sign of life, after five minutes.
TEST_F(Provisioning, AtTheProgramsOwnPaceACommandOfFiveMinutesGetsOneSignOfLife) {
  // The stand-in holds the command until the clock has had its five minutes and the
  // notice has come: however busy the machine, the leap falls within the command.
  scenario(fmt::format(R"({{"hold": {{"machine init": "{}"}}}})", dir_ / "init-ends"));
  testsupport::leapingClock clock;
  std::thread leap([&] {
    auto called = [&](const std::string& what) {
      std::vector<std::string> s = steps();
      return std::find(s.begin(), s.end(), what) != s.end();
    };
    // Bounded only so that a missing notice fails the test rather than holding it.
    for (int i = 0; i < 12'000 && !called("podman machine init --memory 4096"); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    clock.leapUpTo(5min + 1s);
    for (int i = 0;
         i < 12'000 && !called("notice: Fjelltavlaren arbeider fortsatt … (5 min så langt)"); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    testsupport::writeFile(dir_ / "init-ends", "");
  });
  modelserver::ollamaClient server("http://127.0.0.1:" + std::to_string(port_));
  base::error err = modelserver::startOllamaInPodman(server);  // the program's pace
  leap.join();
  ASSERT_FALSE(err) << err.message();
  std::vector<std::string> all = steps();
  auto init = std::find(all.begin(), all.end(), "podman machine init --memory 4096");
  ASSERT_NE(init, all.end());
  std::vector<std::string> beats;
  for (const std::string& step : all) {
    if (step.find("arbeider fortsatt") != std::string::npos) beats.push_back(step);
  }
  EXPECT_EQ(beats,
            std::vector<std::string>{"notice: Fjelltavlaren arbeider fortsatt … (5 min så langt)"});
  EXPECT_EQ(init + 1 < all.end() ? *(init + 1) : "", beats.empty() ? "" : beats[0]);
}

// The long commands say every five minutes that the launcher still works. On the
// runner's clock, where minutes pass at once: the machine's creation "takes" 10½ minutes
// and the image's download 5½, each held by the podman stand-in until the test has seen
// its notices, so the count is the same on an idle machine and on one with load 18.
TEST_F(Provisioning, LongCommandsShowSignsOfLife) {
  scenario(fmt::format(R"({{"hold": {{"machine init": "{}", "pull": "{}"}}}})", dir_ / "init-ends",
                       dir_ / "pull-ends"));
  const std::string init = "podman machine init --memory 4096";
  const std::string pull = "podman pull docker.io/ollama/ollama";
  // The steps from `command` on, once it has been called.
  auto after = [&](const std::string& command) {
    std::vector<std::string> all = steps();
    auto at = std::find(all.begin(), all.end(), command);
    return at == all.end() ? std::vector<std::string>{}
                           : std::vector<std::string>(at + 1, all.end());
  };
  auto beatAfter = [&](const std::string& command, const std::string& beat) {
    std::vector<std::string> later = after(command);
    return std::find(later.begin(), later.end(), beat) != later.end();
  };
  auto waitUntil = [](const std::function<bool()>& seen) {
    // Bounded only so that a launcher that never gives the notice fails the test below
    // rather than holding it: the count does not depend on this bound.
    for (int i = 0; i < 12'000 && !seen(); ++i) std::this_thread::sleep_for(10ms);
  };
  testsupport::leapingClock clock;
  // Each command: once called, the clock may leap `span`; once its last notice has come,
  // the stand-in lets it end.
  auto lasts = [&](const std::string& command, std::chrono::seconds span,
                   const std::string& lastBeat, const std::string& ends) {
    waitUntil([&] {
      std::vector<std::string> p = podmanCalls();
      return std::find(p.begin(), p.end(), command) != p.end();
    });
    clock.leapUpTo(span);
    waitUntil([&] { return beatAfter(command, lastBeat); });
    testsupport::writeFile(ends, "");
  };
  std::thread leap([&] {
    lasts(init, 10min + 30s, "notice: Fjelltavlaren arbeider fortsatt … (10 min så langt)",
          dir_ / "init-ends");
    lasts(pull, 5min + 30s, "notice: Fjelltavlaren arbeider fortsatt … (5 min så langt)",
          dir_ / "pull-ends");
  });
  modelserver::ollamaClient server("http://127.0.0.1:" + std::to_string(port_));
  base::error err = modelserver::startOllamaInPodman(server, {.probePause = 50ms});
  leap.join();
  ASSERT_FALSE(err) << err.message();
  // The notices between each podman command and the next.
  std::map<std::string, std::vector<std::string>> beatsAfter;
  std::string last;
  for (const std::string& step : steps()) {
    if (step.rfind("podman ", 0) == 0) last = step;
    if (step.find("arbeider fortsatt") != std::string::npos) beatsAfter[last].push_back(step);
  }
  const std::map<std::string, std::vector<std::string>> expected = {
      {init,
       {"notice: Fjelltavlaren arbeider fortsatt … (5 min så langt)",
        "notice: Fjelltavlaren arbeider fortsatt … (10 min så langt)"}},
      {pull, {"notice: Fjelltavlaren arbeider fortsatt … (5 min så langt)"}},
  };
  EXPECT_EQ(beatsAfter, expected) << base::join(steps(), "\n");
}

TEST_F(Provisioning, LaterStartOnlyStartsWhatIsStopped) {
  state(R"({"machines": [{"Name": "podman-machine-default", "Running": false}],
            "volumes": ["ollama_storage"], "images": ["docker.io/ollama/ollama:latest"],
            "containers": {"ollama": {"running": false}}})");
  ASSERT_FALSE(provision());
  EXPECT_EQ(steps(),
            (std::vector<std::string>{kVersion, kMachineList, "notice: Starter språkmodellen …",
                                      "podman machine start", "podman volume exists ollama_storage",
                                      "podman container exists ollama", "podman start ollama"}));
}

TEST_F(Provisioning, OneRunningMachineOfTwoIsEnough) {
  state(
      R"({"machines": [{"Name": "a", "Running": false}, {"Name": "b", "Running": true, "Default": true}],
            "volumes": ["ollama_storage"], "containers": {"ollama": {"running": false}}})");
  ASSERT_FALSE(provision());
  EXPECT_EQ(podmanCalls(),
            (std::vector<std::string>{kVersion, kMachineList, "podman volume exists ollama_storage",
                                      "podman container exists ollama", "podman start ollama"}));
}

TEST_F(Provisioning, AnAlreadyRunningMachineStartIsAccepted) {
  // The machine came up between the list and the start: the tool's own words say so.
  state(R"({"machines": [{"Name": "podman-machine-default", "Running": true}]})");
  scenario(R"({"machine_list_raw": "[{\"Name\":\"podman-machine-default\",\"Running\":false}]"})");
  EXPECT_FALSE(provision());
  EXPECT_EQ(podmanCalls().back(), kRunCommand);
}

TEST_F(Provisioning, EmptyListsAreAFirstStartAndDecliningCreatesNothing) {
  struct declineCase {
    const char* listRaw;
    const char* answer;
    std::vector<std::string> afterDialog;
  };
  const declineCase cases[] = {
      {"null", "Avbryt\n", {}},
      {"[]", "!fail\n", {}},
      {"", "Les lisensen\n", {"open https://www.llama.com/llama3_2/license/"}},
      {"  \n", "Hva?\n", {}},
  };
  for (const declineCase& c : cases) {
    SCOPED_TRACE(c.listRaw);
    testsupport::writeFile(dir_ / "record", "");
    scenario(fmt::format(R"({{"machine_list_raw": "{}"}})",
                         c.listRaw == std::string("  \n") ? "  \\n" : c.listRaw));
    answers(c.answer);
    EXPECT_EQ(provision(), base::errAborted);
    std::vector<std::string> expected = {kVersion, kMachineList, kFirstStartDialog};
    expected.insert(expected.end(), c.afterDialog.begin(), c.afterDialog.end());
    EXPECT_EQ(steps(), expected);
  }
}

TEST_F(Provisioning, AListThatIsNotJsonFailsTheLaunch) {
  scenario(R"({"machine_list_raw": "NAME  VM TYPE\npodman-machine-default  applehv"})");
  base::error err = provision();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("klarte ikke å lese listen over Podman-maskiner: ugyldig JSON", 0),
            0u)
      << err.message();
  EXPECT_EQ(modelserver::decodeMachineList(R"([{"name":"x","RUNNING":true,"VMType":"applehv"}])")
                .machines[0]
                .Running,
            true);
  EXPECT_TRUE(modelserver::decodeMachineList(R"([{"Running":"yes"}])").err);
  EXPECT_TRUE(modelserver::decodeMachineList(R"({"Name":"x"})").err);
}

TEST_F(Provisioning, WithoutPodmanTheUserIsToldWhereToGetIt) {
  TempDir bin;
  for (const char* tool : {"osascript", "open"})
    std::filesystem::create_symlink(testsupport::testingDir() + "/fake_tools/" + tool, bin / tool);
  std::filesystem::create_symlink(testsupport::python(), bin / "python3");
  ScopedEnv noPodman("PATH", bin.path());
  ScopedEnv mac("FJT_TEST_MACOS", "12.7,x86_64");
  const std::string dialog =
      "dialog: Podman er ikke installert på denne Mac-en.\n\nFjelltavlaren kjører språkmodellen i "
      "en Podman-container. Installer Podman, for eksempel med MacPorts:\n\n    sudo port install "
      "podman\n\neller med installasjonsprogrammet fra podman.io. Åpne deretter Fjelltavlaren på "
      "nytt.\n\nDenne Mac-en (macOS 12.7, Intel) trenger Podman 4.9 (den siste versjonen for macOS "
      "11 og 12). Installasjonen krever passordet til en administrator; spør IT om du ikke har "
      "det. [Avslutt|Åpne podman.io] default Åpne podman.io";
  EXPECT_EQ(provision(), base::errAborted);
  EXPECT_EQ(steps(), (std::vector<std::string>{dialog, "open https://podman.io/"}));

  testsupport::writeFile(dir_ / "record", "");
  answers("Avslutt\n");
  EXPECT_EQ(provision(), base::errAborted);
  EXPECT_EQ(steps(), (std::vector<std::string>{dialog}));
}

// Every Mac a school may have against every Podman it may have installed: the one that
// fits is named where Podman is missing; one that cannot run is refused before anything
// is created; one that runs is used, with its own form of the machine list.
TEST_F(Provisioning, EveryMacAgainstEveryPodman) {
  const std::string v4 = "Podman 4.9 (den siste versjonen for macOS 11 og 12)";
  const std::string v5 = "Podman 5.8 (den siste versjonen for Mac med Intel-prosessor)";
  const std::string v6 = "Podman 6";
  struct macCase {
    const char* version;
    const char* processor;
    const char* shownAs;
    std::string fits;
    // Whether 4.9, 5.8 and 6.1 run on it.
    bool runs49, runs58, runs61;
  };
  const macCase macs[] = {
      {"11.7", "arm64", "Apple silicon", v4, true, false, false},
      {"12.7", "arm64", "Apple silicon", v4, true, false, false},
      {"13.6", "arm64", "Apple silicon", v6, true, true, true},
      {"14.5", "arm64", "Apple silicon", v6, true, true, true},
      {"15.1", "arm64", "Apple silicon", v6, true, true, true},
      {"11.7", "x86_64", "Intel", v4, true, false, false},
      {"12.7", "x86_64", "Intel", v4, true, false, false},
      {"13.6", "x86_64", "Intel", v5, true, true, false},
      {"14.5", "x86_64", "Intel", v5, true, true, false},
      {"15.1", "x86_64", "Intel", v5, true, true, false},
  };
  struct podmanCase {
    const char* setting;
    const char* shown;
    const char* list;
    bool macCase::*runs;
  };
  const podmanCase podmans[] = {
      {"4.9", "4.9.5", "podman machine list --format json", &macCase::runs49},
      {"5.8", "5.8.2", "podman machine list --format json --all-providers", &macCase::runs58},
      {"6.1", "6.1.0", "podman machine list --format json", &macCase::runs61},
  };
  TempDir noPodmanBin;
  for (const char* tool : {"osascript", "open"})
    std::filesystem::create_symlink(testsupport::testingDir() + "/fake_tools/" + tool,
                                    noPodmanBin / tool);
  std::filesystem::create_symlink(testsupport::python(), noPodmanBin / "python3");

  for (const macCase& m : macs) {
    const std::string mac = fmt::format("macOS {}, {}", m.version, m.shownAs);
    SCOPED_TRACE(mac);
    ScopedEnv seam("FJT_TEST_MACOS", fmt::format("{},{}", m.version, m.processor));
    {
      SCOPED_TRACE("no Podman");
      ScopedEnv noPodman("PATH", noPodmanBin.path());
      testsupport::writeFile(dir_ / "record", "");
      answers("Avslutt\n");
      EXPECT_EQ(provision(), base::errAborted);
      std::vector<std::string> all = steps();
      ASSERT_EQ(all.size(), 1u);
      const std::string paragraph = fmt::format(
          "\n\nDenne Mac-en ({}) trenger {}. Installasjonen krever passordet til en "
          "administrator; spør IT om du ikke har det. [Avslutt|Åpne podman.io]",
          mac, m.fits);
      EXPECT_NE(all[0].find("Åpne deretter Fjelltavlaren på nytt." + paragraph), std::string::npos)
          << all[0];
    }
    for (const podmanCase& p : podmans) {
      SCOPED_TRACE(p.setting);
      state("{}");
      scenario(fmt::format(R"({{"version": "{}"}})", p.setting));
      testsupport::writeFile(dir_ / "record", "");
      answers("Avbryt\n");
      base::error err = provision();
      if (m.*p.runs) {
        EXPECT_EQ(err, base::errAborted) << err.message();
        EXPECT_EQ(steps(), (std::vector<std::string>{kVersion, p.list, kFirstStartDialog}));
      } else {
        ASSERT_TRUE(err);
        EXPECT_EQ(err.message(),
                  fmt::format("Podman {} kan ikke kjøre på denne Mac-en ({}). Installer {} i "
                              "stedet; IT kan hjelpe deg.",
                              p.shown, mac, m.fits));
        // Said before a thing is listed, downloaded or created.
        EXPECT_EQ(steps(), (std::vector<std::string>{kVersion}));
        auto st = nlohmann::json::parse(testsupport::readFile(dir_ / "state.json"));
        EXPECT_TRUE(st.value("machines", nlohmann::json::array()).empty()) << st.dump();
      }
    }
  }
}

TEST_F(Provisioning, FailedCommandsKeepTheToolsOutputUnderTheirContext) {
  state(R"({"machines": [{"Name": "podman-machine-default", "Running": true}]})");
  struct failCase {
    const char* command;
    const char* context;
  };
  const failCase cases[] = {
      {"volume create", "klarte ikke å opprette volumet ollama_storage: "},
      {"pull", "klarte ikke å laste ned Ollama: "},
      {"run", "Ollama startet ikke: "},
  };
  for (const failCase& c : cases) {
    SCOPED_TRACE(c.command);
    scenario(fmt::format(
        R"({{"fail": {{"{}": {{"rc": 125, "stderr": "Error: writing blob: no space left on device\n"}}}}}})",
        c.command));
    base::error err = provision();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind(c.context, 0), 0u) << err.message();
    const auto* ce = base::findPayload<bridge::cmdError>(err);
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->code, 125);
    EXPECT_EQ(ce->output, "Error: writing blob: no space left on device\n");
  }

  state(R"({"machines": [{"Name": "m", "Running": false}]})");
  scenario(R"({"fail": {"machine start": {"rc": 125,
      "stdout": "Starting machine \"m\"\n", "stderr": "Error: vfkit exited unexpectedly with exit code 1\n"}}})");
  base::error start = provision();
  ASSERT_TRUE(start);
  EXPECT_EQ(start.message(),
            "klarte ikke å starte Podman-maskinen: «podman machine start» avsluttet med feilkode "
            "125\n\nStarting machine \"m\"\nError: vfkit exited unexpectedly with exit code 1");
}

TEST_F(Provisioning, WaitsForASlowServerAndGivesUpOnASilentOne) {
  state(
      R"({"machines": [{"Name": "m", "Running": true, "Default": true}], "volumes": ["ollama_storage"],
            "containers": {"ollama": {"running": false}}})");
  scenario("{}", R"(, "listen_after": 2)");
  EXPECT_FALSE(provision(100ms));
  std::string log = testsupport::readFile(dir_ / "log");
  EXPECT_NE(log.find("Ollama kjører på http://localhost:11434"), std::string::npos);

  // A container whose server never comes up: no one listens, every probe is refused.
  ASSERT_FALSE(bridge::runQuiet(20s, "podman", {"stop", "ollama"}).err);
  ScopedEnv noServer("FAKE_OLLAMA_PROGRAM", "/bin/true");
  auto start = std::chrono::steady_clock::now();
  base::error err = provision(20ms);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Ollama svarte ikke på http://localhost:11434");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 90 * 20ms);
}

}  // namespace
