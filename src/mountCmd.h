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

// What the mount holding path has there, not following a link at its end:
// "file", "directory", "link", or "" (nothing, or a path in no mount).
const char* PakvolMountKind(Tcl_Obj* path);

// Gives up to length bytes of a file into buffer: the count, less than
// length only at the file's end, or -1 with the errno in *err.
typedef int (*PakvolMountRead)(void* data, unsigned char* buffer, int length, int* err);

// Stores what read gives, to its end, as the file at path (in a writable
// mount) with the time mtime and the permission bits mode: 1; 0, having
// read nothing, where putfile gives 0; -1 with the error in interp (what
// was stored before it stays the file's content).
int PakvolMountPutFrom(Tcl_Interp* interp, Tcl_Obj* path, PakvolMountRead read, void* data,
                       Tcl_WideInt mtime, int mode);

// Makes the directory path as putdirectory does; whether it was made.
bool PakvolMountPutDirectory(Tcl_Obj* path);

extern "C" {
// Creates ::pakvol::mount in interp and registers the filesystem. TCL_OK.
int Pakvol_InitMountCmd(Tcl_Interp* interp);
}

#endif  // PAKVOL_MOUNTCMD_H_
