# Index benchmark: per-entry cost of `set` and `get` in one flat directory of
# growing size and in a deep tree, and `export` / import of a whole index,
# each against a plain Tcl dict holding the same entries (`dict set`,
# `dict get`; the dict's string form stands in for serialisation, parsing it
# back for import).
#
#   tclsh bench/fsindex.tcl BUILD_DIR ?maxEntries?
#
# maxEntries (default 1000000) caps the sizes, for quick runs. Each size runs
# rounds on fresh containers until about a million operations are done (at
# least 3 rounds) and reports the best round.

if {[llength $argv] < 1} {
    puts stderr "usage: tclsh bench/fsindex.tcl BUILD_DIR ?maxEntries?"
    exit 2
}
set auto_path [linsert $auto_path 0 [file normalize [lindex $argv 0]]]
package require vfs::pakvol::c
set maxEntries [expr {[llength $argv] > 1 ? [lindex $argv 1] : 1000000}]

# The chunk list every file gets: one chunk, as a small file has.
set ::chunks {17 0 4096}

proc indexSet {h paths} {
    foreach p $paths {$h set $p 1 $::chunks}
}
proc indexGet {h paths} {
    foreach p $paths {$h get $p}
}
proc dictSet {keyLists} {
    set d {}
    foreach k $keyLists {dict set d {*}$k [list 1 $::chunks]}
    return $d
}
proc dictGet {d keyLists} {
    foreach k $keyLists {dict get $d {*}$k}
}

# Keeps the smaller of a stored time and a new one.
proc keepBest {varName key us} {
    upvar 1 $varName best
    if {![dict exists $best $key] || $us < [dict get $best $key]} {dict set best $key $us}
}

# Best-of-rounds microseconds of set and get, index and dict. `prepare`
# runs on each fresh index before the timing (it makes directories). The
# last round's index and dict stay in ::h and ::d for the export.
proc measure {paths keyLists {prepare {}}} {
    set rounds [expr {max(3, 1000000 / [llength $paths])}]
    set best {}
    for {set r 0} {$r < $rounds} {incr r} {
        if {[info exists ::h]} {$::h delete}
        unset -nocomplain ::d
        set ::h [::pakvol::fsindex]
        if {$prepare ne ""} {{*}$prepare $::h}
        set t0 [clock microseconds]
        indexSet $::h $paths
        set t1 [clock microseconds]
        indexGet $::h $paths
        set t2 [clock microseconds]
        set ::d [dictSet $keyLists]
        set t3 [clock microseconds]
        dictGet $::d $keyLists
        set t4 [clock microseconds]
        keepBest best set [expr {$t1 - $t0}]
        keepBest best get [expr {$t2 - $t1}]
        keepBest best dictSet [expr {$t3 - $t2}]
        keepBest best dictGet [expr {$t4 - $t3}]
    }
    return $best
}

proc header {title} {
    puts "\n$title"
    puts [format "  %-12s %9s %13s %13s %7s %14s" \
        "" entries "index/entry" "dict/entry" ratio "index rate"]
}
proc row {label n usIndex usDict} {
    set nsIndex [expr {1000.0 * $usIndex / $n}]
    set nsDict [expr {1000.0 * $usDict / $n}]
    puts [format "  %-12s %9d %10.0f ns %10.0f ns %7.2f %12.0f /s" \
        $label $n $nsIndex $nsDict [expr {$nsIndex / $nsDict}] [expr {1e9 / $nsIndex}]]
}
proc rows {label n best} {
    row "set, $label" $n [dict get $best set] [dict get $best dictSet]
    row "get, $label" $n [dict get $best get] [dict get $best dictGet]
}

# Export and import of the index in ::h, against the string form of ::d.
# The dict parse is a fair stand-in for a flat dict only: a nested one is
# parsed level by level as it is used, so for the deep tree only the index's
# own throughput is shown.
proc serialise {label n compareImport} {
    set best {}
    for {set r 0} {$r < 3} {incr r} {
        set t0 [clock microseconds]
        set blob [$::h export]
        set t1 [clock microseconds]
        set h2 [::pakvol::fsindex $blob]
        set t2 [clock microseconds]
        $h2 delete
        # Drop the dict's string form, then have it rebuilt and parsed back.
        dict set ::d {} {}
        dict unset ::d {}
        set t3 [clock microseconds]
        set dictLength [string length $::d]
        set t4 [clock microseconds]
        set copy {}
        append copy $::d
        set t5 [clock microseconds]
        dict size $copy
        set t6 [clock microseconds]
        unset copy
        keepBest best export [expr {$t1 - $t0}]
        keepBest best import [expr {$t2 - $t1}]
        keepBest best string [expr {$t4 - $t3}]
        keepBest best parse [expr {$t6 - $t5}]
    }
    set bytes [string length $blob]
    dict with best {
        puts [format "  %-12s export %6.0f ms %7.1f MB/s %6.2fx dict string   (%.1f MB, %d entries)" \
            $label [expr {$export / 1000.0}] [expr {$bytes / double($export)}] \
            [expr {double($export) / $string}] [expr {$bytes / 1e6}] $n]
        set ratio [expr {$compareImport ?
            [format "%6.2fx dict parse " [expr {double($import) / $parse}]] : "  (no dict ratio)"}]
        puts [format "  %-12s import %6.0f ms %7.1f MB/s %s (dict string %.1f MB)" \
            $label [expr {$import / 1000.0}] [expr {$bytes / double($import)}] \
            $ratio [expr {$dictLength / 1e6}]]
    }
}

# ---- one flat directory ----

header "set and get in one directory, per entry at each size"
set sizes {}
foreach n {1000 10000 100000 1000000} {
    if {$n <= $maxEntries} {lappend sizes $n}
}
foreach n $sizes {
    set paths {}
    for {set i 0} {$i < $n} {incr i} {lappend paths file$i.dat}
    rows flat $n [measure $paths [lmap p $paths {list $p}]]
}
serialise flat [lindex $sizes end] 1

# ---- a deep tree ----

# Base-7 digits as directory levels: 6 levels of 7 directories each (slot
# form throughout), 7 files in each of the deepest: 7^7 = 823543 files at
# depth 7, under 137256 directories.
set fanout 7
set dirLevels 6
while {$dirLevels > 0 && $fanout ** ($dirLevels + 1) > $maxEntries} {incr dirLevels -1}
set total [expr {$fanout ** ($dirLevels + 1)}]
set paths {}
set keyLists {}
for {set i 0} {$i < $total} {incr i} {
    set parts {}
    set x [expr {$i / $fanout}]
    for {set l 0} {$l < $dirLevels} {incr l} {
        set parts [linsert $parts 0 d[expr {$x % $fanout}]]
        set x [expr {$x / $fanout}]
    }
    lappend parts f$i
    lappend paths [join $parts /]
    lappend keyLists $parts
}
# Directories are made before the timing: a parent must exist before a child.
proc makeDirs {h {prefix {}} {depth -1}} {
    if {$depth < 0} {set depth $::dirLevels}
    if {$depth == 0} return
    for {set j 0} {$j < $::fanout} {incr j} {
        set p [expr {$prefix eq "" ? "d$j" : "$prefix/d$j"}]
        $h set $p 0
        makeDirs $h $p [expr {$depth - 1}]
    }
}
set dirCount 0
for {set l 1} {$l <= $dirLevels} {incr l} {incr dirCount [expr {$fanout ** $l}]}
header "set and get in a deep tree: files at depth [expr {$dirLevels + 1}], $dirCount directories"
rows deep $total [measure $paths $keyLists makeDirs]
unset paths keyLists
serialise deep [expr {$total + $dirCount}] 0
