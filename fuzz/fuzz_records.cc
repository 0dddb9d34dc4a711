// Page records of every method the core decodes, an archive built around
// records cut from the input: the first byte gives the count (low four bits)
// and the digest mode (next two bits: md5; md5 with -verify; crc32 with
// -verify; crc32), then each record is a length byte and its bytes. Each
// record's digest is that of what its method promises: method 0 its
// payload, 2 (zstd) libzstd's decoding of its first frame (fuzzZstd), 255
// what the custom decompression command returns; zlib (1), whose damaged
// streams Tcl's inflate does not refuse consistently, and records the model
// cannot decode get a zero digest. Asserted: the archive opens read-only; a
// page of method 0, 255 or valid zstd reads as those bytes, also with
// verification on (so a valid record of any method is never reported as a
// failure); an unknown method byte never reads; a damaged zstd record, or
// any record under -verify, never reads as bytes other than its digest's;
// and a read-write open finds each page read by adding it again.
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
# What a record decodes to, or an error where the model does not say.
proc expectedPage {rec} {
    if {$rec eq ""} {return ""}
    binary scan $rec cu method
    set payload [string range $rec 1 end]
    switch -- $method {
        0 {return $payload}
        1 {error "not modelled"}
        2 {return [fuzzZstd $payload 65536]}
        255 {return [fuzzDecompress $payload]}
        default {error "method $method"}
    }
}
proc digestOf {kind bytes} {
    if {$kind eq "md5"} {return [binary decode hex [::pakvol::md5 $bytes]]}
    return [binary format IIII 0 0 [string length $bytes] [zlib crc32 $bytes]]
}
proc fuzzOne {data} {
    set f $::fuzzDir/records
    set v 0
    binary scan $data cu v
    set count [expr {$v % 16}]
    set kind [lindex {md5 md5 crc32 crc32} [expr {($v >> 4) % 4}]]
    set verify [lindex {0 1 1 0} [expr {($v >> 4) % 4}]]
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
    # Each digest is that of what the record should decode to, so that the
    # adds below confirm candidates through the decompression command.
    set digests {}
    set wants {}
    foreach rec $records {
        if {[catch {expectedPage $rec} want]} {
            append digests [string repeat \0 16]
            lappend wants {}
        } else {
            append digests [digestOf $kind $want]
            lappend wants [list $want]
        }
    }
    set n [llength $records]
    set archive [join $records ""]$digests
    append archive [binary format I* $sizes] [binary format IIc 0 $n 1] PKV0002
    fuzzWrite $f $archive
    set opts [list -cachesize 3 -maxpagesize 65536 -verify $verify -decompresscommand fuzzDecompress]
    if {[catch {::pakvol::pages -readonly {*}$opts $f} h]} {
        fuzzFail "archive of $n records refused: $h"
    }
    set got {}
    for {set i 0} {$i < $n} {incr i} {
        set rec [lindex $records $i]
        set method -1
        binary scan $rec cu method
        set modelled [llength [lindex $wants $i]]
        set want [lindex $wants $i 0]
        if {[catch {$h get $i} page]} {
            if {$modelled} {
                fuzzFail "record $i of method $method unreadable: $page ($::errorCode)"
            }
            continue
        }
        if {!$modelled} {
            if {$method ni {1 2}} {fuzzFail "record $i with method byte $method was read"}
            # Damaged zlib and zstd records may decode to something; under
            # -verify it must match the zero digest: length 0.
            if {$verify && $page ne ""} {
                fuzzFail "record $i of method $method passed -verify with a wrong digest"
            }
            continue
        }
        if {$page ne $want} {fuzzFail "record $i of method $method decoded wrongly"}
        lappend got $i $page
    }
    $h delete
    if {![llength $got]} return
    set h [::pakvol::pages -readwrite {*}$opts $f]
    $h hash $kind
    foreach {i page} $got {
        if {[catch {$h add $page} num]} continue
        if {[$h get $num] ne $page} {fuzzFail "add of page $i returned a page of other bytes"}
        fuzzReached
    }
    $h delete
}
)TCL";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzRun(FuzzInterp(kScript), "fuzzOne", data, size);
  return 0;
}
