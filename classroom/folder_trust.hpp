// Whose a package's folder and files are. On a Mac other accounts may write where the
// teacher does (/Users/Shared is open to everyone, a share may be too): what another
// account made or may change could hold an image of its choosing, which the machine
// would run, or a link that turns the teacher's own writes against the teacher's files.
#pragma once

#include <sys/types.h>

namespace classroom {

enum class ownership {
  ours,            // this user's or root's, and nobody else may change it
  othersMayWrite,  // ours, but writable by the accounts `forbidden` names
  otherOwner,      // another account's
  otherMount,      // on a volume another account mounted
  unknown,         // the system would not say
};

// The open folder or file `fd`. On a volume a user mounted, that user decides (a FAT or
// exFAT stick shows every file as the mounting user's, writable by all): this user's
// mount is ours, another's is not. On the system's own volumes the file's owner (this
// user or root) and its mode decide: `forbidden` holds the write bits that must be off
// (S_IWGRP | S_IWOTH for a folder the maker writes in and for a package read alike).
ownership ownershipOf(int fd, mode_t forbidden);

// The open folder or file `fd` is root's, writable by no group or other account, on the
// Mac's own disk (never a stick or a share, whose owners are whatever its writer made
// them): only an administrator can have put it there.
bool onlyRootMayChange(int fd);

}  // namespace classroom
