// The long listing of an index handle (`longlist`): the lines of the tool's
// list -l, made in one walk of the tree and handed over in pieces.

#ifndef PAKVOL_FSINDEXLONG_H_
#define PAKVOL_FSINDEXLONG_H_

#include <tcl.h>

#include "fsindex.h"

// The usage of the subcommand, after the handle and its name.
#define kFsindexLongUsage "?-raw? ?-match pattern? ?-attrs dict? ?-owners dict? ?-nodes dict? -command prefix"

// longlist: objv[0] the handle, objv[1] "longlist", then the options. Each
// listed entry gives one line: the type and mode letters, user/group (from
// -owners, else -/-), the size (0 for a directory, link or second name, a
// device's major,minor) right-aligned in a column that grows as tar's does,
// the time to the minute as clock format shows it, the path (escaped unless
// -raw, a directory's ending in "/") and " -> target" for a link (-attrs)
// or " link to first" for a second name (-nodes). The text goes to the
// command prefix as PathsCmd's -command does; the result is the number of
// entries listed. While the command runs the tree cannot change.
int PakvolFsindexLongCmd(Tcl_Interp* interp, Pakvol_Fsindex* index, int objc,
                         Tcl_Obj* const objv[]);

// figures: what the tool's info makes its savings of, in one walk: the dict
// {files F dirs D filebytes B unique U shared S}. F and D count the file and
// directory entries, B adds up the files' sizes; a piece is a chunk's page,
// offset and size when the size is above 0, each distinct piece counted
// once: U is, over every page, the bytes its pieces cover (each byte once),
// and S lists each page of two or more pieces, in the order the walk first
// uses them, as the page and its pieces' {offset size ...} in the order the
// walk first meets them.
int PakvolFsindexPiecesCmd(Tcl_Interp* interp, Pakvol_Fsindex* index);

// chunkcheck lengths asideBit: the file entries whose chunks do not all fit
// the pages, for the tool's verify: {files F misfits M}, F the number of file
// entries, M each misfit's names from the root and chunk list, in the order
// of the walk. lengths gives each page's decoded length, "" (any word that
// is not an integer) for a page that cannot be decoded; a chunk fits when
// its page has no asideBit set, is one of lengths, decodes, and holds the
// chunk's offset and size (neither below 0) within its length.
int PakvolFsindexChunkCheckCmd(Tcl_Interp* interp, Pakvol_Fsindex* index, Tcl_Obj* lengthsWord,
                               Tcl_Obj* asideWord);

#endif  // PAKVOL_FSINDEXLONG_H_
