#!/usr/bin/env bash
# The pakvol tool as a backup archiver, side by side with tar and squashfs
# (mksquashfs / unsquashfs) on one small fixture: each case of what a backup
# must keep, with what each tool made of it, as a Markdown table. Run as
# root (owners, set-ID bits, devices and the full disk need it).
#
#   bench/backup.sh ?REALTREE?
#
# BUILD_DIR (default build) is the build whose pakvol is measured; BEFORE,
# when set, is another pakvol launcher (an older build) measured beside it.
# REALTREE (default: part of /usr/lib/x86_64-linux-gnu, its lib[a-c]* and
# libz* entries with their links) is copied, packed twice (the two archives
# must be byte-identical), extracted and compared with pakvol diff, which
# must report nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh squashfs-tools tar python3
build=$(cd "${BUILD_DIR:-build}" && pwd)
now="$(command -v tclsh) $build/pakvol"
before=${BEFORE:+$(command -v tclsh) $BEFORE}
work=$(mktemp -d "${TMPDIR:-/tmp}/pakvol-backup.XXXXXX")
cleanup() {
    umount "$work/full" 2>/dev/null || true
    [ -n "${writer:-}" ] && kill "$writer" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# The fixture: one of each thing a backup keeps.
f=$work/src/t
mkdir -p "$f/sub"
echo backslash >"$f/back\\slash"
echo 'not UTF-8' >"$f/caf$(printf '\351').txt"
mkdir -p "$work/src/u"
echo 'not UTF-8' >"$work/src/u/caf$(printf '\351').txt"
echo 'first name' >"$f/a"
ln "$f/a" "$f/sub/b"
ln -s /etc/hostname "$f/abs"
ln -s ../../outside "$f/sub/up"
echo setuid >"$f/setuid"; chmod 4755 "$f/setuid"
echo owned >"$f/owned"; chown nobody:nogroup "$f/owned"
truncate -s 200M "$f/sparse"
for i in $(seq 0 15); do
    printf 'data' | dd of="$f/sparse" bs=4096 seek=$((i * 3000)) conv=notrunc status=none
done
mkfifo "$f/fifo"
python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$f/sock"
touch -h -d '2001-01-01 00:00:00' "$f/abs"

# Runs a tool's create and extract of the fixture: $1 a name, $2 the create
# command (run in $work/src, archive $work/$1.arc), $3 the extract command
# (run in $work/$1.out).
pack() {
    local name=$1
    mkdir -p "$work/$name.out"
    (cd "$work/src" && eval "$2") >"$work/$name.create" 2>&1 && echo 0 >"$work/$name.rc" || echo $? >"$work/$name.rc"
    (cd "$work/$name.out" && eval "$3") >"$work/$name.extract" 2>&1 && echo 0 >"$work/$name.xrc" || echo $? >"$work/$name.xrc"
}
pakvolpair() {
    local name=$1 tool=$2 extra=${3:-} options=${4:-}
    pack "$name" "$tool create -q $options $work/$name.arc t" "$tool extract -q $extra $work/$name.arc"
}
pakvolpair now "$now" -p
pakvolpair nowkeep "$now" "-p -keep-links"
# An older pakvol fails the whole create on the name that is not UTF-8,
# which its own row measures: the rest of the fixture is packed without it.
[ -n "$before" ] && pakvolpair before "$before" "" "-exclude 'caf*'"
pack tar "tar -cf $work/tar.arc t" "tar -xpf $work/tar.arc"
pack sqfs "mksquashfs t $work/sqfs.arc -processors 1 -quiet -no-progress" "unsquashfs -q -n -d t $work/sqfs.arc"

tools=(now tar sqfs)
heads=("pakvol now" tar squashfs)
if [ -n "$before" ]; then tools=(before "${tools[@]}"); heads=("pakvol before" "${heads[@]}"); fi

# A cell per tool: $1 a function of the tool's name printing the cell.
row() {
    local label=$1 fn=$2 t
    local out="| $label |"
    local cell
    for t in "${tools[@]}"; do
        cell=$($fn "$t") || true
        out+=" $cell |"
    done
    echo "$out"
}
x() { echo "$work/$1.out/t"; }
c_backslash() { [ -f "$(x "$1")/back\\slash" ] && echo restored || echo "missing (extract exit $(cat "$work/$1.xrc"))"; }
c_links() {
    local made=0 n
    for n in abs sub/up; do [ -L "$(x "$1")/$n" ] && made=$((made + 1)); done
    local extra=""
    [ "$1" = now ] && extra=", $(m=0; for n in abs sub/up; do [ -L "$(x nowkeep)/$n" ] && m=$((m+1)); done; echo "$m of 2 with -keep-links")"
    echo "$made of 2 made, extract exit $(cat "$work/$1.xrc")$extra"
}
c_hard() {
    local a b
    a=$(stat -c %i "$(x "$1")/a" 2>/dev/null) || { echo missing; return; }
    b=$(stat -c %i "$(x "$1")/sub/b" 2>/dev/null) || { echo missing; return; }
    [ "$a" = "$b" ] && echo "one file, 2 names" || echo "two separate files"
}
c_setuid() { echo "4755 -> $(stat -c %a "$(x "$1")/setuid" 2>/dev/null || echo missing)"; }
c_sparse() { echo "$(stat -c %b "$(x "$1")/sparse" 2>/dev/null || echo -) blocks"; }
c_special() {
    local fifo sock
    fifo=$([ -p "$(x "$1")/fifo" ] && echo "FIFO restored" || echo "no FIFO")
    sock=$([ -S "$(x "$1")/sock" ] && echo "socket kept" || echo "no socket")
    echo "$fifo, $sock, create exit $(cat "$work/$1.rc")"
}
c_owner() { stat -c %U:%G "$(x "$1")/owned" 2>/dev/null || echo missing; }
c_linktime() {
    # pakvol makes the absolute link with -keep-links only.
    local t=$1
    [ "$t" = now ] && t=nowkeep
    [ -L "$(x "$t")/abs" ] && stat -c %y "$(x "$t")/abs" | cut -c1-10 || echo "link not made"
}
c_utf8() {
    local dir rc
    case $1 in
        now|before) local cmd; cmd=$([ "$1" = now ] && echo "$now" || echo "$before")
            rm -rf "$work/u.out"; mkdir -p "$work/u.out"
            rc=0; (cd "$work/src" && $cmd create -q "$work/u.arc" u) >/dev/null 2>&1 || rc=$?
            $cmd extract -q "$work/u.arc" -C "$work/u.out" >/dev/null 2>&1 || true
            rm -f "$work/u.arc"; dir=$work/u.out/u ;;
        *) rc=$(cat "$work/$1.rc"); dir=$(x "$1") ;;
    esac
    if ls "$dir" 2>/dev/null | LC_ALL=C grep -q "$(printf 'caf\351')"; then echo "stored and restored, create exit $rc"
    else echo "not restored, create exit $rc"; fi
}
c_version() {
    case $1 in
        now) $now --version 2>&1 | head -1 ;;
        before) $before --version 2>&1 | head -1 | cut -c1-60 ;;
        tar) tar --version | head -1 ;;
        sqfs) unsquashfs -version 2>&1 | head -1 ;;
    esac
}
c_listl() {
    case $1 in
        now|before) local cmd; cmd=$([ "$1" = now ] && echo "$now" || echo "$before")
            (cd "$work/src" && $cmd create -q "$work/l.arc" t/owned) && $cmd list -l "$work/l.arc" t/owned 2>&1 | head -1
            rm -f "$work/l.arc" ;;
        tar) tar -tvf "$work/tar.arc" t/owned | head -1 ;;
        sqfs) unsquashfs -lls "$work/sqfs.arc" 2>/dev/null | grep owned ;;
    esac
}

# Two creates of one tree, the second a second later.
twice() {
    local tool=$1
    case $tool in
        now|before) local cmd; cmd=$([ "$tool" = now ] && echo "$now" || echo "$before")
            (cd "$work/src" && $cmd create -q "$work/r1" t/abs t/a && sleep 1 && $cmd create -q "$work/r2" t/abs t/a) 2>/dev/null ;;
        tar) (cd "$work/src" && tar -cf "$work/r1" t/abs t/a && sleep 1 && tar -cf "$work/r2" t/abs t/a) ;;
        sqfs) (cd "$work/src/t" && mksquashfs abs a "$work/r1" -processors 1 -quiet -noappend -no-progress && sleep 1 &&
               mksquashfs abs a "$work/r2" -processors 1 -quiet -noappend -no-progress) >/dev/null 2>&1 ;;
    esac
    cmp -s "$work/r1" "$work/r2" && echo "identical" || echo "differ by $(cmp -l "$work/r1" "$work/r2" 2>/dev/null | wc -l) bytes"
    rm -f "$work/r1" "$work/r2"
}

# A file that grows while it is read.
c_grows() {
    local tool=$1 rc=0 msg
    mkdir -p "$work/grow"
    head -c 64M /dev/zero >"$work/grow/big"
    ( exec tclsh <(echo 'set f [open [lindex $argv 0] {WRONLY APPEND}]; fconfigure $f -buffering none; while 1 {puts -nonewline $f x}') "$work/grow/big" ) &
    writer=$!
    case $tool in
        now|before) local cmd; cmd=$([ "$tool" = now ] && echo "$now" || echo "$before")
            msg=$($cmd create -q "$work/g.arc" "$work/grow" 2>&1 >/dev/null) || rc=$? ;;
        tar) msg=$(tar -cf "$work/g.arc" -C "$work" grow 2>&1) || rc=$? ;;
        sqfs) msg=$(timeout 20 mksquashfs "$work/grow" "$work/g.arc" -processors 1 -quiet -noappend -no-progress 2>&1) || rc=$?
            [ $rc = 124 ] && msg="did not finish in 20 s" ;;
    esac
    kill $writer; wait $writer 2>/dev/null || true; writer=
    rm -rf "$work/grow" "$work/g.arc"
    msg=$(echo "$msg" | grep -i 'chang\|did not finish' | head -1 | sed 's/|/\\|/g')
    echo "exit $rc${msg:+, \"$msg\"}"
}

# A full disk: a tmpfs of 2 MiB, written by create and by extract.
c_full() {
    local tool=$1 rc lines msg
    mkdir -p "$work/full" "$work/fullsrc"
    for i in $(seq 1 40); do head -c 200000 /dev/urandom >"$work/fullsrc/f$i"; done
    mount -t tmpfs -o size=2m tmpfs "$work/full"
    case $tool in
        now|before) local cmd; cmd=$([ "$tool" = now ] && echo "$now" || echo "$before")
            $cmd create -q "$work/full/a.arc" -C "$work" fullsrc >"$work/full.err" 2>&1; rc=$?
            umount "$work/full"; mount -t tmpfs -o size=2m tmpfs "$work/full"
            $cmd create -q "$work/fa.arc" -C "$work" fullsrc 2>/dev/null
            $cmd extract -q "$work/fa.arc" -C "$work/full" >"$work/fullx.err" 2>&1 || true ;;
        tar) tar -cf "$work/full/a.arc" -C "$work" fullsrc >"$work/full.err" 2>&1; rc=$?
            umount "$work/full"; mount -t tmpfs -o size=2m tmpfs "$work/full"
            tar -cf "$work/fa.arc" -C "$work" fullsrc
            tar -xf "$work/fa.arc" -C "$work/full" >"$work/fullx.err" 2>&1 || true ;;
        sqfs) mksquashfs "$work/fullsrc" "$work/full/a.arc" -processors 1 -quiet -no-progress -noI -noD >"$work/full.err" 2>&1; rc=$?
            umount "$work/full"; mount -t tmpfs -o size=2m tmpfs "$work/full"
            mksquashfs "$work/fullsrc" "$work/fa.arc" -processors 1 -quiet -no-progress -noappend -noI -noD >/dev/null 2>&1
            unsquashfs -q -n -d "$work/full/x" "$work/fa.arc" >"$work/fullx.err" 2>&1 || true ;;
    esac
    umount "$work/full"
    rm -rf "$work/fullsrc" "$work/fa.arc"
    echo "create: $(wc -l <"$work/full.err") lines, \"$(head -1 "$work/full.err" | cut -c1-70 | sed 's/|/\\|/g')\"; extract: $(wc -l <"$work/fullx.err") lines, \"$(head -1 "$work/fullx.err" | cut -c1-70 | sed 's/|/\\|/g')\""
}

# diff (tar -d) of an archive of absolute names against /.
c_diffroot() {
    local tool=$1 rc=0 lines
    case $tool in
        now|before) local cmd; cmd=$([ "$tool" = now ] && echo "$now" || echo "$before")
            $cmd create -q "$work/d.arc" "$work/src/t/a" "$work/src/t/sub" 2>/dev/null
            lines=$($cmd diff "$work/d.arc" / 2>&1 | wc -l) && $cmd diff "$work/d.arc" / >"$work/d.out" 2>&1 || rc=$?
            [ $rc != 0 ] && [ -f "$work/d.out" ] && lines="$lines, \"$(head -1 "$work/d.out" | cut -c1-80 | sed 's/|/\\|/g')\"" ;;
        tar) tar -cPf "$work/d.arc" "$work/src/t/a" "$work/src/t/sub" 2>/dev/null
            lines=$(tar -dPf "$work/d.arc" 2>&1 | wc -l) && tar -dPf "$work/d.arc" >/dev/null 2>&1 || rc=$? ;;
        sqfs) echo "no diff command"; return ;;
    esac
    rm -f "$work/d.arc"
    echo "exit $rc, $lines lines"
}

# Leading / and ../ in source paths.
c_strip() {
    local tool=$1 rc=0 msg
    case $tool in
        now|before) local cmd; cmd=$([ "$tool" = now ] && echo "$now" || echo "$before")
            msg=$(cd "$work/src/t/sub" && $cmd create "$work/s.arc" "$work/src/t/a" ../fifo 2>&1) || rc=$? ;;
        tar) msg=$(cd "$work/src/t/sub" && tar -cf "$work/s.arc" "$work/src/t/a" ../fifo 2>&1) || rc=$? ;;
        sqfs) echo "takes folders, not paths"; return ;;
    esac
    rm -f "$work/s.arc"
    echo "exit $rc, $(echo "$msg" | wc -l) lines: \"$(echo "$msg" | tr '\n' ';' | cut -c1-110 | sed 's/|/\\|/g')\""
}

hdr="| case |"; sep="| --- |"
for h in "${heads[@]}"; do hdr+=" $h |"; sep+=" --- |"; done
echo "$hdr"; echo "$sep"
row 'a file named `back\slash`' c_backslash
row 'absolute link, link leaving the tree' c_links
row 'hard links' c_hard
row 'set-user-ID, extracting as root (-p)' c_setuid
row 'a 200 MB sparse file (16 blocks of data)' c_sparse
row 'FIFO, socket' c_special
row 'owner nobody:nogroup, extracting as root' c_owner
row 'link time (2001-01-01)' c_linktime
row 'two creates of one tree, a second apart' twice
row 'a name that is not UTF-8 (`caf\xe9.txt`)' c_utf8
row 'a file that grows while it is read' c_grows
row 'disk full (2 MiB tmpfs) during create / extract' c_full
row 'diff of an archive of absolute names against `/`' c_diffroot
row '`list -l` (one line)' c_listl
row '`--version`' c_version
row 'leading `/` and `../` in source paths' c_strip

# A real tree with links: packed twice, extracted, compared.
real=${1:-}
mkdir -p "$work/real"
if [ -z "$real" ]; then
    (cd /usr/lib/x86_64-linux-gnu && tar -cf - lib[a-c]* libz*) | tar -xpf - -C "$work/real"
else
    cp -a "$real" "$work/real/"
fi
echo
echo "Real tree: $(du -sh "$work/real" | cut -f1), $(find "$work/real" -type f | wc -l) files," \
     "$(find "$work/real" -type l | wc -l) links ($(find "$work/real" -type l -lname '/*' | wc -l) absolute)"
$now create -q -C "$work" "$work/real1.arc" real
$now create -q -C "$work" "$work/real2.arc" real
cmp -s "$work/real1.arc" "$work/real2.arc" && echo "two creates: byte-identical ($(stat -c %s "$work/real1.arc") bytes)" \
    || echo "two creates: differ"
mkdir -p "$work/realx"
rc=0; $now extract -q -keep-links -p "$work/real1.arc" -C "$work/realx" || rc=$?
echo "extract -keep-links -p: exit $rc"
rc=0; out=$($now diff "$work/real1.arc" "$work/realx" 2>&1) || rc=$?
echo "pakvol diff of the clean extract: exit $rc, $(printf '%s' "$out" | grep -c . || true) lines"
mkdir -p "$work/realy"
rc=0; err=$($now extract -q "$work/real1.arc" -C "$work/realy" 2>&1) || rc=$?
echo "extract without -keep-links: exit $rc, $(printf '%s' "$err" | grep -c 'is not made' || true) links not made"
