// Open files of a mount and the channel type of its files.

#include "mountFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common.h"
#include "fsindexIO.h"

namespace {

// A page that holds this many pieces of a file is stored whole when it is
// stored again, so that a read never gathers more than that a page.
const int kMaxPieces = 32;

void Reserve(PakvolMountFile* f, int count) {
  if (count <= f->chunkCapacity) return;
  int grown = f->chunkCapacity ? 2 * f->chunkCapacity : 8;
  while (grown < count) grown *= 2;
  f->chunks = static_cast<int*>(PakvolRealloc(f->chunks, 3 * sizeof(int) * grown));
  f->starts = static_cast<Tcl_WideInt*>(
      PakvolRealloc(f->starts, sizeof(Tcl_WideInt) * (static_cast<size_t>(grown) + 1)));
  f->chunkCapacity = grown;
}

void Restart(PakvolMountFile* f) {
  f->starts[0] = 0;
  for (int i = 0; i < f->chunkCount; i++) f->starts[i + 1] = f->starts[i] + f->chunks[3 * i + 2];
}

// The chunk holding file offset pos: the last one that starts at or before it.
int ChunkAt(PakvolMountFile* f, Tcl_WideInt pos) {
  int low = 0, high = f->chunkCount - 1;
  while (low < high) {
    int mid = (low + high + 1) / 2;
    if (f->starts[mid] <= pos) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  return low;
}

// Reads from the chunks only (not the window); the pieces of committed pages
// go to the plan instead when there is one. REQUIRES: pos + count within the
// chunks.
int ReadChunks(PakvolMountFile* f, Tcl_WideInt pos, int count, unsigned char* out,
               PakvolReadPlan* plan) {
  if (count <= 0) return 0;
  if (pos + count > f->starts[f->chunkCount]) {
    // Past what the chunks hold (a truncation lengthened the file): zeros.
    Tcl_WideInt have = f->starts[f->chunkCount] - pos;
    if (have < 0) have = 0;
    std::memset(out + have, 0, static_cast<size_t>(count - have));
    count = static_cast<int>(have);
    if (count == 0) return 0;
  }
  for (int i = ChunkAt(f, pos); count > 0 && i < f->chunkCount; i++) {
    int* c = f->chunks + 3 * i;
    Tcl_WideInt inChunk = pos - f->starts[i];
    int n = c[2] - static_cast<int>(inChunk);
    if (n > count) n = count;
    if (n <= 0) continue;
    int at = c[1] + static_cast<int>(inChunk);
    if (plan != nullptr && c[0] != PAKVOL_STORE_PENDING) {
      plan->Add(c[0], at, n, out);
    } else if (int err = PakvolStoreRead(&f->mount->store, c[0], at, n, out)) {
      return err;
    }
    out += n;
    pos += n;
    count -= n;
  }
  return 0;
}

// The chunks covering [from, to) as a new list of ints appended to out.
void Cut(PakvolMountFile* f, Tcl_WideInt from, Tcl_WideInt to, PakvolBytes* out) {
  if (from >= to || f->chunkCount == 0) return;
  for (int i = ChunkAt(f, from); i < f->chunkCount && f->starts[i] < to; i++) {
    int* c = f->chunks + 3 * i;
    Tcl_WideInt s = f->starts[i], e = s + c[2];
    Tcl_WideInt a = s > from ? s : from, b = e < to ? e : to;
    if (b <= a) continue;
    int piece[3] = {c[0], c[1] + static_cast<int>(a - s), static_cast<int>(b - a)};
    out->Append(reinterpret_cast<unsigned char*>(piece), sizeof(piece));
  }
}

// Replaces the chunks covering [from, to) by `fresh` (nFresh chunks).
void Replace(PakvolMountFile* f, Tcl_WideInt from, Tcl_WideInt to, const int* fresh, int nFresh) {
  PakvolBytes all;
  Cut(f, 0, from, &all);
  all.Append(reinterpret_cast<const unsigned char*>(fresh), 3 * nFresh * sizeof(int));
  Tcl_WideInt end = f->starts[f->chunkCount];
  Cut(f, to, end, &all);
  int count = all.length / static_cast<int>(3 * sizeof(int));
  Reserve(f, count);
  if (count) std::memcpy(f->chunks, all.data, static_cast<size_t>(all.length));
  f->chunkCount = count;
  all.Free();
  Restart(f);
}

// Stores the window; keeps it loaded, clean.
int StoreWindow(PakvolMountFile* f) {
  if (f->windowStart < 0 || !f->windowDirty) return 0;
  PakvolMount* m = f->mount;
  int length = f->window.length;
  Tcl_WideInt ws = f->windowStart;
  int err = 0;
  if (length == m->pageSize || f->dirtyFrom == 0) {
    int chunk[3] = {0, 0, length};
    if (length == m->pageSize || length > m->small) {
      chunk[0] = PakvolStoreAdd(&m->store, f->window.data, length, &err);
      if (chunk[0] < 0) return err;
    } else if (length > 0) {
      if ((err = PakvolMountPack(m, f->window.data, length, chunk))) return err;
    }
    Replace(f, ws, ws + length, chunk, length > 0 ? 1 : 0);
  } else {
    // Keep the bytes stored before the first one written on.
    int kept = f->dirtyFrom;
    int rest = length - kept;
    PakvolBytes prefix;
    Cut(f, ws, ws + kept, &prefix);
    int nPrefix = prefix.length / static_cast<int>(3 * sizeof(int));
    prefix.Free();
    if (nPrefix >= kMaxPieces || (rest > m->small && length <= m->small)) {
      f->dirtyFrom = 0;
      return StoreWindow(f);
    }
    if (m->store.pending.length + rest > m->pageSize) {
      if ((err = PakvolMountFlush(m))) return err;
    }
    PakvolBytes fresh;
    Cut(f, ws, ws + kept, &fresh);
    int n = fresh.length / static_cast<int>(3 * sizeof(int));
    int* last = n ? reinterpret_cast<int*>(fresh.data) + 3 * (n - 1) : nullptr;
    if (rest > 0 && !(last && PakvolStoreExtend(&m->store, last, f->window.data + kept, rest))) {
      int chunk[3] = {0, 0, rest};
      if (rest > m->small) {
        chunk[0] = PakvolStoreAdd(&m->store, f->window.data + kept, rest, &err);
      } else {
        err = PakvolMountPack(m, f->window.data + kept, rest, chunk);
      }
      if (err || chunk[0] < -1) {
        fresh.Free();
        return err ? err : EIO;
      }
      fresh.Append(reinterpret_cast<unsigned char*>(chunk), sizeof(chunk));
      n++;
    }
    Replace(f, ws, ws + length, reinterpret_cast<int*>(fresh.data), n);
    fresh.Free();
  }
  f->windowDirty = false;
  f->dirtyFrom = length;
  m->dirty = true;
  return 0;
}

// Loads page k of the file into the window, storing the one there first.
int LoadWindow(PakvolMountFile* f, Tcl_WideInt k) {
  int pageSize = f->mount->pageSize;
  Tcl_WideInt start = k * pageSize;
  if (f->windowStart == start) return 0;
  if (int err = StoreWindow(f)) return err;
  Tcl_WideInt end = start + pageSize < f->size ? start + pageSize : f->size;
  int length = end > start ? static_cast<int>(end - start) : 0;
  f->window.Clear();
  f->window.Reserve(pageSize);
  f->windowStart = -1;
  if (int err = ReadChunks(f, start, length, f->window.data, nullptr)) return err;
  f->window.length = length;
  f->windowStart = start;
  f->windowDirty = false;
  f->dirtyFrom = length;
  return 0;
}

// Lengthens the file with zeros up to `end`, through the window one page at
// a time.
int ZeroFill(PakvolMountFile* f, Tcl_WideInt end) {
  int pageSize = f->mount->pageSize;
  while (f->size < end) {
    Tcl_WideInt k = f->size / pageSize;
    if (int err = LoadWindow(f, k)) return err;
    Tcl_WideInt upTo = (k + 1) * pageSize < end ? (k + 1) * pageSize : end;
    int from = f->window.length;
    int to = static_cast<int>(upTo - f->windowStart);
    std::memset(f->window.data + from, 0, static_cast<size_t>(to - from));
    f->window.length = to;
    if (f->dirtyFrom > from) f->dirtyFrom = from;
    f->windowDirty = true;
    f->size = upTo;
  }
  return 0;
}

}  // namespace

PakvolMountFile* PakvolFileFor(PakvolMount* mount, Tcl_Obj* path, int* err) {
  int isNew = 0;
  Tcl_HashEntry* h = Tcl_CreateHashEntry(&mount->files, Tcl_GetString(path), &isNew);
  if (!isNew) return static_cast<PakvolMountFile*>(Tcl_GetHashValue(h));
  Pakvol_FsindexEntry* entry = PakvolMountEntry(mount, path);
  if (entry == nullptr || entry->chunkCount < 0) {
    Tcl_DeleteHashEntry(h);
    *err = entry ? EISDIR : ENOENT;
    return nullptr;
  }
  PakvolMountFile* f = static_cast<PakvolMountFile*>(PakvolAlloc(sizeof(PakvolMountFile)));
  std::memset(static_cast<void*>(f), 0, sizeof(PakvolMountFile));
  f->mount = mount;
  PakvolObjAssign(&f->path, path);
  f->windowStart = -1;
  f->window = PakvolBytes();
  Reserve(f, entry->chunkCount + 1);
  f->chunkCount = entry->chunkCount;
  if (entry->chunkCount) {
    std::memcpy(f->chunks, entry->file.chunks, 3 * sizeof(int) * entry->chunkCount);
  }
  Restart(f);
  f->size = f->starts[f->chunkCount];
  f->mtime = entry->mtime;
  Tcl_SetHashValue(h, f);
  return f;
}

int PakvolFileRead(PakvolMountFile* f, Tcl_WideInt pos, int count, unsigned char* out,
                   PakvolReadPlan* plan) {
  if (pos >= f->size || count <= 0) return 0;
  if (pos + count > f->size) count = static_cast<int>(f->size - pos);
  while (count > 0) {
    Tcl_WideInt ws = f->windowStart;
    if (ws >= 0 && pos >= ws && pos < ws + f->window.length) {
      int n = static_cast<int>(ws + f->window.length - pos);
      if (n > count) n = count;
      std::memcpy(out, f->window.data + (pos - ws), static_cast<size_t>(n));
      out += n;
      pos += n;
      count -= n;
      continue;
    }
    // Up to the window's start, or all of it.
    int n = count;
    if (ws >= 0 && pos < ws && pos + n > ws) n = static_cast<int>(ws - pos);
    if (int err = ReadChunks(f, pos, n, out, plan)) return err;
    out += n;
    pos += n;
    count -= n;
  }
  return 0;
}

int PakvolFileWrite(PakvolMountFile* f, Tcl_WideInt pos, const unsigned char* data, int count) {
  int pageSize = f->mount->pageSize;
  // A write past the end leaves zeros between.
  if (int err = ZeroFill(f, pos)) return err;
  while (count > 0) {
    Tcl_WideInt k = pos / pageSize;
    if (int err = LoadWindow(f, k)) return err;
    int at = static_cast<int>(pos - f->windowStart);
    int n = pageSize - at < count ? pageSize - at : count;
    std::memcpy(f->window.data + at, data, static_cast<size_t>(n));
    if (at + n > f->window.length) f->window.length = at + n;
    if (f->dirtyFrom > at) f->dirtyFrom = at;
    f->windowDirty = true;
    pos += n;
    data += n;
    count -= n;
    if (pos > f->size) f->size = pos;
  }
  f->changed = true;
  f->mtime = std::time(nullptr);
  return 0;
}

int PakvolFileTruncate(PakvolMountFile* f, Tcl_WideInt length) {
  if (length > f->size) {
    if (int err = ZeroFill(f, length)) return err;
  } else if (length < f->size) {
    if (f->windowStart >= 0 && f->windowStart + f->window.length > length) {
      if (length <= f->windowStart) {
        f->windowStart = -1;
        f->windowDirty = false;
      } else {
        f->window.length = static_cast<int>(length - f->windowStart);
        if (f->dirtyFrom > f->window.length) f->dirtyFrom = f->window.length;
      }
    }
    Tcl_WideInt end = f->starts[f->chunkCount];
    if (end > length) Replace(f, length, end, nullptr, 0);
    f->size = length;
  }
  f->changed = true;
  f->mtime = std::time(nullptr);
  f->mount->dirty = true;
  return 0;
}

int PakvolFileSync(PakvolMountFile* f) {
  if (int err = StoreWindow(f)) return err;
  if (f->path == nullptr || !f->changed) return 0;
  if (f->starts[f->chunkCount] < f->size) {
    // A truncation that lengthened the file past its last page.
    if (int err = LoadWindow(f, f->starts[f->chunkCount] / f->mount->pageSize)) return err;
    f->windowDirty = true;
    f->dirtyFrom = 0;
    if (int err = StoreWindow(f)) return err;
  }
  if (!PakvolMountSetFile(f->mount, f->path, f->mtime, f->chunks, f->chunkCount)) return EIO;
  f->changed = false;
  return 0;
}

void PakvolFileRenumber(PakvolMountFile* f, int page) {
  for (int i = 0; i < f->chunkCount; i++) {
    if (f->chunks[3 * i] == PAKVOL_STORE_PENDING) f->chunks[3 * i] = page;
  }
}

void PakvolFileFree(PakvolMountFile* f) {
  PakvolObjAssign(&f->path, nullptr);
  if (f->chunks) PakvolFree(f->chunks);
  if (f->starts) PakvolFree(f->starts);
  f->window.Free();
  PakvolFree(f);
}

// ---------------------------------------------------------------------------
// The channel type
// ---------------------------------------------------------------------------

namespace {

struct FileChannel {
  PakvolMountFile* file;
  PakvolMount* mount;
  Tcl_Channel channel;
  Tcl_WideInt pos;
  bool append;
  int deferred;  // the error of a write whose page could not be stored
  int access;
  int watchMask;
  Tcl_TimerToken timer;
  // Where the last read ended, and the page whose next pages were last asked
  // to be decoded ahead (-1: none; -2: the page after the file's end).
  Tcl_WideInt readEnd;
  int aheadFrom;
  // A descriptor held for the channel's name, "fileN" as a native file
  // channel's, so that no native channel can take that name meanwhile and a
  // closed channel's name is used again as descriptors are; -1 when none
  // could be had (the name is then "pakvolfileN").
  int nameFd;
};

// Pages asked to be decoded ahead of a reader at most at a time, and the
// chunks looked through for them.
const int kAheadPages = 2;
const int kAheadChunks = 64;

// The pages to decode ahead of a read in order that ended at `end`: once per
// page the reader enters, the next pages of the file; at the file's end,
// once, the page after its last one, which the next file in the index's
// order most often starts in. The count of those put in pages[kAheadPages].
int AheadPages(PakvolMountFile* f, Tcl_WideInt end, int* from, int* pages) {
  if (f->chunkCount == 0) return 0;
  int count = 0;
  if (end >= f->size) {
    if (*from == -2) return 0;
    *from = -2;
    for (int i = f->chunkCount - 1; i >= 0; i--) {
      int page = f->chunks[3 * i];
      if (page >= 0 && f->chunks[3 * i + 2] > 0) {
        pages[count++] = page + 1;
        break;
      }
    }
    return count;
  }
  int i = ChunkAt(f, end - 1 > 0 ? end - 1 : 0);
  int current = f->chunks[3 * i];
  if (current == *from) return 0;
  *from = current;
  int last = current;
  for (int k = i + 1, seen = 0; k < f->chunkCount && count < kAheadPages && seen < kAheadChunks;
       k++, seen++) {
    int page = f->chunks[3 * k];
    if (page < 0 || page == last || f->chunks[3 * k + 2] <= 0) continue;
    last = page;
    pages[count++] = page;
  }
  return count;
}

int channelCounter = 0;
TCL_DECLARE_MUTEX(counterMutex)
// The descriptor that channels' name descriptors are copies of, opened once:
// a copy costs no lookup of a path.
int nameBase = -1;


// The mount of a channel, locked; false when it is unmounted.
bool Enter(FileChannel* c) {
  PakvolStoreLock(&c->mount->store);
  if (c->mount->mounted && c->file != nullptr) return true;
  PakvolStoreUnlock(&c->mount->store);
  return false;
}
void Leave(FileChannel* c) { PakvolStoreUnlock(&c->mount->store); }

void Detach(FileChannel* c, int* err) {
  PakvolMountFile* f = c->file;
  c->file = nullptr;
  if (f == nullptr) return;
  if (--f->channels > 0) return;
  PakvolMount* m = f->mount;
  if (int e = PakvolFileSync(f)) *err = e;
  if (f->path != nullptr) {
    Tcl_HashEntry* h = Tcl_FindHashEntry(&m->files, Tcl_GetString(f->path));
    if (h && Tcl_GetHashValue(h) == f) Tcl_DeleteHashEntry(h);
  }
  PakvolFileFree(f);
}

int Close2(ClientData instance, Tcl_Interp* interp, int flags) {
  if (flags & (TCL_CLOSE_READ | TCL_CLOSE_WRITE)) return EINVAL;
  FileChannel* c = static_cast<FileChannel*>(instance);
  if (c->timer) Tcl_DeleteTimerHandler(c->timer);
  int err = 0;
  PakvolMount* m = c->mount;
  PakvolStoreLock(&m->store);
  if (m->mounted) {
    bool wrote = (c->access & TCL_WRITABLE) != 0;
    Detach(c, &err);
    if (wrote && m->commitOnClose && m->writable && PakvolMountCommit(m, interp) != TCL_OK &&
        err == 0) {
      err = EIO;
    }
  } else if (c->file != nullptr && --c->file->channels == 0) {
    // Unmounted meanwhile: the open file was stored then and is freed now.
    PakvolFileFree(c->file);
  }
  if ((c->deferred || (c->access & TCL_WRITABLE)) && m->store.failed != nullptr) {
    // Why the bytes of this file could not be stored, in the mount's words
    // and with the core's error code rather than an error number alone.
    if (interp != nullptr) {
      Tcl_SetObjResult(
          interp, Tcl_ObjPrintf("couldn't add a page to \"%s\": %s",
                                Tcl_GetString(m->store.archive), Tcl_GetString(m->store.failed)));
      if (m->store.failedCode) Tcl_SetObjErrorCode(interp, m->store.failedCode);
    }
    if (err == 0) err = c->deferred ? c->deferred : EIO;
  }
  Tcl_HashEntry* h = Tcl_FindHashEntry(&m->channels, reinterpret_cast<char*>(c));
  if (h) Tcl_DeleteHashEntry(h);
  bool unmount = m->mounted && m->unmountWhenClosed && m->channels.numEntries == 0;
  PakvolStoreUnlock(&m->store);
  if (unmount) PakvolMountUnmount(m, nullptr);
  PakvolMountRelease(m);
  if (c->nameFd >= 0) close(c->nameFd);
  PakvolFree(c);
  return err;
}

int Input(ClientData instance, char* buf, int toRead, int* errorCodePtr) {
  FileChannel* c = static_cast<FileChannel*>(instance);
  if (!Enter(c)) {
    *errorCodePtr = EIO;
    return -1;
  }
  PakvolMountFile* f = c->file;
  Tcl_WideInt left = f->size - c->pos;
  int n = left <= 0 ? 0 : left < toRead ? static_cast<int>(left) : toRead;
  // What the open file and the shared buffer hold is copied under the lock,
  // the pieces of committed pages after it.
  PakvolReadPlan plan;
  PakvolMountStore* store = &c->mount->store;
  int err = PakvolFileRead(f, c->pos, n, reinterpret_cast<unsigned char*>(buf), &plan);
  bool outside = err == 0 && plan.count > 0;
  // A reader that reads on where it stopped has the next pages decoded
  // ahead; one that seeks about has not.
  int ahead[kAheadPages];
  int aheadCount = 0;
  if (outside && c->pos == c->readEnd) {
    aheadCount = AheadPages(f, c->pos + n, &c->aheadFrom, ahead);
    if (aheadCount > 0 && !PakvolStoreAheadReady(store)) aheadCount = 0;
  }
  if (outside) PakvolStoreBeginRead(store);
  Leave(c);
  if (outside) {
    for (int i = 0; i < aheadCount; i++) PakvolStoreAhead(store, ahead[i]);
    err = PakvolStoreReadPlan(store, &plan);
    PakvolStoreEndRead(store);
  }
  plan.Free();
  if (err) {
    *errorCodePtr = err;
    return -1;
  }
  c->pos += n;
  c->readEnd = c->pos;
  return n;
}

int Output(ClientData instance, const char* buf, int toWrite, int* errorCodePtr) {
  FileChannel* c = static_cast<FileChannel*>(instance);
  if (!Enter(c)) {
    *errorCodePtr = EIO;
    return -1;
  }
  PakvolMountFile* f = c->file;
  if (c->append) c->pos = f->size;
  int err = PakvolFileWrite(f, c->pos, reinterpret_cast<const unsigned char*>(buf), toWrite);
  if (err && c->mount->store.failed != nullptr) {
    // A page could not be stored: the session has failed, and the close
    // reports why in full, which an error number here could not.
    if (c->deferred == 0) c->deferred = err;
    err = 0;
  }
  Leave(c);
  if (err) {
    *errorCodePtr = err;
    return -1;
  }
  c->pos += toWrite;
  return toWrite;
}

Tcl_WideInt WideSeek(ClientData instance, Tcl_WideInt offset, int mode, int* errorCodePtr) {
  FileChannel* c = static_cast<FileChannel*>(instance);
  if (!Enter(c)) {
    *errorCodePtr = EIO;
    return -1;
  }
  Tcl_WideInt base = mode == SEEK_SET ? 0 : mode == SEEK_CUR ? c->pos : c->file->size;
  Leave(c);
  Tcl_WideInt to = base + offset;
  if (to < 0) {
    *errorCodePtr = EINVAL;
    return -1;
  }
  c->pos = to;
  return to;
}

#if TCL_MAJOR_VERSION < 9
int Seek(ClientData instance, long offset, int mode, int* errorCodePtr) {
  Tcl_WideInt to = WideSeek(instance, offset, mode, errorCodePtr);
  if (to > LONG_MAX) {
    *errorCodePtr = EOVERFLOW;
    return -1;
  }
  return static_cast<int>(to);
}

int Close(ClientData instance, Tcl_Interp* interp) { return Close2(instance, interp, 0); }
#endif

int Truncate(ClientData instance, Tcl_WideInt length) {
  FileChannel* c = static_cast<FileChannel*>(instance);
  if (length < 0) return EINVAL;
  if (!(c->access & TCL_WRITABLE)) return EINVAL;
  if (!Enter(c)) return EIO;
  int err = PakvolFileTruncate(c->file, length);
  Leave(c);
  return err;
}

void Ready(ClientData instance) {
  FileChannel* c = static_cast<FileChannel*>(instance);
  c->timer = nullptr;
  if (c->watchMask) Tcl_NotifyChannel(c->channel, c->watchMask);
}

void Watch(ClientData instance, int mask) {
  FileChannel* c = static_cast<FileChannel*>(instance);
  c->watchMask = mask & c->access;
  if (c->watchMask && c->timer == nullptr) {
    c->timer = Tcl_CreateTimerHandler(0, Ready, c);
  } else if (!c->watchMask && c->timer) {
    Tcl_DeleteTimerHandler(c->timer);
    c->timer = nullptr;
  }
}

int GetHandle(ClientData, int, ClientData*) { return TCL_ERROR; }

#if TCL_MAJOR_VERSION > 8
// -stat, which Tcl 9's file channels have: what `file stat` says of the
// open file, also after it was renamed or deleted.
int GetOption(ClientData instance, Tcl_Interp* interp, const char* optionName, Tcl_DString* dsPtr) {
  size_t len = optionName ? std::strlen(optionName) : 0;
  // Not among all the options listed, as on a native file channel.
  if (len == 0) return TCL_OK;
  if (len < 2 || std::strncmp(optionName, "-stat", len) != 0) {
    return Tcl_BadChannelOption(interp, optionName, "stat");
  }
  FileChannel* c = static_cast<FileChannel*>(instance);
  if (!Enter(c)) {
    Tcl_SetErrno(EIO);
    if (interp) Tcl_SetObjResult(interp, Tcl_NewStringObj(Tcl_PosixError(interp), -1));
    return TCL_ERROR;
  }
  PakvolMountFile* f = c->file;
  PakvolMount* m = c->mount;
  int mode = f->path ? PakvolAttrsMode(&m->attrs, Tcl_GetString(f->path), false) : 0644;
  ObjRef dict(Tcl_NewDictObj());
  auto put = [&dict](const char* key, Tcl_Obj* value) {
    Tcl_DictObjPut(nullptr, dict.get(), Tcl_NewStringObj(key, -1), value);
  };
  put("dev", Tcl_NewWideIntObj(m->dev));
  put("ino",
      Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(reinterpret_cast<intptr_t>(f) & 0x7fffffff)));
  put("nlink", Tcl_NewIntObj(f->path ? 1 : 0));
  put("uid", Tcl_NewIntObj(0));
  put("gid", Tcl_NewIntObj(0));
  put("size", Tcl_NewWideIntObj(f->size));
  put("atime", Tcl_NewWideIntObj(f->mtime));
  put("mtime", Tcl_NewWideIntObj(f->mtime));
  put("ctime", Tcl_NewWideIntObj(f->mtime));
  put("mode", Tcl_NewIntObj(S_IFREG | mode));
  put("type", Tcl_NewStringObj("file", -1));
  put("blksize", Tcl_NewIntObj(4096));
  put("blocks", Tcl_NewWideIntObj((f->size + 511) / 512));
  Leave(c);
  Tcl_DStringAppend(dsPtr, Tcl_GetString(dict.get()), -1);
  return TCL_OK;
}
#endif

int BlockMode(ClientData, int) { return 0; }

void ThreadAction(ClientData instance, int action) {
  FileChannel* c = static_cast<FileChannel*>(instance);
  if (action == TCL_CHANNEL_THREAD_REMOVE && c->timer) {
    Tcl_DeleteTimerHandler(c->timer);
    c->timer = nullptr;
  }
}

}  // namespace

const Tcl_ChannelType pakvolFileChannelType = {
    "pakvolfile", TCL_CHANNEL_VERSION_5,
#if TCL_MAJOR_VERSION < 9
    Close,
#else
    nullptr,
#endif
    Input,        Output,
#if TCL_MAJOR_VERSION < 9
    Seek,
#else
    nullptr,
#endif
    nullptr,  // setOption
#if TCL_MAJOR_VERSION > 8
    GetOption,
#else
    nullptr,  // getOption
#endif
    Watch,        GetHandle,
    Close2,       BlockMode,
    nullptr,  // flush
    nullptr,  // handler
    WideSeek,     ThreadAction,
    Truncate,
};

// The lowest free number, as an open's.
int PakvolFileNameDescriptor() {
  Tcl_MutexLock(&counterMutex);
  if (nameBase < 0) nameBase = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int base = nameBase;
  Tcl_MutexUnlock(&counterMutex);
  return base < 0 ? -1 : fcntl(base, F_DUPFD_CLOEXEC, 0);
}

Tcl_Channel PakvolFileChannel(PakvolMountFile* f, int access, bool append, int nameFd) {
  FileChannel* c = static_cast<FileChannel*>(PakvolAlloc(sizeof(FileChannel)));
  c->file = f;
  c->mount = f->mount;
  c->pos = 0;
  c->append = append;
  c->deferred = 0;
  c->access = access;
  c->watchMask = 0;
  c->timer = nullptr;
  c->readEnd = 0;
  c->aheadFrom = -1;
  f->channels++;
  PakvolMountRetain(f->mount);
  char name[48];
  c->nameFd = nameFd;
  if (c->nameFd >= 0) {
    std::snprintf(name, sizeof(name), "file%d", c->nameFd);
  } else {
    Tcl_MutexLock(&counterMutex);
    int number = ++channelCounter;
    Tcl_MutexUnlock(&counterMutex);
    std::snprintf(name, sizeof(name), "pakvolfile%d", number);
  }
  c->channel = Tcl_CreateChannel(&pakvolFileChannelType, name, c, access);
  int isNew = 0;
  Tcl_HashEntry* h = Tcl_CreateHashEntry(&f->mount->channels, reinterpret_cast<char*>(c), &isNew);
  Tcl_SetHashValue(h, c->channel);
  return c->channel;
}

void PakvolFileCloseChannels(PakvolMount* mount) {
  if (mount->interp == nullptr) return;
  PakvolStoreLock(&mount->store);
  ObjRef names(Tcl_NewListObj(0, nullptr));
  Tcl_HashSearch search;
  for (Tcl_HashEntry* h = Tcl_FirstHashEntry(&mount->channels, &search); h != nullptr;
       h = Tcl_NextHashEntry(&search)) {
    Tcl_Channel chan = static_cast<Tcl_Channel>(Tcl_GetHashValue(h));
    if (Tcl_GetChannelThread(chan) == Tcl_GetCurrentThread()) {
      Tcl_ListObjAppendElement(nullptr, names.get(),
                               Tcl_NewStringObj(Tcl_GetChannelName(chan), -1));
    }
  }
  PakvolStoreUnlock(&mount->store);
  Tcl_Size n = 0;
  Tcl_Obj** items = nullptr;
  Tcl_ListObjGetElements(nullptr, names.get(), &n, &items);
  for (Tcl_Size i = 0; i < n; i++) {
    Tcl_Channel chan = Tcl_GetChannel(mount->interp, Tcl_GetString(items[i]), nullptr);
    if (chan != nullptr) Tcl_UnregisterChannel(mount->interp, chan);
  }
  Tcl_ResetResult(mount->interp);
}

// ---------------------------------------------------------------------------
// The mount's record
// ---------------------------------------------------------------------------

namespace {
TCL_DECLARE_MUTEX(countMutex)
}

void PakvolMountFileReady() {
  PakvolMutexReady(&countMutex);
  PakvolMutexReady(&counterMutex);
}

void PakvolMountRetain(PakvolMount* mount) {
  Tcl_MutexLock(&countMutex);
  mount->refCount++;
  Tcl_MutexUnlock(&countMutex);
}

void PakvolMountRelease(PakvolMount* mount) {
  Tcl_MutexLock(&countMutex);
  int left = --mount->refCount;
  Tcl_MutexUnlock(&countMutex);
  if (left > 0) return;
  PakvolObjAssign(&mount->point, nullptr);
  Tcl_DeleteHashTable(&mount->files);
  Tcl_DeleteHashTable(&mount->channels);
  Tcl_DeleteHashTable(&mount->pendingAt);
  PakvolAttrsFini(&mount->attrs);
  Tcl_MutexFinalize(&mount->store.mutex);
  Tcl_ConditionFinalize(&mount->store.idle);
  PakvolFree(mount);
}

Pakvol_FsindexEntry* PakvolMountEntry(PakvolMount* mount, Tcl_Obj* path) {
  return Pakvol_FsindexGetPath(mount->index, Tcl_GetString(path));
}

void PakvolMountTouch(PakvolMount* mount, Tcl_Obj* path) {
  const char* p = Tcl_GetString(path);
  const char* slash = std::strrchr(p, '/');
  ObjRef parent(Tcl_NewStringObj(p, slash ? static_cast<int>(slash - p) : 0));
  if (Pakvol_FsindexEntry* e = PakvolMountEntry(mount, parent.get())) e->mtime = std::time(nullptr);
  mount->dirty = true;
}

bool PakvolMountSetFile(PakvolMount* mount, Tcl_Obj* path, Tcl_WideInt mtime, const int* chunks,
                        int chunkCount) {
  ObjRef list(PakvolAttrsComponents(Tcl_GetString(path)));
  Pakvol_FsindexEntry* e = Pakvol_FsindexSet(mount->index, list.get(), chunkCount);
  if (e == nullptr) return false;
  e->mtime = mtime;
  Tcl_WideInt size = 0;
  bool pending = false;
  for (int i = 0; i < chunkCount; i++) {
    e->file.chunks[3 * i] = chunks[3 * i];
    e->file.chunks[3 * i + 1] = chunks[3 * i + 1];
    e->file.chunks[3 * i + 2] = chunks[3 * i + 2];
    size += chunks[3 * i + 2];
    pending = pending || chunks[3 * i] == PAKVOL_STORE_PENDING;
  }
  e->file.fileSize = size;
  if (pending) {
    int isNew = 0;
    Tcl_CreateHashEntry(&mount->pendingAt, Tcl_GetString(path), &isNew);
  }
  mount->dirty = true;
  return true;
}

int PakvolMountPack(PakvolMount* mount, const unsigned char* bytes, int length, int chunk[3]) {
  if (mount->store.pending.length + length > mount->pageSize) {
    if (int err = PakvolMountFlush(mount)) return err;
  }
  return PakvolStorePack(&mount->store, bytes, length, chunk);
}

int PakvolMountFlush(PakvolMount* mount) {
  int err = 0;
  int page = PakvolStoreFlush(&mount->store, &err);
  if (page == -2) return err;
  if (page == PAKVOL_STORE_PENDING) return 0;
  Tcl_HashSearch search;
  for (Tcl_HashEntry* h = Tcl_FirstHashEntry(&mount->pendingAt, &search); h != nullptr;
       h = Tcl_NextHashEntry(&search)) {
    ObjRef path(
        Tcl_NewStringObj(static_cast<const char*>(Tcl_GetHashKey(&mount->pendingAt, h)), -1));
    Pakvol_FsindexEntry* e = PakvolMountEntry(mount, path.get());
    if (e == nullptr || e->chunkCount < 0) continue;
    for (int i = 0; i < e->chunkCount; i++) {
      if (e->file.chunks[3 * i] == PAKVOL_STORE_PENDING) e->file.chunks[3 * i] = page;
    }
  }
  Tcl_DeleteHashTable(&mount->pendingAt);
  Tcl_InitHashTable(&mount->pendingAt, TCL_STRING_KEYS);
  for (Tcl_HashEntry* h = Tcl_FirstHashEntry(&mount->files, &search); h != nullptr;
       h = Tcl_NextHashEntry(&search)) {
    PakvolFileRenumber(static_cast<PakvolMountFile*>(Tcl_GetHashValue(h)), page);
  }
  mount->dirty = true;
  return 0;
}

int PakvolMountCommit(PakvolMount* mount, Tcl_Interp* interp) {
  if (!mount->writable) return TCL_OK;
  if (mount->store.failed == nullptr) {
    Tcl_HashSearch search;
    for (Tcl_HashEntry* h = Tcl_FirstHashEntry(&mount->files, &search); h != nullptr;
         h = Tcl_NextHashEntry(&search)) {
      PakvolFileSync(static_cast<PakvolMountFile*>(Tcl_GetHashValue(h)));
    }
  }
  if (!mount->dirty && mount->store.failed == nullptr) return TCL_OK;
  if (mount->store.failed == nullptr) PakvolMountFlush(mount);
  if (mount->store.failed != nullptr) {
    return PakvolStoreFailSession(&mount->store, interp, "commit");
  }
  Pakvol_Fsindex* index = mount->index;
  Pakvol_FsindexSetMetadata(index, "pakvol.format", Tcl_NewIntObj(mount->store.format));
  Pakvol_FsindexSetMetadata(index, "pakvol.pagesize", Tcl_NewIntObj(mount->pageSize));
  Pakvol_FsindexSetMetadata(index, "pakvol.maxpagesize", Tcl_NewIntObj(mount->maxPageSize));
  if (Tcl_Obj* item = PakvolAttrsItem(&mount->attrs)) {
    Pakvol_FsindexSetMetadata(index, "pakvol.attrs", item);
  } else {
    Pakvol_FsindexUnsetMetadata(index, "pakvol.attrs");
  }
  ObjRef blob(PakvolFsindexToObjectChecked(index));
  if (blob.get() == nullptr) {
    if (interp) Tcl_SetObjResult(interp, Tcl_NewStringObj("the index is too large", -1));
    return TCL_ERROR;
  }
  if (PakvolStoreCommit(&mount->store, interp, blob.get()) != TCL_OK) return TCL_ERROR;
  mount->dirty = false;
  return TCL_OK;
}
