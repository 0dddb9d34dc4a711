// A hostile rollback journal beside an archive. The input is a flags byte, a
// 32-bit archive length, the archive's bytes and the journal's bytes. With
// flag 1 the journal is written (first, as a writer does); with flag 2 its
// device and inode fields are set to the archive file's and its checksum is
// made anew, so that mutations reach the checks past identity and checksum;
// with flag 4 the journal is written after the archive, whose modification
// time then goes back (as with a journal put beside it later).
// Asserted: the read-only view and the read-write recovery agree: when both
// open, the view (the last committed state, from the journal) and the
// recovered archive hold the same pages and index; a recovery leaves no
// journal behind; the recovered archive reopens read-only with the same
// contents; a journal the view refuses as not applicable is refused by the
// recovery too.
#include "fuzz_support.h"

static const char kScript[] = R"TCL(
proc fuzzDecompress {payload} {
    if {$payload eq ""} {error "empty payload"}
    return [string range $payload 1 end]
}
# The pages and index a handle shows, failures as their error codes.
proc contents {h} {
    set n [$h length]
    if {$n > 32} {set n 32}
    set out [list $n [$h index]]
    for {set i 0} {$i < $n} {incr i} {
        if {[catch {$h get $i} d]} {set d [list failed [lrange $::errorCode 0 1]]}
        lappend out $d
    }
    return $out
}
proc openPages {mode f} {
    ::pakvol::pages $mode -existing -cachesize 2 -decompresscommand fuzzDecompress $f
}
# Sets the identity fields of journal bytes to the file's and recomputes the
# checksum over bytes 16 to the last 16.
proc reidentify {journal f} {
    set n [string length $journal]
    if {$n < 160} {return $journal}
    file stat $f st
    set journal [string replace $journal 60 75 [binary format WW $st(dev) $st(ino)]]
    set body [string range $journal 16 end-16]
    return [string range $journal 0 end-16][binary decode hex [::pakvol::md5 $body]]
}
proc fuzzOne {data} {
    if {[binary scan $data cuIu flags alen] != 2} return
    set f $::fuzzDir/archive
    set j $f-journal
    file delete -force $f $j
    set archive [string range $data 5 [expr {4 + $alen}]]
    set journal [string range $data [expr {5 + $alen}] end]
    if {$flags & 1} {
        fuzzWrite $f ""
        if {$flags & 2} {set journal [reidentify $journal $f]}
        if {!($flags & 4)} {fuzzWrite $j $journal}
    }
    fuzzWrite $f $archive
    if {($flags & 5) == 5} {
        # Written within the archive's clock tick, the journal would not
        # look later: the archive's time goes back instead.
        fuzzWrite $j $journal
        file mtime $f [expr {[file mtime $f] - 2}]
    }
    set view {}
    set viewCode {}
    if {[catch {openPages -readonly $f} h]} {
        set viewCode [lindex $::errorCode 1]
    } else {
        set view [contents $h]
        set viewJournal [dict get [$h info] journal]
        $h delete
    }
    if {[catch {openPages -readwrite $f} h]} {
        if {$view ne "" && $viewJournal} {fuzzFail "the view read a journal the recovery refused: $h"}
        return
    }
    if {$viewCode eq "JOURNAL"} {fuzzFail "a journal the view refused was applied"}
    set recovered [contents $h]
    if {[file exists $j]} {fuzzFail "the recovery left its journal"}
    $h close
    $h delete
    if {$view ne "" && $view ne $recovered} {fuzzFail "the view and the recovery differ"}
    if {[catch {openPages -readonly $f} h]} {fuzzFail "the recovered archive does not reopen: $h"}
    if {[contents $h] ne $recovered} {fuzzFail "the recovered archive reads otherwise"}
    $h delete
    if {$flags & 1 && $view ne ""} fuzzReached
}
)TCL";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzRun(FuzzInterp(kScript), "fuzzOne", data, size);
  return 0;
}
