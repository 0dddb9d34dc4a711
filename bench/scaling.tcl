# Scaling benchmarks: of the pages store (what one add or get costs as the
# archive grows: the store's own work per page should not depend on how many
# pages the archive holds), and with -files of the mount and the tool (what
# each operation costs per name as the tree grows: linear; see below).
#
#   tclsh bench/scaling.tcl BUILD_DIR ?largest?
#   tclsh bench/scaling.tcl BUILD_DIR -files ?largest?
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

# --- Files: the scaling table of the mount and the tool ------------------------
#
#   tclsh bench/scaling.tcl BUILD_DIR -files ?largest?
#
# Archives of 1,000, 10,000, 100,000 and 1,000,000 files (or up to `largest`,
# by factors of 10), made through the core (pages handle, index, close) in a
# temporary folder removed at the end: a tree (tree/dI/fJ, 100 files of 100
# to 400 bytes a folder) and a flat folder (flat/fK) of as many names. Each
# operation runs in a fresh process of its own, 3 rounds, the sizes taking
# turns so that a busy moment of the machine falls on every size alike:
#   make     the index of the tree built (`set` of every entry), exported
#            and committed with its pages (`close`), in this process
#   mount    a read-only mount of the tree with the driver's defaults
#   stat     `file stat` of 2,000 random files of the mounted tree
#   read     open, read and close of 2,000 random files of the mounted tree
#   glob     `glob *` of the mounted flat folder
#   walk     typed globs and a stat of every entry of the mounted tree
#   list     `pakvol list` of the tree archive, the tool's whole process
#   list-l   `pakvol list -l` of it, the same way
#   info     `pakvol info` of it
#   verify   `pakvol verify` of it
#   cat      `pakvol cat` of one file of it (per operation)
#   commit   one file written into a read-write mount of a copy of the tree,
#            then the unmount that commits it
#   write    every file of the tree written through a new read-write mount
#            (folders made, files opened, written and closed), and the
#            unmount that commits them
#   delete   `file delete` of 1,000 files of the tree, one by one, in a
#            read-write mount of a copy (500 at 1,000 files)
#   rename   `file rename` of 10 folders of the tree (of 100 files each),
#            one by one, in a read-write mount of a copy
# Every tenth file of the tree has a mode of its own (0755) recorded, as
# an archive of programs and scripts has.
# The table gives the median (and the spread) per operation and per name
# (per file of the operation's archive; per operation for stat and read,
# which touch 2,000 files whatever the size, and for delete and rename).
# The last lines give each
# figure's growth per name from the smallest size to the largest: 1.0 is
# linear.
# The bytes of file k: its number and a line repeated, 100 to 400 bytes.
proc fileData {k} {
    set line "line of file $k\n"
    set text [string repeat $line [expr {(100 + $k * 37 % 300) / [string length $line] + 1}]]
    return [encoding convertto utf-8 $text]
}

# Makes the archive `path` of n files: kind tree (tree/dI/fJ) or flat
# (flat/fK). Pages of about 256 KiB (the driver's default page size) hold
# files back to back. Returns the microseconds of the index's part: every
# `set`, the export and the close that commits them.
proc makeFilesArchive {path kind n} {
    set pages [::pakvol::pages -compression zlib $path]
    set index [::pakvol::fsindex]
    set pending {}
    set buffer {}
    set page 0
    set us 0
    set t [clock microseconds]
    $index set $kind 0
    incr us [expr {[clock microseconds] - $t}]
    for {set k 0} {$k < $n} {incr k} {
        set data [fileData $k]
        if {[string length $buffer] + [string length $data] > 262144} {
            set page [$pages add $buffer]
            set t [clock microseconds]
            foreach {name offset size} $pending {$index set $name 0 [list $page $offset $size]}
            incr us [expr {[clock microseconds] - $t}]
            set pending {}
            set buffer {}
        }
        if {$kind eq "tree"} {
            if {$k % 100 == 0} {
                set t [clock microseconds]
                $index set tree/d[expr {$k / 100}] 0
                incr us [expr {[clock microseconds] - $t}]
            }
            set name tree/d[expr {$k / 100}]/f[expr {$k % 100}]
        } else {
            set name flat/f$k
        }
        lappend pending $name [string length $buffer] [string length $data]
        append buffer $data
    }
    set page [$pages add $buffer]
    set t [clock microseconds]
    foreach {name offset size} $pending {$index set $name 0 [list $page $offset $size]}
    if {$kind eq "tree"} {
        set modes {}
        for {set k 0} {$k < $n} {incr k 10} {lappend modes [treeName $k] {mode 493}}
        $index setmetadata pakvol.attrs $modes
    }
    $pages index [$index export]
    $pages close
    incr us [expr {[clock microseconds] - $t}]
    $pages delete
    $index delete
    return $us
}

proc treeName {k} {return tree/d[expr {$k / 100}]/f[expr {$k % 100}]}

# Worker: one fresh process, started as
#   tclsh scaling.tcl -fileworker SETTINGS TASK N
# Prints {microseconds count}.
proc fileWorker {settings task n} {
    source $settings
    set ::auto_path [linsert $::auto_path 0 $buildDir]
    package require vfs::pakvol
    source [file join [file dirname [info script]] benchlib.tcl]
    set mnt [file join $dir mnt-[pid]]
    set tree [file join $dir tree$n.pkv]
    switch -- $task {
        mount {
            set t [clock microseconds]
            vfs::pakvol::Mount $tree $mnt -readonly
            set us [expr {[clock microseconds] - $t}]
            set count [llength [glob -directory $mnt/tree *]]
        }
        stat - read {
            vfs::pakvol::Mount $tree $mnt -readonly
            expr {srand(7)}
            set names {}
            for {set i 0} {$i < $samples} {incr i} {
                lappend names $mnt/[treeName [expr {int(rand() * $n)}]]
            }
            set count 0
            set t [clock microseconds]
            if {$task eq "stat"} {
                foreach name $names {
                    file stat $name st
                    incr count $st(size)
                }
            } else {
                foreach name $names {
                    set f [open $name rb]
                    incr count [string length [read $f]]
                    close $f
                }
            }
            set us [expr {[clock microseconds] - $t}]
        }
        glob {
            vfs::pakvol::Mount [file join $dir flat$n.pkv] $mnt -readonly
            set t [clock microseconds]
            set count [llength [glob -directory $mnt/flat *]]
            set us [expr {[clock microseconds] - $t}]
        }
        walk {
            vfs::pakvol::Mount $tree $mnt -readonly
            set t [clock microseconds]
            set count [walkTyped $mnt/tree]
            set us [expr {[clock microseconds] - $t}]
        }
        write {
            set copy [file join $dir write-[pid].pkv]
            set t [clock microseconds]
            vfs::pakvol::Mount $copy $mnt
            for {set k 0} {$k < $n} {incr k} {
                if {$k % 100 == 0} {file mkdir $mnt/tree/d[expr {$k / 100}]}
                set f [open $mnt/[treeName $k] wb]
                puts -nonewline $f [fileData $k]
                close $f
            }
            vfs::pakvol::Unmount $mnt
            set us [expr {[clock microseconds] - $t}]
            set count [file size $copy]
            file delete $copy
            puts [list $us $count]
            return
        }
        delete - rename {
            set copy [file join $dir $task-[pid].pkv]
            file copy $tree $copy
            vfs::pakvol::Mount $copy $mnt
            set t [clock microseconds]
            if {$task eq "delete"} {
                # Distinct files: 7919 is a prime that divides no size.
                set count [expr {min(1000, $n / 2)}]
                for {set i 0} {$i < $count} {incr i} {
                    file delete $mnt/[treeName [expr {$i * 7919 % $n}]]
                }
            } else {
                set count [expr {min(10, $n / 100)}]
                for {set i 0} {$i < $count} {incr i} {
                    file rename $mnt/tree/d$i $mnt/tree/r$i
                }
            }
            set us [expr {[clock microseconds] - $t}]
            vfs::pakvol::Unmount $mnt
            file delete $copy
            puts [list $us $count]
            return
        }
        commit {
            set copy [file join $dir commit-[pid].pkv]
            file copy $tree $copy
            vfs::pakvol::Mount $copy $mnt
            set f [open $mnt/tree/new w]
            puts $f "one more file"
            close $f
            set t [clock microseconds]
            vfs::pakvol::Unmount $mnt
            set us [expr {[clock microseconds] - $t}]
            set count [file size $copy]
            file delete $copy
            puts [list $us $count]
            return
        }
    }
    vfs::pakvol::Unmount $mnt
    puts [list $us $count]
}

proc median {values} {lindex [lsort -real $values] [expr {[llength $values] / 2}]}

proc filesTable {buildDir largest} {
    set sizes {}
    for {set n 1000} {$n <= $largest} {set n [expr {$n * 10}]} {lappend sizes $n}
    set rounds 3
    set samples 2000
    set tmp [expr {[info exists ::env(TMPDIR)] ? $::env(TMPDIR) : "/tmp"}]
    set dir [file join $tmp pakvol-bench-scaling-[pid]]
    file mkdir $dir
    set script [file normalize [info script]]
    set tool [file join $buildDir pakvol]
    # The tool's commands, each its whole process.
    set toolWords {list {list ARCHIVE} list-l {list -l ARCHIVE} info {info ARCHIVE}
                   verify {verify ARCHIVE} cat {cat ARCHIVE tree/d5/f5}}
    set allTasks {make mount stat read glob walk list list-l info verify cat commit write delete rename}
    set failed [catch {
        set settings [file join $dir settings.tcl]
        set f [open $settings w]
        foreach var {buildDir dir samples} {puts $f [list set $var [set $var]]}
        close $f
        foreach n $sizes {
            puts stderr "making archives of $n files"
            dict set times make,$n [list [makeFilesArchive [file join $dir tree$n.pkv] tree $n]]
            makeFilesArchive [file join $dir flat$n.pkv] flat $n
        }
        set tasks [lrange $allTasks 1 end]
        for {set r 0} {$r < $rounds} {incr r} {
            foreach n $sizes {
                foreach task $tasks {
                    if {[dict exists $toolWords $task]} {
                        set words [string map [list ARCHIVE [file join $dir tree$n.pkv]] \
                                       [dict get $toolWords $task]]
                        set t [clock microseconds]
                        exec [info nameofexecutable] $tool {*}$words > /dev/null
                        set us [expr {[clock microseconds] - $t}]
                    } else {
                        lassign [exec [info nameofexecutable] $script -fileworker $settings $task $n] us count
                    }
                    dict lappend times $task,$n $us
                }
            }
            if {$r > 0} continue
            # The index's part of making, again, for a spread of three.
            foreach n $sizes {
                foreach again {1 2} {
                    set path [file join $dir again.pkv]
                    dict lappend times make,$n [makeFilesArchive $path tree $n]
                    file delete $path
                }
            }
        }
    } message options]
    file delete -force $dir
    if {$failed} {return -options $options $message}

    puts "files: figures of $rounds rounds, each in a fresh process; Tcl [info patchlevel]"
    puts "median (min-max) per operation in ms, and the median per name in us"
    puts "(stat and read: per file of $samples, whatever the size; cat: per run; delete: per file; rename: per folder)"
    puts ""
    puts [format "| %-8s | %-10s | %-28s | %-10s |" operation files "ms per operation" "us per name"]
    puts "|----------|------------|------------------------------|------------|"
    set perName {}
    foreach task $allTasks {
        foreach n $sizes {
            set ms [lmap t [dict get $times $task,$n] {expr {$t / 1000.0}}]
            set sorted [lsort -real $ms]
            set each [switch -- $task {
                stat - read {set samples}
                cat {expr 1}
                delete {expr {min(1000, $n / 2)}}
                rename {expr {min(10, $n / 100)}}
                default {set n}
            }]
            set per [expr {[median $ms] * 1000.0 / $each}]
            dict set perName $task $n $per
            puts [format "| %-8s | %10d | %28s | %10.3f |" $task $n \
                      [format "%.1f (%.1f-%.1f)" [median $ms] [lindex $sorted 0] [lindex $sorted end]] $per]
        }
    }
    set small [lindex $sizes 0]
    set large [lindex $sizes end]
    puts ""
    puts "growth of the cost per name from $small to $large files (1.0: linear):"
    foreach task $allTasks {
        set steps {}
        set previous {}
        foreach n $sizes {
            if {$previous ne ""} {
                lappend steps [format %.2f [expr {[dict get $perName $task $n] / [dict get $perName $task $previous]}]]
            }
            set previous $n
        }
        puts [format "  %-8s %6.2f   (each step x10: %s)" $task \
                  [expr {[dict get $perName $task $large] / [dict get $perName $task $small]}] [join $steps " "]]
    }
}

if {[lindex $argv 0] eq "-fileworker"} {
    fileWorker {*}[lrange $argv 1 end]
    exit 0
}
if {[llength $argv] < 1} {
    puts stderr "usage: tclsh bench/scaling.tcl BUILD_DIR ?largest?"
    puts stderr "       tclsh bench/scaling.tcl BUILD_DIR -files ?largest?"
    exit 2
}
if {[lindex $argv 1] eq "-files"} {
    set auto_path [linsert $auto_path 0 [file normalize [lindex $argv 0]]]
    package require vfs::pakvol::c
    filesTable [file normalize [lindex $argv 0]] \
        [expr {[llength $argv] > 2 ? [lindex $argv 2] : 1000000}]
    exit 0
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
