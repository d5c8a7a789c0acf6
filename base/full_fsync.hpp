// Asking the disk to keep what it was given. On macOS fsync() only hands the data to
// the drive, which may still hold it in its own cache when the power goes; F_FULLFSYNC
// asks the drive to write that cache out as well. Elsewhere fsync() already does that.
#pragma once

#include "base/error.hpp"

namespace base {

// Flushes `fd`'s data and metadata to stable storage; the error text is the system's.
error fullFsync(int fd);

}  // namespace base
