// The cache folder of remote sources (http.h): blocks fetched from a remote
// archive, kept on disk so that other sources, and other processes, read
// them again without the network.
//
// Layout: FOLDER/KEY/BLOCK.blk, where KEY is the MD5 (hex) of the source's
// safe address, version identity and block size, so that no name holds a
// secret and a new version never finds an old one's blocks, and BLOCK the
// block number in hex. A block file is "PKVBLK01", the length and the CRC-32
// of the bytes (big-endian 32-bit each), then the bytes. It is written under
// a temporary name and renamed into place, so that a reader in any process
// sees a whole block or none; one that fails its checks is a miss. The
// folder is kept under its byte limit by removing the least recently used
// block files (a hit refreshes a file's time), by whichever process finds
// it over.
//
// Nothing here touches an interpreter; every call may come from any thread.
#ifndef PAKVOL_HTTPDISK_H_
#define PAKVOL_HTTPDISK_H_

#include <tcl.h>

#include <cstddef>

struct PakvolDiskCache;

// The cache of one source in `folder` (made when missing), or NULL when the
// folder cannot be made. Owned by the caller until PakvolDiskCacheClose.
PakvolDiskCache* PakvolDiskCacheOpen(const char* folder, const char* key, Tcl_WideInt limit);

// True when block `index` is in the folder with exactly `length` bytes,
// copied to `out`.
bool PakvolDiskCacheGet(PakvolDiskCache* cache, Tcl_WideInt index, unsigned char* out,
                        size_t length);

// Stores a block; failures (a full disk) are ignored: the folder is a cache.
void PakvolDiskCachePut(PakvolDiskCache* cache, Tcl_WideInt index, const unsigned char* data,
                        size_t length);

void PakvolDiskCacheClose(PakvolDiskCache* cache);

#endif  // PAKVOL_HTTPDISK_H_
