# Whether two builds write the same archive bytes for the same input and
# settings: a small tree with empty and one-byte files, small files packed
# together, files of many pages, compressible and random bytes, and
# duplicates (whole files and single pages) is written through a mount of
# each build, for each setting below, and the archives are compared with cmp.
#
#   tclsh bench/packsame.tcl BUILD_DIR BUILD_DIR
#
# Then the tool of each build packs a tree with every kind of entry it keeps
# (see below), with create and add in several settings; archives, messages
# and exit status are compared.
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
    # The tool's create and add on the same tree and on one of the kinds of
    # entries the tool keeps besides: links, second names, a FIFO, a file
    # with holes, an empty folder, names with control characters, bytes
    # that are not UTF-8 and a leading ~, and a file and a folder it cannot
    # read. Their archives, messages and exit status must be the same.
    file mkdir $work/kinds/sub/empty $work/kinds/closed
    foreach name {a b c} {
        set f [open $work/kinds/sub/$name wb]
        puts -nonewline $f [string repeat $name 5000]
        close $f
    }
    exec ln -s a $work/kinds/sub/to-a
    exec ln -s nowhere $work/kinds/dangling
    file link -hard $work/kinds/sub/a-again $work/kinds/sub/a
    exec mkfifo $work/kinds/fifo
    exec truncate -s 1048576 $work/kinds/holes
    close [open $work/kinds/sub/~tilde w]
    close [open "$work/kinds/sub/tab\tname" w]
    exec sh -c "printf x > '$work/kinds/sub/raw-\351'"
    close [open $work/kinds/unreadable w]
    file attributes $work/kinds/unreadable -permissions 0
    file attributes $work/kinds/closed -permissions 0
    exec touch -h -d @1700000000 {*}[glob -directory $work/kinds * sub/*] $work/kinds
    set toolRuns {
        {create {} tree}
        {create {-compression zstd -level 19} tree}
        {create {-compression none -pagesize 4096 -smallfilesize 1024} tree}
        {create {-mtime-clamp 1600000000 -exclude small1* -exclude */noise} tree}
        {create {} kinds}
        {create {} {kinds/sub kinds/fifo kinds/holes kinds/sub/a}}
        {add {} kinds}
    }
    foreach run $toolRuns {
        lassign $run command opts paths
        set results {}
        set i 0
        foreach build $builds {
            set archive $work/t$i.pkv
            file delete $archive
            if {$command eq "add"} {
                exec [info nameofexecutable] $build/pakvol create -q -C $work $archive tree
            }
            set status [catch {exec [info nameofexecutable] $build/pakvol $command -q {*}$opts \
                                   -C $work $archive {*}$paths 2>@1} out]
            lappend results [list $status [string map [list $build BUILD] $out]]
            incr i
        }
        set label "pakvol $command $opts $paths"
        if {[lindex $results 0] ne [lindex $results 1]} {
            puts "DIFFER  $label: [join $results { / }]"
            set failed 1
        } elseif {[catch {exec cmp $work/t0.pkv $work/t1.pkv} msg]} {
            puts "DIFFER  $label: $msg"
            set failed 1
        } else {
            puts "same    $label ([file size $work/t0.pkv] bytes, status [lindex $results 0 0])"
        }
    }
    file attributes $work/kinds/closed -permissions 0o700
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
