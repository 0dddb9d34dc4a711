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
# file that fits the processor's cache, whoever reads; for the operations
# that read a random page (add dup, get) the ratio is also given with the
# control's growth taken off the cost at the largest size. The temporary
# folder is removed at the end.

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
# Every copy of size n holds the grown pages 0..n-1.
proc storedPages {n} {
    global perRound
    set out {}
    for {set i 0} {$i < $perRound} {incr i} {lappend out [pageData p [expr {int(rand() * $n)}]]}
    return $out
}
proc randomNumbers {n} {
    global perRound
    set out {}
    for {set i 0} {$i < $perRound} {incr i} {lappend out [expr {int(rand() * $n)}]}
    return $out
}
proc randomOffsets {n} {
    global perRound regionEnd
    set out {}
    for {set i 0} {$i < $perRound} {incr i} {lappend out [expr {int(rand() * ($regionEnd($n) - 40))}]}
    return $out
}

set kinds {
    new  freshPages    addAll
    dup  storedPages   addAll
    get  randomNumbers getAll
    read randomOffsets readAll
}

# --- Open and memory -------------------------------------------------------------

# Open time (best of 3, ms) and resident memory added by the first open
# (bytes) of the archive at `path`, measured in a fresh process.
proc openInFreshProcess {path} {
    global buildDir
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
    global sizes kinds rounds perRound handle channel regionEnd best
    foreach n $sizes {
        set handle($n) [::pakvol::pages -compression none -cachesize 0 [copyPath $n]]
        set channel($n) [open [copyPath $n] rb]
        set regionEnd($n) [$handle($n) filesize]
    }
    for {set r 0} {$r < $rounds} {incr r} {
        foreach n $sizes {
            foreach {kind make run} $kinds {
                set items [$make $n]
                set count [$handle($n) length]
                set perOp [expr {double([lindex [time {$run $n $items}] 0]) / $perRound}]
                if {$kind eq "dup" && [$handle($n) length] != $count} {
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

puts [format "%-10s %9s %9s %9s %9s %9s %9s" pages "add new" "add dup" get read open memory]
puts [format "%-10s %9s %9s %9s %9s %9s %9s" "" us us us us ms B/page]
foreach n $sizes {
    puts [format "%-10d %9.3f %9.3f %9.3f %9.3f %9.2f %9.1f" $n $best($n,new) $best($n,dup) \
              $best($n,get) $best($n,read) {*}[dict get $opened $n]]
}
set small [lindex $sizes 0]
set large [lindex $sizes end]
proc mark {ratio} {expr {$ratio <= 1.2 ? "" : "(over target)"}}
puts ""
puts "ratio of the cost per operation at $large pages to that at $small (target: at most 1.2):"
puts [format "  %-8s %8s   %s" "" measured "less the control's growth"]
set controlGrowth [expr {$best($large,read) - $best($small,read)}]
foreach {name kind} {"add new" new "add dup" dup get get} {
    set ratio [expr {$best($large,$kind) / $best($small,$kind)}]
    if {$kind eq "new"} {
        puts [format "  %-8s %8.2f   %-9s %s" $name $ratio "" [mark $ratio]]
        continue
    }
    set less [expr {($best($large,$kind) - $controlGrowth) / $best($small,$kind)}]
    puts [format "  %-8s %8.2f   %-9.2f %s" $name $ratio $less [mark $less]]
}
puts [format "run time %.0f s" [expr {([clock milliseconds] - $started) / 1000.0}]]
