// A chunk list and a sequence of reads and seeks on a reader channel over a
// small archive of five zlib pages, one of them holding newlines, in
// blocking mode (as a file reads). The first byte gives the number of chunks
// (0 to 6), each of three 16-bit words: page (-1 to 5; 5 is past the
// archive's last page), offset and size (0 to 399). Then at most 64
// operations of one byte and a 16-bit argument: read N bytes, seek from the
// start, the current position or the end, gets, read to the end, and a
// `chan copy` of N bytes. Asserted: the channel is created for any list; for
// a list whose chunks all lie in their pages every read and copy returns the
// bytes of a model built with string range, gets returns the model's line,
// tell follows the model's position after each operation, and eof is set
// after a read that ran into the model's end and clear after one that did
// not; for any other list no operation crashes and seeks succeed. With bit 7
// of the first byte set a readable handler must fire before the close (and
// with bit 6 closes the channel itself).
#include "fuzz_support.h"

static const char kScript[] = R"TCL(
set ::pageData [list 0123456789 {} [string repeat "abcdefghijklmnopqrstuvwxyz" 12] xyz \
    "line one\nline two\n\nlast line"]
set ::archive $::fuzzDir/reader-archive
file delete $::archive
set h [::pakvol::pages -compression zlib $::archive]
foreach p $::pageData { $h add $p }
$h close
$h delete
set ::pages [::pakvol::pages -readonly -cachesize 2 $::archive]
rename ::fuzzCleanup ::fuzzCleanupAll
proc ::fuzzCleanup {} {
    foreach ch [chan names pakvolreader*] { catch {close $ch} }
}

# Reads a signed 16-bit value at position pos of data, 0 past its end.
proc s16 {data pos} {
    if {[binary scan $data @${pos}S v] == 1} {return $v}
    return 0
}
proc fuzzOne {data} {
    set v 0
    binary scan $data cu v
    set count [expr {$v % 7}]
    set chunks {}
    set pos 1
    set valid 1
    set content {}
    for {set t 0} {$t < $count} {incr t} {
        set page [expr {[s16 $data $pos] % 7 - 1}]
        set off [expr {[s16 $data [expr {$pos + 2}]] % 400}]
        set size [expr {[s16 $data [expr {$pos + 4}]] % 400}]
        incr pos 6
        lappend chunks $page $off $size
        if {$page < 0 || $page >= [llength $::pageData] ||
            $off + $size > [string length [lindex $::pageData $page]]} {
            set valid 0
        } else {
            append content [string range [lindex $::pageData $page] $off [expr {$off + $size - 1}]]
        }
    }
    if {[catch {::pakvol::readerchannel $::pages $chunks} c]} {fuzzFail "creation failed: $c"}
    fconfigure $c -translation binary -blocking 1
    set at 0
    set len [string length $content]
    set compared 0
    # At most 64 operations: longer inputs add little but time.
    set stop [expr {min([string length $data], $pos + 3 * 64)}]
    while {$pos + 3 <= $stop} {
        binary scan $data @${pos}cu op
        set arg [s16 $data [expr {$pos + 1}]]
        incr pos 3
        set n [expr {abs($arg) % 1000}]
        set kind [expr {$op % 5}]
        if {$kind == 1} {
            set whence [lindex {start current end} [expr {($op / 5) % 3}]]
            if {[catch {seek $c $arg $whence} err]} {fuzzFail "seek failed: $err"}
            if {!$valid} continue
            switch $whence {
                start {set at $arg}
                current {incr at $arg}
                end {set at [expr {$len + $arg}]}
            }
            if {$at < 0} {set at 0}
            if {$at > $len} {set at $len}
        } else {
            switch $kind {
                0 {set failed [catch {read $c $n} got]}
                2 {set failed [catch {gets $c} got]}
                3 {set failed [catch {read $c} got]}
                4 {
                    set sink [open $::fuzzDir/reader-copy wb]
                    set failed [catch {chan copy $c $sink -size $n} got]
                    close $sink
                    if {!$failed} {
                        set f [open $::fuzzDir/reader-copy rb]
                        set got [read $f]
                        close $f
                    }
                }
            }
            if {$failed} {
                if {$valid} {fuzzFail "operation $kind on a valid list failed: $got"}
                continue
            }
            if {!$valid} continue
            # Whether the operation must leave eof set (1), clear (0) or
            # either (-1, where the channel's buffering decides).
            set eofWant -1
            switch $kind {
                0 - 4 {
                    set end [expr {$at + $n}]
                    if {$kind == 0 && $n > 0} {
                        if {$end > $len} {set eofWant 1} elseif {$end < $len} {set eofWant 0}
                    }
                }
                2 {
                    set end [string first \n $content $at]
                    set eofWant [expr {$end < 0}]
                    if {$end < 0} {set end $len}
                }
                3 {
                    set end $len
                    set eofWant 1
                }
            }
            set want [string range $content $at [expr {$end - 1}]]
            if {$got ne $want} {fuzzFail "operation $kind at $at of $n bytes differs from the model"}
            incr at [string length $want]
            if {$kind == 2 && !$eofWant} {incr at}
            if {$eofWant >= 0 && [eof $c] != $eofWant} {
                fuzzFail "eof [eof $c] after operation $kind at $at of $len"
            }
            if {$want ne ""} {incr compared}
        }
        if {$valid && [tell $c] != $at} {fuzzFail "tell [tell $c] after operation $kind, model $at"}
    }
    # Bit 7 of the first byte: a readable handler, which must fire (the
    # channel always has data or its end to give); with bit 6 it closes the
    # channel itself.
    if {$v & 128} {
        set ::fired ""
        chan event $c readable [list readyOnce $c [expr {$v & 64}]]
        set timeout [after 2000 {set ::fired "no event"}]
        vwait ::fired
        after cancel $timeout
        if {$::fired ne "ready"} {fuzzFail "readable handler: $::fired"}
        if {$v & 64} {
            if {$c in [chan names]} {fuzzFail "the handler's close left the channel"}
            if {$compared} fuzzReached
            return
        }
    }
    close $c
    if {$compared} fuzzReached
}
proc readyOnce {c closing} {
    chan event $c readable {}
    if {$closing} {close $c}
    set ::fired ready
}
)TCL";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzRun(FuzzInterp(kScript), "fuzzOne", data, size);
  return 0;
}
