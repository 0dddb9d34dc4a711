# The pages that round r of a test write session adds (sessionWriter.tcl):
# distinct for every round and position, of several sizes.
proc sessionPages {r} {
    set pages {}
    foreach {i size} {0 300 1 2000 2 17} {
        set seed "round $r page $i "
        lappend pages [string range [string repeat $seed [expr {$size / [string length $seed] + 1}]] 0 $size-1]
    }
    return $pages
}
