# pakvol wrap APP ?-runtime FILE? ?-main SCRIPT? ?-C DIR? ?-q? PATH...:
# writes one executable, APP, that runs an application where nothing is
# installed: a runtime (pakvolsh, Tcl's shell with the pakvol core linked in)
# followed by an archive holding
#
#   main.tcl          the application's main script (-main SCRIPT, or a
#                     PATH named main.tcl)
#   lib/tclX.Y        the runtime's own Tcl script library
#   lib/tclX          Tcl's modules, where the runtime's Tcl has them
#   lib/pakvol1.3     the pakvol packages, loading the core linked into the
#                     runtime
#   PATH...           the given files and folders, stored as create stores
#                     them (packages go under lib/, where auto_path finds them)
#
# The runtime mounts that archive read-only at its own path when it starts
# (see runtime/pakvolsh.cc). The runtime itself writes out its script library,
# so that a runtime of another Tcl (-runtime) brings its own. The result is
# an archive after an executable like any other: add, rm and list work on it.

namespace eval ::pakvoltool {
    # The folder of this file: the build tree, or the install folder.
    variable wrapHere [file dirname [file normalize [info script]]]
}

# The runtime to use: -runtime, else the static runtime beside the tool (in
# the build tree, or in the bin folder it was installed to), else the one
# linked with the shared Tcl library.
proc ::pakvoltool::WrapRuntime {opts} {
    variable wrapHere
    if {[dict exists $opts -runtime]} {
        set runtime [dict get $opts -runtime]
        if {![file isfile $runtime]} {
            Fail "wrap: -runtime \"$runtime\": no such file"
        }
        return [file normalize $runtime]
    }
    set dirs [list $wrapHere]
    if {[info exists ::argv0]} {
        set launcher [file normalize $::argv0]
        for {set i 0} {$i < 16 && ![catch {file type $launcher} type] && $type eq "link"} {incr i} {
            set launcher [file normalize [file join [file dirname $launcher] [file readlink $launcher]]]
        }
        lappend dirs [file dirname $launcher]
    }
    lappend dirs [file join [file dirname [file dirname [file dirname $wrapHere]]] bin]
    foreach name {pakvolsh-static pakvolsh} {
        foreach dir $dirs {
            set candidate [file join $dir $name]
            if {[file isfile $candidate] && [file executable $candidate]} {
                return $candidate
            }
        }
    }
    Fail "wrap: no runtime found beside the tool (pakvolsh-static or pakvolsh): give -runtime FILE"
}

# Has the runtime copy its Tcl script library and modules into $staging/lib
# and returns its Tcl version.
proc ::pakvoltool::WrapTclLibrary {runtime staging} {
    set script {
        set lib [lindex $argv end]
        set version [info tclversion]
        file copy [info library] [file join $lib tcl$version]
        set major [lindex [split $version .] 0]
        set modules [file join [file dirname [info library]] tcl$major]
        if {[file isdirectory $modules]} {
            file copy $modules [file join $lib tcl$major]
        }
        puts $version
    }
    file mkdir [file join $staging lib]
    # Run as a plain shell (a runtime without an archive is one), reading
    # the script from its standard input.
    if {[catch {exec $runtime - [file join $staging lib] << $script 2>@1} out]} {
        Fail "wrap: the runtime \"$runtime\" cannot be run: [OneLine $out]"
    }
    set version [lindex [split [string trim $out] \n] end]
    if {![regexp {^[0-9]+\.[0-9]+$} $version]} {
        Fail "wrap: the runtime \"$runtime\" did not say its Tcl version: [OneLine $out]"
    }
    return $version
}

# The pakvol packages as the runtime loads them: the core is linked into it
# (a static package), the Tcl files of the mount driver come from here.
proc ::pakvoltool::WrapPackages {staging} {
    variable wrapHere
    set dir [file join $staging lib pakvol@PROJECT_VERSION@]
    file mkdir $dir
    set index "package ifneeded vfs::pakvol::c @PROJECT_VERSION@ {load {} Pakvol}\n"
    set pkgIndex [file join $wrapHere pkgIndex.tcl]
    if {[file isfile $pkgIndex]} {
        set f [open $pkgIndex]
        set text [read $f]
        close $f
        # The driver's own entry and the files it sources, without the
        # tool (an application does not carry it).
        foreach line [split $text \n] {
            if {[string match "package ifneeded vfs::pakvol @PROJECT_VERSION@*" $line]} {
                set driver 1
            } elseif {[string match "package ifneeded *" $line]} {
                set driver 0
            }
            if {[info exists driver] && $driver} {
                append index $line \n
            }
        }
        foreach file [regexp -all -inline {[A-Za-z]+\.tcl} $index] {
            file copy [file join $wrapHere $file] $dir
        }
    }
    set f [open [file join $dir pkgIndex.tcl] w]
    puts -nonewline $f $index
    close $f
}

proc ::pakvoltool::Cmd_wrap {opts app args} {
    variable quiet
    Require vfs::pakvol
    set runtime [WrapRuntime $opts]
    if {![catch {::pakvol::pages -readonly $runtime} probe]} {
        $probe delete
        Fail "wrap: the runtime \"$runtime\" already holds a pakvol archive"
    }
    set base [expr {[dict exists $opts -C] ? [dict get $opts -C] : "."}]
    set hasMain [dict exists $opts -main]
    if {$hasMain && ![file isfile [dict get $opts -main]]} {
        Fail "wrap: -main \"[dict get $opts -main]\": no such file"
    }
    # The main script is stored under its name as given, relative to -C.
    set named [lmap path $args {file join {*}[lsearch -all -inline -not -exact [file split $path] .]}]
    if {!$hasMain && "main.tcl" ni $named
            && !("" in $named && [file isfile [file join $base main.tcl]])} {
        Fail "wrap: no main script: give -main SCRIPT, or a PATH main.tcl"
    }
    # A folder of its own, removed whole afterwards.
    set staging [file join [TempDir] pakvol-wrap-[pid]-[clock clicks]]
    if {[file exists $staging]} {
        Fail "wrap: scratch folder \"$staging\" exists already"
    }
    file mkdir $staging
    try {
        set version [WrapTclLibrary $runtime $staging]
        WrapPackages $staging
        if {$hasMain} {
            file copy [dict get $opts -main] [file join $staging main.tcl]
        }
        set loud [expr {!$quiet}]
        set quiet 1
        Cmd_create [dict create -append-to $runtime -C $staging -q 1] $app \
            {*}[lsort [glob -nocomplain -tails -directory $staging *]]
        if {[llength $args]} {
            set addOpts [dict create -q 1]
            if {[dict exists $opts -C]} {
                dict set addOpts -C [dict get $opts -C]
            }
            Cmd_add $addOpts $app {*}$args
        }
        set quiet [expr {!$loud}]
    } finally {
        file delete -force $staging
    }
    file attributes $app -permissions 0755
    if {!$quiet} {
        puts "$app: [file size $app] bytes, runtime [file tail $runtime] (Tcl $version)"
    }
}
