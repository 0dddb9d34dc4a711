# Writes the seed corpus of the fuzz targets from the tests' own fixtures:
#   tclsh fuzz/make-seeds.tcl BUILD_DIR
# (regression inputs found by fuzzing are added to fuzz/corpus/TARGET by hand
# and kept; this script only rewrites the seed-*.bin files), and the reach
# inputs, fuzz/reach/TARGET/*.bin: seeds that must get to the target's
# deepest check (the suite's fuzz.reach.TARGET tests).
set build [file normalize [lindex $argv 0]]
set auto_path [linsert $auto_path 0 $build]
package require vfs::pakvol::c
set fuzzRoot [file dirname [file normalize [info script]]]
set corpus [file join $fuzzRoot corpus]
set tmp [file join [pwd] seed-scratch-[pid]]
file mkdir $tmp

proc writeBytes {path data} {
    file mkdir [file dirname $path]
    set f [open $path wb]
    puts -nonewline $f $data
    close $f
}
proc seed {target name data} {
    writeBytes [file join $::corpus $target seed-$name.bin] $data
}
# A seed that is also a reach input.
proc reach {target name data} {
    seed $target $name $data
    writeBytes [file join $::fuzzRoot reach $target $name.bin] $data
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
reach archive abc [archive {} none {abc} {}]
seed archive head [archive [string repeat H 100] none {abc def {}} {index blob}]
reach archive zlib [archive {} zlib [list [string repeat "zlib page " 50] abc] [string repeat i 40]]
seed archive trailing "[archive {} none {abc} {}]trailing bytes"

# Index exports: the two exact examples and a tree with a promoted directory,
# nesting and metadata.
reach index example [binary decode hex [join {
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
reach index tree [$x export]
$x delete

# Reader inputs: chunk count, chunks of 16-bit page/offset/size, then
# operations of one byte and a 16-bit argument (the byte modulo 5: read,
# seek (whence by the byte / 5), gets, read to the end, chan copy).
reach reader whole [binary format cSSS 1 1 0 10][binary format cS 0 100]
reach reader across [binary format cSSSSSS 2 1 0 10 3 100 50][binary format cScScS 0 7 1 5 0 100]
seed reader bad [binary format cSSSSSS 2 1 8 10 7 0 1][binary format cScS 0 20 3 -4]
reach reader kinds [binary format cSSSSSSSSS 3 5 0 27 3 200 1 1 2 4][binary format cScScScScScScS \
    2 0 2 0 0 3 4 6 11 -5 3 0 6 2]
# A readable handler on a valid list (bit 7 of the count byte), one that
# closes the channel (bit 6 too); 128 and 192 are 2 and 3 chunks modulo 7.
reach reader event [binary format cuSSSSSS 128 1 0 10 3 0 3][binary format cS 0 4]
reach reader eventclose [binary format cuSSSSSSSSS 192 1 0 10 3 0 3 4 0 2][binary format cS 2 0]

# Record inputs: a byte of record count (low four bits) and digest mode
# (md5, md5 verified, crc32 verified, crc32), then each record's length byte
# and bytes.
proc records {mode recs} {
    set out [binary format c [expr {($mode << 4) | [llength $recs]}]]
    foreach r $recs {append out [binary format c [string length $r]] $r}
    return $out
}
# The records of an archive written with zstd pages, found by pageinfo.
proc zstdRecords {pages} {
    set path [file join $::tmp z[incr ::seq]]
    set h [::pakvol::pages -compression zstd $path]
    foreach p $pages {$h add $p}
    $h close
    $h delete
    set bytes [slurp $path]
    set h [::pakvol::pages -readonly $path]
    set recs {}
    for {set i 0} {$i < [llength $pages]} {incr i} {
        set info [$h pageinfo $i]
        set off [dict get $info offset]
        lappend recs [string range $bytes $off [expr {$off + [dict get $info size] - 1}]]
    }
    $h delete
    return $recs
}
set rec0 [binary format c 0]abcdef
set rec1 [binary format c 1][zlib deflate [string repeat "records " 20]]
set rec2 [binary format c 255][string repeat x 12]
set rec3 [binary format c 2]zz
# The smallest zstd frame: an empty page.
set zEmpty [binary decode hex 0228b52ffd2000010000]
lassign [zstdRecords [list [string repeat "zstd page " 20] [string repeat "abc" 40]]] z1 z2
set zDamaged [string range $z1 0 end-3][binary format c 0x55][string range $z1 end-1 end]
set mixed [list $rec0 $rec1 $rec2 $rec3 {}]
reach records mixed [records 0 $mixed]
seed records one [records 0 [list $rec0]]
reach records zstd [records 0 [list $zEmpty $z1 $z2 $zDamaged [string range $z1 0 8]]]
reach records verified [records 1 [concat $mixed [list $z1]]]
reach records crc32 [records 2 [concat $mixed [list $z2 $zDamaged]]]
reach records crc32plain [records 3 [list $rec0 $rec2 $z1]]

# Command inputs: a method byte, then operations of two bytes (operation,
# argument) and the page data that adds take. Operations 240 and up make
# calls that must fail: wrong arguments (argument 0 modulo 6), failed
# creations (1), a read-only handle (2), use after close (3), the archive
# moved under its writer (4); and 260 pages at once (5).
proc ops {method args} {
    set out [binary format c $method]
    foreach {op arg data} $args {append out [binary format cucu $op $arg] $data}
    return $out
}
reach commands misuse [ops 1 0 5 hello 240 0 {} 241 1 {} 3 0 {} 242 2 {} 0 3 abc \
    243 3 {} 0 4 defg 10 3 idx 244 4 {} 242 8 {} 4 1 {} 0 2 zz 243 9 {} 0 2 yy 4 1 {} \
    0 1 q 244 10 {} 8 0 {}]
# Bit 2 of the method byte: the crc32 hash of a script command.
seed commands crccommand [ops 5 6 1 {} 0 3 abc 0 3 bad 0 3 abc 0 3 bad 7 0 {} 3 0 {} 2 1 {}]
# A move (argument 4) and a deletion (10) of the archive under its writer.
seed commands deleted [ops 1 0 3 abc 10 2 ix 244 4 {} 0 3 def 10 2 iy 244 10 {} 0 3 ghi 8 0 {} 3 0 {}]
seed commands many [ops 2 0 2 ab 245 5 {} 3 0 {} 4 1 {} 245 11 {} 13 0 {}]

source [file join [file dirname [file normalize [info script]]] make-seeds-extra.tcl]

file delete -force $tmp
