// The "pakvolreader" channel driver: a read-only, seekable channel whose bytes
// are the chunks of one chunk list, copied out of the decoded pages of a pages
// object.
//
// This module owns the instance record (its layout, allocation and freeing),
// the channel type record and the driver procedures that Tcl calls. Filling
// an instance from a chunk list and creating its channel is readerchannel's
// (readerchannel.h), which builds on this module and not the other way round.
//
// Ownership (in common.h's words): Tcl owns the channel; the channel owns its instance, which is
// freed by the close procedure. The instance holds a plain pointer to its
// pages object and no reference, but it is registered as a user of it, so the
// pointer becomes NULL when the pages object is freed first; reads then fail
// with EIO. Pages fetched for a read are borrowed and held only while copying.
#ifndef PAKVOL_READERCHANNELIO_H_
#define PAKVOL_READERCHANNELIO_H_

#include <tcl.h>

#include "pages.h"

extern "C" {

// Room for "pakvolreader" and any signed 32-bit counter value with its NUL.
#define PAKVOL_READER_NAME_SIZE 32

// One reader channel. Allocated as one block together with its chunk
// integers, which `chunks` points at, just past the record.
typedef struct Pakvol_ReaderchannelInstData {
  char channelName[PAKVOL_READER_NAME_SIZE];  // "pakvolreader%d"; Tcl keeps its own copy
  Tcl_Channel channel;                        // NULL until the channel exists
  Tcl_TimerToken channelTimer;                // pending readiness timer, or NULL
  // user.pages is the pages object the chunks name, not owned; NULL once that
  // object has been freed.
  Pakvol_PagesUser user;
  Tcl_WideInt currentOffset;  // bytes of the file before the next byte a read delivers
  Tcl_WideInt fileSize;       // sum of the chunk sizes, computed once at creation
  int currentChunk;           // index in chunks of the current chunk's first integer: 0, 3, 6, ...
  int currentChunkOffset;     // bytes of the current chunk already delivered
  int chunkListLength;        // integers in chunks, a multiple of 3
  // Guards against scripts run by a page fetch (a decompression command): the
  // number of reads under way, and whether Tcl closed the channel meanwhile.
  // A close during a read leaves freeing the instance to that read.
  int readsActive;
  int closePending;
  // Read-ahead: where the last read ended (-1 before the first), so that a
  // read that starts there reads on in order; the bytes read in order since
  // the reader last moved; and the chunk whose following pages were last
  // asked for.
  Tcl_WideInt readEnd;
  Tcl_WideInt inOrder;
  int aheadChunk;
  int* chunks;  // page, offset in page, size; chunkListLength integers
} Pakvol_ReaderchannelInstData;

// The channel type of every reader channel.
extern const Tcl_ChannelType pakvolReaderChannel;

// Driver procedures. The instance is the channel's instance data.
int Pakvol_Readerchannel_Close(ClientData instance, Tcl_Interp* interp);
// The channel's close2Proc: a whole close (flags 0) as above, EINVAL for a half close.
int Pakvol_Readerchannel_Close2(ClientData instance, Tcl_Interp* interp, int flags);
int Pakvol_Readerchannel_Input(ClientData instance, char* buf, int toRead, int* errorCodePtr);
int Pakvol_Readerchannel_Output(ClientData instance, const char* buf, int toWrite,
                                int* errorCodePtr);
int Pakvol_Readerchannel_Seek(ClientData instance, long offset, int mode, int* errorCodePtr);
Tcl_WideInt Pakvol_Readerchannel_WideSeek(ClientData instance, Tcl_WideInt offset, int mode,
                                          int* errorCodePtr);
void Pakvol_Readerchannel_Watch(ClientData instance, int mask);

}  // extern "C"

// Allocates an instance with room for `chunkCount` chunk integers, registered
// as a user of `pages`, at position 0 on the first chunk; owned by the caller
// until PakvolReaderchannelInstanceFree, or until its channel exists, whose
// close frees it. channelName and the chunk integers are left to the caller.
Pakvol_ReaderchannelInstData* PakvolReaderchannelInstanceAlloc(Pakvol_Pages* pages, int chunkCount);
// Unregisters the instance from its pages object and frees it.
void PakvolReaderchannelInstanceFree(Pakvol_ReaderchannelInstData* instance);

#endif  // PAKVOL_READERCHANNELIO_H_
