// The launcher's staging folder in the container's volume (kStagingDir), where the
// package's model is copied and checked before it moves into models/. Up to 2 GB: a
// launcher ended during the copy must not leave it there for good. So while the folder
// may exist, a record of it stands in the launcher's own folder beside the lock: written
// (and flushed) before the folder is made, removed only once the folder is gone.
#pragma once

#include "base/error.hpp"

namespace classroom {

class stagingFolder {
 public:
  // The record, then the folder made afresh (one left by a cut-off start holds nothing
  // worth keeping).
  base::error make();
  // The folder, then the record; the record stays when the folder could not be removed.
  base::error remove();
};

// At a start with the container running: a record left by a launcher that was ended
// during a copy has its folder removed, then itself. Nothing is asked of Podman when
// there is no record; a container that does not run keeps the record for a later start.
void removeLeftStaging();

}  // namespace classroom
