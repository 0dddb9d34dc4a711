// Page records of every method byte decoded: the input is cut into records
// that an archive is built around, opened read-only with a custom
// decompression command that returns arbitrary bytes; every page is fetched
// and compared with what its method promises (zlib records are decoded by
// Tcl's inflate and only checked not to crash). A read-write open then adds each
// fetched page again, which must find a page holding the same bytes.
#include "fuzz_support.h"

static const char kScript[] = R"TCL(
# Arbitrary but deterministic output, or an error, chosen by the payload.
proc fuzzDecompress {payload} {
    set v 0
    binary scan $payload cu v
    switch [expr {$v % 4}] {
        0 {error "refused"}
        1 {return [string repeat $payload 3]}
        2 {return ""}
        3 {return [string range $payload 1 end]}
    }
}
package require md5 2
# What a record decodes to, or an error where it must be unreadable.
proc expectedPage {rec} {
    if {$rec eq ""} {return ""}
    binary scan $rec cu method
    set payload [string range $rec 1 end]
    switch -- $method {
        0 {return $payload}
        1 {error "not modelled"}
        255 {return [fuzzDecompress $payload]}
        default {error "method $method"}
    }
}
proc fuzzOne {data} {
    set f $::fuzzDir/records
    set v 0
    binary scan $data cu v
    set count [expr {$v % 16}]
    set pos 1
    set records {}
    set sizes {}
    for {set i 0} {$i < $count} {incr i} {
        set s 0
        binary scan $data @${pos}cu s
        incr pos
        set rec [string range $data $pos [expr {$pos + $s - 1}]]
        incr pos $s
        lappend records $rec
        lappend sizes [string length $rec]
    }
    # Each digest is the MD5 of what the record should decode to, so that the
    # adds below confirm candidates through the decompression command.
    set digests {}
    foreach rec $records {
        if {[catch {expectedPage $rec} want]} {
            append digests [string repeat \0 16]
        } else {
            append digests [md5::md5 -- $want]
        }
    }
    set n [llength $records]
    set archive [join $records ""]$digests
    append archive [binary format I* $sizes] [binary format IIc 0 $n 1] PKV0002
    fuzzWrite $f $archive
    if {[catch {::pakvol::pages -readonly -cachesize 3 -decompresscommand fuzzDecompress $f} h]} {
        fuzzFail "archive of $n records refused: $h"
    }
    set got {}
    for {set i 0} {$i < $n} {incr i} {
        set rec [lindex $records $i]
        set method -1
        binary scan $rec cu method
        if {[catch {$h get $i} page]} {
            if {$rec eq "" || $method == 0} {fuzzFail "record $i of method $method unreadable"}
            continue
        }
        if {[catch {expectedPage $rec} want]} {
            # Tcl's inflate of a damaged stream does not always fail the same
            # way, so method 1 records are only decoded, not compared.
            if {$method != 1} {fuzzFail "record $i with method byte $method was read"}
            continue
        }
        if {$page ne $want} {fuzzFail "record $i decoded wrongly"}
        lappend got $i $page
    }
    $h delete
    set h [::pakvol::pages -readwrite -cachesize 1 -decompresscommand fuzzDecompress $f]
    foreach {i page} $got {
        if {[catch {$h add $page} num]} continue
        if {[$h get $num] ne $page} {fuzzFail "add of page $i returned a page of other bytes"}
    }
    $h delete
}
)TCL";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzRun(FuzzInterp(kScript), "fuzzOne", data, size);
  return 0;
}
