// ::pakvol::extractpool and its handles (extractPool.h).

#include "extractPool.h"

#ifndef _WIN32

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "common.h"
#include "folderCmd.h"
#include "pages.h"
#include "pagesCmd.h"
#include "pagesShared.h"

namespace {

PakvolHandleCounter poolCounter;

constexpr int kMaxWriters = 16;
// With the walk in C (extractWalk.h) the writers set extract's pace: one per
// core by default, as many as may be asked for.
constexpr int kDefaultWriters = kMaxWriters;
constexpr size_t kSparseBlock = 65536;
// How many chunks of a large file other writers decode ahead of its writer.
constexpr int kAheadChunks = 8;
// At most so many files that share pages go to one writer at a time.
constexpr Tcl_WideUInt kRunFiles = 16;

// The steps of a file, as results names them.
enum Step { kOk, kOpen, kRead, kWrite, kMode, kTime, kRename, kSkipped };
const char* const kStepNames[] = {"ok",   "open", "read",   "write",
                                  "mode", "time", "rename", "skipped"};

struct ExtractJob {
  ExtractDir* dir = nullptr;  // the folder's descriptor, held by the job
  int dirFd = -1;             // dir's
  char* temp = nullptr;  // native names, from the extension's allocator
  char* name = nullptr;
  int* chunks = nullptr;  // page, offset, count triples
  Tcl_Size chunkWords = 0;
  Tcl_WideInt size = 0;
  bool sparse = false;
  int mode = -1;  // -1: none
  Tcl_WideInt mtime = 0;
  bool hasOwner = false;
  uid_t uid = 0;
  gid_t gid = 0;
  // The outcome, set by the writer.
  int step = kOk;
  int error = 0;
  int ownerError = 0;
};

}  // namespace

struct ExtractDir {
  int fd;
  std::atomic<int> refs;
};

namespace {
std::atomic<int> heldDirs{0};  // the folders held by queued files, process-wide
}

int Pakvol_ExtractDirsHeld() { return heldDirs.load(std::memory_order_relaxed); }

int Pakvol_ExtractFdShare() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 256;
  return static_cast<int>(std::max<rlim_t>(4, std::min<rlim_t>(256, limit.rlim_cur / 4)));
}

ExtractDir* Pakvol_ExtractDirHold(int fd) {
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return nullptr;
  heldDirs.fetch_add(1, std::memory_order_relaxed);
  ExtractDir* dir = static_cast<ExtractDir*>(PakvolAlloc(sizeof(ExtractDir)));
  new (dir) ExtractDir{own, {1}};
  return dir;
}

void Pakvol_ExtractDirRelease(ExtractDir* dir) {
  if (dir->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  close(dir->fd);
  heldDirs.fetch_sub(1, std::memory_order_relaxed);
  dir->~ExtractDir();
  PakvolFree(dir);
}

struct ExtractPool {
  // std's condition wakes one writer per file; Tcl's wakes them all.
  std::mutex mutex;
  std::condition_variable workReady;
  std::condition_variable jobDone;
  Pakvol_Pages* pages = nullptr;
  Tcl_ThreadId threads[kMaxWriters];
  int threadCount = 0;
  // A ring of capacity jobs: head the oldest unreported, started the next
  // a writer takes, tail the next free slot.
  ExtractJob** ring = nullptr;
  int* done = nullptr;
  int capacity = 0;
  // Room for the outcomes that results takes at a time.
  Pakvol_ExtractDone* scratch = nullptr;
  Tcl_WideUInt head = 0;
  Tcl_WideUInt started = 0;
  Tcl_WideUInt tail = 0;
  // Pages to decode ahead of the writers of large files (OfferAhead): a
  // ring of aheadCapacity numbers from aheadHead to aheadTail, taken by
  // writers before files.
  int* ahead = nullptr;
  int aheadCapacity = 0;
  Tcl_WideUInt aheadHead = 0;
  Tcl_WideUInt aheadTail = 0;
  // The pages being decoded by a writer, one slot per writer (-1: none):
  // another writer that needs one waits for it (pageDone) and then finds it
  // in the shared cache, instead of decoding it too.
  int inflight[kMaxWriters];
  std::condition_variable pageDone;
  int writersStarted = 0;  // each writer's slot, taken as it starts
  // Who waits, so that only a wait is woken: writers for work (idle), for a
  // page (pageWaiters), the calling thread for a file (callerWaits).
  int idle = 0;
  int pageWaiters = 0;
  int fdShare = 256;  // Pakvol_ExtractFdShare
  bool callerWaits = false;
  // Whether files are made with no name until complete (OpenJobFile).
  std::atomic<bool> unnamedFiles{false};
  bool stop = false;  // the writers end
  bool full = false;  // a file found the target full: later ones are skipped
  Tcl_Command command = nullptr;
  Pakvol_ExtractOwnerCache owners;
};

namespace {

bool TargetFull(int error) {
  return error == ENOSPC || error == EDQUOT || error == EROFS || error == EFBIG || error == EIO;
}

// Writes n bytes at the file's position; false with errno set.
bool WriteAll(int fd, const unsigned char* bytes, size_t n) {
  while (n > 0) {
    ssize_t wrote = write(fd, bytes, n);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += wrote;
    n -= static_cast<size_t>(wrote);
  }
  return true;
}

// Queues page for a writer to decode ahead, waking one that is idle;
// nothing when the ring is full.
void OfferPage(ExtractPool* pool, int page) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(pool->mutex);
    if (pool->aheadTail - pool->aheadHead == static_cast<Tcl_WideUInt>(pool->aheadCapacity)) {
      return;
    }
    pool->ahead[pool->aheadTail++ % static_cast<Tcl_WideUInt>(pool->aheadCapacity)] = page;
    wake = pool->idle > 0;
  }
  if (wake) pool->workReady.notify_one();
}

// Pakvol_PageAcquire of page for the writer in slot `writer`, once at a
// time among the writers: one that finds the page being decoded waits for
// it, or with skipBusy gives up (false, no failure).
bool AcquireOnce(ExtractPool* pool, int writer, int page, bool skipBusy, Pakvol_PageView* view,
                 Pakvol_Failure* failure) {
  {
    std::unique_lock<std::mutex> lock(pool->mutex);
    auto busy = [pool, page] {
      return std::find(pool->inflight, pool->inflight + kMaxWriters, page) !=
             pool->inflight + kMaxWriters;
    };
    if (skipBusy && busy()) return false;
    if (busy()) {
      pool->pageWaiters++;
      pool->pageDone.wait(lock, [&busy] { return !busy(); });
      pool->pageWaiters--;
    }
    pool->inflight[writer] = page;
  }
  bool ok = Pakvol_PageAcquire(pool->pages, page, view, failure) != 0;
  bool waited = false;
  {
    std::lock_guard<std::mutex> lock(pool->mutex);
    pool->inflight[writer] = -1;
    waited = pool->pageWaiters > 0;
  }
  if (waited) pool->pageDone.notify_all();
  return ok;
}

// The bytes of a file, chunk by chunk, into fd; with sparse, a block of
// kSparseBlock zeros at a multiple of it in the file is left a hole. Sets
// job->step (kRead or kWrite) and returns false when a step fails.
class Filler {
 public:
  Filler(ExtractPool* pool, int writer, ExtractJob* job, int fd)
      : pool_(pool), writer_(writer), job_(job), fd_(fd) {}

  bool Fill() {
    for (Tcl_Size i = 0; i + 2 < job_->chunkWords; i += 3) {
      OfferAhead(i);
      Pakvol_PageView view;
      Pakvol_Failure failure = PAKVOL_FAILURE_INIT;
      int page = job_->chunks[i];
      int offset = job_->chunks[i + 1];
      int count = job_->chunks[i + 2];
      if (!AcquireOnce(pool_, writer_, page, false, &view, &failure)) {
        Pakvol_FailureClear(&failure);
        job_->step = kRead;
        return false;
      }
      bool inside =
          offset >= 0 && count >= 0 && offset <= view.length && count <= view.length - offset;
      bool ok = inside && Put(view.bytes + offset, static_cast<size_t>(count));
      Pakvol_PageViewRelease(&view);
      if (!inside) {
        job_->step = kRead;
        return false;
      }
      if (!ok) return WriteFailed();
    }
    if (!job_->sparse) return true;
    if (fill_ > 0 && !Flush()) return WriteFailed();
    if (ftruncate(fd_, static_cast<off_t>(job_->size)) != 0) return WriteFailed();
    return true;
  }

 private:
  // Offers the other writers the pages of the next chunks of a file of
  // several, up to kAheadChunks past the one at word index at, to decode
  // into the shared cache before this writer needs them.
  void OfferAhead(Tcl_Size at) {
    if (job_->chunkWords <= 3) return;
    Tcl_Size until = std::min(job_->chunkWords, at + 3 * (kAheadChunks + 1));
    if (offered_ <= at) offered_ = at + 3;
    for (; offered_ + 2 < until; offered_ += 3) {
      int page = job_->chunks[offered_];
      if (page == lastOffered_ || page == job_->chunks[at]) continue;
      lastOffered_ = page;
      OfferPage(pool_, page);
    }
  }

  bool WriteFailed() {
    job_->step = kWrite;
    job_->error = errno;
    return false;
  }

  bool Put(const unsigned char* bytes, size_t n) {
    if (!job_->sparse) return WriteAll(fd_, bytes, n);
    while (n > 0) {
      size_t take = std::min(n, kSparseBlock - fill_);
      std::memcpy(block_ + fill_, bytes, take);
      fill_ += take;
      bytes += take;
      n -= take;
      if (fill_ == kSparseBlock && !Flush()) return false;
    }
    return true;
  }

  // The block gathered so far: skipped when it is a whole block of zeros,
  // else written after the hole that precedes it.
  bool Flush() {
    bool zeros = fill_ == kSparseBlock && block_[0] == 0 &&
                 std::memcmp(block_, block_ + 1, kSparseBlock - 1) == 0;
    if (zeros) {
      skip_ += static_cast<off_t>(kSparseBlock);
    } else {
      if (skip_ > 0 && lseek(fd_, skip_, SEEK_CUR) < 0) return false;
      skip_ = 0;
      if (!WriteAll(fd_, block_, fill_)) return false;
    }
    fill_ = 0;
    return true;
  }

  ExtractPool* pool_;
  int writer_;
  ExtractJob* job_;
  int fd_;
  Tcl_Size offered_ = 0;  // the word index of the next chunk to offer
  int lastOffered_ = -1;
  unsigned char block_[kSparseBlock];
  size_t fill_ = 0;
  off_t skip_ = 0;
};

// Opens the job's file: where the system can, a file with no name yet in
// the job's folder (O_TMPFILE), which takes its name only once complete
// (Publish); else its temporary name, made exclusively, not following a
// link. -1 with errno set when neither can be made.
int OpenJobFile(ExtractPool* pool, ExtractJob* job, bool* unnamed) {
  *unnamed = false;
#ifdef O_TMPFILE
  if (pool->unnamedFiles.load(std::memory_order_relaxed)) {
    int fd = openat(job->dirFd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666);
    if (fd >= 0) {
      *unnamed = true;
      return fd;
    }
    // A file system without them: named files from now on. Any other
    // failure is met, and reported, by the named open.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
      pool->unnamedFiles.store(false, std::memory_order_relaxed);
    }
  }
#else
  (void)pool;
#endif
  return openat(job->dirFd, job->temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                0666);
}

// Links the unnamed file fd as name in the folder dirFd: by its descriptor
// where the process may (AT_EMPTY_PATH, with CAP_DAC_READ_SEARCH), else
// through its /proc entry. -1 with errno set when it fails.
int LinkUnnamed(int fd, int dirFd, const char* name) {
  static std::atomic<bool> byDescriptor{true};
  if (byDescriptor.load(std::memory_order_relaxed)) {
    if (linkat(fd, "", dirFd, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno != EPERM && errno != ENOENT && errno != EINVAL) return -1;
    byDescriptor.store(false, std::memory_order_relaxed);
  }
  char self[64];
  std::snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, self, dirFd, name, AT_SYMLINK_FOLLOW);
}

// Gives the complete unnamed file fd its name and closes it: linked as the
// name when that is free, else linked as the temporary name and renamed
// over it. Sets the job's step when that fails; nothing is left named then.
void Publish(ExtractJob* job, int fd) {
  if (LinkUnnamed(fd, job->dirFd, job->name) == 0) {
    if (close(fd) != 0) {
      job->step = kWrite;
      job->error = errno;
      unlinkat(job->dirFd, job->name, 0);
    }
    return;
  }
  bool taken = errno == EEXIST;
  if (!taken || LinkUnnamed(fd, job->dirFd, job->temp) != 0) {
    job->step = kRename;
    job->error = errno;
    close(fd);
    return;
  }
  if (close(fd) != 0) {
    job->step = kWrite;
    job->error = errno;
  } else if (renameat(job->dirFd, job->temp, job->dirFd, job->name) != 0) {
    job->step = kRename;
    job->error = errno;
  }
  if (job->step != kOk) unlinkat(job->dirFd, job->temp, 0);
}

void RunJob(ExtractPool* pool, int writer, ExtractJob* job) {
  bool unnamed = false;
  int fd = OpenJobFile(pool, job, &unnamed);
  if (fd < 0) {
    job->step = kOpen;
    job->error = errno;
    return;
  }
  // The filler's block is large: it lives on the heap.
  Filler* filler = static_cast<Filler*>(PakvolAlloc(sizeof(Filler)));
  new (filler) Filler(pool, writer, job, fd);
  bool ok = filler->Fill();
  filler->~Filler();
  PakvolFree(filler);
  // The owner first: a change of owner clears the set-ID bits.
  if (ok && job->hasOwner && fchown(fd, job->uid, job->gid) != 0) job->ownerError = errno;
  if (ok && job->mode >= 0 && fchmod(fd, static_cast<mode_t>(job->mode)) != 0) {
    job->step = kMode;
    job->error = errno;
    ok = false;
  }
  if (ok) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(job->mtime);
    times[1].tv_nsec = 0;
    if (futimens(fd, times) != 0) {
      job->step = kTime;
      job->error = errno;
      ok = false;
    }
  }
  if (unnamed) {
    // A file that failed goes with its descriptor. One that the system
    // would not link (no /proc, a rule against it) is written again under
    // its temporary name, and so are the files after it.
    if (ok) {
      Publish(job, fd);
    } else {
      close(fd);
    }
    if (job->step == kRename && (job->error == EPERM || job->error == EXDEV ||
                                 job->error == ENOENT || job->error == EINVAL ||
                                 job->error == EOPNOTSUPP)) {
      pool->unnamedFiles.store(false, std::memory_order_relaxed);
      job->step = kOk;
      job->error = 0;
      job->ownerError = 0;
      RunJob(pool, writer, job);
    }
    return;
  }
  if (close(fd) != 0 && ok) {
    job->step = kWrite;
    job->error = errno;
    ok = false;
  }
  if (ok && renameat(job->dirFd, job->temp, job->dirFd, job->name) != 0) {
    job->step = kRename;
    job->error = errno;
    ok = false;
  }
  if (!ok) unlinkat(job->dirFd, job->temp, 0);
}

// Whether file b begins in the page file a ends in.
bool SharePage(const ExtractJob* a, const ExtractJob* b) {
  return a->chunkWords >= 3 && b->chunkWords >= 3 && a->chunks[a->chunkWords - 3] == b->chunks[0];
}

Tcl_ThreadCreateType WriterMain(ClientData clientData) {
  ExtractPool* pool = static_cast<ExtractPool*>(clientData);
  std::unique_lock<std::mutex> lock(pool->mutex);
  int writer = pool->writersStarted++;
  for (;;) {
    pool->idle++;
    pool->workReady.wait(lock, [pool] {
      return pool->stop || pool->started != pool->tail || pool->aheadHead != pool->aheadTail;
    });
    pool->idle--;
    if (pool->aheadHead != pool->aheadTail) {
      // A page a writer will need: decoded and checked into the shared
      // cache; a failure is met again, and reported, by the file's writer.
      int page = pool->ahead[pool->aheadHead++ % static_cast<Tcl_WideUInt>(pool->aheadCapacity)];
      lock.unlock();
      Pakvol_PageView view;
      Pakvol_Failure failure = PAKVOL_FAILURE_INIT;
      if (AcquireOnce(pool, writer, page, true, &view, &failure)) Pakvol_PageViewRelease(&view);
      Pakvol_FailureClear(&failure);
      lock.lock();
      continue;
    }
    if (pool->started == pool->tail) break;
    // The next file, with those after it that begin in the page the one
    // before ends in (small files packed together): one writer decodes
    // that page for all of them.
    Tcl_WideUInt first = pool->started++;
    Tcl_WideUInt end = pool->started;
    while (end != pool->tail && end - first < kRunFiles &&
           SharePage(pool->ring[(end - 1) % static_cast<Tcl_WideUInt>(pool->capacity)],
                     pool->ring[end % static_cast<Tcl_WideUInt>(pool->capacity)])) {
      end++;
    }
    pool->started = end;
    for (Tcl_WideUInt at = first; at != end; at++) {
      int slot = static_cast<int>(at % static_cast<Tcl_WideUInt>(pool->capacity));
      ExtractJob* job = pool->ring[slot];
      bool skip = pool->full;
      lock.unlock();
      if (skip) {
        job->step = kSkipped;
      } else {
        RunJob(pool, writer, job);
      }
      // The folder is not needed any more: its descriptor goes as soon as
      // no other file holds it.
      Pakvol_ExtractDirRelease(job->dir);
      job->dir = nullptr;
      lock.lock();
      if (job->step != kOk && TargetFull(job->error)) pool->full = true;
      pool->done[slot] = 1;
      // Only the calling thread waits for a file.
      if (pool->callerWaits) pool->jobDone.notify_one();
    }
  }
  lock.unlock();
  Tcl_FinalizeThread();
  TCL_THREAD_CREATE_RETURN;
}

void JobFree(ExtractJob* job) {
  if (job->dir != nullptr) Pakvol_ExtractDirRelease(job->dir);
  if (job->chunks != nullptr) PakvolFree(job->chunks);
  if (job->temp != nullptr) PakvolFree(job->temp);
  if (job->name != nullptr) PakvolFree(job->name);
  job->~ExtractJob();
  PakvolFree(job);
}

// {step errorName errorMessage ownerMessage} of a finished job.
Tcl_Obj* JobResult(const Pakvol_ExtractDone& done) {
  Tcl_Obj* words[4];
  words[0] = Tcl_NewStringObj(kStepNames[done.step], -1);
  bool errorShown = done.step != kOk && done.step != kRead && done.step != kSkipped;
  Tcl_SetErrno(done.error);
  words[1] = Tcl_NewStringObj(errorShown ? Tcl_ErrnoId() : "", -1);
  words[2] = Tcl_NewStringObj(errorShown ? Tcl_ErrnoMsg(done.error) : "", -1);
  words[3] = Tcl_NewStringObj(done.ownerError != 0 ? Tcl_ErrnoMsg(done.ownerError) : "", -1);
  return Tcl_NewListObj(4, words);
}

// Puts into done the outcomes of the finished jobs from the oldest on, in
// order, at most the capacity, waiting until there are waitFor of them (or
// no more queued). Returns their count. lock holds the pool's mutex.
int TakeDone(ExtractPool* pool, Pakvol_ExtractDone* done, int waitFor,
             std::unique_lock<std::mutex>& lock) {
  int count = 0;
  while (pool->head != pool->tail && count < pool->capacity) {
    int slot = static_cast<int>(pool->head % static_cast<Tcl_WideUInt>(pool->capacity));
    if (!pool->done[slot]) {
      if (count >= waitFor) break;
      pool->callerWaits = true;
      pool->jobDone.wait(lock);
      pool->callerWaits = false;
      continue;
    }
    const ExtractJob* job = pool->ring[slot];
    done[count++] = Pakvol_ExtractDone{job->step, job->error, job->ownerError};
    JobFree(pool->ring[slot]);
    pool->ring[slot] = nullptr;
    pool->done[slot] = 0;
    pool->head++;
  }
  return count;
}

// Appends to list the results of the finished jobs, as TakeDone takes them.
void TakeResults(ExtractPool* pool, Tcl_Obj* list, bool wait, std::unique_lock<std::mutex>& lock) {
  do {
    int count = TakeDone(pool, pool->scratch, wait ? INT_MAX : 0, lock);
    for (int i = 0; i < count; i++) {
      Tcl_ListObjAppendElement(nullptr, list, JobResult(pool->scratch[i]));
    }
  } while (wait && pool->head != pool->tail);
}

void PoolFree(ExtractPool* pool) {
  {
    std::lock_guard<std::mutex> lock(pool->mutex);
    pool->stop = true;
  }
  pool->workReady.notify_all();
  for (int i = 0; i < pool->threadCount; i++) {
    int result = 0;
    Tcl_JoinThread(pool->threads[i], &result);
  }
  // The writers ran every queued job before they ended.
  while (pool->head != pool->tail) {
    JobFree(pool->ring[pool->head % static_cast<Tcl_WideUInt>(pool->capacity)]);
    pool->head++;
  }
  Pakvol_ExtractOwnerCacheFree(&pool->owners);
  PakvolFree(pool->ring);
  PakvolFree(pool->done);
  PakvolFree(pool->scratch);
  PakvolFree(pool->ahead);
  pool->~ExtractPool();
  PakvolFree(pool);
}

char* CopyBytes(const char* bytes) {
  size_t n = std::strlen(bytes) + 1;
  char* copy = static_cast<char*>(PakvolAlloc(n));
  std::memcpy(copy, bytes, n);
  return copy;
}

// A job of its own for file (its folder's descriptor duplicated, its words
// copied); NULL with an error left when the descriptor cannot be.
ExtractJob* NewJob(Tcl_Interp* interp, const Pakvol_ExtractFile& file) {
  ExtractDir* dir = file.dir;
  if (dir != nullptr) {
    dir->refs.fetch_add(1, std::memory_order_relaxed);
  } else {
    dir = Pakvol_ExtractDirHold(file.dirFd);
    if (dir == nullptr) {
      Tcl_SetErrno(errno);
      Tcl_SetObjResult(interp, Tcl_ObjPrintf("couldn't hold folder: %s", Tcl_PosixError(interp)));
      return nullptr;
    }
  }
  ExtractJob* job = static_cast<ExtractJob*>(PakvolAlloc(sizeof(ExtractJob)));
  new (job) ExtractJob();
  job->dir = dir;
  job->dirFd = dir->fd;
  job->temp = CopyBytes(file.temp);
  job->name = CopyBytes(file.name);
  if (file.chunkWords > 0) {
    size_t bytes = sizeof(int) * static_cast<size_t>(file.chunkWords);
    job->chunks = static_cast<int*>(PakvolAlloc(bytes));
    std::memcpy(job->chunks, file.chunks, bytes);
    job->chunkWords = file.chunkWords;
  }
  job->size = file.size;
  job->sparse = file.sparse;
  job->mode = file.mode;
  job->mtime = file.mtime;
  job->hasOwner = file.hasOwner;
  job->uid = file.uid;
  job->gid = file.gid;
  return job;
}

// Puts job at the queue's tail, first waiting for the oldest job while the
// queue is full; the outcomes taken meanwhile go to done, their count to
// *doneCount.
void Enqueue(ExtractPool* pool, ExtractJob* job, Pakvol_ExtractDone* done, int* doneCount) {
  bool wake = false;
  {
    std::unique_lock<std::mutex> lock(pool->mutex);
    int count = TakeDone(pool, done, 0, lock);
    // A free slot, and descriptors within the process's share: the files
    // queued hold their folders' until they are done.
    while (pool->tail - pool->head == static_cast<Tcl_WideUInt>(pool->capacity) ||
           (pool->head != pool->tail && Pakvol_ExtractDirsHeld() > pool->fdShare)) {
      int slot = static_cast<int>(pool->head % static_cast<Tcl_WideUInt>(pool->capacity));
      pool->callerWaits = true;
      pool->jobDone.wait(lock, [pool, slot] { return pool->done[slot] != 0; });
      pool->callerWaits = false;
      count += TakeDone(pool, done + count, 0, lock);
    }
    int slot = static_cast<int>(pool->tail % static_cast<Tcl_WideUInt>(pool->capacity));
    pool->ring[slot] = job;
    pool->done[slot] = 0;
    pool->tail++;
    *doneCount = count;
    wake = pool->idle > 0;
  }
  if (wake) pool->workReady.notify_one();
}

// Queues the file the words of write (objv[2] on) give; an error left when
// they are wrong.
int PoolWrite(ExtractPool* pool, Tcl_Interp* interp, Tcl_Obj* const objv[]) {
  Pakvol_ExtractFile file{};
  Tcl_Size count = 0;
  Tcl_Obj** elements = nullptr;
  Tcl_Size ownerCount = 0;
  Tcl_Obj** owner = nullptr;
  int sparse = 0;
  file.mode = -1;
  const char* mode = Tcl_GetString(objv[8]);
  bool ok = Tcl_ListObjGetElements(interp, objv[5], &count, &elements) == TCL_OK &&
            Tcl_GetWideIntFromObj(interp, objv[6], &file.size) == TCL_OK &&
            Tcl_GetBooleanFromObj(interp, objv[7], &sparse) == TCL_OK &&
            (*mode == '\0' || Tcl_GetIntFromObj(interp, objv[8], &file.mode) == TCL_OK) &&
            Tcl_GetWideIntFromObj(interp, objv[9], &file.mtime) == TCL_OK &&
            Tcl_ListObjGetElements(interp, objv[10], &ownerCount, &owner) == TCL_OK;
  if (ok && (count % 3 != 0 || (ownerCount != 0 && ownerCount != 4))) {
    Tcl_SetObjResult(interp,
                     Tcl_NewStringObj(count % 3 != 0 ? "chunks must be page, offset, count triples"
                                                     : "owner must be {} or {uid gid user group}",
                                      -1));
    ok = false;
  }
  if (!ok) return TCL_ERROR;
  file.sparse = sparse != 0;
  int* chunks = count > 0 ? static_cast<int*>(PakvolAlloc(sizeof(int) * static_cast<size_t>(count)))
                          : nullptr;
  for (Tcl_Size i = 0; ok && i < count; i++) {
    ok = Tcl_GetIntFromObj(interp, elements[i], &chunks[i]) == TCL_OK;
  }
  file.chunks = chunks;
  file.chunkWords = count;
  if (ok && ownerCount == 4) {
    ok = file.hasOwner = Pakvol_ExtractOwnerIds(interp, &pool->owners, objv[10], &file.uid, &file.gid);
  }
  ExtractJob* job = nullptr;
  std::string temp = Pakvol_FolderNative(objv[3]);
  std::string name = Pakvol_FolderNative(objv[4]);
  file.temp = temp.c_str();
  file.name = name.c_str();
  if (ok) {
    file.dirFd = Pakvol_FolderDupFd(interp, objv[2]);
    if (file.dirFd >= 0) {
      job = NewJob(interp, file);
      close(file.dirFd);
    }
  }
  if (chunks != nullptr) PakvolFree(chunks);
  if (job == nullptr) return TCL_ERROR;
  int doneCount = 0;
  Enqueue(pool, job, pool->scratch, &doneCount);
  Tcl_Obj* results = Tcl_NewListObj(0, nullptr);
  for (int i = 0; i < doneCount; i++) {
    Tcl_ListObjAppendElement(nullptr, results, JobResult(pool->scratch[i]));
  }
  Tcl_SetObjResult(interp, results);
  return TCL_OK;
}

void PoolDeleteProc(ClientData clientData) { PoolFree(static_cast<ExtractPool*>(clientData)); }

int PoolHandleCmd(ClientData clientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  ExtractPool* pool = static_cast<ExtractPool*>(clientData);
  static const char* const kSubcommands[] = {"write", "results", "close", nullptr};
  enum { kWriteCmd, kResultsCmd, kCloseCmd };
  if (objc < 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "option ?args?");
    return TCL_ERROR;
  }
  int which = 0;
  if (Tcl_GetIndexFromObj(interp, objv[1], kSubcommands, "command", 0, &which) != TCL_OK) {
    return TCL_ERROR;
  }
  switch (which) {
    case kWriteCmd:
      if (objc != 11) {
        Tcl_WrongNumArgs(interp, 2, objv, "folder temp name chunks size sparse mode mtime owner");
        return TCL_ERROR;
      }
      return PoolWrite(pool, interp, objv);
    case kResultsCmd: {
      int wait = 0;
      if (objc > 3 || (objc == 3 && Tcl_GetBooleanFromObj(interp, objv[2], &wait) != TCL_OK)) {
        if (objc > 3) Tcl_WrongNumArgs(interp, 2, objv, "?wait?");
        return TCL_ERROR;
      }
      Tcl_Obj* results = Tcl_NewListObj(0, nullptr);
      {
        std::unique_lock<std::mutex> lock(pool->mutex);
        TakeResults(pool, results, wait != 0, lock);
      }
      Tcl_SetObjResult(interp, results);
      return TCL_OK;
    }
    case kCloseCmd:
      if (objc != 2) {
        Tcl_WrongNumArgs(interp, 2, objv, "");
        return TCL_ERROR;
      }
      Tcl_DeleteCommandFromToken(interp, pool->command);
      return TCL_OK;
  }
  return TCL_OK;
}

int ExtractPoolCmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 2 && objc != 3) {
    Tcl_WrongNumArgs(interp, 1, objv, "pages ?threads?");
    return TCL_ERROR;
  }
  Pakvol_Pages* pages = Pakvol_PagesGetHandle(interp, Tcl_GetString(objv[1]));
  if (pages == nullptr) return TCL_ERROR;
  const char* onlyOwn = Pakvol_PagesOnlyOwnThread(pages);
  if (onlyOwn != nullptr) {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("pages are read on their own thread only: %s", onlyOwn));
    Tcl_SetErrorCode(interp, "PAKVOL", "THREAD", nullptr);
    return TCL_ERROR;
  }
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  int threads =
      cores < 1 ? 1 : static_cast<int>(std::min(cores, static_cast<long>(kDefaultWriters)));
  if (objc == 3 && Tcl_GetIntFromObj(interp, objv[2], &threads) != TCL_OK) return TCL_ERROR;
  if (threads < 1 || threads > kMaxWriters) {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("threads must be 1 to %d", kMaxWriters));
    return TCL_ERROR;
  }
  // Tcl makes a mutex on its first lock, which must not race between
  // threads: the ones the writers' reads take (the shared cache's, the
  // checked pages') are made here, on this thread, first.
  for (Pakvol_Pages* current = pages; current != nullptr;
       current = current->isAside ? nullptr : current->asidePages) {
    Tcl_MutexLock(&current->shared.mutex);
    Tcl_MutexUnlock(&current->shared.mutex);
    Tcl_MutexLock(&current->verifier.mutex);
    Tcl_MutexUnlock(&current->verifier.mutex);
  }
  ExtractPool* pool = static_cast<ExtractPool*>(PakvolAlloc(sizeof(ExtractPool)));
  new (pool) ExtractPool();
  pool->pages = pages;
  std::fill(pool->inflight, pool->inflight + kMaxWriters, -1);
  pool->fdShare = Pakvol_ExtractFdShare();
  // An unnamed file is named through its /proc entry.
  pool->unnamedFiles = access("/proc/self/fd", X_OK) == 0;
  // Enough queued files to keep every writer busy past a large one that
  // holds up the reports; the files of a folder share its descriptor.
  pool->capacity = 256 * threads;
  pool->ring = static_cast<ExtractJob**>(PakvolAlloc(sizeof(ExtractJob*) * pool->capacity));
  pool->done = static_cast<int*>(PakvolAlloc(sizeof(int) * pool->capacity));
  std::memset(pool->ring, 0, sizeof(ExtractJob*) * pool->capacity);
  std::memset(pool->done, 0, sizeof(int) * pool->capacity);
  pool->aheadCapacity = 2 * kAheadChunks * threads;
  pool->ahead = static_cast<int*>(PakvolAlloc(sizeof(int) * pool->aheadCapacity));
  pool->scratch = static_cast<Pakvol_ExtractDone*>(
      PakvolAlloc(sizeof(Pakvol_ExtractDone) * pool->capacity));
  for (int i = 0; i < threads; i++) {
    if (Tcl_CreateThread(&pool->threads[pool->threadCount], WriterMain, pool,
                         TCL_THREAD_STACK_DEFAULT, TCL_THREAD_JOINABLE) != TCL_OK) {
      break;
    }
    pool->threadCount++;
  }
  if (pool->threadCount == 0) {
    PoolFree(pool);
    Tcl_SetObjResult(interp, Tcl_NewStringObj("could not start a writer thread", -1));
    return TCL_ERROR;
  }
  char name[64];
  std::snprintf(name, sizeof(name), "::pakvol::extractpool%d", poolCounter.Next());
  pool->command = Tcl_CreateObjCommand(interp, name, PoolHandleCmd, pool, PoolDeleteProc);
  Tcl_SetObjResult(interp, Tcl_NewStringObj(name, -1));
  return TCL_OK;
}

}  // namespace

bool Pakvol_ExtractOwnerIds(Tcl_Interp* interp, Pakvol_ExtractOwnerCache* cache, Tcl_Obj* owner,
                            uid_t* uid, gid_t* gid) {
  if (cache->last != nullptr &&
      std::strcmp(Tcl_GetString(cache->last), Tcl_GetString(owner)) == 0) {
    *uid = cache->uid;
    *gid = cache->gid;
    return true;
  }
  Tcl_Size count = 0;
  Tcl_Obj** words = nullptr;
  if (Tcl_ListObjGetElements(interp, owner, &count, &words) != TCL_OK) return false;
  if (count != 4) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj("owner must be {} or {uid gid user group}", -1));
    return false;
  }
  if (!Pakvol_FolderOwnerIds(interp, words, uid, gid)) return false;
  Tcl_Obj* kept = Tcl_DuplicateObj(owner);
  Tcl_IncrRefCount(kept);
  Pakvol_ExtractOwnerCacheFree(cache);
  cache->last = kept;
  cache->uid = *uid;
  cache->gid = *gid;
  return true;
}

void Pakvol_ExtractOwnerCacheFree(Pakvol_ExtractOwnerCache* cache) {
  if (cache->last != nullptr) Tcl_DecrRefCount(cache->last);
  cache->last = nullptr;
}

ExtractPool* Pakvol_ExtractPoolGet(Tcl_Interp* interp, Tcl_Obj* handle) {
  Tcl_CmdInfo info;
  if (!Tcl_GetCommandInfo(interp, Tcl_GetString(handle), &info) ||
      info.objProc != PoolHandleCmd) {
    Tcl_SetObjResult(interp,
                     Tcl_ObjPrintf("\"%s\" is not an extract pool", Tcl_GetString(handle)));
    return nullptr;
  }
  return static_cast<ExtractPool*>(info.objClientData);
}

const char* Pakvol_ExtractStepName(int step) { return kStepNames[step]; }

bool Pakvol_ExtractPoolQueue(Tcl_Interp* interp, ExtractPool* pool,
                             const Pakvol_ExtractFile& file, Pakvol_ExtractDone* done,
                             int* doneCount) {
  *doneCount = 0;
  ExtractJob* job = NewJob(interp, file);
  if (job == nullptr) return false;
  Enqueue(pool, job, done, doneCount);
  return true;
}

int Pakvol_ExtractPoolTake(ExtractPool* pool, int waitFor, Pakvol_ExtractDone* done) {
  std::unique_lock<std::mutex> lock(pool->mutex);
  return TakeDone(pool, done, waitFor, lock);
}

int Pakvol_ExtractPoolCapacity(const ExtractPool* pool) { return pool->capacity; }

extern "C" {

int Pakvol_InitExtractPoolCmd(Tcl_Interp* interp) {
  Tcl_CreateObjCommand(interp, "::pakvol::extractpool", ExtractPoolCmd, nullptr, nullptr);
  return TCL_OK;
}

}  // extern "C"

#else  // _WIN32

extern "C" {

int Pakvol_InitExtractPoolCmd(Tcl_Interp*) { return TCL_OK; }

}  // extern "C"

#endif  // _WIN32
