// A model server already runs but would refuse the page: the teacher is told, and where
// the Ollama app is installed, offered a restart of the app that lets the page in.
#pragma once

#include "base/error.hpp"
#include "launcher/repair_chance.hpp"
#include "modelserver/ollama_client.hpp"

namespace launcher {

// The launch goes on after this in every case but one: a command of the repair that
// failed, which comes back as the error ("reparasjonen mislyktes: …").
base::error warnAboutOrigins(modelserver::ollamaClient& server, repairChance& chance);

}  // namespace launcher
