# The seeds of the journal, threads, commands and folder targets, sourced by
# make-seeds.tcl (whose seed, slurp and scratch folder it uses).

# Journal inputs: flags, archive length, archive, journal. A writer in
# another process commits pages, adds more and is killed before its commit,
# leaving the journal that the core rolls back.
proc crashed {committed added {compression none}} {
    set path [file join $::tmp j[incr ::seq]]
    set script [list set auto_path $::auto_path]
    append script "\npackage require vfs::pakvol::c\n"
    append script "set h \[::pakvol::pages [list -compression $compression $path]\]\n"
    foreach p $committed {append script "\$h add [list $p]\n"}
    if {[llength $committed]} {append script "\$h index committed\n\$h commit\n"}
    foreach p $added {append script "\$h add [list $p]\n"}
    append script "\$h index session\nexec kill -9 \[pid\]\n"
    catch {exec [info nameofexecutable] << $script} err
    if {![file exists $path]} {error "writer failed: $err"}
    set archive [slurp $path]
    set journal [expr {[file exists $path-journal] ? [slurp $path-journal] : ""}]
    return [list $archive $journal]
}
proc journalInput {flags archive journal} {
    return [binary format cuIu $flags [string length $archive]]$archive$journal
}
lassign [crashed {abc def} [list [string repeat "new page " 20] ghi]] a j
seed journal rollback [journalInput 3 $a $j]
seed journal raw [journalInput 1 $a $j]
seed journal missing [journalInput 0 $a $j]
seed journal damaged [journalInput 1 $a [string replace $j 150 150 X]]
seed journal short [journalInput 3 $a [string range $j 0 end-40]]
seed journal torn [journalInput 3 [string range $a 0 end-7] $j]
lassign [crashed {} [list [string repeat "first page " 10] second]] a j
seed journal new [journalInput 3 $a $j]
lassign [crashed [list [string repeat "zlib page " 30]] [list [string repeat "more " 40]] zlib] a j
seed journal zlib [journalInput 3 $a $j]
lassign [crashed {abc} {}] a j
seed journal committed [journalInput 0 $a ""]
# A new archive whose first page is a few bytes: the journal's first bytes
# alone cannot show that it is this file's.
lassign [crashed {} {a}] a j
seed journal tiny [journalInput 3 $a $j]
seed journal tinyforeign [journalInput 1 $a $j]
seed journal tinycopied [journalInput 3 [string range $a 0 2] $j]
# A journal cut inside its header, and journals written after the archive:
# beside the crashed file, and beside the file its rollback gives.
lassign [crashed {abc def} [list [string repeat "cut page " 20]]] a j
seed journal cut [journalInput 1 $a [string range $j 0 20]]
seed journal cuttorn [journalInput 1 [string range $a 0 end-9] [string range $j 0 20]]
seed journal later [journalInput 7 $a $j]
# The crashed writer's file is still there, its journal beside it.
set path [file join $::tmp j$::seq]
set h [::pakvol::pages -readwrite -existing $path]
$h close
$h delete
seed journal laterrolled [journalInput 7 [slurp $path] $j]

# Threads inputs: flags (bit 0 zstd, bits 1-2 threads less one, bit 4 a
# cache), then pages: a byte of size in 4 KiB units (high four bits) and
# pattern length less one (low four), then the pattern.
proc threadPages {count units} {
    set out ""
    for {set i 0} {$i < $count} {incr i} {
        append out [binary format cu [expr {$units << 4 | 3}]] [format %04d $i]
    }
    return $out
}
seed threads zlib [binary format cu 2][threadPages 12 2]
seed threads zstd [binary format cu 21][threadPages 12 2]
seed threads repeats [binary format cu 16][threadPages 3 1][threadPages 3 1][threadPages 8 3]
seed threads tiny [binary format cu 6][threadPages 6 0]

# Command inputs: the method, then operations of an opcode byte and an
# argument byte, page data and chunk bytes following their operation.
proc ops {method args} {
    set out [binary format cu $method]
    foreach op $args {
        lassign $op code arg extra
        append out [binary format cucu $code $arg] $extra
    }
    return $out
}
set pages [list {0 10 "first page"} {0 10 "first page"} {1 5 other} {2 1} {10 5 index}]
set tree [list {14 0} {14 5} {15 4 abc} {15 1 xyz} {17 0} {18 1} {18 0} {16 1} {19 0} {17 0}]
seed commands sequence [ops 0 {*}$pages {3 0} {4 1} {0 6 asides} {2 2} {7 0} {8 0} {6 1} \
    {0 8 hashed!!} {5 1} {11 2} {12 0} {7 0} {3 0} {0 3 new} {9 0} {2 0} {13 0} {8 0} {4 0} {7 0} {*}$tree]
seed commands zlib [ops 1 {*}$pages [list 0 40 [string repeat ab 20]] {3 0} {9 0} {13 0} {*}$tree]
seed commands custom [ops 2 {*}$pages [list 0 30 [string repeat c 30]] {7 0} {3 0} {*}$tree]
seed commands zstd [ops 3 {*}$pages [list 0 40 [string repeat zs 20]] {5 0} {3 0} {7 0} {13 0} {18 1}]

# Folder inputs: operations of an opcode byte and an argument byte (bits 0-1
# the name, bits 2-3 the other name).
proc folderOps {args} {
    set out ""
    foreach {code arg} $args {append out [binary format cucu $code $arg]}
    return $out
}
seed folder files [folderOps 0 0 0 17 1 2 4 7 5 3 6 0 7 1 3 4 5 1 2 1 5 3 0 0]
seed folder enter [folderOps 1 1 8 1 0 0 1 2 8 2 0 1 5 1 9 0 4 2 9 0 5 1 3 1 5 5]
seed folder locks [folderOps 0 0 0 1 10 0 11 4 10 2 0 3 5 0 5 1]
