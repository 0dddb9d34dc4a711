# Side-by-side comparison of this project's archives with the formats people
# use today, on one tree, in one run:
#
#   tclsh bench/peers.tcl BUILD_DIR ?fileCount? ?-keep? ?-png FILE?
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
# Figures: the archive's size; the time to pack (each packer run once, the
# tools as processes); to mount and unmount; to read every file in full; and
# to make 2000 random 4 KiB reads, each opening a random file and seeking to
# a random offset in it. The read times are the best of three rounds. The
# table gives each figure and its ratio to pakvol's; with -png (and gnuplot)
# the ratios are drawn as a chart.

if {[llength $argv] < 1} {
    puts stderr "usage: tclsh bench/peers.tcl BUILD_DIR ?fileCount? ?-keep? ?-png FILE?"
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
set auto_path [linsert $auto_path 0 $buildDir]
package require vfs::pakvol
package require vfs::zip
package require vfs::tar
package require sqlite3

set tool [file join $buildDir pakvol]
set sources {/usr/share/tcltk /usr/share/doc /usr/include}
set rounds 3
set randomReads 2000
set work [file join [expr {[info exists env(TMPDIR)] ? $env(TMPDIR) : "/tmp"}] pakvol-peers-[pid]]
set formats {plain pakvol zip tar sqlar}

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

proc readAllFs {root names} {
    set bytes 0
    foreach name $names {
        set f [open $root/$name rb]
        incr bytes [string length [read $f]]
        close $f
    }
    return $bytes
}

proc readAllSqlar {names} {
    set bytes 0
    foreach name $names {
        incr bytes [string length [sqlarRead $name]]
    }
    return $bytes
}

# The same reads for every format: file i and offset from a fixed sequence.
proc randomPlan {names sizes count} {
    set x 4242
    set plan {}
    for {set i 0} {$i < $count} {incr i} {
        set x [expr {($x * 1103515245 + 12345) & 0x7fffffff}]
        set k [expr {$x % [llength $names]}]
        set x [expr {($x * 1103515245 + 12345) & 0x7fffffff}]
        set size [lindex $sizes $k]
        lappend plan [lindex $names $k] [expr {$size > 4096 ? $x % ($size - 4096) : 0}]
    }
    return $plan
}

proc randomFs {root plan} {
    foreach {name offset} $plan {
        set f [open $root/$name rb]
        seek $f $offset
        binary scan [read $f 4096] cu first
        close $f
    }
}

proc randomSqlar {plan} {
    foreach {name offset} $plan {
        sqlarReadAt $name $offset 4096
    }
}

# ---------------------------------------------------------------------------
# The run
# ---------------------------------------------------------------------------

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

set here [pwd]
cd $work
note "packing"
set pack(pakvol) [seconds {exec [info nameofexecutable] $tool create -q $archive(pakvol) tree}]
set pack(zip) [seconds {exec zip -q -r -X $archive(zip) tree}]
set pack(tar) [seconds {exec tar -cf $archive(tar) tree}]
set pack(sqlar) [seconds {sqlarCreate $archive(sqlar) tree}]
cd $here
foreach format {pakvol zip tar sqlar} {
    set size($format) [file size $archive($format)]
}
set size(plain) $treeBytes
set pack(plain) {}

# Mount points; plain reads the tree where it lies.
set root(plain) $tree
foreach format {pakvol zip tar} {
    set root($format) [file join $work mnt-$format]/tree
}
proc mount {format} {
    global archive work
    set mnt [file join $work mnt-$format]
    switch -- $format {
        pakvol {vfs::pakvol::Mount $archive(pakvol) $mnt -readonly}
        zip {vfs::zip::Mount $archive(zip) $mnt}
        tar {vfs::tar::Mount $archive(tar) $mnt}
        sqlar {sqlarOpen $archive(sqlar)}
    }
}
proc unmount {format} {
    global work
    switch -- $format {
        pakvol {vfs::pakvol::Unmount [file join $work mnt-$format]}
        zip - tar {vfs::unmount [file join $work mnt-$format]}
        sqlar {sqlarClose}
    }
}

set mountTime(plain) {}
foreach format {plain pakvol zip tar sqlar} {
    note "reading $format"
    if {$format ne "plain"} {
        set mountTime($format) [best {mount $format; unmount $format}]
        mount $format
    }
    if {$format eq "sqlar"} {
        set got [readAllSqlar $names]
        set readTime($format) [best {readAllSqlar $names}]
        set randomTime($format) [best {randomSqlar $plan}]
    } else {
        set got [readAllFs $root($format) $names]
        set readTime($format) [best {readAllFs $root($format) $names}]
        set randomTime($format) [best {randomFs $root($format) $plan}]
    }
    if {$format ne "plain"} {
        unmount $format
    }
    if {$got != $treeBytes} {
        puts stderr "peers: $format gave back $got bytes of $treeBytes"
        exit 1
    }
}

# ---------------------------------------------------------------------------
# Report
# ---------------------------------------------------------------------------

set rows [list \
    "archive size (MiB)" size 1048576.0 %.1f \
    "pack (s)" pack 1 %.2f \
    "mount + unmount (ms)" mountTime 0.001 %.1f \
    "read every file (s)" readTime 1 %.2f \
    "random 4 KiB reads (s)" randomTime 1 %.2f]

puts "tree: [llength $names] files, [format %.1f [expr {$treeBytes / 1048576.0}]] MiB\
      (largest [format %.1f [expr {$largest / 1048576.0}]] MiB), from [join $sources {, }],\
      large files below /usr/lib and duplicates; $randomReads random reads; [exec nproc] cores"
puts ""
puts [format "%-24s %9s %9s %9s %9s %9s" figure {*}$formats]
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
    puts [format "%-24s %9s %9s %9s %9s %9s" $label {*}$cells]
}
puts ""
puts "ratio to pakvol (lower is better):"
puts [format "%-24s %9s %9s %9s %9s %9s" figure {*}$formats]
set data {}
foreach {label var scale fmt} $rows {
    set cells {}
    set line [list "\"[lindex [split $label (] 0]\""]
    foreach format $formats {
        set v [set ${var}($format)]
        set base [set ${var}(pakvol)]
        if {$v eq ""} {
            lappend cells -
            lappend line NaN
        } else {
            set r [expr {double($v) / $base}]
            lappend cells [format %.2f $r]
            lappend line [format %.4f $r]
        }
    }
    puts [format "%-24s %9s %9s %9s %9s %9s" $label {*}$cells]
    lappend data [join $line " "]
}

if {$png ne "" && [auto_execok gnuplot] ne ""} {
    file mkdir [file dirname $png]
    set dat [file join $work ratios.dat]
    set f [open $dat w]
    puts $f "figure $formats"
    puts $f [join $data \n]
    close $f
    set plot [format {
        set terminal pngcairo size 900,480 font ",10"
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
        plot for [col=2:6] "%s" using col:xtic(1) title columnheader(col)
    } $png [llength $names] [expr {$treeBytes / 1048576.0}] $dat]
    if {[catch {exec gnuplot << $plot} msg]} {
        # pngcairo may be missing from a minimal gnuplot: fall back to png.
        regsub {pngcairo size 900,480 font ",10"} $plot {png size 900,480} plot
        exec gnuplot << $plot
    }
    puts ""
    puts "chart: $png"
}

if {$keep} {
    puts "kept $work"
} else {
    file delete -force $work
}
