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

