// What the launcher does about an Ollama with a known security hole, once the page is
// open and the model has loaded: its own container gets the offer to renew it (one
// press), any other server a notice to update it where it came from. Each at most once
// every kDaysBetweenOffers days on this Mac.
#pragma once

#include <string>

#include "base/error.hpp"
#include "modelserver/ollama_client.hpp"

namespace launcher {

// `version` is what the server reported ("" when it did not); `provisionedHere` says
// this launch brought the server up in the launcher's container itself. A failed renewal
// is the launch's failure, reported as any other.
base::error offerUpdate(modelserver::ollamaClient& server, const std::string& version,
                        bool provisionedHere);

}  // namespace launcher
