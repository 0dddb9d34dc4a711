# Side-by-side comparison of this project's archives with the formats people
# use today, on one tree, in one run:
#
#   tclsh bench/peers.tcl BUILD_DIR ?fileCount? ?-tcl9 BUILD9? ?-keep? ?-png FILE?
#
# The tree: fileCount real files (default 3000) copied from /usr/share/tcltk,
# /usr/share/doc and /usr/include (read-only sources) into a temporary
# folder, plus a few large files (the largest readable files of 4 to 24 MB
# below /usr/lib, and a 10 MB concatenation of headers) and duplicates (a
# folder holding copies of 100 of the files and of one large file).
#
# The same tree is packed five ways and each is read back through Tcl:
#  - plain:  the directory itself, read with Tcl's native filesystem;
#  - pakvol: packed with the pakvol tool, mounted with vfs::pakvol;
#  - zip:    packed with the zip tool, mounted with tclvfs's vfs::zip;
#  - tar:    packed with the tar tool (uncompressed: tclvfs's vfs::tar reads
#            no other kind), mounted with vfs::tar;
#  - sqlar:  a SQLite archive (table sqlar: name, mode, mtime, sz, data, with
#            data zlib-compressed when that is smaller), written and read
#            with the sqlite3 Tcl package and the small reader below.
#  - squashfs: packed with mksquashfs on every core (gzip, its default) and
#            extracted with unsquashfs; it is a kernel filesystem, which Tcl
#            cannot mount here, so it has no read figures.
#  - with -tcl9 BUILD9 (a build against the Tcl 9 of tools/tcl9.sh):
#    pakvol9, the same tool and driver from BUILD9, and zipfs9, Tcl 9's own
#    zip filesystem (zipfs mkzip, zipfs mount), both under tclsh9.0.
# Figures: the archive's size; the time to pack (the tools as processes, best
# of three); to mount and unmount; to walk the tree (every name listed with
# one glob per folder and stat'ed), and the same walk with typed globs
# (-types d, -types f) as users write it; to read every file in full; to
# make 2000 random 4 KiB reads, each opening a random file of at least 8 KiB
# and seeking to a random offset in it; and to extract the archive to disk
# with its own tool (best of three). Each read figure is given warm and
# fresh (see the worker below), with page verification on as the driver's
# defaults have it. The table gives each figure and its ratio to pakvol's,
# then the spreads of the rounds; with -png (and gnuplot) the ratios are
# drawn as a chart. Last come the targets: each as the ratio it is set on,
# with whether it is met.

set workerMode [expr {[lindex $argv 0] eq "-worker"}]
if {!$workerMode && ([llength $argv] < 1 || [string match -* [lindex $argv 0]])} {
    puts stderr "usage: tclsh bench/peers.tcl BUILD_DIR ?fileCount? ?-tcl9 BUILD9? ?-keep? ?-png FILE?"
    exit 2
}
set buildDir [file normalize [lindex $argv 0]]
set wanted 3000
if {[llength $argv] > 1 && [string is integer -strict [lindex $argv 1]]} {
    set wanted [lindex $argv 1]
}
set keep [expr {"-keep" in $argv}]
set png {}
if {[set at [lsearch -exact $argv -png]] >= 0} {
    set png [file normalize [lindex $argv $at+1]]
}
# With -tcl9, pakvol built against Tcl 9 (BUILD9) and Tcl 9's own zip
# filesystem join the table, both under the tclsh9.0 of tools/tcl9.sh.
set buildDir9 {}
set tclsh9 {}
if {[set at [lsearch -exact $argv -tcl9]] >= 0} {
    set buildDir9 [file normalize [lindex $argv $at+1]]
    set tclsh9 [file join [exec [file join [file dirname [file dirname [file normalize [info script]]]] tools tcl9.sh] 2>@ stderr] bin tclsh9.0]
}
if {!$workerMode} {
    set auto_path [linsert $auto_path 0 $buildDir]
    package require vfs::pakvol
    package require vfs::zip
    package require vfs::tar
    package require sqlite3
}

set tool [file join $buildDir pakvol]
set sources {/usr/share/tcltk /usr/share/doc /usr/include}
set rounds 3
set randomReads 2000
set work [file join [expr {[info exists env(TMPDIR)] ? $env(TMPDIR) : "/tmp"}] pakvol-peers-[pid]]
set formats {plain pakvol zip tar sqlar squashfs}
set readers {plain pakvol zip tar sqlar}
if {$tclsh9 ne ""} {
    lappend formats pakvol9 zipfs9
    lappend readers pakvol9 zipfs9
}
set cores [exec nproc]
set script [file normalize [info script]]

proc note {text} {
    puts stderr "peers: $text"
}

# ---------------------------------------------------------------------------
# The tree
# ---------------------------------------------------------------------------

source [file join [file dirname [info script]] benchlib.tcl]

# ---------------------------------------------------------------------------
# SQLite archive: writer and reader
# ---------------------------------------------------------------------------

proc sqlarCreate {db tree} {
    sqlite3 $db.w $db
    $db.w eval {
        CREATE TABLE sqlar(name TEXT PRIMARY KEY, mode INT, mtime INT, sz INT, data BLOB);
        BEGIN;
    }
    sqlarAddDir $db.w $tree {}
    $db.w eval COMMIT
    $db.w close
}

proc sqlarAddDir {w dir prefix} {
    foreach path [lsort [glob -nocomplain -directory $dir * .*]] {
        set tail [file tail $path]
        if {$tail in {. ..}} {
            continue
        }
        set name [expr {$prefix eq "" ? $tail : "$prefix/$tail"}]
        set mtime [file mtime $path]
        if {[file type $path] eq "directory"} {
            $w eval {INSERT INTO sqlar VALUES($name, 16877, $mtime, 0, NULL)}
            sqlarAddDir $w $path $name
            continue
        }
        set raw [readFile $path]
        set sz [string length $raw]
        set packed [zlib compress $raw]
        set data [expr {[string length $packed] < $sz ? $packed : $raw}]
        $w eval {INSERT INTO sqlar VALUES($name, 33188, $mtime, $sz, @data)}
    }
}

# What a reader keeps after opening: name -> {rowid size}.
proc sqlarOpen {db} {
    global sqlarIndex
    sqlite3 sq $db -readonly 1
    array unset sqlarIndex
    sq eval {SELECT rowid, name, sz FROM sqlar WHERE data IS NOT NULL OR sz = 0} {
        set sqlarIndex($name) [list $rowid $sz]
    }
}

proc sqlarClose {} {
    sq close
}

proc sqlarRead {name} {
    lassign $::sqlarIndex($name) rowid sz
    sq eval {SELECT data FROM sqlar WHERE rowid = $rowid} {}
    if {[string length $data] < $sz} {
        return [zlib decompress $data]
    }
    return $data
}

# A raw member is read in place through an incremental blob; a compressed one
# must be inflated whole first.
proc sqlarReadAt {name offset count} {
    lassign $::sqlarIndex($name) rowid sz
    set stored [sq onecolumn {SELECT length(data) FROM sqlar WHERE rowid = $rowid}]
    if {$stored eq "" || $stored < $sz} {
        return [string range [sqlarRead $name] $offset [expr {$offset + $count - 1}]]
    }
    set blob [sq incrblob -readonly sqlar data $rowid]
    fconfigure $blob -translation binary
    seek $blob $offset
    set data [read $blob $count]
    close $blob
    return $data
}

# ---------------------------------------------------------------------------
# Measurements
# ---------------------------------------------------------------------------

proc seconds {script} {
    expr {[lindex [uplevel 1 [list time $script]] 0] / 1e6}
}

proc best {script} {
    set best {}
    for {set i 0} {$i < $::rounds} {incr i} {
        set t [uplevel 1 [list seconds $script]]
        if {$best eq "" || $t < $best} {
            set best $t
        }
    }
    return $best
}

proc readAllSqlar {names} {
    set bytes 0
    foreach name $names {
        incr bytes [string length [sqlarRead $name]]
    }
    return $bytes
}


# Lists and stats every name below root, as a walk of the tree does.
proc walkFs {root} {
    set count 0
    foreach path [glob -nocomplain -directory $root * .*] {
        set tail [file tail $path]
        if {$tail in {. ..}} {
            continue
        }
        file stat $path st
        incr count
        if {$st(type) eq "directory"} {
            incr count [walkFs $path]
        }
    }
    return $count
}

proc walkSqlar {} {
    llength [sq eval {SELECT name, mode, mtime, sz FROM sqlar}]
}

proc randomFs {root plan} {
    foreach {name offset} $plan {
        set f [open $root/$name rb]
        seek $f $offset
        binary scan [read $f 4096] cu first
        close $f
    }
    return [llength $plan]
}

proc randomSqlar {plan} {
    foreach {name offset} $plan {
        sqlarReadAt $name $offset 4096
    }
    return [llength $plan]
}

proc median {values} {
    lindex [lsort -real $values] [expr {[llength $values] / 2}]
}

# Worker: mounts format (untimed unless the task is the mount itself) and
# times task; warm runs it once first and then $rounds timed rounds, each on
# a mount of its own; fresh times one run. Prints the seconds of each timed
# round, then what the last run counted.
proc mountFormat {format} {
    global archive work
    set mnt [file join $work mnt-$format-[pid]]
    switch -- $format {
        plain {return [file join $work tree]}
        pakvol - pakvol9 {vfs::pakvol::Mount $archive($format) $mnt -readonly}
        zip {vfs::zip::Mount $archive(zip) $mnt}
        tar {vfs::tar::Mount $archive(tar) $mnt}
        sqlar {sqlarOpen $archive(sqlar); return {}}
        zipfs9 {
            zipfs mount $archive(zipfs9) /peers[pid]
            return [zipfs root]peers[pid]/tree
        }
    }
    return $mnt/tree
}

proc unmountFormat {format} {
    global work
    set mnt [file join $work mnt-$format-[pid]]
    switch -- $format {
        pakvol - pakvol9 {vfs::pakvol::Unmount $mnt}
        zip - tar {vfs::unmount $mnt}
        sqlar {sqlarClose}
        zipfs9 {zipfs unmount /peers[pid]}
    }
}

proc workerRun {format task} {
    global names plan
    if {$task eq "mount"} {
        set t0 [clock microseconds]
        mountFormat $format
        unmountFormat $format
        return [list [expr {([clock microseconds] - $t0) / 1e6}] 0]
    }
    set root [mountFormat $format]
    set t0 [clock microseconds]
    if {$format eq "sqlar"} {
        switch -- $task {
            walk - typed {set count [walkSqlar]}
            readall {set count [readAllSqlar $names]}
            random {set count [randomSqlar $plan]}
        }
    } else {
        switch -- $task {
            walk {set count [walkFs $root]}
            typed {set count [walkTyped $root]}
            readall {set count [readAllFs $root $names]}
            random {set count [randomFs $root $plan]}
        }
    }
    set t [expr {([clock microseconds] - $t0) / 1e6}]
    unmountFormat $format
    list $t $count
}

proc worker {settings format task mode} {
    global rounds
    uplevel #0 [list source $settings]
    set build [expr {$format eq "pakvol9" ? $::buildDir9 : $::buildDir}]
    set ::auto_path [linsert $::auto_path 0 $build]
    switch -- $format {
        pakvol - pakvol9 {package require vfs::pakvol}
        zip {package require vfs::zip}
        tar {package require vfs::tar}
        sqlar {package require sqlite3}
    }
    set times {}
    if {$mode eq "warm"} {
        workerRun $format $task
        for {set i 0} {$i < $rounds} {incr i} {
            lassign [workerRun $format $task] t count
            lappend times $t
        }
    } else {
        lassign [workerRun $format $task] times count
    }
    puts [list $times $count]
}

if {$workerMode} {
    lassign $argv - settings format task mode
    worker $settings $format $task $mode
    exit 0
}

# The times of one worker process; a read of every file must give back every
# byte of the tree.
proc runWorker {shell format task mode} {
    global script settings treeBytes
    set out [exec $shell $script -worker $settings $format $task $mode]
    lassign [lindex [split [string trim $out] \n] end] times count
    if {$task eq "readall" && $count != $treeBytes} {
        error "peers: $format gave back $count bytes of $treeBytes"
    }
    return $times
}

# ---------------------------------------------------------------------------
# The run
# ---------------------------------------------------------------------------

# The run, in a try so that the work folder goes also when a step fails.
try {
    file mkdir $work
    set tree [file join $work tree]
    note "copying the tree into $work"
    makeTree $tree $sources $wanted
    set plainFiles [lsort [walk $tree]]
    set skip [string length $tree/]
    set names [lmap p $plainFiles {string range $p $skip end}]
    set sizes [lmap p $plainFiles {file size $p}]
    set treeBytes 0
    foreach s $sizes {
        incr treeBytes $s
    }
    set plan [randomPlan $names $sizes $randomReads]
    set largest [lindex [lsort -integer -decreasing $sizes] 0]

    set archive(pakvol) [file join $work tree.pkv]
    set archive(zip) [file join $work tree.zip]
    set archive(tar) [file join $work tree.tar]
    set archive(sqlar) [file join $work tree.sqlar]
    set archive(squashfs) [file join $work tree.sqfs]

    set archive(pakvol9) [file join $work tree9.pkv]
    set archive(zipfs9) [file join $work tree9.zip]

    # Each packer as a process, from the work folder; the pakvol tool under
    # Tcl 9 and zipfs mkzip under tclsh9.0 with -tcl9.
    proc packOnce {format} {
        global archive tool buildDir9 tclsh9 cores
        file delete $archive($format)
        switch -- $format {
            pakvol {exec [info nameofexecutable] $tool create -q $archive(pakvol) tree}
            zip {exec zip -q -r -X $archive(zip) tree}
            tar {exec tar -cf $archive(tar) tree}
            sqlar {sqlarCreate $archive(sqlar) tree}
            squashfs {
                exec mksquashfs tree $archive(squashfs) -noappend -quiet -no-progress -processors $cores
            }
            pakvol9 {exec $tclsh9 [file join $buildDir9 pakvol] create -q $archive(pakvol9) tree}
            zipfs9 {exec $tclsh9 << [list zipfs mkzip $archive(zipfs9) tree]}
        }
    }

    set here [pwd]
    cd $work
    note "packing"
    set packers [lsearch -all -inline -not -exact $formats plain]
    # The packers in turn, so that each figure is the best of three; the SQLite
    # archive, written in this process, once.
    for {set round 0} {$round < $rounds} {incr round} {
        foreach format $packers {
            if {$format eq "sqlar" && $round} {
                continue
            }
            set t [seconds {packOnce $format}]
            if {![info exists pack($format)] || $t < $pack($format)} {
                set pack($format) $t
            }
        }
    }
    cd $here
    foreach format $packers {
        set size($format) [file size $archive($format)]
    }
    set size(plain) $treeBytes
    set pack(plain) {}

    # The read figures come from worker processes (this script run with
    # -worker), each mounting the archive anew for every timed round, so that
    # every page is decoded and checked against its digest in each round: warm is
    # one process that runs the work once untimed and then the timed rounds;
    # fresh is one process per round, timing its first run only.
    foreach format {squashfs} {
        foreach var {mountTime walkTime typedTime readTime randomTime} {
            set ${var}($format) {}
            set ${var}Fresh($format) {}
        }
    }
    set mountTime(plain) {}
    set mountTimeFresh(plain) {}
    set settings [file join $work settings.tcl]
    set f [open $settings w]
    foreach var {work buildDir buildDir9 names plan rounds} {
        puts $f [list set $var [set $var]]
    }
    puts $f [list array set archive [array get archive]]
    close $f
    foreach format $readers {
        note "reading $format"
        set shell [expr {$format in {pakvol9 zipfs9} ? $tclsh9 : [info nameofexecutable]}]
        foreach {task var} {mount mountTime walk walkTime typed typedTime readall readTime random randomTime} {
            if {$format eq "plain" && $task eq "mount"} {
                continue
            }
            set warm [runWorker $shell $format $task warm]
            set fresh {}
            for {set i 0} {$i < $rounds} {incr i} {
                lappend fresh {*}[runWorker $shell $format $task fresh]
            }
            set ${var}($format) [median $warm]
            set ${var}Fresh($format) [median $fresh]
            set spreads($var,$format) [list $warm $fresh]
        }
    }

    # Extraction to disk, each archive with its own tool, into a fresh folder;
    # the folder is checked against the tree by size once.
    proc extractOnce {format dest} {
        global archive tool tclsh9 buildDir9
        file delete -force $dest
        file mkdir $dest
        switch -- $format {
            pakvol {exec [info nameofexecutable] $tool extract -q $archive(pakvol) -C $dest}
            pakvol9 {exec $tclsh9 [file join $buildDir9 pakvol] extract -q $archive(pakvol9) -C $dest}
            zip {exec unzip -q $archive(zip) -d $dest}
            tar {exec tar -xf $archive(tar) -C $dest}
            squashfs {exec unsquashfs -q -n -f -d $dest/tree $archive(squashfs)}
        }
    }
    foreach format {plain sqlar zipfs9} {
        set extractTime($format) {}
    }
    foreach format [lsearch -all -inline -not -regexp $formats {^(plain|sqlar|zipfs9)$}] {
        note "extracting $format"
        set dest [file join $work x-$format]
        set extractTime($format) [best {extractOnce $format $dest}]
        set got 0
        foreach name $names {
            incr got [file size [file join $dest tree $name]]
        }
        file delete -force $dest
        if {$got != $treeBytes} {
            error "peers: $format extracted $got bytes of $treeBytes"
        }
    }

    # ---------------------------------------------------------------------------
    # Report
    # ---------------------------------------------------------------------------

    set rows [list \
        "archive size (MiB)" size 1048576.0 %.1f \
        "pack (s)" pack 1 %.2f \
        "mount+unmount warm (ms)" mountTime 0.001 %.1f \
        "mount+unmount fresh (ms)" mountTimeFresh 0.001 %.1f \
        "walk warm (s)" walkTime 1 %.3f \
        "walk fresh (s)" walkTimeFresh 1 %.3f \
        "typed walk warm (s)" typedTime 1 %.3f \
        "typed walk fresh (s)" typedTimeFresh 1 %.3f \
        "read all warm (s)" readTime 1 %.2f \
        "read all fresh (s)" readTimeFresh 1 %.2f \
        "random 4 KiB warm (s)" randomTime 1 %.2f \
        "random 4 KiB fresh (s)" randomTimeFresh 1 %.2f \
        "extract to disk (s)" extractTime 1 %.2f]
    set plain [expr {$tclsh9 ne "" ? "; pakvol9 and zipfs9 under [exec $tclsh9 << {puts [info patchlevel]}]" : ""}]
    set line "%-25s[string repeat " %9s" [llength $formats]]"

    puts "tree: [llength $names] files, [format %.1f [expr {$treeBytes / 1048576.0}]] MiB\
          (largest [format %.1f [expr {$largest / 1048576.0}]] MiB), from [join $sources {, }],\
          large files below /usr/lib and duplicates; $randomReads random reads; $cores cores;\
          Tcl [info patchlevel]$plain"
    puts "read figures: median of $rounds rounds, each on a mount of its own (every page decoded\
          and checked again); warm: one process after an untimed round; fresh: a process per round"
    puts ""
    puts [format $line figure {*}$formats]
    foreach {label var scale fmt} $rows {
        set cells {}
        foreach format $formats {
            set v [set ${var}($format)]
            if {$v eq ""} {
                lappend cells -
            } else {
                lappend cells [format $fmt [expr {$v / $scale}]]
            }
        }
        puts [format $line $label {*}$cells]
    }
    puts ""
    puts "ratio to pakvol (lower is better):"
    puts [format $line figure {*}$formats]
    set data {}
    foreach {label var scale fmt} $rows {
        set cells {}
        set entry [list "\"[lindex [split $label (] 0]\""]
        foreach format $formats {
            set v [set ${var}($format)]
            set base [set ${var}(pakvol)]
            if {$v eq ""} {
                lappend cells -
                lappend entry NaN
            } else {
                set r [expr {double($v) / $base}]
                lappend cells [format %.2f $r]
                lappend entry [format %.4f $r]
            }
        }
        puts [format $line $label {*}$cells]
        lappend data [join $entry " "]
    }
    puts ""
    puts "spreads, min-max of the $rounds rounds in ms (warm / fresh):"
    foreach {var label} {mountTime mount walkTime walk typedTime "typed walk"
                         readTime "read all" randomTime "random 4 KiB"} {
        set cells {}
        foreach format $readers {
            if {![info exists spreads($var,$format)]} {
                continue
            }
            set pair {}
            foreach times $spreads($var,$format) {
                set sorted [lsort -real $times]
                lappend pair [format %.1f-%.1f [expr {[lindex $sorted 0] * 1000}] \
                                  [expr {[lindex $sorted end] * 1000}]]
            }
            lappend cells "$format [join $pair { / }]"
        }
        puts "  [format %-13s $label] [join $cells {; }]"
    }

    # The targets, each as the ratio it is set on: {label value op bound}.
    proc ratio {a b} {
        expr {double($a) / $b}
    }
    set targets [list \
        "pack / mksquashfs on $cores cores" [ratio $pack(pakvol) $pack(squashfs)] <= 0.8 \
        "size / squashfs's" [ratio $size(pakvol) $size(squashfs)] <= 0.85 \
        "read all fresh: speed / plain folder's" [ratio $readTimeFresh(plain) $readTimeFresh(pakvol)] >= 0.8 \
        "random fresh: speed / plain folder's" [ratio $randomTimeFresh(plain) $randomTimeFresh(pakvol)] >= 0.8 \
        "typed walk fresh / plain folder's" [ratio $typedTimeFresh(pakvol) $typedTimeFresh(plain)] <= 1.2 \
        "extract / unsquashfs" [ratio $extractTime(pakvol) $extractTime(squashfs)] <= 1.0 \
        "mount / SQLite archive's open" [ratio $mountTime(pakvol) $mountTime(sqlar)] <= 0.5]
    if {$tclsh9 ne ""} {
        foreach {var label} {pack pack size size readTimeFresh "read all fresh"
                             randomTimeFresh "random fresh" typedTimeFresh "typed walk fresh"} {
            lappend targets "Tcl 9: $label / zipfs's" \
                [ratio [set ${var}(pakvol9)] [set ${var}(zipfs9)]] < 1.0
        }
    }
    puts ""
    puts "targets (pakvol with its defaults, page verification on):"
    foreach {label value op bound} $targets {
        set met [expr {[expr "$value $op $bound"] ? "met" : "NOT met"}]
        puts [format "  %-44s %6.2f  (%s %.2f) %s" $label $value $op $bound $met]
    }

    if {$png ne "" && [auto_execok gnuplot] ne ""} {
        file mkdir [file dirname $png]
        set dat [file join $work ratios.dat]
        set f [open $dat w]
        puts $f "figure $formats"
        puts $f [join $data \n]
        close $f
        set plot [format {
            set terminal pngcairo size 1200,480 font ",10"
            set output "%s"
            set title "Peers on one tree of %d files, %.0f MiB: each figure as a ratio to pakvol (lower is better)"
            set style data histograms
            set style histogram clustered gap 1
            set style fill solid 0.85 border -1
            set boxwidth 0.9
            set logscale y 2
            set yrange [0.01:256]
            set ytics ("1/64" 0.015625, "1/16" 0.0625, "1/4" 0.25, "1" 1, "4" 4, "16" 16, "64" 64, "256" 256)
            set grid ytics
            set key outside bottom center horizontal
            set xtics nomirror
            plot for [col=2:%d] "%s" using col:xtic(1) title columnheader(col)
        } $png [llength $names] [expr {$treeBytes / 1048576.0}] [expr {[llength $formats] + 1}] $dat]
        if {[catch {exec gnuplot << $plot} msg]} {
            # pngcairo may be missing from a minimal gnuplot: fall back to png.
            regsub {pngcairo size 1200,480 font ",10"} $plot {png size 1200,480} plot
            exec gnuplot << $plot
        }
        puts ""
        puts "chart: $png"
    }
} finally {
    if {$keep} {
        puts "kept $work"
    } else {
        file delete -force $work
    }
}
