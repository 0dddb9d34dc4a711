// ::pakvol::folder: handles on an open folder, whose calls take a name in
// that folder, so that each costs the same at any depth and none follows a
// symbolic link in the folder's place. POSIX only: elsewhere the command is
// not made and callers use paths.
//
//   ::pakvol::folder path   -> handle on the folder at path (a link to one
//                              is followed there, and only there)
//   $h enter name           -> handle on the subfolder name, which must be a
//                              real directory (a link is refused, ENOTDIR)
//   $h mkdir name           makes the subfolder name (mode 0777 less umask)
//   $h create name          -> a binary-ready writable channel on a new file
//                              name, made exclusively (an existing name or a
//                              link fails with EEXIST), mode 0666 less umask
//   $h lstat name           -> dict type, mode, size, mtime of name itself,
//                              then owner, links, device and block figures
//   $h delete name          removes the file or link name
//   $h symlink target name  makes name a symbolic link to target
//   $h chmod name mode      sets the permission bits of name (a link is
//                           followed)
//   $h utime name mtime     sets the modification time of name (seconds),
//                           not following a link
//   $h rename from to       renames from over to, both names in the folder
//   $h setmode target mode  sets the permission bits, and
//   $h settime target mtime the modification time, of target through its
//                           descriptor: "." for the folder itself, or the
//                           channel of a file that create made
//   $h chown target uid gid user group, $h lchown name uid gid user group
//                           owner and group, by name where known, through the
//                           descriptor of target or of name itself
//   $h mknod name type mode major minor   a FIFO or device
//   $h hardlink path name   another name for the file at path
//   $h readlink name, $h names, $h open name   a link's target, the
//                           folder's names, a readable channel
//   $h close                closes the folder and deletes the handle
// Names whose bytes are not UTF-8 come and go with each such byte B as the
// character U+F700 + B (see folderCmd.cc).
// A failed call sets the error code POSIX ENAME message; handles go with the
// interpreter.
#ifndef PAKVOL_FOLDERCMD_H_
#define PAKVOL_FOLDERCMD_H_

#include <tcl.h>

#ifndef _WIN32
#include <sys/types.h>

#include <string>

// For the parallel writers of extract (extractPool.h) and the walk of
// pack (packTree.h), on POSIX:
// a duplicate of the descriptor of the folder handle named by handle (the
// caller closes it), or -1 with an error left in interp;
int Pakvol_FolderDupFd(Tcl_Interp* interp, Tcl_Obj* handle);
// a new handle on a duplicate of fd (the handle's own), its name as the
// interpreter's result (borrowed), or NULL with an error left;
Tcl_Obj* Pakvol_FolderHandleOn(Tcl_Interp* interp, int fd);
// the bytes the handles give the system for name;
std::string Pakvol_FolderNative(Tcl_Obj* name);
// the calls of a handle on the folder fd, with the handle's results and
// errors left in interp: ::pakvol::folder path (a new descriptor, or -1),
// enter (likewise), lstat, names and readlink;
int Pakvol_FolderOpenPath(Tcl_Interp* interp, Tcl_Obj* path);
int Pakvol_FolderEnter(Tcl_Interp* interp, int fd, Tcl_Obj* name);
int Pakvol_FolderLstat(Tcl_Interp* interp, int fd, Tcl_Obj* name);
int Pakvol_FolderNames(Tcl_Interp* interp, int fd);
int Pakvol_FolderReadlink(Tcl_Interp* interp, int fd, Tcl_Obj* name);
// the IDs chown gives for words {uid gid user group}: a name's where the
// system knows it, else the number. False with an error left in interp.
bool Pakvol_FolderOwnerIds(Tcl_Interp* interp, Tcl_Obj* const words[], uid_t* uid, gid_t* gid);
#endif

extern "C" {
int Pakvol_InitFolderCmd(Tcl_Interp* interp);
}

#endif  // PAKVOL_FOLDERCMD_H_
