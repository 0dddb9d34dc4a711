# Helpers shared by the benchmarks.

# Copies regular, readable files below the sources into dest until count
# files are there, breadth first; returns the number copied.
proc copyTree {sources dest count} {
    set copied 0
    set queue {}
    foreach src $sources {
        lappend queue $src [file join $dest [file tail $src]]
    }
    while {[llength $queue] && $copied < $count} {
        set queue [lassign $queue from to]
        file mkdir $to
        foreach path [lsort [glob -nocomplain -directory $from *]] {
            if {$copied >= $count} {
                break
            }
            set target [file join $to [file tail $path]]
            if {[file type $path] eq "directory"} {
                lappend queue $path $target
            } elseif {[file type $path] eq "file" && [file readable $path]
                      && [file size $path] < 8000000} {
                file copy $path $target
                incr copied
            }
        }
    }
    return $copied
}

# The regular files below dir, at any depth, dot files included.
proc walk {dir} {
    set files {}
    foreach path [glob -nocomplain -directory $dir * .*] {
        if {[file tail $path] in {. ..}} {
            continue
        }
        if {[file type $path] eq "directory"} {
            lappend files {*}[walk $path]
        } elseif {[file type $path] eq "file"} {
            lappend files $path
        }
    }
    return $files
}

# Every entry below dir listed with typed globs and stat'ed.
proc walkTyped {dir} {
    set n 0
    foreach path [glob -nocomplain -types d -directory $dir * .*] {
        if {[file tail $path] in {. ..}} {
            continue
        }
        file stat $path st
        incr n [walkTyped $path]
        incr n
    }
    foreach path [glob -nocomplain -types f -directory $dir * .*] {
        file stat $path st
        incr n
    }
    return $n
}

# Reads every file of names (relative to root) in full; returns the bytes.
proc readAllFs {root names} {
    set bytes 0
    foreach name $names {
        set f [open $root/$name rb]
        incr bytes [string length [read $f]]
        close $f
    }
    return $bytes
}

# The peer benchmark's tree (bench/peers.tcl), shared with the durability
# benchmark: count files copied from the sources, two large binaries, a large
# text and duplicates.
proc readFile {path} {
    set f [open $path rb]
    set data [read $f]
    close $f
    return $data
}

proc makeTree {tree sources count} {
    copyTree $sources $tree $count
    set big [file join $tree big]
    file mkdir $big
    # Large real files: the largest readable ones of 4 to 24 MB below /usr/lib.
    set candidates {}
    foreach path [exec find /usr/lib -type f -size +4M -size -24M -readable] {
        lappend candidates [list $path [file size $path]]
    }
    set n 0
    foreach item [lsort -integer -decreasing -index 1 $candidates] {
        file copy [lindex $item 0] [file join $big [incr n]-[file tail [lindex $item 0]]]
        if {$n == 2} {
            break
        }
    }
    # A large text: headers, one after the other, up to 10 MB.
    set f [open [file join $big headers.txt] wb]
    set size 0
    foreach path [lsort [walk [file join $tree include]]] {
        set data [readFile $path]
        puts -nonewline $f $data
        if {[incr size [string length $data]] > 10000000} {
            break
        }
    }
    close $f
    # Duplicates: copies of every 10th of the first 1000 files, and of the
    # large text.
    set dup [file join $tree dup]
    file mkdir $dup
    set i 0
    foreach path [lrange [lsort [walk [file join $tree doc]]] 0 999] {
        if {[incr i] % 10 == 0} {
            file copy $path [file join $dup $i-[file tail $path]]
        }
    }
    file copy [file join $big headers.txt] [file join $dup headers-again.txt]
}

# A fixed sequence of {name offset} reads, the same for every format and
# every run: file i and offset from a fixed pseudo-random sequence.
# Only files of at least 8 KiB are opened, so that each read is a 4 KiB
# piece of a file larger than it.
proc randomPlan {names sizes count} {
    set x 4242
    set plan {}
    set big {}
    foreach name $names size $sizes {
        if {$size >= 8192} {
            lappend big $name $size
        }
    }
    set n [expr {[llength $big] / 2}]
    for {set i 0} {$i < $count} {incr i} {
        set x [expr {($x * 1103515245 + 12345) & 0x7fffffff}]
        set k [expr {$x % $n}]
        set x [expr {($x * 1103515245 + 12345) & 0x7fffffff}]
        lassign [lrange $big [expr {2 * $k}] [expr {2 * $k + 1}]] name size
        lappend plan $name [expr {$x % ($size - 4096)}]
    }
    return $plan
}
