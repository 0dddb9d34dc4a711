// The Tcl face of the mounted filesystem: ::pakvol::mount, which the package
// vfs::pakvol calls once it has opened and checked an archive.
//
//   ::pakvol::mount attach mountpoint archive pagesHandle indexHandle settings
//       takes over the pages and index handles (their commands go) and mounts
//       them; settings is a dict: writable, commit (unmount or close),
//       pagesize, small, maxpagesize, compression, isnew, owneronly
//   ::pakvol::mount unmount mountpoint      the end offset
//   ::pakvol::mount commit mountpoint
//   ::pakvol::mount holds path              whether a mount holds the path
//   ::pakvol::mount link path target        ::pakvol::mount readlink path
//   ::pakvol::mount kind path               file, directory, link or ""
//   ::pakvol::mount putfile path chan mtime mode
//   ::pakvol::mount putdirectory path
//   ::pakvol::mount list                    mount points, newest first
#ifndef PAKVOL_MOUNTCMD_H_
#define PAKVOL_MOUNTCMD_H_

#include <tcl.h>

extern "C" {
// Creates ::pakvol::mount in interp and registers the filesystem. TCL_OK.
int Pakvol_InitMountCmd(Tcl_Interp* interp);
}

#endif  // PAKVOL_MOUNTCMD_H_
