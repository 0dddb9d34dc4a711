# vfs::pakvol -- what tclvfs does not pass to a driver, taken at Tcl's own
# commands: `file link`, `file readlink` and the permission and hidden types
# of `glob`. Each hook acts only on paths inside a pakvol mount and hands
# every other call to the command it replaced, with the same arguments; it is
# installed by the first mount. Part of the package vfs::pakvol, sourced after
# pakvol.tcl.

namespace eval ::vfs::pakvol {
    # Whether the hooks are installed; the replaced commands, by name.
    variable hooked 0
    variable native
}

proc ::vfs::pakvol::InstallCommandHooks {} {
    variable hooked
    variable native
    if {$hooked} {
        return
    }
    set hooked 1
    set map [namespace ensemble configure ::file -map]
    set native(link) [dict get $map link]
    set native(readlink) [dict get $map readlink]
    namespace ensemble configure ::file -map [dict replace $map \
        link ::vfs::pakvol::FileLink readlink ::vfs::pakvol::FileReadlink]
    rename ::glob ::vfs::pakvol::NativeGlob
    interp alias {} ::glob {} ::vfs::pakvol::Glob
}

proc ::vfs::pakvol::WrongArgs {usage} {
    return -code error -level 2 -errorcode {TCL WRONGARGS} \
        "wrong # args: should be \"$usage\""
}

# file link ?-linktype? linkName ?target?: inside a mount, reads or makes a
# symbolic link (a hard link is refused with EPERM); as on disk, the target
# must exist (looked up from the current directory) and the link must not.
proc ::vfs::pakvol::FileLink {args} {
    variable native
    set n [llength $args]
    if {$n < 1 || $n > 3} {
        WrongArgs "file link ?-linktype? linkname ?target?"
    }
    set linkName [lindex $args end-[expr {$n == 1 ? 0 : 1}]]
    if {![llength [Locate $linkName]]} {
        tailcall $native(link) {*}$args
    }
    if {$n == 1} {
        return [Readlink $linkName]
    }
    set type -symbolic
    if {$n == 3} {
        set type [::tcl::prefix match -message option {-symbolic -hard} [lindex $args 0]]
    }
    set target [lindex $args end]
    set parent [file dirname $linkName]
    if {[file exists $linkName]} {
        return -code error -errorcode [list POSIX EEXIST {file already exists}] \
            "could not create new link \"$linkName\": that path already exists"
    }
    if {![file exists $target]} {
        if {![file isdirectory $parent]} {
            return -code error -errorcode [list POSIX ENOENT {no such file or directory}] \
                "could not create new link \"$linkName\": no such file or directory"
        }
        return -code error -errorcode [list POSIX ENOENT {no such file or directory}] \
            "could not create new link \"$linkName\": target \"$target\" doesn't exist"
    }
    if {$type eq "-hard"} {
        return -code error -errorcode [list POSIX EPERM {not owner}] \
            "could not create new link \"$linkName\" pointing to \"$target\":\
            not owner"
    }
    Link $linkName $target
}

proc ::vfs::pakvol::FileReadlink {args} {
    variable native
    if {[llength $args] != 1} {
        WrongArgs "file readlink name"
    }
    if {![llength [Locate [lindex $args 0]]]} {
        tailcall $native(readlink) {*}$args
    }
    Readlink [lindex $args 0]
}

# glob: tclvfs hands a driver the type letters of -types but not the
# permission ones (r, w, x, readonly) nor hidden, so the names found inside a
# mount are filtered here, by the access checks and, for hidden, a leading
# dot. Names outside every mount come from the native glob as they are.
proc ::vfs::pakvol::Glob {args} {
    variable mounted
    if {![dict size $mounted] || [lsearch -exact $args -types] < 0} {
        tailcall ::vfs::pakvol::NativeGlob {*}$args
    }
    set perms {}
    set base {}
    set nocomplain 0
    set patterns {}
    for {set i 0} {$i < [llength $args]} {incr i} {
        set word [lindex $args $i]
        switch -exact -- $word {
            -directory {set base [list dir [lindex $args [incr i]]]}
            -path      {set base [list path [lindex $args [incr i]]]}
            -types {
                foreach type [lindex $args [incr i]] {
                    if {$type in {r w x readonly hidden}} {
                        lappend perms $type
                    }
                }
            }
            -nocomplain {set nocomplain 1}
            -join - -tails {}
            -- {
                set patterns [lrange $args [incr i] end]
                break
            }
            default {
                if {[string index $word 0] eq "-"} {
                    # An option that the native glob will judge.
                    tailcall ::vfs::pakvol::NativeGlob {*}$args
                }
                set patterns [lrange $args $i end]
                break
            }
        }
    }
    set tails [expr {[lsearch -exact [lrange $args 0 end-[llength $patterns]] -tails] >= 0}]
    if {![llength $perms]} {
        tailcall ::vfs::pakvol::NativeGlob {*}$args
    }
    set found [NativeGlob {*}$args]
    set result {}
    foreach name $found {
        set full $name
        if {$tails} {
            lassign $base kind dir
            if {$kind eq "path"} {
                set dir [file dirname $dir]
            }
            set full [file join $dir $name]
        }
        if {![llength [Locate $full]] || [HasPerms $full $perms]} {
            lappend result $name
        }
    }
    if {![llength $result] && [llength $found] && !$nocomplain} {
        set s [expr {[llength $patterns] > 1 ? "s" : ""}]
        return -code error -errorcode {TCL OPERATION GLOB NOMATCH} \
            "no files matched glob pattern$s \"[join $patterns]\""
    }
    return $result
}

proc ::vfs::pakvol::HasPerms {path perms} {
    foreach perm $perms {
        switch -exact -- $perm {
            r        {set ok [file readable $path]}
            w        {set ok [file writable $path]}
            x        {set ok [file executable $path]}
            readonly {set ok [expr {![file writable $path]}]}
            hidden   {set ok [string match .* [file tail $path]]}
        }
        if {!$ok} {
            return 0
        }
    }
    return 1
}
