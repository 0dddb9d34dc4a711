# Writes the seed corpus of the fuzz targets from the tests' own fixtures:
#   tclsh fuzz/make-seeds.tcl BUILD_DIR
# (regression inputs found by fuzzing are added to fuzz/corpus/TARGET by hand
# and kept; this script only rewrites the seed-*.bin files).
set build [file normalize [lindex $argv 0]]
set auto_path [linsert $auto_path 0 $build]
package require vfs::pakvol::c
set corpus [file join [file dirname [file normalize [info script]]] corpus]
set tmp [file join [pwd] seed-scratch-[pid]]
file mkdir $tmp

proc seed {target name data} {
    set dir [file join $::corpus $target]
    file mkdir $dir
    set f [open [file join $dir seed-$name.bin] wb]
    puts -nonewline $f $data
    close $f
}
proc slurp {path} {
    set f [open $path rb]
    set d [read $f]
    close $f
    return $d
}
# An archive made by the pages command: head bytes, compression, pages, index.
proc archive {head compression pages index} {
    set path [file join $::tmp a[incr ::seq]]
    set f [open $path wb]
    puts -nonewline $f $head
    close $f
    set h [::pakvol::pages -compression $compression $path]
    foreach p $pages {$h add $p}
    if {$index ne ""} {$h index $index}
    $h close
    $h delete
    return [slurp $path]
}

# Archives.
seed archive empty [archive {} none {} {}]
seed archive abc [archive {} none {abc} {}]
seed archive head [archive [string repeat H 100] none {abc def {}} {index blob}]
seed archive zlib [archive {} zlib [list [string repeat "zlib page " 50] abc] [string repeat i 40]]
seed archive trailing "[archive {} none {abc} {}]trailing bytes"

# Index exports: the two exact examples and a tree with a promoted directory,
# nesting and metadata.
seed index example [binary decode hex [join {
    504b56322e323030 00000002
    016400 0000000000000002 ffffffff 00000000
    016600 0000000000000001 00000001 000000030000000000000005
    00000000} ""]]
set x [::pakvol::fsindex]
seed index empty [$x export]
$x set d 1
for {set i 0} {$i < 9} {incr i} {$x set d/f$i $i [list $i 0 $i]}
$x set d/sub 2
$x set d/sub/deep 3 {1 2 3 4 5 6}
$x setmetadata pakvol.format 1
$x setmetadata binary [binary format c* {0 1 2 255}]
seed index tree [$x export]
$x delete

# Reader inputs: chunk count, chunks of 16-bit page/offset/size, then
# operations of one byte and a 16-bit argument.
seed reader whole [binary format cSSS 1 1 0 10][binary format cS 0 100]
seed reader across [binary format cSSSSSS 2 1 0 10 3 100 50][binary format cScScS 0 7 1 5 0 100]
seed reader bad [binary format cSSSSSS 2 1 8 10 7 0 1][binary format cScS 0 20 3 -4]

# Record inputs: record count, then each record's length byte and bytes.
set rec0 [binary format c 0]abcdef
set rec1 [binary format c 1][zlib deflate [string repeat "records " 20]]
set rec2 [binary format c 255][string repeat x 12]
set rec3 [binary format c 2]zz
set records {}
foreach r [list $rec0 $rec1 $rec2 $rec3 {}] {
    append records [binary format c [string length $r]] $r
}
seed records mixed [binary format c 5]$records
seed records one [binary format cc 1 [string length $rec0]]$rec0

source [file join [file dirname [file normalize [info script]]] make-seeds-extra.tcl]

file delete -force $tmp
