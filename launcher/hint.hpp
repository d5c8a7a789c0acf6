// Advice for a failure, chosen from the words the container tool, the model server
// and the network layer put into it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace launcher {

// The advice of the rows whose cure the launcher can also run itself (repair_kind).
inline constexpr std::string_view kMachineDidNotStartAdvice =
    "Den virtuelle Podman-maskinen startet ikke. Prøv «podman machine stop» og «podman machine "
    "start» i Terminal, eller start Mac-en på nytt.";
inline constexpr std::string_view kContainerNameTakenAdvice =
    "Det finnes allerede en container som heter ollama, men den kunne ikke tas i bruk. Skriv "
    "«podman rm -f ollama» i Terminal og åpne Fjelltavlaren på nytt. Språkmodellen som er lastet "
    "ned, blir liggende.";
inline constexpr std::string_view kMachineUnreachableAdvice =
    "Fikk ikke kontakt med den virtuelle Podman-maskinen. Prøv «podman machine stop» og «podman "
    "machine start» i Terminal, eller start Mac-en på nytt.";

// The advice for `err`, or "" when none fits.
std::string hint(const base::error& err);

}  // namespace launcher
