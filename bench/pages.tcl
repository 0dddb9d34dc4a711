# Pages store benchmark: add and get on 64 KiB pages of real data, each
# against the bare operations on the same pages in the same run.
#
#   tclsh bench/pages.tcl BUILD_DIR ?sizeMiB?
#
# The pages are cut from files below /usr/share and /usr/lib (read only),
# sizeMiB of them (default 48), full 64 KiB pages only, duplicates dropped so
# that every add writes. Figures, each the best of 3 runs, as MB/s of page
# bytes and as the ratio of the store's time to the bare time (1.00: as fast
# as the bare operations; higher: slower):
#   add zlib      `add` into a new zlib archive, close included
#                 bare: `zlib deflate` and a write to a plain file
#   add none      `add` into a new uncompressed archive, close included
#                 bare: a write to a plain file
#   get uncached  `get` of every page in a shuffled order, no cache
#                 bare: a seek, a read and `zlib inflate` in a plain file
#                 holding the same deflated pages
#   get cached    `get` of 200 pages, 20 times each, cache of 256 pages
#                 bare: the same seeks, reads and inflates
# The temporary files are removed at the end.

if {[llength $argv] < 1} {
    puts stderr "usage: tclsh bench/pages.tcl BUILD_DIR ?sizeMiB?"
    exit 2
}
set auto_path [linsert $auto_path 0 [file normalize [lindex $argv 0]]]
package require vfs::pakvol::c
set sizeMiB [expr {[llength $argv] > 1 ? [lindex $argv 1] : 48}]

set pageSize 65536
set wanted [expr {$sizeMiB * 1048576 / $pageSize}]
set runs 3
set tmp [expr {[info exists env(TMPDIR)] ? $env(TMPDIR) : "/tmp"}]
set dir [file join $tmp pakvol-bench-pages-[pid]]
file mkdir $dir

# --- The pages -----------------------------------------------------------------

# Collects distinct full pages from the files below the roots, in a fixed
# order, until `wanted` pages are found.
proc collectPages {roots} {
    global pageSize wanted pages seen
    set queue $roots
    while {[llength $queue] && [llength $pages] < $wanted} {
        set queue [lassign $queue path]
        if {[catch {file type $path} type]} continue
        if {$type eq "directory"} {
            lappend queue {*}[lsort [glob -nocomplain -directory $path *]]
        } elseif {$type eq "file" && [file size $path] >= $pageSize && [file readable $path]} {
            if {[catch {open $path rb} f]} continue
            while {[llength $pages] < $wanted} {
                set page [read $f $pageSize]
                if {[string length $page] < $pageSize} break
                if {[dict exists $seen $page]} continue
                dict set seen $page {}
                lappend pages $page
            }
            close $f
        }
    }
}
set pages {}
set seen [dict create]
collectPages {/usr/share /usr/lib}
unset seen
set count [llength $pages]
set bytes [expr {$count * $pageSize}]
if {$count == 0} {
    puts stderr "no pages of $pageSize bytes found below /usr/share and /usr/lib"
    exit 1
}

# --- Timing ----------------------------------------------------------------------

# Best time in microseconds of `runs` runs of a script at global level; the
# setup script runs before each, untimed.
proc best {setup script} {
    set best {}
    for {set i 0} {$i < $::runs} {incr i} {
        uplevel #0 $setup
        set t0 [clock microseconds]
        uplevel #0 $script
        set t [expr {[clock microseconds] - $t0}]
        if {$best eq {} || $t < $best} {set best $t}
    }
    return $best
}

proc fresh {name} {
    set path [file join $::dir $name]
    file delete $path
    return $path
}

set archiveZlib [file join $dir zlib.pak]
set archiveNone [file join $dir none.pak]
set plain [file join $dir plain.bin]
set deflated [file join $dir deflated.bin]

set addZlib [best {set path [fresh zlib.pak]} {
    set h [::pakvol::pages -compression zlib $path]
    foreach page $pages {$h add $page}
    $h delete
}]
set bareDeflate [best {set path [fresh deflated.bin]} {
    set f [open $path wb]
    foreach page $pages {puts -nonewline $f [zlib deflate $page]}
    close $f
}]
set addNone [best {set path [fresh none.pak]} {
    set h [::pakvol::pages -compression none $path]
    foreach page $pages {$h add $page}
    $h delete
}]
set bareWrite [best {set path [fresh plain.bin]} {
    set f [open $path wb]
    foreach page $pages {puts -nonewline $f $page}
    close $f
}]

# Offsets and lengths of the deflated pages in the bare file.
set offsets {}
set at 0
foreach page $pages {
    set length [string length [zlib deflate $page]]
    lappend offsets [list $at $length]
    incr at $length
}

# A fixed shuffle of the page numbers for the uncached reads.
set order {}
for {set i 0} {$i < $count} {incr i} {lappend order $i}
set x 12345
for {set i [expr {$count - 1}]} {$i > 0} {incr i -1} {
    set x [expr {($x * 1103515245 + 12345) & 0x7fffffff}]
    set j [expr {$x % ($i + 1)}]
    set t [lindex $order $i]
    lset order $i [lindex $order $j]
    lset order $j $t
}
set hot {}
foreach n [lrange $order 0 199] {
    for {set k 0} {$k < 20} {incr k} {lappend hot $n}
}
set hotCount [llength $hot]

# The archives hold the pages as numbers 0..count-1, in order.
set h [::pakvol::pages -readonly -cachesize 0 $archiveZlib]
foreach n {0 1} {
    if {[$h get $n] ne [lindex $pages $n]} {error "archive page $n differs"}
}
$h delete

proc bareGet {numbers} {
    set f [open $::deflated rb]
    foreach n $numbers {
        lassign [lindex $::offsets $n] at length
        seek $f $at
        zlib inflate [read $f $length]
    }
    close $f
}
proc storeGet {cacheSize numbers} {
    set h [::pakvol::pages -readonly -cachesize $cacheSize $::archiveZlib]
    foreach n $numbers {$h get $n}
    $h delete
}

set getUncached [best {} {storeGet 0 $order}]
set bareUncached [best {} {bareGet $order}]
set getCached [best {} {storeGet 256 $hot}]
set bareCached [best {} {bareGet $hot}]

# --- Report ------------------------------------------------------------------------

proc rate {pageCount micros} {
    return [format %.1f [expr {$pageCount * $::pageSize / 1e6 / ($micros / 1e6)}]]
}
proc row {name pageCount store bare} {
    puts [format "%-14s %9s MB/s   bare %9s MB/s   ratio %.2f" $name \
              [rate $pageCount $store] [rate $pageCount $bare] [expr {double($store) / $bare}]]
}
puts "pages: $count of $pageSize bytes ([format %.1f [expr {$bytes / 1048576.0}]] MiB) from /usr/share and /usr/lib"
puts "zlib archive: [file size $archiveZlib] bytes; uncompressed archive: [file size $archiveNone] bytes"
row "add zlib" $count $addZlib $bareDeflate
row "add none" $count $addNone $bareWrite
row "get uncached" $count $getUncached $bareUncached
row "get cached" $hotCount $getCached $bareCached

file delete -force $dir
