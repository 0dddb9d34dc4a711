# Helpers shared by the tests of the mount driver (tests/vfs*.test). Sourced
# after harness.tcl.

package require -exact vfs::pakvol $::pakvolVersion

# A mount point in the scratch folder that is not mounted yet.
proc scratchMount {} {
    return [scratchFile mnt]
}

# The paths below dir, relative to it and sorted, each with a marker: "d" for
# a directory, "f" for a file. Both * and .* are globbed, so dot files count
# on the native filesystem as well.
proc treeList {dir} {
    set out {}
    foreach path [lsort -unique [glob -nocomplain -directory $dir -tails * .*]] {
        if {$path in {. ..}} {
            continue
        }
        set full [file join $dir $path]
        if {[file isdirectory $full]} {
            lappend out [list $path d]
            foreach sub [treeList $full] {
                lappend out [list [file join $path [lindex $sub 0]] [lindex $sub 1]]
            }
        } else {
            lappend out [list $path f]
        }
    }
    return [lsort -index 0 $out]
}

# Differences between two trees: listing, then per file type, size, mtime and
# bytes. Empty when they agree.
proc treeDiff {a b {fields {type size mtime}}} {
    set listA [treeList $a]
    set listB [treeList $b]
    if {$listA ne $listB} {
        return [list listing $listA $listB]
    }
    set diffs {}
    foreach item $listA {
        lassign $item path kind
        file stat [file join $a $path] sa
        file stat [file join $b $path] sb
        foreach field $fields {
            if {$kind eq "d" && $field ne "type"} {
                continue
            }
            if {$sa($field) != $sb($field)} {
                lappend diffs [list $path $field $sa($field) $sb($field)]
            }
        }
        if {$kind eq "f" && [readBytes [file join $a $path]] ne [readBytes [file join $b $path]]} {
            lappend diffs [list $path bytes]
        }
    }
    return $diffs
}

# The POSIX error name that a script raises, or "ok".
proc posixOf {script} {
    if {![catch {uplevel 1 $script} msg opts]} {
        return ok
    }
    set code [dict get $opts -errorcode]
    if {[lindex $code 0] eq "POSIX"} {
        return [lindex $code 1]
    }
    return [list error $msg]
}

# What an archive holds, read with the core commands alone (unmounted): the
# page count and a handle on its index, which the caller deletes.
proc archivePages {archive} {
    set pages [::pakvol::pages -readonly $archive]
    set n [$pages length]
    $pages delete
    return $n
}

proc archiveIndex {archive} {
    set pages [::pakvol::pages -readonly $archive]
    set index [::pakvol::fsindex [$pages index]]
    $pages delete
    return $index
}


# Sets ::mountSystem to the filesystem that holds a mount: the first word of
# [file system] of a fresh mount's point ("tclvfs" for the mount through
# tclvfs, "pakvol" for the filesystem of the compiled core), and the
# constraints: cfs for the latter, tclvfs for the former (cases that only the
# filesystem of the core can pass carry cfs; cases that record what the
# mount through tclvfs does carry tclvfs), and thread when the Thread package
# loads. It mounts, so a test file calls it only where that is no harm.
proc mountConstraints {} {
    set archive [scratchFile kind]
    set mnt [scratchMount]
    vfs::pakvol::Mount $archive $mnt
    set ::mountSystem [lindex [file system $mnt] 0]
    vfs::pakvol::Unmount $mnt
    file delete -force $archive $mnt
    testConstraint cfs [expr {$::mountSystem eq "pakvol"}]
    testConstraint tclvfs [expr {$::mountSystem eq "tclvfs"}]
    testConstraint thread [expr {![catch {package require Thread}]}]
}

# A script that defines the named procedures of this interpreter as they are,
# for another interpreter or thread to evaluate.
proc procScript {names} {
    set out {}
    foreach name $names {
        set params {}
        foreach arg [info args $name] {
            if {[info default $name $arg value]} {
                lappend params [list $arg $value]
            } else {
                lappend params $arg
            }
        }
        append out [list proc $name $params [info body $name]] \n
    }
    return $out
}
