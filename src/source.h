// A byte source: where a pages object reads (and, when writable, writes) the
// bytes of its archive file. Three kinds exist: a local file through the
// operating system's descriptor (positioned reads and writes, safe from any
// thread at once), a Tcl channel (a path of another Tcl filesystem; the
// creating thread only), and a remote archive read over HTTP(S).
//
// Nothing here touches an interpreter, and a source of the first and third
// kinds holds no Tcl object, so that every thread of the process may read
// through one source at once. Each call reports failure by its result and
// fills the Pakvol_Failure it is given (PAKVOL_REASON_IO with the errno, or
// the kind's own reason), never an interpreter's result.
//
// Ownership (in common.h's words): the pages object owns its source and
// closes it with PakvolSourceClose; buffers are the caller's.
#ifndef PAKVOL_SOURCE_H_
#define PAKVOL_SOURCE_H_

#include <tcl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "failure.h"

struct PakvolSource;

// What one version of a source's bytes is: a remote archive's strong ETag,
// else its Last-Modified with the size; a local file's device, inode, size
// and change time. Two reads of one source see the same bytes while the
// identity holds.
struct PakvolSourceIdentity {
  char text[160];  // printable, NUL-terminated; holds no secret
};

struct PakvolSourceOps {
  const char* kind;  // "file", "channel", "http" (and "view": PakvolSourceOverlay)
  // Current size of the bytes in the source, or -1.
  Tcl_WideInt (*size)(PakvolSource* source, Pakvol_Failure* failure);
  // Reads exactly n bytes at offset into buffer: n, or the count read
  // before the end of the source (less than n), or -1 on an error.
  Tcl_WideInt (*readAt)(PakvolSource* source, Tcl_WideInt offset, unsigned char* buffer, size_t n,
                        Pakvol_Failure* failure);
  // Writes n bytes at offset: true when all were written. NULL for a
  // read-only kind.
  bool (*writeAt)(PakvolSource* source, Tcl_WideInt offset, const unsigned char* buffer, size_t n,
                  Pakvol_Failure* failure);
  // Cuts or extends the source to length bytes. NULL for a read-only kind.
  bool (*truncate)(PakvolSource* source, Tcl_WideInt length, Pakvol_Failure* failure);
  // Makes what was written durable (fsync). NULL for a read-only kind.
  bool (*sync)(PakvolSource* source, Pakvol_Failure* failure);
  // A hint that the bytes [offset, offset+n) will be read soon; may do
  // nothing. NULL for none.
  void (*prefetch)(PakvolSource* source, Tcl_WideInt offset, Tcl_WideInt n);
  // The identity of the version being read.
  void (*identity)(PakvolSource* source, PakvolSourceIdentity* identity);
  // The descriptor of a local file (for locks, journals, xattrs), or -1.
  int (*descriptor)(PakvolSource* source);
  // Frees the source; its descriptor or connection is closed.
  void (*close)(PakvolSource* source);
};

struct PakvolSource {
  const PakvolSourceOps* ops;
};

// A local file opened by path: O_RDONLY, or O_RDWR|O_CREAT with mode 0666
// (less the umask) when writable. NULL with the failure set when it cannot
// be opened.
PakvolSource* PakvolSourceOpenFile(const char* nativePath, bool writable, Pakvol_Failure* failure);

// Additions beside the kinds' common interface.

// A path of another Tcl filesystem (or any path) through a Tcl channel
// opened with the Tcl open mode `mode` ("r", "RDWR CREAT", ...) and
// `permissions`, set to binary. Reads and writes seek the channel first, so
// the source is usable from the creating thread only. NULL with the failure
// set (PAKVOL_REASON_IO and Tcl's errno) when it cannot be opened.
PakvolSource* PakvolSourceOpenChannel(Tcl_Obj* path, const char* mode, int permissions,
                                      Pakvol_Failure* failure);
// A source over a channel already open (binary), which it now owns and
// closes with itself: writable when the channel is. Creating thread only.
PakvolSource* PakvolSourceFromChannel(Tcl_Channel channel);
// Sources over a descriptor or a channel that stay their opener's: closing
// the source frees it and leaves them open. A pages object reads and writes
// through one of these on the descriptor (or, for a file no descriptor backs,
// the channel) that holds its writer's lock.
PakvolSource* PakvolSourceBorrowDescriptor(int fd, bool writable);
PakvolSource* PakvolSourceBorrowChannel(Tcl_Channel channel);
// The last commit of an archive that a writer's journal keeps (journal.h),
// of the kind "view": the bytes of descriptor `fd` below `offset`, then a
// copy of saved[0 .. size - offset), and nothing from `size` on. Read-only;
// the descriptor stays its opener's; every thread may read through it at
// once. REQUIRES: 0 <= offset <= size.
PakvolSource* PakvolSourceOverlay(int fd, Tcl_WideInt offset, Tcl_WideInt size,
                                  const unsigned char* saved);
// The channel of a source of the "channel" kind (borrowed), else NULL.
Tcl_Channel PakvolSourceChannel(PakvolSource* source);

// Whether every thread may read through `source` at once.
inline bool PakvolSourceShared(const PakvolSource* source) {
  return std::strcmp(source->ops->kind, "channel") != 0;
}

inline void PakvolSourceClose(PakvolSource* source) {
  if (source != nullptr) source->ops->close(source);
}

#endif  // PAKVOL_SOURCE_H_
