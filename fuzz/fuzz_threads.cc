// Worker threads: pages added with -threads (zlib or zstd, queued for the
// workers), read back while queued, committed, then read in order through a
// reader channel, which decodes the next chunks' pages ahead on the handle's
// read workers; last, with one byte of the pages region damaged, read again
// read-only with -threads and -verify. The input is a flags byte (method,
// thread count, verify, cache) and page descriptions: a pattern length, the
// pattern and a size in 4 KiB units (pages are the pattern repeated).
// Asserted: each add of data already added returns its page; every page
// reads back as added, queued or not; the committed archive reopens with the
// same pages; the channel delivers the pages' bytes in order and after
// seeks; and over the damaged archive every byte the channel delivers is
// the page's own (a page that fails its digest fails the read instead).
#include "fuzz_support.h"

static const char kScript[] = R"TCL(
proc readAll {ch} {
    set out ""
    while {1} {
        set piece [read $ch 8192]
        if {$piece eq ""} break
        append out $piece
    }
    return $out
}
proc channelOver {h chunks} {
    set ch [::pakvol::readerchannel $h $chunks]
    fconfigure $ch -translation binary -blocking 1
    return $ch
}
proc fuzzOne {data} {
    if {[binary scan $data cu flags] != 1} return
    set f $::fuzzDir/threads
    file delete -force $f $f-journal
    set method [lindex {zlib zstd} [expr {$flags & 1}]]
    set threads [expr {1 + (($flags >> 1) & 3)}]
    set cache [expr {$flags & 16 ? 8 : 0}]
    set h [::pakvol::pages -compression $method -threads $threads -cachesize $cache -level 1 $f]
    set pages {}
    set pos 1
    set n [string length $data]
    while {$pos + 1 < $n && [llength $pages] < 24} {
        binary scan [string index $data $pos] cu len
        set pattern [string range $data [expr {$pos + 1}] [expr {$pos + 1 + $len % 16}]]
        incr pos [expr {2 + $len % 16}]
        if {$pattern eq ""} break
        set size [expr {($len >> 4) == 0 ? [string length $pattern] : ($len >> 4) * 4096}]
        set page [string range [string repeat $pattern [expr {$size / [string length $pattern] + 1}]] 0 $size-1]
        set k [$h add $page]
        if {$k < [llength $pages]} {
            if {[lindex $pages $k] ne $page} {fuzzFail "add returned page $k of other data"}
        } elseif {$k == [llength $pages]} {
            lappend pages $page
        } else {
            fuzzFail "add returned page $k past the end"
        }
        set back [expr {$len % [llength $pages]}]
        if {[$h get $back] ne [lindex $pages $back]} {fuzzFail "queued page $back reads otherwise"}
    }
    set end [$h commit]
    set chunks {}
    set whole ""
    for {set k 0} {$k < [llength $pages]} {incr k} {
        lappend chunks $k 0 [string length [lindex $pages $k]]
        append whole [lindex $pages $k]
    }
    $h close
    $h delete
    set h [::pakvol::pages -readonly -threads $threads -cachesize 8 -endoffset $end $f]
    if {[$h length] != [llength $pages]} {fuzzFail "committed length differs"}
    set ch [channelOver $h $chunks]
    if {[readAll $ch] ne $whole} {fuzzFail "the channel delivered other bytes"}
    foreach at [list [expr {$n * 997 % ([string length $whole] + 1)}] 0] {
        seek $ch $at
        if {[read $ch 100] ne [string range $whole $at [expr {$at + 99}]]} {fuzzFail "read after seek $at differs"}
    }
    close $ch
    if {[string length $whole] >= 65536} fuzzReached
    set region [expr {[$h filesize] - [$h dataoffset]}]
    $h delete
    if {$region <= 0} return
    set fd [open $f r+b]
    seek $fd [expr {($n * 7919 + $flags) % $region}]
    puts -nonewline $fd [binary format cu [expr {$n & 255}]]
    close $fd
    if {[catch {::pakvol::pages -readonly -threads $threads -cachesize 8 -verify 1 -endoffset $end $f} h]} return
    set ch [channelOver $h $chunks]
    set got ""
    catch {
        while {1} {
            set piece [read $ch 8192]
            if {$piece eq ""} break
            append got $piece
        }
    }
    close $ch
    if {$got ne [string range $whole 0 [string length $got]-1]} {fuzzFail "a damaged page was delivered"}
    $h delete
}
)TCL";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzRun(FuzzInterp(kScript), "fuzzOne", data, size);
  return 0;
}
