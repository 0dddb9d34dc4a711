// The rollback journal of a write session, which lets a crash at any moment
// leave an archive as it was at its last commit.
//
// A write session begins with the first write into an archive file and ends
// with its commit (tables, index record and trailer written and synced).
// Every write of a session lands at or after one offset: the end of the
// committed pages region, where the committed tables begin (for an archive
// started from nothing, the end of the file). Before the first of them the
// writer saves the file's bytes from that offset to the file's end in a
// journal beside the archive, NAME-journal, made anew (never through a link
// or into a file already there):
//
//   0   8   "PKVJRNL2"
//   8   1   state: 0 while it is being written, 1 once complete and synced
//   9   7   zero
//   16  8   offset: where the session's writes begin
//   24  8   the file's size before the session
//   32  8   end offset of the committed archive, 0 when there was none
//   40  4   prefix length p: the offset, at most 4096
//   44  16  MD5 of the p file bytes just before offset
//   60  8   the archive's device, 0 when it has no OS handle
//   68  8   the archive's inode, 0 likewise
//   76  4   q, 1 to 64: how many of the session's first bytes follow
//   80  64  the first q bytes the session writes at the offset, then zeros
//   144 L   the file's bytes from offset to its old size (L = size - offset)
//   144+L 16 MD5 of bytes 16 .. 144+L
//
// Journals of the version before ("PKVJRNL1") have bytes 0 to 60 as above
// and the saved bytes and checksum right after; they are still rolled back
// when every check they allow passes, except one that begins at the file's
// start (it has no prefix to show that it is this file's) and would change
// the file.
//
// The journal is written with state 0, synced, set to state 1, synced, and
// its folder synced; then the archive gets the marker (an extended
// attribute naming the journal's path, where the filesystem has them), and
// only then is the archive written. A journal applies to an archive only
// when its identity, its prefix and the bytes at the offset (the first
// bytes, whole or torn, then the old bytes) are the file's, when without a
// prefix it has at least 16 first bytes or else the archive's marker names
// it (where no marker can be had: the file holds nothing but those first
// bytes), and when it is not newer than the archive's last change (else
// only if it would change nothing); one of state 0 is dropped (its writer
// never touched the archive) unless the archive bears the marker, or the
// journal is cut below its header while the file does not end as an
// archive. Commit syncs the archive, removes the marker, then
// the journal, and syncs the folder. When the path's own journal is missing
// or another file's, the marker's is taken: so an archive renamed or linked
// after a crash finds its journal, or is refused when it is gone.
//
// Rolling back writes the saved bytes at the offset and truncates the file to
// its old size. Pages below the offset are never written by any session, so
// a reader may take the committed state from the file below the offset and
// from the journal above it without waiting for the writer.
#ifndef PAKVOL_JOURNAL_H_
#define PAKVOL_JOURNAL_H_

#include <tcl.h>

#include "lock.h"

// Only regular files get a journal: a device or a pipe can be neither rolled
// back nor truncated. Files of a Tcl-level filesystem count as regular.
bool PakvolJournalApplies(Tcl_Channel archive);

// The journal's path: the archive's path with "-journal" appended, the
// archive's links resolved first (on the native filesystem, when the file
// exists); a new object with reference count 0.
Tcl_Obj* PakvolJournalPath(Tcl_Obj* archivePath);

// Writer, holding the lock: saves the archive's bytes from `offset` to its
// end, with `committedEnd` (0 for none) and the first `firstLength` (at
// least 1) of the bytes the session is about to write at `offset`, in a
// complete and synced journal, and marks the archive. False with the reason
// in *status when it could not; no journal of this call remains then (a
// file already at the journal's path stays, EEXIST).
bool PakvolJournalBegin(Tcl_Channel archive, Tcl_Obj* archivePath, Tcl_WideInt offset,
                        Tcl_WideInt committedEnd, const unsigned char* first, int firstLength,
                        PakvolOpenStatus* status);

// Writer, once the commit is synced: removes the archive's marker and the
// journal, and syncs the journal's folder.
bool PakvolJournalEnd(Tcl_Channel archive, Tcl_Obj* archivePath, PakvolOpenStatus* status);

// Writer, holding the lock: when a journal is there, rolls the archive back
// to the state it saved (or drops a journal that was never completed). True
// when no journal remains; false with the reason in *status otherwise, and
// then the archive has not been changed. `signature`: the archive's 7 bytes.
bool PakvolJournalRecover(Tcl_Channel archive, Tcl_Obj* archivePath, const unsigned char* signature,
                          PakvolOpenStatus* status);

// Reader: when a complete journal is there and fits the archive, a new
// read-only channel that shows the committed state (the archive below the
// journal's offset, the saved bytes above it, nothing past the old size),
// which takes over `archive` and closes it when closed; *found is set.
// Without one, NULL with *found clear. NULL with *found set and the reason in
// *status when the journal fails its checks.
Tcl_Channel PakvolJournalView(Tcl_Channel archive, Tcl_Obj* archivePath,
                              const unsigned char* signature, bool* found,
                              PakvolOpenStatus* status);

// Whether `channel` is such a view: its object reads a last commit that a
// writer's journal holds.
bool PakvolJournalIsView(Tcl_Channel channel);

// What a view shows: the archive's own bytes below *offset, then the saved
// bytes (*size - *offset of them; borrowed, valid while the view is open),
// and nothing from *size on. False for a channel that is no view.
bool PakvolJournalViewParts(Tcl_Channel channel, Tcl_WideInt* offset, Tcl_WideInt* size,
                            const unsigned char** saved);

// The archive's own channel behind `channel`: the file a view reads, or the
// channel itself.
Tcl_Channel PakvolJournalBase(Tcl_Channel channel);

// Whether a complete journal is there now, or the archive bears a marker (a
// writer has begun to write, through whatever name).
bool PakvolJournalPresent(Tcl_Channel archive, Tcl_Obj* archivePath);

// What tells a reader that a file changed under it: size and change times.
struct PakvolFileStamp {
  Tcl_WideInt size = -1;
  long long modified = 0;
  long long changed = 0;
  bool operator==(const PakvolFileStamp& o) const {
    return size == o.size && modified == o.modified && changed == o.changed;
  }
};
PakvolFileStamp PakvolStampOf(Tcl_Channel channel, Tcl_Obj* path);

#endif  // PAKVOL_JOURNAL_H_
