// The container the package's model goes into, as provisioning makes it (provisioning's
// own settings take these names from here).
#pragma once

namespace classroom {

inline constexpr const char* kPodman = "podman";
inline constexpr const char* kContainer = "ollama";
// Where the container mounts the volume ollama_storage: the server's home.
inline constexpr const char* kServerHome = "/root/.ollama";
// The launcher's own half-written state in the volume while a model is copied in: a
// folder the server never reads, on the same file system as models/, so each move out
// of it is atomic.
inline constexpr const char* kStagingDir = "/root/.ollama/.fjelltavlaren-inn";

}  // namespace classroom
