# Scaling benchmark of the pages store: what one add or get costs as the
# archive grows. The store's own work per page should not depend on how many
# pages the archive holds.
#
#   tclsh bench/scaling.tcl BUILD_DIR ?largest?
#
# One archive (compression none) is grown with `add` to 1,000, 10,000,
# 100,000 and 1,000,000 pages (or up to `largest`, by factors of 10) of 16 to
# 64 bytes each, so that the file work per page is small and the store's own
# cost is what shows; a copy is kept at each size. The growth is not timed.
# Then every copy is opened read-write without cache and sampled:
#   add new   `add` of data not stored yet (appends a page)
#   add dup   `add` of data identical to a random stored page (finds it)
#   get       `get` of a random page (a seek and a read)
#   read      control: a seek to a random offset of the same pages region
#             and a read of 40 bytes through a plain Tcl channel
#   dup last, get last, read last
#             the same three, drawn from the last 1,000 pages only
# and, in a fresh process each:
#   open      opening the copy read-only, best of 3, ms
#   memory    growth of the process's resident memory (VmRSS) by the first
#             open, in bytes per page: the page tables and what is derived
#             from them; at small sizes the allocator's granularity dominates
# The sampling goes round the sizes 10 times, one round of 200 operations of
# each kind per size at a time, so that a busy moment of the machine falls on
# every size alike; each figure is the best round, in microseconds per
# operation. The last lines give, for each operation, the ratio of its cost
# at the largest size to that at 1,000 pages (target: at most 1.2). A random
# read from a file of tens of megabytes costs the system more than one from a
# file that fits the processor's cache, whoever reads (the control shows it);
# drawn from the last 1,000 pages, the system's part stays the same at every
# size and the store's own cost is what the ratio shows. The temporary
# folder is removed at the end.

if {[llength $argv] < 1} {
    puts stderr "usage: tclsh bench/scaling.tcl BUILD_DIR ?largest?"
    exit 2
}
set buildDir [file normalize [lindex $argv 0]]
set auto_path [linsert $auto_path 0 $buildDir]
package require vfs::pakvol::c
set largest [expr {[llength $argv] > 1 ? [lindex $argv 1] : 1000000}]

set sizes {}
for {set n 1000} {$n <= $largest} {set n [expr {$n * 10}]} {lappend sizes $n}
set rounds 10
set perRound 200
set tmp [expr {[info exists env(TMPDIR)] ? $env(TMPDIR) : "/tmp"}]
set dir [file join $tmp pakvol-bench-scaling-[pid]]
file mkdir $dir
expr {srand(6)}

# --- Pages ---------------------------------------------------------------------

# The k-th page of a series (tag p: grown pages; tag n: pages added by the
# sampling), as a byte array of 16 to 64 bytes. Distinct for every tag and k.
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

# --- Operations ------------------------------------------------------------------
#
# Each kind of operation: a command that makes one round's operands for the
# copy of size n (untimed), and one that runs them.

proc addAll {n items} {foreach item $items {$::handle($n) add $item}}
proc getAll {n numbers} {
    set h $::handle($n)
    foreach number $numbers {$h get $number}
}
proc readAll {n offsets} {
    set f $::channel($n)
    foreach offset $offsets {
        seek $f $offset
        read $f 40
    }
}

proc freshPages {n} {
    global fresh perRound
    set out {}
    for {set i 0} {$i < $perRound} {incr i} {lappend out [pageData n [incr fresh]]}
    return $out
}
# Random page numbers of a copy of size n: of all its pages, or, with
# `last`, of its last 1,000 pages only. The last pages lie furthest into the
# archive (where a store that sums sizes would pay most), and a window of the
# same 1,000 pages at every size keeps the system's cost of reading a random
# place of the file the same, so that what grows is the store's own work.
set window 1000
proc randomPage {n scope} {
    if {$scope eq "all"} {return [expr {int(rand() * $n)}]}
    return [expr {$n - 1 - int(rand() * $::window)}]
}
# Every copy of size n holds the grown pages 0..n-1.
proc storedPages {n {scope all}} {
    global perRound
    set out {}
    for {set i 0} {$i < $perRound} {incr i} {lappend out [pageData p [randomPage $n $scope]]}
    return $out
}
proc randomNumbers {n {scope all}} {
    global perRound
    set out {}
    for {set i 0} {$i < $perRound} {incr i} {lappend out [randomPage $n $scope]}
    return $out
}
proc randomOffsets {n {scope all}} {
    global perRound regionEnd windowStart
    set lo [expr {$scope eq "all" ? 0 : $windowStart($n)}]
    set out {}
    for {set i 0} {$i < $perRound} {incr i} {
        lappend out [expr {$lo + int(rand() * ($regionEnd($n) - 40 - $lo))}]
    }
    return $out
}
proc storedPagesLast {n} {storedPages $n last}
proc randomNumbersLast {n} {randomNumbers $n last}
proc randomOffsetsLast {n} {randomOffsets $n last}

set kinds {
    new   freshPages        addAll
    dup   storedPages       addAll
    get   randomNumbers     getAll
    read  randomOffsets     readAll
    dupw  storedPagesLast   addAll
    getw  randomNumbersLast getAll
    readw randomOffsetsLast readAll
}

# --- Open and memory -------------------------------------------------------------

# Open time (best of 3, ms) and resident memory added by the first open
# (bytes) of the archive at `path`, measured in a fresh process.
proc openInFreshProcess {path} {
    global buildDir
    set script [list set auto_path [linsert $::auto_path 0 $buildDir]]
    append script \n [list set path $path] \n {
        package require vfs::pakvol::c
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

# --- The run ---------------------------------------------------------------------

proc copyPath {n} {file join $::dir archive-$n}

proc growCopies {} {
    global sizes dir opened
    set path [file join $dir growing]
    set h [::pakvol::pages -compression none -cachesize 0 $path]
    foreach n $sizes {
        grow $h $n
        $h delete
        file copy $path [copyPath $n]
        lassign [openInFreshProcess [copyPath $n]] openMs memory
        dict set opened $n [list $openMs [expr {double($memory) / $n}]]
        puts stderr "grown to $n pages"
        set h [::pakvol::pages -compression none -cachesize 0 $path]
    }
    $h delete
    file delete $path
}

proc sample {} {
    global sizes kinds rounds perRound handle channel regionEnd windowStart best
    foreach n $sizes {
        set handle($n) [::pakvol::pages -compression none -cachesize 0 [copyPath $n]]
        set channel($n) [open [copyPath $n] rb]
        set regionEnd($n) [$handle($n) filesize]
        # The pages region's end less the last 1,000 pages' records (a page
        # of k bytes has a record of k + 1), where the window's reads start.
        set windowStart($n) $regionEnd($n)
        for {set k [expr {$n - $::window}]} {$k < $n} {incr k} {
            incr windowStart($n) -[expr {[string length [pageData p $k]] + 1}]
        }
    }
    for {set r 0} {$r < $rounds} {incr r} {
        foreach n $sizes {
            foreach {kind make run} $kinds {
                set items [$make $n]
                set count [$handle($n) length]
                set perOp [expr {double([lindex [time {$run $n $items}] 0]) / $perRound}]
                if {$kind in {dup dupw} && [$handle($n) length] != $count} {
                    error "an add of stored data appended a page"
                }
                if {![info exists best($n,$kind)] || $perOp < $best($n,$kind)} {
                    set best($n,$kind) $perOp
                }
            }
        }
    }
    foreach n $sizes {
        $handle($n) delete
        close $channel($n)
    }
}

set started [clock milliseconds]
set failed [catch {growCopies; sample} message options]
file delete -force $dir
if {$failed} {return -options $options $message}

puts "pages: all pages sampled; last: the last $window pages only"
puts [format "%-10s %9s %9s %9s %9s %9s %9s %9s %9s %9s" pages "add new" "add dup" get read \
          "dup last" "get last" "read last" open memory]
puts [format "%-10s %9s %9s %9s %9s %9s %9s %9s %9s %9s" "" us us us us us us us ms B/page]
foreach n $sizes {
    puts [format "%-10d %9.3f %9.3f %9.3f %9.3f %9.3f %9.3f %9.3f %9.2f %9.1f" $n \
              $best($n,new) $best($n,dup) $best($n,get) $best($n,read) \
              $best($n,dupw) $best($n,getw) $best($n,readw) {*}[dict get $opened $n]]
}
set small [lindex $sizes 0]
set large [lindex $sizes end]
proc mark {ratio} {expr {$ratio <= 1.2 ? "" : "(over target)"}}
puts ""
puts "ratio of the cost per operation at $large pages to that at $small (target: at most 1.2):"
foreach {name kind} {
    "add new" new "add dup, all pages" dup "get, all pages" get "plain read, all" read
    "add dup, last pages" dupw "get, last pages" getw "plain read, last" readw
} {
    set ratio [expr {$best($large,$kind) / $best($small,$kind)}]
    set note [expr {[string match "plain*" $name] ? "(control: the system's read, no store)" : [mark $ratio]}]
    puts [format "  %-22s %6.2f   %s" $name $ratio $note]
}
puts [format "run time %.0f s" [expr {([clock milliseconds] - $started) / 1000.0}]]
