// What `--fjern` removes outside Podman: folders of the launcher's own in the user's
// Library, and the user's values of the settings domain.
#pragma once

#include <string>
#include <string_view>

#include "launcher/removal_outcome.hpp"

namespace launcher {

// The whole folder; a link there is removed itself, never what it points to.
removalOutcome removeFolder(const std::string& path);

// The user's own values of `domain` ("/usr/bin/defaults delete DOMAIN", as the Mac's
// tools are run, by their full path). What a configuration profile sets is the
// profile's, and stays.
removalOutcome removeUserSettings(std::string_view domain);

// Everything in the support folder `path` but the lock file `lockPath` in it, then the
// lock, then the folder: the caller holds the lock until all else is gone, so no launch starts in a
// folder half removed. `wasThere`: the folder existed before the command made it for
// its lock; it is removed all the same, and counts as absent.
removalOutcome removeSupportFolder(const std::string& path, const std::string& lockPath,
                                   bool wasThere);

// Whether anything stands at `path` (a link counts, whatever it points to).
bool somethingAt(const std::string& path);

}  // namespace launcher
