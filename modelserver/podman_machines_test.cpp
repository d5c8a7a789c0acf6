#include "modelserver/podman_machines.hpp"

#include <gtest/gtest.h>

#include <string>

#include "modelserver/ollama_client.hpp"

namespace {

using modelserver::decodeMachineList;

TEST(MachineList, DecodesAsGoDecodesTheToolsList) {
  struct listCase {
    const char* output;
    std::vector<std::pair<std::string, bool>> machines;
  };
  const listCase cases[] = {
      {"", {}},
      {"  null\n", {}},
      {"[]\n", {}},
      {R"([{"Name":"podman-machine-default","Default":true,"Running":false,"CPUs":5,"Memory":"4GiB"}])",
       {{"podman-machine-default", false}}},
      {R"([{"Name":"a","Running":false},{"name":"b","RUNNING":true,"x":{"y":[1.5]}}])",
       {{"a", false}, {"b", true}}},
      {R"([null,{"Name":null,"Running":null}])", {{"", false}, {"", false}}},
      {"[{\"Name\":\"m\\ud800\",\"Running\":true}]", {{"m\xEF\xBF\xBD", true}}},
      {"[{\"Name\":\"m\xFF\",\"\xC5\xBFtarting\":1,\"Running\":true}]", {{"m\xEF\xBF\xBD", true}}},
      {R"([{"Name":"a","Running":true,"Running":false}])", {{"a", false}}},
      {R"(null [1])", {}},
  };
  for (const listCase& c : cases) {
    modelserver::machineList d = decodeMachineList(c.output);
    ASSERT_FALSE(d.err) << c.output << ": " << d.err.message();
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& m : d.machines) got.emplace_back(m.Name, m.Running);
    EXPECT_EQ(got, c.machines) << c.output;
  }
}

// The memory repair reads it; any other shape than Podman's text leaves it empty and
// never fails the list the launch depends on.
TEST(MachineList, KeepsTheMemoryAsTheToolPrintsIt) {
  struct memoryCase {
    const char* output;
    std::string memory;
  };
  const memoryCase cases[] = {
      {R"([{"Name":"m","Running":true,"Memory":"2147483648"}])", "2147483648"},
      {R"([{"Name":"m","memory":"4GiB"}])", "4GiB"},
      {R"([{"Name":"m","Memory":2147483648}])", ""},
      {R"([{"Name":"m","Memory":{"x":1}}])", ""},
      {R"([{"Name":"m"}])", ""},
  };
  for (const memoryCase& c : cases) {
    modelserver::machineList d = decodeMachineList(c.output);
    ASSERT_FALSE(d.err) << c.output << ": " << d.err.message();
    ASSERT_EQ(d.machines.size(), 1u) << c.output;
    EXPECT_EQ(d.machines[0].Memory, c.memory) << c.output;
  }
}

TEST(MachineList, RefusesWhatIsNotAListOfMachines) {
  struct badCase {
    std::string output;
    const char* message;
  };
  const badCase cases[] = {
      {R"({"Name":"x"})", "ugyldig JSON: listen er ikke en JSON-liste"},
      {R"([1])", "ugyldig JSON: en maskin er ikke et JSON-objekt"},
      {R"([{"Name":1}])", "ugyldig JSON: «Name» er ikke tekst"},
      {R"([{"Running":"yes"}])", "ugyldig JSON: «Running» er ikke sann/usann"},
      {R"([{"Running":"yes"},)", "ugyldig JSON: teksten slutter midt i en verdi"},
      {"NAME  VM TYPE", "ugyldig JSON: uventet tegn «N» ved posisjon 1"},
      {std::string(10000, '[') + std::string(10000, ']'),
       "ugyldig JSON: en maskin er ikke et JSON-objekt"},
      {"[" + std::string(10000, '[') + std::string(10000, ']') + "]",
       "ugyldig JSON: nestet dypere enn 10000 nivåer ved posisjon 10001"},
      {[] {
         std::string many = "[{}";
         for (int i = 0; i < 100000; ++i) many += ",{}";
         return many + "]";
       }(),
       "listen er urimelig lang"},
      {R"([{"Name":")" + std::string(2 * 1024 * 1024, 'a') + R"("}])", "listen er urimelig lang"},
      {"[]" + std::string(modelserver::kMaxModelListBytes - 1, ' '), "listen er større enn 16 MiB"},
  };
  for (const badCase& c : cases) {
    modelserver::machineList d = decodeMachineList(c.output);
    ASSERT_TRUE(d.err) << c.output.substr(0, 100);
    EXPECT_EQ(d.err.message(), c.message) << c.output.substr(0, 100);
  }
}

}  // namespace
