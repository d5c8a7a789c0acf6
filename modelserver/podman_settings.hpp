// Names and addresses provisioning depends on, in one place.
#pragma once

#include "classroom/container_names.hpp"

namespace modelserver {

// The classroom package copies into the same container: one name for both.
inline constexpr const char* kPodman = classroom::kPodman;
// Fully qualified, so no registry search list on the Mac can swap in another image.
inline constexpr const char* kOllamaImage = "docker.io/ollama/ollama";
inline constexpr const char* kVolume = "ollama_storage";
inline constexpr const char* kVolumeMount = "ollama_storage:/root/.ollama";
inline constexpr const char* kContainer = classroom::kContainer;
// The page is opened from a file and so sends "Origin: null"; the server must allow it.
inline constexpr const char* kServerOrigins = "OLLAMA_ORIGINS=*";
// Loopback only: the model server is for this Mac, not for the school network.
inline constexpr const char* kPublishedPort = "127.0.0.1:11434:11434";

inline constexpr const char* kPodmanDomain = "podman.io";
inline constexpr const char* kPodmanHomePage = "https://podman.io/";
inline constexpr const char* kLlamaLicencePage = "https://www.llama.com/llama3_2/license/";

inline constexpr int kServerProbes = 90;

}  // namespace modelserver
