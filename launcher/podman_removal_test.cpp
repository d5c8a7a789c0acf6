#include "launcher/podman_removal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "testing/support/mac_tools_test.hpp"
#include "testing/support/test_support.hpp"

namespace {

using launcher::removal;
using testsupport::ScopedEnv;

constexpr const char* kImage = "docker.io/ollama/ollama:latest";
// The stand-in's ID for that image, as `pull` prints it.
constexpr const char* kImageId = "6849e6397de8709605e3149b2d24d9847c3cac6b44e2c2bca4f5d23719d5f3dc";

std::string machine(bool running) {
  return fmt::format(R"({{"Name": "podman-machine-default", "Running": {}}})", running);
}

std::string container(const std::string& name, const std::string& image = kImage) {
  return fmt::format(R"("{}": {{"id": "{}", "running": false, "image": "{}",
                      "args": ["-v", "ollama_storage:/root/.ollama"]}})",
                     name, std::string(64, name[0]), image);
}

class PodmanRemoval : public testsupport::macToolsTest {
 protected:
  void state(const std::string& json) { testsupport::writeFile(dir_ / "state.json", json); }
  nlohmann::json finalState() const {
    return nlohmann::json::parse(testsupport::readFile(dir_ / "state.json"));
  }
  // What the removal said: each notice, and each thing with how it ended.
  std::vector<std::string> removeAll(bool withMachine) {
    std::vector<std::string> said;
    launcher::removeFromPodman(
        withMachine,
        {.notice = [&](std::string_view line) { said.emplace_back(line); },
         .outcome =
             [&](std::string_view thing, const launcher::removalOutcome& o) {
               static const char* const kKinds[] = {"removed", "absent", "absent without podman",
                                                    "failed"};
               said.push_back(fmt::format("{}: {}", thing, kKinds[static_cast<int>(o.kind)]));
               if (o.kind == removal::failed) errors_.push_back(o.err.message());
             }});
    return said;
  }
  std::vector<std::string> podmanCalls() const {
    std::vector<std::string> out;
    for (const auto& c : calls())
      if (c["tool"] == "podman")
        out.push_back(base::join(c["argv"].get<std::vector<std::string>>(), " "));
    return out;
  }

  std::vector<std::string> errors_;
  ScopedEnv state_{"FAKE_PODMAN_STATE", dir_ / "state.json"};
  ScopedEnv scenario_{"FAKE_PODMAN_SCENARIO", std::nullopt};
};

TEST_F(PodmanRemoval, ARunningMachineLosesTheContainerItsImageByIdAndTheVolumeAndStays) {
  state(fmt::format(R"({{"machines": [{}], "volumes": ["ollama_storage"], "images": ["{}"],
                         "containers": {{{}}}}})",
                    machine(true), kImage, container("ollama")));
  EXPECT_EQ(removeAll(false),
            (std::vector<std::string>{"Containeren ollama: removed", "Ollama-bildet: removed",
                                      "Volumet ollama_storage med språkmodellene: removed"}));
  EXPECT_EQ(podmanCalls(),
            (std::vector<std::string>{"--version", "machine list --format json --all-providers",
                                      "container exists ollama",
                                      "container inspect --format {{.Image}} ollama",
                                      "rm -f ollama", std::string("rmi ") + kImageId,
                                      "rmi docker.io/ollama/ollama", "volume rm ollama_storage"}));
  nlohmann::json after = finalState();
  EXPECT_TRUE(after["containers"].empty());
  EXPECT_TRUE(after["images"].empty());
  EXPECT_TRUE(after["volumes"].empty());
  EXPECT_EQ(after["machines"].size(), 1u);
  EXPECT_TRUE(after["machines"][0]["Running"]);
}

TEST_F(PodmanRemoval, AStoppedMachineIsStartedForTheRemovalAndStoppedAgain) {
  state(fmt::format(R"({{"machines": [{}], "volumes": ["ollama_storage"], "images": ["{}"]}})",
                    machine(false), kImage));
  EXPECT_EQ(removeAll(false),
            (std::vector<std::string>{"Starter Podman-maskinen for å fjerne det som ligger i den …",
                                      "Containeren ollama: absent", "Ollama-bildet: removed",
                                      "Volumet ollama_storage med språkmodellene: removed"}));
  std::vector<std::string> podman = podmanCalls();
  ASSERT_FALSE(podman.empty());
  EXPECT_EQ(podman.back(), "machine stop");
  EXPECT_FALSE(finalState()["machines"][0]["Running"]);
}

TEST_F(PodmanRemoval, WithTheMachineItGoesLastAndIsNotStoppedFirstByHand) {
  state(fmt::format(R"({{"machines": [{}], "images": ["{}"]}})", machine(false), kImage));
  EXPECT_EQ(removeAll(true),
            (std::vector<std::string>{"Starter Podman-maskinen for å fjerne det som ligger i den …",
                                      "Containeren ollama: absent", "Ollama-bildet: removed",
                                      "Volumet ollama_storage med språkmodellene: absent",
                                      "Podman-maskinen: removed"}));
  std::vector<std::string> podman = podmanCalls();
  EXPECT_EQ(podman.back(), "machine rm -f");
  EXPECT_EQ(std::count(podman.begin(), podman.end(), "machine stop"), 0);
  EXPECT_TRUE(finalState()["machines"].empty());
}

TEST_F(PodmanRemoval, WhatPodmanRefusesIsAFailureWithItsWordsAndTheRestGoesOn) {
  // Another container uses the volume: Podman will not remove it, and is not forced.
  state(fmt::format(R"({{"machines": [{}], "volumes": ["ollama_storage"], "images": ["{}"],
                         "containers": {{{}, {}}}}})",
                    machine(true), kImage, container("ollama"),
                    container("other", "docker.io/library/busybox:latest")));
  EXPECT_EQ(removeAll(false),
            (std::vector<std::string>{"Containeren ollama: removed", "Ollama-bildet: removed",
                                      "Volumet ollama_storage med språkmodellene: failed"}));
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_NE(errors_[0].find("volume is being used"), std::string::npos) << errors_[0];
  EXPECT_EQ(finalState()["volumes"], nlohmann::json::array({"ollama_storage"}));
}

TEST_F(PodmanRemoval, NothingOfPodmansWithoutAMachineOrWithoutPodman) {
  state(R"({"machines": []})");
  EXPECT_EQ(removeAll(true),
            (std::vector<std::string>{"Containeren ollama: absent", "Ollama-bildet: absent",
                                      "Volumet ollama_storage med språkmodellene: absent",
                                      "Podman-maskinen: absent"}));
  testsupport::TempDir empty;
  ScopedEnv noPodman("PATH", empty.path());
  EXPECT_EQ(removeAll(false),
            (std::vector<std::string>{
                "Containeren ollama: absent without podman", "Ollama-bildet: absent without podman",
                "Volumet ollama_storage med språkmodellene: absent without podman"}));
}

TEST_F(PodmanRemoval, AMachineListThatFailsLeavesEverythingAsItWas) {
  state(fmt::format(R"({{"machines": [{}], "volumes": ["ollama_storage"], "images": ["{}"]}})",
                    machine(true), kImage));
  testsupport::writeFile(dir_ / "podman.json",
                         R"({"fail": {"machine list": {"rc": 125, "stderr": "Error: boom\n"}}})");
  ScopedEnv scenario("FAKE_PODMAN_SCENARIO", dir_ / "podman.json");
  EXPECT_EQ(removeAll(true),
            (std::vector<std::string>{"Containeren ollama: failed", "Ollama-bildet: failed",
                                      "Volumet ollama_storage med språkmodellene: failed",
                                      "Podman-maskinen: failed"}));
  EXPECT_NE(errors_[0].find("Error: boom"), std::string::npos) << errors_[0];
  EXPECT_EQ(finalState()["images"].size(), 1u);
}

}  // namespace
