# The cost of the mount as a filesystem, side by side in one run, each figure
# warm (one process, after a first round) and in a fresh process (one per
# round), with the spread of three rounds:
#
#   tclsh bench/vfs.tcl BUILD_DIR ?fileCount? ?-million? ?-keep?
#
# The corpus: fileCount real files (default 4000) copied from /usr/share/tcltk,
# /usr/share/doc and /usr/include (read-only sources) as bench/peers.tcl does,
# and ten tcllib packages (/usr/share/tcltk/tcllib*), packed with the pakvol
# tool into one archive, which every round mounts read-only with the driver's
# defaults (page verification on). The work, each against its baseline:
#  - walk: the tree through typed globs (-types d, -types f) and a file stat
#    of every entry, in the mount against the plain folder;
#  - read every file, and random open + read of 4 KiB (2000 of them), in the
#    mount against the core alone doing the same reads from a script: a
#    pages handle, its fsindex and a reader channel per file, no mount; and
#    against the core alone that also normalizes each path the mount's side
#    opens, as Tcl's open does before any filesystem sees a path (the cost
#    of that grows with the components of the mount point's native prefix);
#  - package require of the ten tcllib packages stored in the mount against
#    the plain folder, from a process that never loaded pakvol (warm: in a
#    fresh child interpreter per round);
#  - native paths, in a process that loaded the package and holds a mount
#    elsewhere, against one that never loaded it: glob of a folder of 1000
#    names (100 times), file normalize of 100000 native paths, open, write
#    and close of 2000 native files;
#  - glob * of one folder of 1000, 10000 and 100000 names (and 1000000 with
#    -million), in the mount and in the plain folder, to show how it grows.
# Every round runs in a process of its own started by this one, which loads
# nothing itself; the fresh rounds of the two sides take turns. With -keep
# the work folder stays.

set script [file normalize [info script]]
source [file join [file dirname $script] benchlib.tcl]

set rounds 3

# ---------------------------------------------------------------------------
# Worker: one process, started as
#   tclsh vfs.tcl -worker SETTINGS TASK SIDE MODE ?N?
# It sets SIDE up (untimed), then runs TASK: MODE warm runs it once and then
# times it $rounds times, fresh times its first run only. Prints a list:
# the microseconds of each timed run, then what the work counted (the same
# on both sides, checked by the driver).
# ---------------------------------------------------------------------------

proc micros {script} {
    set t0 [clock microseconds]
    set result [uplevel 1 $script]
    list [expr {[clock microseconds] - $t0}] $result
}

proc randomFs {root plan} {
    set bytes 0
    foreach {name offset} $plan {
        set f [open $root/$name rb]
        seek $f $offset
        incr bytes [string length [read $f 4096]]
        close $f
    }
    return $bytes
}

# The core alone: a reader channel on the chunks the index lists. With
# ::normRoot set (side corenorm), also what Tcl's open does to every path
# before a filesystem sees it: normalizing it, here the path the mount's side
# opens, which asks the native filesystem about each component up to the
# mount point.
proc coreOpen {name} {
    if {[info exists ::normRoot]} {
        file normalize $::normRoot/$name
    }
    set chan [::pakvol::readerchannel $::pages [lindex [$::index get $name] 2]]
    fconfigure $chan -translation binary -blocking 1
    return $chan
}

proc readAllCore {names} {
    set bytes 0
    foreach name $names {
        set f [coreOpen $name]
        incr bytes [string length [read $f]]
        close $f
    }
    return $bytes
}

proc randomCore {plan} {
    set bytes 0
    foreach {name offset} $plan {
        set f [coreOpen $name]
        seek $f $offset
        incr bytes [string length [read $f 4096]]
        close $f
    }
    return $bytes
}

# The packages, each loaded from lib (an error if one comes from elsewhere);
# returns how many there are.
proc requireAll {interp lib packages} {
    interp eval $interp [list set ::auto_path [list $lib [interp eval $interp info library]]]
    foreach package $packages {
        set version [interp eval $interp [list package require $package]]
        set ifneeded [interp eval $interp [list package ifneeded $package $version]]
        if {![string match *$lib* $ifneeded]} {
            error "$package was not loaded from $lib: $ifneeded"
        }
    }
    return [llength $packages]
}

proc nativeGlob {dir} {
    set n 0
    for {set i 0} {$i < 100} {incr i} {
        incr n [llength [glob -directory $dir *]]
    }
    return $n
}

# Each path a string of its own, so that no normalization is cached in it.
proc nativeNormalize {dir} {
    set n 0
    for {set i 0} {$i < 100000} {incr i} {
        incr n [string length [file normalize $dir/./f[expr {$i % 1000}]]]
    }
    return $n
}

# Each round makes new files, in a folder of its own.
proc nativeOpen {out} {
    set dir [file join $out r[incr ::openRound]]
    file mkdir $dir
    for {set i 0} {$i < 2000} {incr i} {
        set f [open $dir/o$i w]
        puts $f $i
        close $f
    }
    return 2000
}

proc worker {settings task side mode n} {
    global rounds
    source $settings
    set mnt [file join $work mnt-[pid]]
    if {$side in {mount loaded}} {
        set ::auto_path [linsert $::auto_path 0 $buildDir]
        package require vfs::pakvol
        vfs::pakvol::Mount [expr {$task eq "globN" ? [file join $work flat$n.pkv] : $archive}] \
            $mnt -readonly
    } elseif {$side in {core corenorm}} {
        if {$side eq "corenorm"} {
            set ::normRoot $mnt
        }
        set ::auto_path [linsert $::auto_path 0 $buildDir]
        package require vfs::pakvol::c
        # The pages handle as the mount opens it by default.
        set ::pages [::pakvol::pages -readonly -cachesize 256 -bytecache 67108864 \
                         -threads -1 $archive]
        $::pages configure -verify 1
        set ::index [::pakvol::fsindex [$::pages index]]
    }
    set root [expr {$side eq "mount" ? $mnt : $work}]
    set out [file join $work out-[pid]]
    file mkdir $out
    switch -- $task {
        walk {set job [list walkTyped $root/tree]}
        readall {
            set job [expr {$side in {core corenorm} ? [list readAllCore $names] : [list readAllFs $root $names]}]
        }
        random {
            set job [expr {$side in {core corenorm} ? [list randomCore $plan] : [list randomFs $root $plan]}]
        }
        require {
            if {$mode eq "fresh"} {
                # Loading pakvol scanned the default auto_path: what it
                # learnt of other copies of the packages goes.
                foreach package [package names] {
                    foreach version [package versions $package] {
                        if {[string match *tcllib* [package ifneeded $package $version]]} {
                            package forget $package
                        }
                    }
                }
                set job [list requireAll {} $root/lib $packages]
            } else {
                set job [list apply {{lib packages} {
                    set child [interp create]
                    set n [requireAll $child $lib $packages]
                    interp delete $child
                    return $n
                }} $root/lib $packages]
            }
        }
        nglob {set job [list nativeGlob $nativeDir]}
        nnormalize {set job [list nativeNormalize $nativeDir]}
        nopen {set job [list nativeOpen $out]}
        globN {
            set dir [expr {$side eq "mount" ? "$mnt/flat" : [file join $work flat$n flat]}]
            set job [list apply {{dir} {llength [glob -directory $dir *]}} $dir]
        }
    }
    set times {}
    if {$mode eq "warm"} {
        uplevel #0 $job
        for {set i 0} {$i < $rounds} {incr i} {
            lassign [uplevel #0 [list micros $job]] t count
            lappend times $t
        }
    } else {
        lassign [uplevel #0 [list micros $job]] times count
    }
    file delete -force $out
    if {$side in {mount loaded}} {
        vfs::pakvol::Unmount $mnt
    }
    puts [list $times $count]
}

if {[lindex $argv 0] eq "-worker"} {
    lassign $argv - settings task side mode n
    worker $settings $task $side $mode $n
    exit 0
}

# ---------------------------------------------------------------------------
# Driver
# ---------------------------------------------------------------------------

if {[llength $argv] < 1 || [string match -* [lindex $argv 0]]} {
    puts stderr "usage: tclsh bench/vfs.tcl BUILD_DIR ?fileCount? ?-million? ?-keep?"
    exit 2
}
set buildDir [file normalize [lindex $argv 0]]
set wanted 4000
if {[string is integer -strict [lindex $argv 1]]} {
    set wanted [lindex $argv 1]
}
set keep [expr {"-keep" in $argv}]
set sizes {1000 10000 100000}
if {"-million" in $argv} {
    lappend sizes 1000000
}
set tool [file join $buildDir pakvol]
set sources {/usr/share/tcltk /usr/share/doc /usr/include}
set work [file join [expr {[info exists env(TMPDIR)] ? $env(TMPDIR) : "/tmp"}] pakvol-vfsbench-[pid]]
set packages {base64 md5 sha1 json csv uri cmdline fileutil log textutil}

proc note {text} {
    puts stderr "vfs: $text"
}

# Runs one round (fresh) or one warm process; returns {times count}.
proc run {task side mode {n {}}} {
    global script settings
    lindex [split [string trim [exec [info nameofexecutable] $script -worker $settings \
                                    $task $side $mode $n]] \n] end
}

# The timings of task for both sides, warm and fresh: a dict mode ->
# side -> {times count}.
proc measure {task sides {n {}}} {
    global rounds
    set out {}
    foreach side $sides {
        dict set out warm $side [run $task $side warm $n]
    }
    # The sides take turns, so that a drift of the machine meets both.
    set times {}
    for {set i 0} {$i < $rounds} {incr i} {
        foreach side $sides {
            lassign [run $task $side fresh $n] t count
            dict lappend times $side $t
            set counts($side) $count
        }
    }
    foreach side $sides {
        dict set out fresh $side [list [dict get $times $side] $counts($side)]
    }
    return $out
}

proc median {values} {
    lindex [lsort -real $values] [expr {[llength $values] / 2}]
}

# "median (min-max)" in milliseconds.
proc spread {times} {
    set ms [lmap t $times {expr {$t / 1000.0}}]
    set sorted [lsort -real $ms]
    format "%.1f (%.1f-%.1f)" [median $ms] [lindex $sorted 0] [lindex $sorted end]
}

proc row {label result base other} {
    foreach mode {warm fresh} {
        lassign [dict get $result $mode $base] baseTimes baseCount
        lassign [dict get $result $mode $other] otherTimes otherCount
        set check [expr {$baseCount == $otherCount ? "" : " (counts differ: $baseCount, $otherCount)"}]
        puts [format "| %-28s | %-5s | %-22s | %-22s | %5.2fx |%s" $label $mode \
                  [spread $baseTimes] [spread $otherTimes] \
                  [expr {double([median $otherTimes]) / max(1, [median $baseTimes])}] $check]
    }
}

proc tableHead {first base other} {
    puts [format "| %-28s | %-5s | %-22s | %-22s | %-6s |" $first mode $base $other ratio]
    puts "|------------------------------|-------|------------------------|------------------------|--------|"
}

proc main {} {
    global work buildDir wanted sources tool packages sizes settings
    file mkdir $work
    note "copying the corpus"
    set tree [file join $work tree]
    set count [copyTree $sources $tree $wanted]
    set lib [file join $work lib]
    file mkdir $lib
    set tcllib [lindex [lsort [glob -directory /usr/share/tcltk -types d tcllib*]] end]
    foreach package $packages {
        file copy [file join $tcllib $package] $lib
    }
    set names {}
    set sizesOf {}
    set bytes 0
    foreach path [lsort [walk $tree]] {
        set name tree/[string range $path [string length $tree/] end]
        lappend names $name
        lappend sizesOf [file size $path]
        incr bytes [file size $path]
    }
    set nativeDir [file join $work native]
    file mkdir $nativeDir
    for {set i 0} {$i < 1000} {incr i} {
        close [open $nativeDir/f$i w]
    }
    note "packing"
    set archive [file join $work corpus.pkv]
    set here [pwd]
    cd $work
    exec [info nameofexecutable] $tool create -q $archive tree lib
    foreach n $sizes {
        note "a folder of $n names"
        set flat [file join $work flat$n flat]
        file mkdir $flat
        for {set i 0} {$i < $n} {incr i} {
            close [open $flat/n$i w]
        }
        cd [file join $work flat$n]
        exec [info nameofexecutable] $tool create -q [file join $work flat$n.pkv] flat
    }
    cd $here
    set settings [file join $work settings.tcl]
    set f [open $settings w]
    foreach var {work buildDir archive names nativeDir packages} {
        puts $f [list set $var [set $var]]
    }
    puts $f [list set plan [randomPlan $names $sizesOf 2000]]
    close $f

    note "measuring"
    puts "corpus: $count files, [format %.1f [expr {$bytes / 1048576.0}]] MiB, from\
          [join $sources {, }], and [llength $packages] tcllib packages;\
          Tcl [info patchlevel]; the mount: [mountKind]"
    puts "figures in ms, median (min-max) of 3 rounds; ratio = the second column's median over the first's"
    puts ""
    tableHead work baseline mount
    foreach {label task base} {
        "walk (plain folder)" walk plain
        "read all (core alone)" readall core
        "random 4 KiB (core alone)" random core
        "read all (core + normalize)" readall corenorm
        "random 4 KiB (core + normalize)" random corenorm
        "package require x10 (plain)" require plain
    } {
        # Debian's tcllib loads into Tcl 8 only.
        if {$task eq "require" && [catch {run require plain fresh} msg]} {
            puts [format "| %-28s | skipped: the packages do not load from the plain folder: %s" \
                      $label [lindex [split $msg \n] 0]]
            continue
        }
        row $label [measure $task [list $base mount]] $base mount
    }
    puts ""
    puts "native paths: a process that loaded pakvol and holds a mount against one that never loaded it"
    puts ""
    tableHead work "never loaded" "loaded, mounted"
    foreach {label task} {
        "glob 1000 names x100" nglob
        "file normalize x100000" nnormalize
        "open w + close x2000" nopen
    } {
        row $label [measure $task {none loaded}] none loaded
    }
    puts ""
    puts "glob * of one folder"
    puts ""
    tableHead names "plain folder" mount
    set perName {}
    foreach n $sizes {
        set result [measure globN {plain mount} $n]
        row $n $result plain mount
        lappend perName $n [expr {[median [lindex [dict get $result warm mount] 0]] * 1000.0 / $n}]
    }
    puts ""
    puts "glob * in the mount, warm, per name: [join [lmap {n ns} $perName {format "%d: %.0f ns" $n $ns}] {, }]"
}

# What holds a mount: the first word of [file system] of its point, from a
# process of its own.
proc mountKind {} {
    global buildDir work
    exec [info nameofexecutable] << [list apply {{build archive mnt} {
        set ::auto_path [linsert $::auto_path 0 $build]
        package require vfs::pakvol
        vfs::pakvol::Mount $archive $mnt -readonly
        puts [lindex [file system $mnt] 0]
        vfs::pakvol::Unmount $mnt
    }} $buildDir [file join $work corpus.pkv] [file join $work mnt-kind]]
}

set failed [catch main msg opts]
if {$keep} {
    puts "kept $work"
} else {
    file delete -force $work
}
if {$failed} {
    return -options $opts $msg
}
