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
#  - squashfs: packed with mksquashfs on every core (gzip, its default) and
#            extracted with unsquashfs; it is a kernel filesystem, which Tcl
#            cannot mount here, so it has no read figures.
# Figures: the archive's size; the time to pack (the tools as processes); to
# mount and unmount; to walk the tree (every name listed and stat'ed); to
# read every file in full; to make 2000 random 4 KiB reads, each opening a
# random file of at least 8 KiB and seeking to a random offset in it; and to
# extract the archive to disk with its own tool. pakvol mounts with the
# driver's defaults, page verification among them. Every figure is the best
# of three rounds. The table gives each figure and its ratio to pakvol's;
# with -png (and gnuplot) the ratios are drawn as a chart. Last come the
# targets: each as the ratio it is set on, with whether it is met.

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
set formats {plain pakvol zip tar sqlar squashfs}
set cores [exec nproc]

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
set archive(squashfs) [file join $work tree.sqfs]

set here [pwd]
cd $work
note "packing"
set pack(pakvol) [seconds {exec [info nameofexecutable] $tool create -q $archive(pakvol) tree}]
set pack(zip) [seconds {exec zip -q -r -X $archive(zip) tree}]
set pack(tar) [seconds {exec tar -cf $archive(tar) tree}]
set pack(sqlar) [seconds {sqlarCreate $archive(sqlar) tree}]
set pack(squashfs) [seconds {
    exec mksquashfs tree $archive(squashfs) -noappend -quiet -no-progress -processors $cores
}]
# The packers again, in turn, so that each figure is the best of three.
for {set round 1} {$round < $rounds} {incr round} {
    foreach format {pakvol zip tar squashfs} {
        file delete $archive($format)
        set t [seconds {
            switch -- $format {
                pakvol {exec [info nameofexecutable] $tool create -q $archive(pakvol) tree}
                zip {exec zip -q -r -X $archive(zip) tree}
                tar {exec tar -cf $archive(tar) tree}
                squashfs {
                    exec mksquashfs tree $archive(squashfs) -noappend -quiet -no-progress \
                        -processors $cores
                }
            }
        }]
        if {$t < $pack($format)} {
            set pack($format) $t
        }
    }
}
cd $here
foreach format {pakvol zip tar sqlar squashfs} {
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
foreach format {squashfs} {
    set mountTime($format) {}
    set walkTime($format) {}
    set readTime($format) {}
    set randomTime($format) {}
}
foreach format {plain pakvol zip tar sqlar} {
    note "reading $format"
    if {$format ne "plain"} {
        set mountTime($format) [best {mount $format; unmount $format}]
        mount $format
    }
    if {$format eq "sqlar"} {
        set got [readAllSqlar $names]
        set walkTime($format) [best {walkSqlar}]
        set readTime($format) [best {readAllSqlar $names}]
        set randomTime($format) [best {randomSqlar $plan}]
    } else {
        set got [readAllFs $root($format) $names]
        set walkTime($format) [best {walkFs $root($format)}]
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

# Extraction to disk, each archive with its own tool, into a fresh folder;
# the folder is checked against the tree by size once.
proc extractOnce {format dest} {
    global archive tool
    file delete -force $dest
    file mkdir $dest
    switch -- $format {
        pakvol {exec [info nameofexecutable] $tool extract -q $archive(pakvol) -C $dest}
        zip {exec unzip -q $archive(zip) -d $dest}
        tar {exec tar -xf $archive(tar) -C $dest}
        squashfs {exec unsquashfs -q -n -f -d $dest/tree $archive(squashfs)}
    }
}
set extractTime(plain) {}
set extractTime(sqlar) {}
foreach format {pakvol zip tar squashfs} {
    note "extracting $format"
    set dest [file join $work x-$format]
    set extractTime($format) [best {extractOnce $format $dest}]
    set got 0
    foreach name $names {
        incr got [file size [file join $dest tree $name]]
    }
    file delete -force $dest
    if {$got != $treeBytes} {
        puts stderr "peers: $format extracted $got bytes of $treeBytes"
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
    "walk the tree (s)" walkTime 1 %.3f \
    "read every file (s)" readTime 1 %.2f \
    "random 4 KiB reads (s)" randomTime 1 %.2f \
    "extract to disk (s)" extractTime 1 %.2f]

puts "tree: [llength $names] files, [format %.1f [expr {$treeBytes / 1048576.0}]] MiB\
      (largest [format %.1f [expr {$largest / 1048576.0}]] MiB), from [join $sources {, }],\
      large files below /usr/lib and duplicates; $randomReads random reads; $cores cores"
puts ""
puts [format "%-24s %9s %9s %9s %9s %9s %9s" figure {*}$formats]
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
    puts [format "%-24s %9s %9s %9s %9s %9s %9s" $label {*}$cells]
}
puts ""
puts "ratio to pakvol (lower is better):"
puts [format "%-24s %9s %9s %9s %9s %9s %9s" figure {*}$formats]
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
    puts [format "%-24s %9s %9s %9s %9s %9s %9s" $label {*}$cells]
    lappend data [join $line " "]
}

# The targets, each as the ratio it is set on: {label value op bound}.
proc ratio {a b} {
    expr {double($a) / $b}
}
set targets [list \
    "pack / mksquashfs on $cores cores" [ratio $pack(pakvol) $pack(squashfs)] <= 1.0 \
    "size / squashfs's" [ratio $size(pakvol) $size(squashfs)] <= 0.85 \
    "read every file: speed / plain folder's" [ratio $readTime(plain) $readTime(pakvol)] >= 0.8 \
    "random-open reads: speed / plain folder's" [ratio $randomTime(plain) $randomTime(pakvol)] >= 0.5 \
    "walk / plain folder's" [ratio $walkTime(pakvol) $walkTime(plain)] <= 1.2 \
    "extract / unsquashfs" [ratio $extractTime(pakvol) $extractTime(squashfs)] <= 1.5 \
    "mount / SQLite archive's open" [ratio $mountTime(pakvol) $mountTime(sqlar)] <= 0.5]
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
        plot for [col=2:7] "%s" using col:xtic(1) title columnheader(col)
    } $png [llength $names] [expr {$treeBytes / 1048576.0}] $dat]
    if {[catch {exec gnuplot << $plot} msg]} {
        # pngcairo may be missing from a minimal gnuplot: fall back to png.
        regsub {pngcairo size 1200,480 font ",10"} $plot {png size 1200,480} plot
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
