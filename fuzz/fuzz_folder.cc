// ::pakvol::folder and ::pakvol::lock on a scratch tree. Each input byte
// pair is an operation and its argument: create, mkdir, delete, rename,
// symlink, lstat, chmod, utime, enter and leave a subfolder, setmode and
// settime through a channel, and a lock of a name (held, probed by a second
// lock and by a read-write pages object, replaced by another file, released).
// Asserted, against a model of the tree (path -> type): each call succeeds
// exactly when the model says it should; lstat shows the model's type and
// the mode and time last set; a held lock refuses a second locker and a
// writer, and its replace puts the new file's bytes at the locked name; at
// the end the tree on disk is the model.
#include "fuzz_support.h"

// Runs up to 64 operations, two bytes each, on a fresh folder, and mirrors every change in ::tree,
// which maps a path to file, directory or link. `stack` holds the open folder handles with their
// path prefixes, the root first with an empty one, and each operation uses the top entry. Names
// are changed only inside that top folder, so the prefixes further down stay valid. Enter adds an
// entry up to a depth of four and closes the new handle beyond that; leave never removes the root.
static const char kScript[] = R"TCL(
proc expect {ok want what} {
    if {$ok != $want} {fuzzFail "$what: [expr {$ok ? "succeeded" : "failed: $::err"}], the model says $want"}
}
proc succeeds {script} {
    return [expr {![catch {uplevel 1 $script} ::err]}]
}
proc typeOf {p} {
    return [expr {[dict exists $::tree $p] ? [dict get $::tree $p] : ""}]
}
# The tree on disk below dir as a sorted list of path and type.
proc diskTree {dir prefix} {
    set out {}
    foreach name [glob -nocomplain -tails -directory $dir * .*] {
        if {$name eq "." || $name eq ".."} continue
        file lstat [file join $dir $name] st
        lappend out $prefix$name $st(type)
        if {$st(type) eq "directory"} {lappend out {*}[diskTree [file join $dir $name] $prefix$name/]}
    }
    return $out
}
proc fuzzOne {data} {
    # What a run that stopped on an error left open.
    foreach c [info commands ::pakvol::folderhandle*] { catch {rename $c {}} }
    foreach c [info commands ::pakvol::lockhandle*] { catch {rename $c {}} }
    foreach ch [chan names file*] { catch {close $ch} }
    set root $::fuzzDir/tree
    file delete -force $root
    file mkdir $root
    set ::tree {}
    set stack [list [list [::pakvol::folder $root] ""]]
    set names {a b c d}
    set n [string length $data]
    for {set pos 0} {$pos + 1 < $n && $pos < 128} {incr pos 2} {
        binary scan [string range $data $pos [expr {$pos + 1}]] cucu op arg
        lassign [lindex $stack end] fh dir
        set name [lindex $names [expr {$arg & 3}]]
        set other [lindex $names [expr {($arg >> 2) & 3}]]
        set p $dir$name
        set q $dir$other
        set type [typeOf $p]
        switch [expr {$op % 12}] {
            0 {
                set ok [succeeds {set ch [$fh create $name]}]
                expect $ok [expr {$type eq ""}] "create $p"
                if {$ok} {
                    puts -nonewline $ch x
                    if {$arg & 16} {
                        $fh setmode $ch [expr {$arg & 0o700 | 0o600}]
                        $fh settime $ch [expr {$arg * 1000}]
                        close $ch
                        set st [$fh lstat $name]
                        if {[dict get $st mtime] != $arg * 1000} {fuzzFail "settime of $p not kept"}
                        if {[dict get $st mode] != ($arg & 0o700 | 0o600)} {fuzzFail "setmode of $p not kept"}
                    } else {
                        close $ch
                    }
                    dict set ::tree $p file
                }
            }
            1 {
                expect [succeeds {$fh mkdir $name}] [expr {$type eq ""}] "mkdir $p"
                if {$type eq ""} {dict set ::tree $p directory}
            }
            2 {
                expect [succeeds {$fh delete $name}] [expr {$type ni {"" directory}}] "delete $p"
                if {$type ni {"" directory}} {dict unset ::tree $p}
            }
            3 {
                set ok [succeeds {$fh rename $name $other}]
                set qtype [typeOf $q]
                if {$type in {file link} && $qtype ne "directory"} {
                    expect $ok 1 "rename $p $q"
                } elseif {$type eq ""} {
                    expect $ok 0 "rename of missing $p"
                }
                if {$ok && $p ne $q} {
                    foreach k [dict keys $::tree $q/*] {dict unset ::tree $k}
                    dict set ::tree $q $type
                    dict unset ::tree $p
                    foreach k [dict keys $::tree $p/*] {
                        dict set ::tree $q[string range $k [string length $p] end] [dict get $::tree $k]
                        dict unset ::tree $k
                    }
                }
            }
            4 {
                expect [succeeds {$fh symlink $other $name}] [expr {$type eq ""}] "symlink $p"
                if {$type eq ""} {dict set ::tree $p link}
            }
            5 {
                set ok [succeeds {set st [$fh lstat $name]}]
                expect $ok [expr {$type ne ""}] "lstat $p"
                if {$ok && [dict get $st type] ne $type} {fuzzFail "lstat $p: [dict get $st type], not $type"}
            }
            6 {
                if {$type eq "file"} {
                    set mode [expr {$arg * 3 & 0o777}]
                    expect [succeeds {$fh chmod $name $mode}] 1 "chmod $p"
                    if {[dict get [$fh lstat $name] mode] != $mode} {fuzzFail "chmod of $p not kept"}
                }
                catch {$fh chmod $name 0o10000}
            }
            7 {
                expect [succeeds {$fh utime $name [expr {$arg * 7}]}] [expr {$type ne ""}] "utime $p"
                if {$type ne "" && [dict get [$fh lstat $name] mtime] != $arg * 7} {fuzzFail "utime of $p not kept"}
            }
            8 {
                set ok [succeeds {set sub [$fh enter $name]}]
                expect $ok [expr {$type eq "directory"}] "enter $p"
                if {$ok} {
                    if {[llength $stack] < 4} {lappend stack [list $sub $p/]} else {$sub close}
                }
            }
            9 {
                if {[llength $stack] > 1} {
                    $fh close
                    set stack [lrange $stack 0 end-1]
                }
            }
            10 - 11 {
                set path [file join $root {*}[split $p /]]
                if {$type ni {"" file}} continue
                if {![succeeds {set l [::pakvol::lock $path]}]} {fuzzFail "lock of $p: $::err"}
                if {[succeeds {::pakvol::lock $path}]} {fuzzFail "a second lock of $p was taken"}
                # A missing file's lock is held on a lock file beside it,
                # which a pages object does not take.
                if {$type eq "file" && [succeeds {::pakvol::pages -readwrite $path}]} {
                    fuzzFail "a writer opened locked $p"
                }
                if {$op & 1 && $q ne $p && [typeOf $q] eq "file"} {
                    set f [open [file join $root {*}[split $q /]] wb]
                    puts -nonewline $f "replaced $arg"
                    close $f
                    $l replace [file join $root {*}[split $q /]]
                    dict set ::tree $p file
                    dict unset ::tree $q
                    set f [open $path rb]
                    if {[read $f] ne "replaced $arg"} {fuzzFail "replace of $p did not put the new bytes"}
                    close $f
                }
                $l release
                if {![succeeds {set l [::pakvol::lock $path]}]} {fuzzFail "lock of $p after release: $::err"}
                $l release
            }
        }
    }
    foreach entry [lreverse $stack] {[lindex $entry 0] close}
    set disk [lsort -stride 2 [diskTree $root ""]]
    set model [lsort -stride 2 $::tree]
    if {$disk ne $model} {fuzzFail "the tree is {$disk}, the model {$model}"}
    if {[dict size $::tree] > 1} fuzzReached
}
)TCL";

// Hands the input to fuzzOne, the proc that kScript must define under that name. Empty input is
// valid here: the loop does not run, and the empty folder is compared with the empty model. A last
// odd byte is ignored, as are bytes from offset 128 on, so longer inputs add no further
// operations. fuzzReached is called only when the final model has at least two entries.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzRun(FuzzInterp(kScript), "fuzzOne", data, size);
  return 0;
}
