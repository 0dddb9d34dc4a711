# Startup time and size of a one-file application, side by side in one run:
#
#   tclsh BUILD/../bench/wrap.tcl BUILD ?-tcl9 BUILD9? ?-runs N?
#
# The same application (a main script that requires two packages stored
# beside it and exits) as
#   plain 8.6      tclsh8.6 running it from a plain folder
#   wrap static    pakvol wrap with pakvolsh-static (Tcl 8.6 inside)
#   wrap shared    pakvol wrap with pakvolsh (linked with libtcl)
#   plain 9        tclsh9.0 running it from a plain folder   (with -tcl9)
#   wrap 9         pakvol wrap with BUILD9's pakvolsh         (with -tcl9)
#   zipfs 9        Tcl 9's `zipfs mkimg` of the same folder   (with -tcl9)
# Each program runs N times (default 20) in turns, so that a noisy machine
# slows them alike; the table gives the median and the spread (min-max) in
# milliseconds, and each file's size.
set build [file normalize [lindex $argv 0]]
set build9 {}
set runs 20
foreach {option value} [lrange $argv 1 end] {
    switch -- $option {
        -tcl9 {set build9 [file normalize $value]}
        -runs {set runs $value}
        default {error "usage: tclsh bench/wrap.tcl BUILD ?-tcl9 BUILD9? ?-runs N?"}
    }
}
proc writeFile {path text} {
    set f [open $path w]
    puts -nonewline $f $text
    close $f
}

# The tclsh a build is for (CMake's TCL_TCLSH), which runs its tool.
proc buildTclsh {build} {
    set f [open [file join $build CMakeCache.txt]]
    regexp -line {^TCL_TCLSH:FILEPATH=(.*)$} [read $f] -> shell
    close $f
    return $shell
}

proc tool {build args} {
    exec [buildTclsh $build] [file join $build pakvol] {*}$args
}

# Everything is made in a folder of its own in the temporary folder, removed
# whatever happens.
set tmp [expr {[info exists ::env(TMPDIR)] && [file isdirectory $::env(TMPDIR)] ? $::env(TMPDIR) : "/tmp"}]
set work [file join $tmp pakvol-bench-wrap-[pid]]
file mkdir $work
try {
    # The application's folder: a main script that requires two packages stored
    # under lib/ (packages of its own: Debian's tcllib asks for Tcl 8, and the
    # same application runs under both versions here).
    set app [file join $work app]
    foreach name {alpha beta} {
        file mkdir [file join $app lib $name]
        set body "package provide $name 1.0\nnamespace eval $name {}\n"
        for {set i 0} {$i < 200} {incr i} {
            append body "proc ${name}::p$i {x} {return \[string reverse \$x\]$i}\n"
        }
        writeFile [file join $app lib $name $name.tcl] $body
        writeFile [file join $app lib $name pkgIndex.tcl] \
            "package ifneeded $name 1.0 \[list source \[file join \$dir $name.tcl\]\]\n"
    }
    writeFile [file join $app main.tcl] {
        set ::auto_path [linsert $::auto_path 0 [file join [file dirname [info script]] lib]]
        package require alpha
        package require beta
        puts [alpha::p7 [beta::p9 pakvol]]
    }

    set programs {}
    set files {}
    lappend programs "plain 8.6" [list tclsh8.6 [file join $app main.tcl]]
    foreach {label runtime} [list "wrap static" pakvolsh-static "wrap shared" pakvolsh] {
        if {![file executable [file join $build $runtime]]} continue
        set exe [file join $work [string map {" " -} $label]]
        tool $build wrap -q -runtime [file join $build $runtime] -C $app $exe main.tcl lib
        lappend programs $label [list $exe]
        dict set files $label $exe
    }
    if {$build9 ne ""} {
        set tclsh9 [buildTclsh $build9]
        lappend programs "plain 9" [list $tclsh9 [file join $app main.tcl]]
        set exe [file join $work wrap-9]
        tool $build9 wrap -q -runtime [file join $build9 pakvolsh] -C $app $exe main.tcl lib
        lappend programs "wrap 9" [list $exe]
        dict set files "wrap 9" $exe
        set zip [file join $work zipfs-9]
        exec $tclsh9 << [list zipfs mkimg $zip $app $app]
        file attributes $zip -permissions 0755
        lappend programs "zipfs 9" [list $zip]
        dict set files "zipfs 9" $zip
    }

    # Checks each once, then times them in turns.
    set expected {}
    dict for {label command} $programs {
        set out [exec env -i {*}$command]
        if {$expected eq ""} {set expected $out}
        if {$out ne $expected} {
            error "$label printed \"$out\", not \"$expected\""
        }
    }
    set times {}
    for {set i 0} {$i < $runs} {incr i} {
        dict for {label command} $programs {
            set t0 [clock microseconds]
            exec env -i {*}$command
            dict lappend times $label [expr {([clock microseconds] - $t0) / 1000.0}]
        }
    }
    puts [format "%-12s %10s %16s %12s" program "median ms" "spread ms" "size bytes"]
    dict for {label list} $times {
        set sorted [lsort -real $list]
        set median [lindex $sorted [expr {[llength $sorted] / 2}]]
        set size [expr {[dict exists $files $label] ? [file size [dict get $files $label]] : "-"}]
        puts [format "%-12s %10.1f %16s %12s" $label $median \
                  [format "%.1f-%.1f" [lindex $sorted 0] [lindex $sorted end]] $size]
    }
} finally {
    file delete -force $work
}
