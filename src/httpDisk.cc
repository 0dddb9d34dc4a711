// The cache folder of remote sources: block files renamed into place, and
// a byte limit kept by removing the least recently used ones.

#include "httpDisk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common.h"
#include "format.h"
#include "md5.h"

namespace {

constexpr const auto& kBlockMagic = kPakvolCacheBlockMagic;
// Eight magic bytes, a four-byte length at 8 and a four-byte CRC-32 at 12; the block's own bytes
// start at offset 16.
const size_t kHeaderSize = 16;
// Puts between two checks of the folder's size.
const int kPutsPerTrim = 64;

// Shared by every cache in the process, so two threads storing blocks under the same key still get
// different temporary names; the process id in the name separates processes.
std::atomic<unsigned> tempCounter{0};

}  // namespace

// Allocated as raw memory, so `puts` is constructed and destroyed by hand. The other fields do not
// change once PakvolDiskCacheOpen returns, which leaves `puts` as the only field concurrent calls
// modify.
struct PakvolDiskCache {
  char* folder;  // FOLDER
  char* keyDir;  // FOLDER/KEY
  Tcl_WideInt limit;
  std::atomic<int> puts;
};

namespace {

// The two extra bytes are for the slash and the terminator. The caller frees the result with
// PakvolFree.
char* PakvolJoinPath(const char* a, const char* b) {
  size_t n = std::strlen(a) + std::strlen(b) + 2;
  char* path = static_cast<char*>(PakvolAlloc(n));
  std::snprintf(path, n, "%s/%s", a, b);
  return path;
}

void PakvolBlockPath(const PakvolDiskCache* cache, Tcl_WideInt index, char* out, size_t size) {
  std::snprintf(out, size, "%s/%llx.blk", cache->keyDir, static_cast<unsigned long long>(index));
}

struct PakvolCacheFile {
  char* path;
  Tcl_WideInt size;
  long long mtime;
};

// Compares instead of subtracting, since a difference in nanoseconds may not fit the int that
// qsort expects.
int PakvolOlderFirst(const void* a, const void* b) {
  long long x = static_cast<const PakvolCacheFile*>(a)->mtime;
  long long y = static_cast<const PakvolCacheFile*>(b)->mtime;
  return x < y ? -1 : x > y ? 1 : 0;
}

// Removes the least recently used block files of every key in the folder
// until they take at most nine tenths of the limit, when they take more.
void PakvolTrim(const PakvolDiskCache* cache) {
  DIR* top = opendir(cache->folder);
  if (top == nullptr) return;
  PakvolCacheFile* files = nullptr;
  size_t count = 0, room = 0;
  Tcl_WideInt total = 0;
  while (struct dirent* key = readdir(top)) {
    if (key->d_name[0] == '.') continue;
    char* keyDir = PakvolJoinPath(cache->folder, key->d_name);
    if (DIR* blocks = opendir(keyDir)) {
      while (struct dirent* block = readdir(blocks)) {
        size_t n = std::strlen(block->d_name);
        // At least one character must precede the suffix. Temporary files do not end in .blk, so
        // they are neither counted nor removed here while a writer still needs them.
        if (n < 5 || std::strcmp(block->d_name + n - 4, ".blk") != 0) continue;
        char* path = PakvolJoinPath(keyDir, block->d_name);
        struct stat st;
        // Another process may have removed the file since readdir returned it.
        if (stat(path, &st) != 0) {
          PakvolFree(path);
          continue;
        }
        if (count == room) {
          room = room ? 2 * room : 256;
          files = static_cast<PakvolCacheFile*>(PakvolRealloc(files, room * sizeof(*files)));
        }
        files[count++] = PakvolCacheFile{
            path, static_cast<Tcl_WideInt>(st.st_size),
            static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
        total += static_cast<Tcl_WideInt>(st.st_size);
      }
      closedir(blocks);
    }
    PakvolFree(keyDir);
  }
  closedir(top);
  if (total > cache->limit) {
    std::qsort(files, count, sizeof(*files), PakvolOlderFirst);
    // Going below the limit leaves room for further puts before files must go again: a limit of
    // 1000 gives a goal of 900. Dividing first keeps a huge limit from overflowing.
    Tcl_WideInt goal = cache->limit / 10 * 9;
    for (size_t i = 0; i < count && total > goal; ++i) {
      // A file that another process already removed no longer takes space, so it counts as well.
      // After any other failure the total stays, and the loop goes on to newer files.
      if (unlink(files[i].path) == 0 || errno == ENOENT) total -= files[i].size;
    }
  }
  for (size_t i = 0; i < count; ++i) PakvolFree(files[i].path);
  PakvolFree(files);
}

void PakvolPutBigEndian(unsigned char* p, unsigned long v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

unsigned long PakvolGetBigEndian(const unsigned char* p) {
  // Widened before the shift, because p[0] would otherwise be promoted to int, where 0x80 or more
  // shifted by 24 does not fit.
  return (static_cast<unsigned long>(p[0]) << 24) | (static_cast<unsigned long>(p[1]) << 16) |
         (static_cast<unsigned long>(p[2]) << 8) | p[3];
}

bool PakvolWriteAll(int fd, const unsigned char* data, size_t n) {
  while (n > 0) {
    ssize_t done = write(fd, data, n);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    data += done;
    n -= static_cast<size_t>(done);
  }
  return true;
}

}  // namespace

PakvolDiskCache* PakvolDiskCacheOpen(const char* folder, const char* key, Tcl_WideInt limit) {
  unsigned char digest[16];
  Pakvol_MD5(reinterpret_cast<const unsigned char*>(key), static_cast<Tcl_Size>(std::strlen(key)),
             digest);
  char hex[33];
  // Each call writes two digits and a terminator, which the next call overwrites; the last
  // terminator lands in hex[32].
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  if (mkdir(folder, 0777) != 0 && errno != EEXIST) return nullptr;
  PakvolDiskCache* cache = static_cast<PakvolDiskCache*>(PakvolAlloc(sizeof(PakvolDiskCache)));
  cache->folder = PakvolJoinPath(folder, "");
  cache->folder[std::strlen(cache->folder) - 1] = '\0';  // no trailing slash
  cache->keyDir = PakvolJoinPath(folder, hex);
  cache->limit = limit;
  // Must come before the next failure exit, since PakvolDiskCacheClose runs the destructor of
  // `puts`.
  new (&cache->puts) std::atomic<int>(0);
  if (mkdir(cache->keyDir, 0777) != 0 && errno != EEXIST) {
    PakvolDiskCacheClose(cache);
    return nullptr;
  }
  PakvolTrim(cache);
  return cache;
}

bool PakvolDiskCacheGet(PakvolDiskCache* cache, Tcl_WideInt index, unsigned char* out,
                        size_t length) {
  char path[4096];
  PakvolBlockPath(cache, index, path, sizeof(path));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char header[kHeaderSize];
  // The length is compared before any data is read, so a block of another size never reaches
  // `out`. When a later check fails, `out` may already be overwritten.
  bool ok = pread(fd, header, kHeaderSize, 0) == static_cast<ssize_t>(kHeaderSize) &&
            std::memcmp(header, kBlockMagic, 8) == 0 && PakvolGetBigEndian(header + 8) == length &&
            pread(fd, out, length, kHeaderSize) == static_cast<ssize_t>(length) &&
            crc32(0L, out, static_cast<uInt>(length)) == PakvolGetBigEndian(header + 12);
  // Sets the modification time to now, the time PakvolTrim sorts by.
  if (ok) futimens(fd, nullptr);  // recently used
  close(fd);
  return ok;
}

void PakvolDiskCachePut(PakvolDiskCache* cache, Tcl_WideInt index, const unsigned char* data,
                        size_t length) {
  char path[4096], temp[4096];
  PakvolBlockPath(cache, index, path, sizeof(path));
  // In the same directory as the block, so that the rename stays within one filesystem.
  std::snprintf(temp, sizeof(temp), "%s/.tmp-%ld-%u", cache->keyDir, static_cast<long>(getpid()),
                tempCounter.fetch_add(1));
  int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return;
  unsigned char header[kHeaderSize];
  std::memcpy(header, kBlockMagic, 8);
  PakvolPutBigEndian(header + 8, static_cast<unsigned long>(length));
  PakvolPutBigEndian(header + 12, crc32(0L, data, static_cast<uInt>(length)));
  bool ok = PakvolWriteAll(fd, header, kHeaderSize) && PakvolWriteAll(fd, data, length);
  // close comes first in the expression so that it runs even after a failed write.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temp, path) != 0) unlink(temp);
  // fetch_add returns the old count, so the 64th put (old value 63) trims, then the 128th.
  if (cache->puts.fetch_add(1) % kPutsPerTrim == kPutsPerTrim - 1) PakvolTrim(cache);
}

void PakvolDiskCacheClose(PakvolDiskCache* cache) {
  if (cache == nullptr) return;
  PakvolFree(cache->folder);
  PakvolFree(cache->keyDir);
  cache->puts.~atomic<int>();
  PakvolFree(cache);
}
