// The handle commands' argument handling and lifetimes: the signal hook, the
// writer lock and the index's subcommands driven by a program of operations.
// Each input byte picks an operation (its value modulo the table's length)
// and the next byte is its argument: a hook script set, read, replaced or
// removed; SIGHUP raised while a hook is set, its script returning, breaking
// (holding the signal until `-proceed`) or failing; a hook of a child
// interpreter that goes with it; locks taken, released, replaced, given a
// scratch file, used after release and with wrong words; index handles made,
// filled, exported, imported, walked and queried with wrong words and hostile
// values. SIGHUP's action before the hook is a handler that returns, so that
// the signal never ends the process.
// Asserted: no operation crashes; the hook reads back as last set; a hook
// runs only when one is set, with the signal's name as its last word; a held
// signal is let go by `-proceed` or by removing the hook; a released lock's
// handle is gone; an index reimported from its export holds the same walk.
#include <signal.h>

#include "fuzz_support.h"

static const char kScript[] = R"TCL(
proc fuzzHook {mode args} {
    if {$::hookScript eq ""} {fuzzFail "a hook ran with none set"}
    if {[lindex $args end] ne "SIGHUP"} {fuzzFail "the hook got [list $args]"}
    incr ::hookRuns
    switch -- $mode {
        break {set ::held 1; return -code break}
        error {error "hook failed"}
    }
}
proc setHook {script} {
    ::pakvol::signalhook $script
    set ::hookScript $script
    if {$script eq ""} {set ::held 0}
}
proc path {a} {return $::fuzzDir/f[expr {$a % 4}]}
proc fuzzOne {data} {
    ::pakvol::signalhook -proceed
    set ::held 0
    setHook ""
    set locks {}
    set idx [::pakvol::fsindex]
    binary scan $data cu* bytes
    foreach {op a} $bytes {
        if {$a eq ""} {set a 0}
        set f [path $a]
        switch -- [expr {$op % 27}] {
            0 {setHook [list fuzzHook ok $a]}
            1 {setHook [list fuzzHook break]}
            2 {setHook [list fuzzHook error]}
            3 {setHook ""}
            4 {
                if {[::pakvol::signalhook] ne $::hookScript} {fuzzFail "the hook reads otherwise"}
            }
            5 {::pakvol::signalhook -proceed; set ::held 0}
            6 {
                if {![catch {::pakvol::signalhook a b}]} {fuzzFail "two words taken"}
                catch {::pakvol::signalhook -proceed x}
            }
            7 {
                if {$::hookScript ne "" && !$::held} {
                    set runs $::hookRuns
                    fuzzRaiseHup
                    update
                    if {$::hookRuns == $runs + 1} fuzzReached
                }
            }
            8 {
                interp create child
                fuzzInitChild child
                catch {child eval {::pakvol::signalhook {list x}; ::pakvol::signalhook}}
                if {$a & 1} {catch {child eval {::pakvol::signalhook {}}}}
                interp delete child
            }
            9 {if {![catch {::pakvol::lock $f} l]} {lappend locks $l}}
            10 {
                if {[llength $locks]} {
                    set l [lindex $locks end]
                    set locks [lrange $locks 0 end-1]
                    $l release
                    if {[llength [info commands $l]]} {fuzzFail "a released lock remains"}
                    catch {$l release}
                }
            }
            11 {
                if {[llength $locks]} {
                    fuzzWrite $::fuzzDir/new [string repeat x $a]
                    catch {[lindex $locks end] replace $::fuzzDir/new}
                    catch {[lindex $locks end] replace $::fuzzDir/missing/x}
                }
            }
            12 {if {[llength $locks]} {catch {[lindex $locks end] scratch $f.tmp}}}
            13 {
                catch {::pakvol::lock}
                catch {::pakvol::lock $::fuzzDir/no/such}
                catch {::pakvol::lock $::fuzzDir}
                if {[llength $locks]} {
                    set l [lindex $locks end]
                    catch {$l}
                    catch {$l bogus}
                    catch {$l release x}
                    catch {$l replace}
                }
            }
            14 {fuzzWrite $f [string repeat p $a]}
            15 {file delete -force $f $f-journal}
            16 {catch {$idx set d[expr {$a % 5}]/f$a [expr {$a * 1000}] [list $a 1 2]}}
            17 {catch {$idx set d[expr {$a % 5}] $a}}
            18 {
                catch {$idx unset d[expr {$a % 5}]}
                catch {$idx setmtime d[expr {$a % 5}] x}
                catch {$idx set x/y $a {1 2 3}}
                catch {$idx get no/such}
                catch {$idx list d1/f1}
                catch {$idx getmtime nothing}
                catch {$idx set {} 1}
                catch {$idx set a/ notanumber}
                catch {$idx set [string repeat n 300] 1}
            }
            19 {
                $idx setmetadata k$a v$a
                catch {$idx getmetadata k[expr {$a ^ 1}]}
                catch {$idx getmetadata k$a dflt}
                catch {$idx unsetmetadata k$a}
                catch {$idx unsetmetadata k$a}
                catch {$idx getmetadata}
                catch {$idx setmetadata k}
            }
            20 {
                set e [$idx export {*}[expr {$a & 1 ? "-digest" : ""}]]
                set j [::pakvol::fsindex $e]
                if {[$j walk] ne [$idx walk]} {fuzzFail "the export reads otherwise"}
                if {($a & 1) != [$j checked]} {fuzzFail "checked is wrong"}
                $j delete
                catch {::pakvol::fsindex -wholenames $e}
                catch {::pakvol::fsindex [string replace $e end-$a end-$a Z]}
                catch {::pakvol::fsindex [string range $e 0 end-[expr {$a + 1}]]}
                catch {$idx export -d}
                catch {$idx export x y}
                fuzzReached
            }
            21 {
                catch {$idx paths}
                catch {$idx paths -escaped -match d*}
                catch {$idx paths -command}
                catch {$idx paths -bogus}
                catch {$idx paths -command [list string length]}
                catch {$idx paths -command error}
                catch {$idx paths -escaped -match * -command list x}
                $idx extent
                $idx walk
            }
            22 {
                catch {::pakvol::fsindex a b c}
                catch {::pakvol::fsindex ""}
                catch {::pakvol::fsindex -wholenames}
                catch {$idx}
                catch {$idx nosuch}
                catch {$idx list}
                catch {$idx get a b}
                catch {$idx set a}
                catch {$idx walk x}
                catch {$idx checked x}
                catch {$idx extent x}
                catch {$idx delete x}
            }
            24 {
                set name [format "e\\%c\x7f%d" [expr {$a % 32}] $a]
                catch {$idx set / $a}
                catch {$idx set /$name $a {1 2 3}}
                $idx set $name $a
                $idx set $name/x $a {1 2 3}
                $idx paths -escaped
                $idx setmtime $name [expr {$a + 1}]
                if {[$idx getmtime $name] != $a + 1} {fuzzFail "setmtime did not hold"}
                catch {$idx set $name/x/y 1 {}}
            }
            25 {
                $idx set w$a 1 {}
                set grow [list apply {{idx args} {$idx set zz 1 {}}} $idx]
                if {![catch {$idx paths -command $grow}]} {fuzzFail "an index changed while walked"}
            }
            26 {
                set m $::fuzzDir/m$a
                file delete -force $m
                set l [::pakvol::lock $m]
                fuzzWrite $m there
                fuzzWrite $::fuzzDir/new new
                if {![catch {$l replace $::fuzzDir/new}] && [file size $m] != 3} {
                    fuzzFail "replace kept the file made meanwhile"
                }
                $l release
                file delete -force $m $m.l
                fuzzWrite $m x
                file link -hard $m.l $m
                set l [::pakvol::lock $m]
                fuzzWrite $::fuzzDir/new new
                if {![catch {$l replace $::fuzzDir/new}]} {fuzzFail "a hard-linked file was replaced"}
                $l release
                file delete -force $m $m.l
            }
            23 {
                $idx delete
                if {![catch {$idx walk}]} {fuzzFail "a deleted index answers"}
                set idx [::pakvol::fsindex]
            }
        }
    }
    foreach l $locks {$l release}
    $idx delete
    setHook ""
}
)TCL";

static void FuzzIgnoreSignal(int) {}

extern "C" int Pakvol_Init(Tcl_Interp* interp);

// fuzzInitChild NAME: the extension in the child interpreter NAME.
static int FuzzInitChildCmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  Tcl_Interp* child = objc == 2 ? Tcl_GetChild(interp, Tcl_GetString(objv[1])) : nullptr;
  if (child == nullptr) return TCL_ERROR;
  return Pakvol_Init(child);
}

static int FuzzRaiseHupCmd(ClientData, Tcl_Interp*, int, Tcl_Obj* const*) {
  raise(SIGHUP);
  return TCL_OK;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Tcl_Interp* interp = nullptr;
  if (interp == nullptr) {
    // Before the extension installs its handlers, which keep it as the
    // action to go back to.
    struct sigaction action = {};
    action.sa_handler = FuzzIgnoreSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGHUP, &action, nullptr);
    interp = FuzzInterp(kScript);
    Tcl_CreateObjCommand(interp, "fuzzInitChild", FuzzInitChildCmd, nullptr, nullptr);
    Tcl_CreateObjCommand(interp, "fuzzRaiseHup", FuzzRaiseHupCmd, nullptr, nullptr);
    Tcl_SetVar(interp, "hookRuns", "0", TCL_GLOBAL_ONLY);
  }
  FuzzRun(interp, "fuzzOne", data, size);
  return 0;
}
