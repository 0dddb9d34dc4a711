// Driver procedures of the "pakvolreader" channel type.

#include "readerchannelIO.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "common.h"

namespace {

// The data is always there, so readiness is not waited for: a watched channel
// is reported readable this long after each arming.
const int kReadyDelayMs = 5;

Pakvol_ReaderchannelInstData* PakvolInstance(ClientData instance) {
  return static_cast<Pakvol_ReaderchannelInstData*>(instance);
}

// The reading position: where the current chunk is and how far into it.
struct PakvolReaderPos {
  Tcl_WideInt offset;
  int chunk;
  int chunkOffset;
};

PakvolReaderPos PakvolGetPos(const Pakvol_ReaderchannelInstData* inst) {
  return PakvolReaderPos{inst->currentOffset, inst->currentChunk, inst->currentChunkOffset};
}

bool PakvolSamePos(const Pakvol_ReaderchannelInstData* inst, const PakvolReaderPos& pos) {
  return inst->currentOffset == pos.offset && inst->currentChunk == pos.chunk &&
         inst->currentChunkOffset == pos.chunkOffset;
}

// Fetches page `number` for the read under way. The result is held for the
// caller; it is empty when the page cannot be delivered, when the pages object
// is gone (before or during the fetch), or when a script that the fetch ran
// (a decompression command) closed or moved this channel.
ObjRef PakvolReaderFetch(Pakvol_ReaderchannelInstData* inst, int number) {
  if (inst->user.pages == nullptr) return ObjRef();
  PakvolReaderPos before = PakvolGetPos(inst);
  inst->readsActive++;
  // Borrowed: held at once, since the pages object (and with it its cache)
  // may already have been freed when the fetch returns.
  ObjRef page(Pakvol_PageGet(inst->user.pages, number));
  inst->readsActive--;
  if (inst->user.pages == nullptr || inst->closePending || !PakvolSamePos(inst, before)) {
    return ObjRef();
  }
  return page;
}

// Ends a failed read. The bytes copied by this call are not delivered, so the
// position goes back to where the call began, and a later read delivers them
// instead of leaving a hole in the stream. A position that a script moved
// during the read stays where it was put.
int PakvolReaderFail(Pakvol_ReaderchannelInstData* inst, const PakvolReaderPos& start, bool moved,
                     int* errorCodePtr) {
  if (inst->closePending) {
    // Tcl closed the channel while this read was fetching: the instance
    // outlived the close only for this read.
    if (inst->readsActive == 0) PakvolReaderchannelInstanceFree(inst);
  } else if (!moved) {
    inst->currentOffset = start.offset;
    inst->currentChunk = start.chunk;
    inst->currentChunkOffset = start.chunkOffset;
  }
  *errorCodePtr = EIO;
  return -1;
}

void PakvolCancelTimer(Pakvol_ReaderchannelInstData* inst) {
  if (inst->channelTimer != nullptr) {
    Tcl_DeleteTimerHandler(inst->channelTimer);
    inst->channelTimer = nullptr;
  }
}

void PakvolReaderchannelTimerProc(ClientData instance) {
  Pakvol_ReaderchannelInstData* inst = PakvolInstance(instance);
  // Cleared first: the timer has fired, and the handlers notified below may
  // arm a new one through the watch procedure.
  inst->channelTimer = nullptr;
  // Last: the handlers may close the channel, which frees the instance.
  Tcl_NotifyChannel(inst->channel, TCL_READABLE);
}

// Adds `delta` to `base` without overflowing; the result is clamped later.
Tcl_WideInt PakvolSaturatingAdd(Tcl_WideInt base, Tcl_WideInt delta) {
  Tcl_WideInt result;
  if (__builtin_add_overflow(base, delta, &result)) {
    return delta > 0 ? LLONG_MAX : LLONG_MIN;
  }
  return result;
}

// Pages asked to be decoded ahead of a reader that reads on in order: the
// pages of the chunks after the current one, this many at most.
const int kReadAheadPages = 8;
const int kReadAheadChunks = 64;
// Bytes a reader reads in order before pages are decoded ahead for it: more
// than a random read of a few KiB, so that such reads decode nothing more.
const Tcl_WideInt kReadAheadAfter = 64 * 1024;

// Asks the pages object to decode the pages of the next chunks, once per
// chunk the reader enters.
void PakvolReaderReadAhead(Pakvol_ReaderchannelInstData* inst) {
  if (inst->user.pages == nullptr || inst->aheadChunk == inst->currentChunk) return;
  inst->aheadChunk = inst->currentChunk;
  int asked = 0;
  int last = inst->chunks[inst->currentChunk];
  // Reading the records may run scripts (an archive on a file system written
  // in Tcl) that free the pages object or close this channel: the read that
  // follows then fails as a fetch would.
  inst->readsActive++;
  for (int c = inst->currentChunk + 3, seen = 0;
       c < inst->chunkListLength && asked < kReadAheadPages && seen < kReadAheadChunks;
       c += 3, seen++) {
    if (inst->user.pages == nullptr || inst->closePending) break;
    int page = inst->chunks[c];
    if (page == last || inst->chunks[c + 2] <= 0) continue;
    last = page;
    Pakvol_PagesPrefetch(inst->user.pages, page);
    asked++;
  }
  inst->readsActive--;
}

// Copies up to toRead bytes from the current position on; the count, or
// what PakvolReaderFail returns.
int PakvolReaderCopy(Pakvol_ReaderchannelInstData* inst, char* buf, int toRead,
                     const PakvolReaderPos& start, int* errorCodePtr) {
  int copied = 0;
  for (;;) {
    const int* chunk = inst->chunks + inst->currentChunk;
    // A chunk outside every page breaks the list's contract: never copied.
    if (chunk[1] < 0 || chunk[2] < 0) return PakvolReaderFail(inst, start, false, errorCodePtr);
    int left = chunk[2] - inst->currentChunkOffset;
    if (left == 0) {
      // Used up; chunks of size 0 are passed over the same way.
      inst->currentChunk += 3;
      if (inst->currentChunk >= inst->chunkListLength) return copied;
      inst->currentChunkOffset = 0;
      continue;
    }
    int n = left < toRead - copied ? left : toRead - copied;
    PakvolReaderPos beforeFetch = PakvolGetPos(inst);
    ObjRef page = PakvolReaderFetch(inst, chunk[0]);
    if (page.get() == nullptr) {
      bool moved = !PakvolSamePos(inst, beforeFetch);
      return PakvolReaderFail(inst, start, moved, errorCodePtr);
    }
    Tcl_Size length = 0;
    const unsigned char* bytes = PakvolGetBytes(nullptr, page.get(), &length);
    if (bytes == nullptr || static_cast<Tcl_WideInt>(chunk[1]) + chunk[2] > length) {
      return PakvolReaderFail(inst, start, false, errorCodePtr);
    }
    std::memcpy(buf + copied, bytes + chunk[1] + inst->currentChunkOffset, n);
    copied += n;
    inst->currentChunkOffset += n;
    inst->currentOffset += n;
    // A chunk that ends with the read stays current, used up; the next read
    // moves on.
    if (copied == toRead) return copied;
  }
}

}  // namespace

extern "C" {

// Version 5, the version Tcl 9 requires: closing goes through close2Proc,
// and Tcl 9 has no seekProc any more (wideSeekProc serves both).
const Tcl_ChannelType pakvolReaderChannel = {
    const_cast<char*>("pakvolreader"),  // typeName
    TCL_CHANNEL_VERSION_5,              // version
    TCL_CLOSE2PROC,                     // closeProc: close2Proc closes
    Pakvol_Readerchannel_Input,         // inputProc
    Pakvol_Readerchannel_Output,        // outputProc: never called, the channel is read-only
#if TCL_MAJOR_VERSION > 8
    nullptr,  // seekProc: not used by Tcl 9
#else
    Pakvol_Readerchannel_Seek,  // seekProc: for cores without wideSeekProc
#endif
    nullptr,                        // setOptionProc: only Tcl's generic options
    nullptr,                        // getOptionProc
    Pakvol_Readerchannel_Watch,     // watchProc: arms the readiness timer
    nullptr,                        // getHandleProc: no OS handle behind the channel
    Pakvol_Readerchannel_Close2,    // close2Proc: whole closes only
    nullptr,                        // blockModeProc: Tcl's own flag suffices, reads never wait
    nullptr,                        // flushProc
    nullptr,                        // handlerProc
    Pakvol_Readerchannel_WideSeek,  // wideSeekProc
    nullptr,                        // threadActionProc: nothing is thread-bound
    nullptr,                        // truncateProc: not offered
};

int Pakvol_Readerchannel_Close(ClientData instance, Tcl_Interp*) {
  Pakvol_ReaderchannelInstData* inst = PakvolInstance(instance);
  PakvolCancelTimer(inst);
  if (inst->readsActive > 0) {
    // A decompression command run by a read of this channel closed it: the
    // read still uses the instance and frees it when it returns.
    inst->closePending = 1;
    Pakvol_PagesDetachUser(&inst->user);
    return 0;
  }
  PakvolReaderchannelInstanceFree(inst);
  return 0;
}

int Pakvol_Readerchannel_Close2(ClientData instance, Tcl_Interp* interp, int flags) {
  // A half close would leave Tcl holding a freed instance; the one side of a
  // read-only channel closes only with the whole channel.
  if ((flags & (TCL_CLOSE_READ | TCL_CLOSE_WRITE)) != 0) return EINVAL;
  return Pakvol_Readerchannel_Close(instance, interp);
}

int Pakvol_Readerchannel_Input(ClientData instance, char* buf, int toRead, int* errorCodePtr) {
  Pakvol_ReaderchannelInstData* inst = PakvolInstance(instance);
  if (inst->currentChunk >= inst->chunkListLength || toRead <= 0) return 0;
  const PakvolReaderPos start = PakvolGetPos(inst);
  // A read that starts where the last one ended reads on in order; once a
  // reader has gone that way for a while, the next pages are decoded ahead.
  if (inst->currentOffset != inst->readEnd) inst->inOrder = 0;
  if (inst->inOrder >= kReadAheadAfter) PakvolReaderReadAhead(inst);
  int copied = PakvolReaderCopy(inst, buf, toRead, start, errorCodePtr);
  if (copied > 0) {
    inst->readEnd = inst->currentOffset;
    inst->inOrder += copied;
  }
  return copied;
}

int Pakvol_Readerchannel_Output(ClientData, const char*, int, int*) { return -1; }

int Pakvol_Readerchannel_Seek(ClientData instance, long offset, int mode, int* errorCodePtr) {
  return static_cast<int>(Pakvol_Readerchannel_WideSeek(instance, static_cast<Tcl_WideInt>(offset),
                                                        mode, errorCodePtr));
}

Tcl_WideInt Pakvol_Readerchannel_WideSeek(ClientData instance, Tcl_WideInt offset, int mode, int*) {
  Pakvol_ReaderchannelInstData* inst = PakvolInstance(instance);
  Tcl_WideInt target = offset;
  if (mode == SEEK_CUR) {
    target = PakvolSaturatingAdd(inst->currentOffset, offset);
  } else if (mode == SEEK_END) {
    target = PakvolSaturatingAdd(inst->fileSize, offset);
  }
  // Clamped to the file rather than refused. The upper bound first: a list
  // with negative sizes may sum below 0, and the position never does.
  if (target > inst->fileSize) target = inst->fileSize;
  if (target < 0) target = 0;
  if (target == inst->currentOffset) return target;
  inst->currentChunk = 0;
  inst->currentChunkOffset = 0;
  inst->currentOffset = target;
  if (target == 0) return 0;
  // A target at the very end of a chunk keeps that chunk current, used up.
  // The walk ends within the list: the target is at most the sum of all sizes.
  Tcl_WideInt rest = target;
  while (rest > inst->chunks[inst->currentChunk + 2]) {
    rest -= inst->chunks[inst->currentChunk + 2];
    inst->currentChunk += 3;
  }
  inst->currentChunkOffset = static_cast<int>(rest);
  return target;
}

void Pakvol_Readerchannel_Watch(ClientData instance, int mask) {
  Pakvol_ReaderchannelInstData* inst = PakvolInstance(instance);
  if (mask == 0) {
    PakvolCancelTimer(inst);
    return;
  }
  // One pending timer at most; it fires once, and a later watch re-arms it.
  if (inst->channelTimer == nullptr) {
    inst->channelTimer = Tcl_CreateTimerHandler(kReadyDelayMs, PakvolReaderchannelTimerProc, inst);
  }
}

}  // extern "C"

// ---------------------------------------------------------------------------
// The instance record.

Pakvol_ReaderchannelInstData* PakvolReaderchannelInstanceAlloc(Pakvol_Pages* pages,
                                                               int chunkCount) {
  if (chunkCount < 0) chunkCount = 0;
  size_t size = sizeof(Pakvol_ReaderchannelInstData) + sizeof(int) * chunkCount;
  Pakvol_ReaderchannelInstData* instance =
      static_cast<Pakvol_ReaderchannelInstData*>(PakvolAlloc(size));
  instance->channelName[0] = '\0';
  instance->channel = nullptr;
  instance->channelTimer = nullptr;
  instance->user.pages = nullptr;
  instance->user.next = nullptr;
  instance->user.prev = nullptr;
  // Registered so that freeing the pages object clears user.pages instead of
  // leaving this instance with a dangling pointer.
  Pakvol_PagesAttachUser(pages, &instance->user);
  instance->currentOffset = 0;
  instance->fileSize = 0;
  instance->currentChunk = 0;
  instance->currentChunkOffset = 0;
  instance->chunkListLength = chunkCount;
  instance->readsActive = 0;
  instance->closePending = 0;
  instance->readEnd = -1;
  instance->inOrder = 0;
  instance->aheadChunk = -1;
  instance->chunks = reinterpret_cast<int*>(instance + 1);
  return instance;
}

void PakvolReaderchannelInstanceFree(Pakvol_ReaderchannelInstData* instance) {
  Pakvol_PagesDetachUser(&instance->user);
  PakvolFree(instance);
}
