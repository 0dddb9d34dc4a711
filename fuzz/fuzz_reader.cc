// A chunk list and a sequence of seeks and reads on a reader channel over a
// small archive. While every chunk lies within its page, the bytes read must
// be those of a model built with string range.
#include "fuzz_support.h"

static const char kScript[] = R"TCL(
set ::pageData [list 0123456789 {} [string repeat "abcdefghijklmnopqrstuvwxyz" 12] xyz]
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
    set chunks [expr {$v % 7}]
    set chunks {}
    set pos 1
    set valid 1
    set content {}
    for {set t 0} {$t < $chunks} {incr t} {
        set page [expr {[s16 $data $pos] % 6 - 1}]
        set off [expr {[s16 $data [expr {$pos + 2}]] % 400}]
        set size [expr {[s16 $data [expr {$pos + 4}]] % 400}]
        incr pos 6
        lappend chunks $page $off $size
        if {$page < 0 || $page >= [llength $::pageData] || $off < 0 || $size < 0 ||
            $off + $size > [string length [lindex $::pageData $page]]} {
            set valid 0
        } else {
            append content [string range [lindex $::pageData $page] $off [expr {$off + $size - 1}]]
        }
    }
    if {[catch {::pakvol::readerchannel $::pages $chunks} c]} {fuzzFail "creation failed: $c"}
    fconfigure $c -translation binary
    set at 0
    set len [string length $content]
    while {$pos + 3 <= [string length $data]} {
        binary scan $data @${pos}cu op
        set arg [s16 $data [expr {$pos + 1}]]
        incr pos 3
        if {$op % 2} {
            set whence [lindex {start current end} [expr {($op >> 1) % 3}]]
            if {[catch {seek $c $arg $whence} err]} {fuzzFail "seek failed: $err"}
            if {!$valid} continue
            switch $whence {
                start {set at $arg}
                current {incr at $arg}
                end {set at [expr {$len + $arg}]}
            }
            if {$at < 0} {set at 0}
            if {$at > $len} {set at $len}
            if {[tell $c] != $at} {fuzzFail "tell [tell $c] after seek, model $at"}
        } else {
            set n [expr {abs($arg) % 1000}]
            if {[catch {read $c $n} got]} {
                if {$valid} {fuzzFail "read of a valid list failed: $got"}
                continue
            }
            if {!$valid} continue
            set want [string range $content $at [expr {$at + $n - 1}]]
            if {$got ne $want} {fuzzFail "read at $at of $n bytes differs from the model"}
            incr at [string length $want]
        }
    }
    close $c
}
)TCL";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzRun(FuzzInterp(kScript), "fuzzOne", data, size);
  return 0;
}
