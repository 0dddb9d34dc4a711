// An index export imported and walked (list and get on every path it can
// address), exported again, and the export imported once more. Asserted: no
// input crashes; the index's own export is always accepted, both indexes
// hold the same tree (a canonical dump by get and list) and their exports
// have the same length.
#include "fuzz_support.h"

static const char kScript[] = R"TCL(
# A canonical dump of the tree: one line per entry, sorted, children found
# with `list` and read with `get`.
proc dumpIndex {h} {
    set lines {}
    set stack [list {}]
    while {[llength $stack]} {
        set path [lindex $stack end]
        set stack [lrange $stack 0 end-1]
        if {[catch {$h get $path} entry]} {continue}
        lappend lines [list $path $entry]
        if {[llength $entry] == 1 && ![catch {$h list $path} names]} {
            foreach name $names {
                # An empty name or one holding a slash cannot be addressed by
                # a path string; joining it would name an ancestor again.
                if {$name eq "" || [string first / $name] >= 0} continue
                lappend stack [expr {$path eq "" ? $name : "$path/$name"}]
            }
        }
    }
    return [lsort $lines]
}
proc fuzzOne {data} {
    if {[catch {::pakvol::fsindex $data} h]} return
    catch {$h getmetadata x}
    set d1 [dumpIndex $h]
    set e1 [$h export]
    if {[catch {::pakvol::fsindex $e1} h2]} {fuzzFail "own export refused: $h2"}
    if {[dumpIndex $h2] ne $d1} {fuzzFail "tree differs after export and import"}
    if {[string length [$h2 export]] != [string length $e1]} {fuzzFail "export length differs"}
    fuzzReached
}
)TCL";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzRun(FuzzInterp(kScript), "fuzzOne", data, size);
  return 0;
}
