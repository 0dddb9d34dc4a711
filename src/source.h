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
  const char* kind;  // "file", "channel", "http"
  // Current size of the bytes in the source, or -1.
  Tcl_WideInt (*size)(PakvolSource* source, Pakvol_Failure* failure);
  // Reads exactly n bytes at offset into buffer: n, or the count read
  // before the end of the source (less than n), or -1 on an error.
  Tcl_WideInt (*readAt)(PakvolSource* source, Tcl_WideInt offset, unsigned char* buffer,
                        size_t n, Pakvol_Failure* failure);
  // Writes n bytes at offset: true when all were written. NULL for a
  // read-only kind.
  bool (*writeAt)(PakvolSource* source, Tcl_WideInt offset, const unsigned char* buffer,
                  size_t n, Pakvol_Failure* failure);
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

inline void PakvolSourceClose(PakvolSource* source) {
  if (source != nullptr) source->ops->close(source);
}

#endif  // PAKVOL_SOURCE_H_
