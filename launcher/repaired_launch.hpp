// The launch and what follows a failure of it: the report, and for a failure whose cure
// is known the offer to repair it, then the whole launch once more in the same run.
#pragma once

namespace launcher {

// True when the run ends well: the launch (or the one after a repair) succeeded, or the
// teacher chose to stop. A failure has been reported when it returns false.
[[nodiscard]] bool launchWithRepair();

}  // namespace launcher
