# Whether two builds write the same archive bytes for the same input and
# settings: a small tree with empty and one-byte files, small files packed
# together, files of many pages, compressible and random bytes, and
# duplicates (whole files and single pages) is written through a mount of
# each build, for each setting below, and the archives are compared with cmp.
#
#   tclsh bench/packsame.tcl BUILD_DIR BUILD_DIR
#
# Prints one line per setting and exits 1 when any pair differs.

if {[llength $argv] != 2 && ![info exists env(PAKVOL_SAME_CHILD)]} {
    puts stderr "usage: tclsh bench/packsame.tcl BUILD_DIR BUILD_DIR"
    exit 2
}

if {[info exists env(PAKVOL_SAME_CHILD)]} {
    lassign $argv build tree archive opts
    set auto_path [linsert $auto_path 0 $build]
    package require vfs::pakvol
    vfs::pakvol::Mount $archive /pakvol-same {*}$opts
    foreach name [lsort [glob -directory $tree -tails *]] {
        file copy [file join $tree $name] /pakvol-same/$name
    }
    vfs::pakvol::Unmount /pakvol-same
    exit 0
}

set builds [lmap dir $argv {file normalize $dir}]
set work [file join [expr {[info exists env(TMPDIR)] ? $env(TMPDIR) : "/tmp"}] pakvol-same-[pid]]
file mkdir $work/tree
try {
    expr {srand(23)}
    proc randomBytes {n} {
        binary format c* [lmap _ [lrepeat $n 0] {expr {int(rand() * 256)}}]
    }
    proc put {name data} {
        set f [open $::work/tree/$name wb]
        puts -nonewline $f $data
        close $f
        file mtime $::work/tree/$name 1700000000
    }
    set text [string repeat "a line of text that compresses well\n" 3000]
    set noise [randomBytes 20000]
    put empty ""
    put one x
    put one-again x
    for {set i 0} {$i < 40} {incr i} {
        put small$i [string range $text 0 [expr {$i * 37}]]
    }
    put text $text
    put text-copy $text
    put noise $noise
    put noise-copy $noise
    # A file whose pages repeat one page of another file.
    put pages [string repeat [string range $noise 0 4095] 5]$text
    put mixed $noise$text$noise
    set settings {
        {-compression none}
        {-compression zlib}
        {-compression zstd}
        {-compression zlib -hash crc32}
        {-compression none -hash crc32}
        {-compression zstd -hash crc32 -level 19}
        {-compression zlib -pagesize 4096 -smallfilesize 1024}
        {-compression zstd -pagesize 4096 -smallfilesize 0 -threads 3}
        {-compression zlib -threads 0}
    }
    set failed 0
    set env(PAKVOL_SAME_CHILD) 1
    foreach opts $settings {
        set i 0
        foreach build $builds {
            exec [info nameofexecutable] [info script] $build $work/tree $work/a$i.pkv $opts
            incr i
        }
        if {[catch {exec cmp $work/a0.pkv $work/a1.pkv} msg]} {
            puts "DIFFER  $opts: $msg"
            set failed 1
        } else {
            puts "same    $opts ([file size $work/a0.pkv] bytes)"
        }
        file delete $work/a0.pkv $work/a1.pkv
    }
} finally {
    file delete -force $work
}
exit $failed
