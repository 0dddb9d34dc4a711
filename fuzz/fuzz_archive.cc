// Archive bytes opened read-only and read-write (signature search and several
// end offsets, chosen by the last byte); every page fetched, head and tail
// read, the archive closed. Asserted: no input crashes or hangs; the
// read-write open of any bytes succeeds (an unreadable archive is treated as
// data in front of a new one); after its close, which adds a page and an
// index, the rewritten archive reopens at the end close returned with that
// index and that page. Built without rollback journal and syncs (see
// CMakeLists.txt), so the run is bound by the processor, not the disk.
#include "fuzz_support.h"

static const char kScript[] = R"TCL(
proc fuzzDecompress {payload} {
    if {$payload eq ""} {error "empty payload"}
    return [string range $payload 1 end]
}
proc walkPages {h} {
    set n [$h length]
    if {$n > 64} {set n 64}
    for {set i -1} {$i <= $n} {incr i} { catch {$h get $i} }
    catch {$h get 268435456}
    foreach sub {gethead gettail getheadmd5 gettailmd5 index dataoffset filesize cachesize} {
        catch {$h $sub}
    }
}
proc fuzzOne {data} {
    set f $::fuzzDir/archive
    set n [string length $data]
    set v 0
    binary scan [string index $data end] cu v
    switch [expr {$v & 3}] {
        0 {set opts {}}
        1 {set opts [list -endoffset $n]}
        2 {set opts [list -endoffset [expr {$n - ($v >> 2)}]]}
        3 {set opts [list -endoffset [expr {$v * 1000003 - 7}]]}
    }
    foreach mode {-readonly -readwrite} {
        fuzzWrite $f $data
        if {[catch {::pakvol::pages $mode -cachesize 2 {*}$opts -decompresscommand fuzzDecompress $f} h]} {
            if {$mode eq "-readwrite"} {fuzzFail "read-write creation failed: $h"}
            continue
        }
        walkPages $h
        if {$mode eq "-readwrite"} {
            set page [catch {$h add "fuzz page data"} num]
            $h index "fuzz index"
        }
        set end [$h close]
        $h delete
        if {$mode eq "-readwrite"} {
            if {[catch {::pakvol::pages -readonly -endoffset $end -decompresscommand fuzzDecompress $f} h]} {
                fuzzFail "rewritten archive does not reopen: $h"
            }
            if {[$h index] ne "fuzz index"} {fuzzFail "index lost"}
            if {$page == 0 && [$h get $num] ne "fuzz page data"} {fuzzFail "added page lost"}
            $h delete
            fuzzReached
        }
    }
}
)TCL";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzRun(FuzzInterp(kScript), "fuzzOne", data, size);
  return 0;
}
