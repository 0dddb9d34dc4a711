# Scaling benchmark of the pages store: what one add or get costs as the
# archive grows. The store's own work per page should not depend on how many
# pages the archive holds.
#
#   tclsh bench/scaling.tcl BUILD_DIR ?largest?
#
# One archive (compression none, no cache) is grown with `add` to 1,000,
# 10,000, 100,000 and 1,000,000 pages (or up to `largest`, by factors of 10)
# of 16 to 64 bytes each, so that the file work per page is small and the
# store's own cost is what shows. The growth itself is not timed. At each
# size, after the archive was closed and opened again read-write:
#   add new   `add` of data not stored yet (appends a page)
#   add dup   `add` of data identical to a random stored page (finds it)
#   get       `get` of a random page without cache (a seek and a read)
#   open      opening the archive read-only in a fresh process, best of 3, ms
#   memory    growth of that process's resident memory (VmRSS) by the first
#             open, in bytes per page: the page tables and what is derived
#             from them; at small sizes the allocator's granularity dominates
# Each per-page figure is the best of 5 rounds of 400 operations, in
# microseconds. The last lines give, for each operation, the ratio of its
# per-page cost at the largest size to that at 1,000 pages (target: at most
# 1.2). The temporary folder is removed at the end.

if {[llength $argv] < 1} {
    puts stderr "usage: tclsh bench/scaling.tcl BUILD_DIR ?largest?"
    exit 2
}
set buildDir [file normalize [lindex $argv 0]]
set auto_path [linsert $auto_path 0 $buildDir]
package require vfs::pakvol::c 1.3
set largest [expr {[llength $argv] > 1 ? [lindex $argv 1] : 1000000}]

set sizes {}
for {set n 1000} {$n <= $largest} {set n [expr {$n * 10}]} {lappend sizes $n}
set rounds 5
set perRound 400
set tmp [expr {[info exists env(TMPDIR)] ? $env(TMPDIR) : "/tmp"}]
set dir [file join $tmp pakvol-bench-scaling-[pid]]
file mkdir $dir
set path [file join $dir archive]
expr {srand(6)}

# --- Pages ---------------------------------------------------------------------

# The k-th page of a series (tag p: grown pages; tag n: pages added by the
# timed rounds), as a byte array of 16 to 64 bytes. Distinct for every
# tag and k.
proc pageData {tag k} {
    set text "$tag$k:[string repeat . 64]"
    return [binary format a* [string range $text 0 [expr {15 + $k % 49}]]]
}

# Adds grown pages until the archive holds `target` pages.
proc grow {h target} {
    global grown
    while {[$h length] < $target} {
        $h add [pageData p $grown]
        incr grown
    }
}
set grown 0
set fresh 0

# --- Timing --------------------------------------------------------------------

proc addAll {h items} {foreach item $items {$h add $item}}
proc getAll {h numbers} {foreach n $numbers {$h get $n}}

# Per-operation microseconds, best of the rounds. `make` builds one round's
# operands (untimed); `run` is called with the handle and them.
proc bestPerOp {h make run} {
    global rounds perRound
    set best {}
    for {set r 0} {$r < $rounds} {incr r} {
        set items [uplevel #0 $make]
        set us [lindex [time {$run $h $items}] 0]
        set perOp [expr {double($us) / $perRound}]
        if {$best eq {} || $perOp < $best} {set best $perOp}
    }
    return $best
}

proc freshPages {} {
    global fresh perRound
    set out {}
    for {set i 0} {$i < $perRound} {incr i} {lappend out [pageData n [incr fresh]]}
    return $out
}
proc storedPages {} {
    global grown perRound
    set out {}
    for {set i 0} {$i < $perRound} {incr i} {lappend out [pageData p [expr {int(rand() * $grown)}]]}
    return $out
}
proc randomNumbers {h} {
    global perRound
    set count [$h length]
    set out {}
    for {set i 0} {$i < $perRound} {incr i} {lappend out [expr {int(rand() * $count)}]}
    return $out
}

# Open time (best of 3, ms) and resident memory added by the first open
# (bytes), measured in a fresh process.
proc openInFreshProcess {} {
    global buildDir path
    set script [list set auto_path [linsert $::auto_path 0 $buildDir]]
    append script \n [list set path $path] \n {
        package require vfs::pakvol::c 1.3
        proc rss {} {
            set f [open /proc/self/status]
            regexp {VmRSS:\s+(\d+)} [read $f] -> kb
            close $f
            return [expr {$kb * 1024}]
        }
        set before [rss]
        set best {}
        for {set i 0} {$i < 3} {incr i} {
            set t0 [clock microseconds]
            set h [::pakvol::pages -readonly -cachesize 0 $path]
            set us [expr {[clock microseconds] - $t0}]
            if {$i == 0} {set grown [expr {[rss] - $before}]}
            if {$best eq {} || $us < $best} {set best $us}
            $h delete
        }
        puts [list [expr {$best / 1000.0}] $grown]
    }
    set f [open |[list [info nameofexecutable] << $script] r]
    set out [read $f]
    close $f
    return [string trim $out]
}

# --- The run -------------------------------------------------------------------

proc measure {} {
    global sizes path results
    set h [::pakvol::pages -compression none -cachesize 0 $path]
    foreach n $sizes {
        grow $h $n
        $h delete
        lassign [openInFreshProcess] openMs memory
        set h [::pakvol::pages -compression none -cachesize 0 $path]
        set count [$h length]
        set get [bestPerOp $h [list randomNumbers $h] getAll]
        set dup [bestPerOp $h storedPages addAll]
        if {[$h length] != $count} {error "an add of stored data appended a page"}
        set new [bestPerOp $h freshPages addAll]
        dict set results $n [list $new $dup $get $openMs [expr {double($memory) / $count}]]
        puts stderr "measured $n pages"
    }
    $h delete
}

set started [clock milliseconds]
set failed [catch measure message options]
file delete -force $dir
if {$failed} {return -options $options $message}

puts [format "%-10s %10s %10s %10s %10s %10s" pages "add new" "add dup" get open memory]
puts [format "%-10s %10s %10s %10s %10s %10s" "" us/page us/page us/page ms B/page]
dict for {n row} $results {
    lassign $row new dup get openMs memory
    puts [format "%-10d %10.3f %10.3f %10.3f %10.2f %10.1f" $n $new $dup $get $openMs $memory]
}
set first [dict get $results [lindex $sizes 0]]
set last [dict get $results [lindex $sizes end]]
puts ""
puts "ratio of the per-page cost at [lindex $sizes end] pages to that at [lindex $sizes 0] (target: at most 1.2):"
foreach name {"add new" "add dup" get} i {0 1 2} {
    set ratio [expr {[lindex $last $i] / [lindex $first $i]}]
    puts [format "  %-8s %6.2f %s" $name $ratio [expr {$ratio <= 1.2 ? "" : "(over target)"}]]
}
puts [format "run time %.0f s" [expr {([clock milliseconds] - $started) / 1000.0}]]
