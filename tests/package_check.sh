#!/usr/bin/env bash
# Makes the Debian packages and the archive of a build directory with cpack,
# in a temporary directory, and checks them: control fields, file lists,
# lintian, the packaged library (SONAME, NEEDED, glibc minimum, exports), the
# packaged panel tools (NEEDED, and with --hold-panel-tools the glibc
# minimum), and, when the build has the tools, the tools installed by dpkg
# into a throwaway root, panel-host running its simulate mode there with no
# --driver.
# Usage: package_check.sh --build-dir DIR --source-dir DIR --arch ARCH
#          --multiarch TRIPLET --version X.Y.Z [--glibc-max V] [--tools]
#          [--panel-tool NAME]... [--hold-panel-tools]
#          [--cpack PATH] [--readelf PATH] [--nm PATH]
# Each --panel-tool names a program of the panel tools package; with
# --hold-panel-tools they, like the library, may need no newer glibc than
# --glibc-max, and the package depends on libc6 of that version.
set -euo pipefail

die() {
    echo "package_check: $*" >&2
    exit 2
}

build= source= arch= multiarch= version= glibc_max= tools=0 hold_panel_tools=0
panel_tools=()
cpack=cpack readelf=readelf nm=nm
while [[ $# -gt 0 ]]; do
    case "$1" in
        --build-dir) build=$2; shift 2 ;;
        --source-dir) source=$2; shift 2 ;;
        --arch) arch=$2; shift 2 ;;
        --multiarch) multiarch=$2; shift 2 ;;
        --version) version=$2; shift 2 ;;
        --glibc-max) glibc_max=$2; shift 2 ;;
        --tools) tools=1; shift ;;
        --panel-tool) panel_tools+=("$2"); shift 2 ;;
        --hold-panel-tools) hold_panel_tools=1; shift ;;
        --cpack) cpack=$2; shift 2 ;;
        --readelf) readelf=$2; shift 2 ;;
        --nm) nm=$2; shift 2 ;;
        *) die "unknown option '$1'" ;;
    esac
done
[[ -n "$build" && -n "$source" && -n "$arch" && -n "$multiarch" && -n "$version" ]] ||
    die "--build-dir, --source-dir, --arch, --multiarch and --version are required"

work=$(mktemp -d "${TMPDIR:-/tmp}/plc-package-check.XXXXXX")
# Whatever the checks mount stays inside their own mount namespace; should a
# mount ever show here, the tree is left alone rather than emptied through it.
cleanup() {
    if grep -qF " $work/" /proc/self/mountinfo; then
        echo "package_check: $work has mounts; left in place" >&2
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# ---- make the packages -------------------------------------------------------
out=$work/out
# Packaged under the umask of a group-writable checkout: no mode in the
# packages may come from the umask.
if ! (cd "$build" && umask 002 && "$cpack" -B "$out") >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    die "cpack failed in $build"
fi
lib_deb=$out/libplc-driver1_${version}_${arch}.deb
dev_deb=$out/libplc-driver-dev_${version}_${arch}.deb
tools_deb=$out/plc-driver-tools_${version}_${arch}.deb
panel_tools_deb=$out/plc-driver-panel-tools_${version}_${arch}.deb
archive=$out/plc_driver-${version}-linux-${arch}.tar.gz
debs=("$lib_deb" "$dev_deb")
[[ $tools -eq 1 ]] && debs+=("$tools_deb")
[[ ${#panel_tools[@]} -gt 0 ]] && debs+=("$panel_tools_deb")
for file in "${debs[@]}" "$archive"; do
    [[ -f "$file" ]] || die "cpack made no $(basename "$file"); it made: $(ls "$out")"
done
if [[ $tools -eq 0 && -e "$tools_deb" ]]; then
    fail "a build without the tools made $(basename "$tools_deb")"
fi

# ---- control fields ----------------------------------------------------------
# field_is DEB FIELD VALUE / field_has DEB FIELD TEXT
field_is() {
    local got
    got=$(dpkg-deb -f "$1" "$2")
    [[ "$got" == "$3" ]] || fail "$(basename "$1"): $2 is '$got', expected '$3'"
}
field_has() {
    local got
    got=$(dpkg-deb -f "$1" "$2")
    [[ "$got" == *"$3"* ]] || fail "$(basename "$1"): $2 '$got' lacks '$3'"
}

checks=(
    "$lib_deb|Package|is|libplc-driver1"
    "$lib_deb|Section|is|libs"
    "$dev_deb|Package|is|libplc-driver-dev"
    "$dev_deb|Section|is|libdevel"
    "$dev_deb|Depends|is|libplc-driver1 (= $version)"
)
if [[ $tools -eq 1 ]]; then
    checks+=(
        "$tools_deb|Package|is|plc-driver-tools"
        "$tools_deb|Section|is|utils"
        "$tools_deb|Depends|has|libplc-driver1 (= $version)"
        "$tools_deb|Depends|has|libmodbus5"
    )
fi
if [[ ${#panel_tools[@]} -gt 0 ]]; then
    checks+=(
        "$panel_tools_deb|Package|is|plc-driver-panel-tools"
        "$panel_tools_deb|Section|is|utils"
    )
    for tool in "${panel_tools[@]}"; do
        checks+=("$panel_tools_deb|Description|has|$tool")
    done
fi
for deb in "${debs[@]}"; do
    checks+=("$deb|Version|is|$version" "$deb|Architecture|is|$arch")
    # A synopsis and a long description of several lines.
    description=$(dpkg-deb -f "$deb" Description)
    [[ $(wc -l <<<"$description") -ge 4 && "${description%%$'\n'*}" =~ [a-z] ]] ||
        fail "$(basename "$deb"): description lacks a synopsis or a long description:
$description"
done
for check in "${checks[@]}"; do
    IFS='|' read -r deb field how value <<<"$check"
    "field_$how" "$deb" "$field" "$value"
done

# The library package needs libc and no newer one than the library promises;
# so do the panel tools, held to the same glibc where they are held.
# depends_on_libc_alone DEB NAME MAX
depends_on_libc_alone() {
    local libc_dep
    libc_dep=$(dpkg-deb -f "$1" Depends)
    if [[ "$libc_dep" =~ ^libc6\ \(\>=\ ([0-9.]+)\)$ ]]; then
        if [[ -n "$3" ]] && dpkg --compare-versions "${BASH_REMATCH[1]}" gt "$3"; then
            fail "$2 depends on $libc_dep, newer than the glibc $3 it promises"
        fi
    else
        fail "$2 Depends is '$libc_dep', expected libc6 (>= version) alone"
    fi
}
depends_on_libc_alone "$lib_deb" libplc-driver1 "$glibc_max"
panel_glibc_max=
[[ $hold_panel_tools -eq 1 ]] && panel_glibc_max=$glibc_max
if [[ ${#panel_tools[@]} -gt 0 ]]; then
    depends_on_libc_alone "$panel_tools_deb" plc-driver-panel-tools "$panel_glibc_max"
fi

# The library package registers the library for dpkg-shlibdeps and refreshes
# the loader's cache through the ldconfig trigger.
control=$work/control
dpkg-deb -e "$lib_deb" "$control"
[[ "$(cat "$control/shlibs")" == "libplc_driver 1 libplc-driver1 (>= $version)" ]] ||
    fail "libplc-driver1 shlibs: $(cat "$control/shlibs" 2>/dev/null)"
grep -qx 'activate-noawait ldconfig' "$control/triggers" 2>/dev/null ||
    fail "libplc-driver1 has no ldconfig trigger"

# ---- file lists --------------------------------------------------------------
# guides DOCDIR: the README's guides, which go wherever the README goes.
guides() {
    local file
    for file in "$source"/docs/*.md "$source"/docs/*.png; do
        echo "$1/docs/${file##*/}"
    done
}
# listing DEB: one line per path (links with their targets), sorted.
listing() {
    dpkg-deb -c "$1" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }' |
        grep -v '/$' | sort
}
same_files() {
    local name=$1 got=$2 expected=$3
    if [[ "$got" != "$expected" ]]; then
        fail "$name holds other files than expected:
$(diff <(echo "$expected") <(echo "$got") | grep '^[<>]')"
    fi
}
libdir=./usr/lib/$multiarch
same_files libplc-driver1 "$(listing "$lib_deb")" "$(sort <<EOF
$libdir/libplc_driver.so.1 -> libplc_driver.so.$version
$libdir/libplc_driver.so.$version
./usr/share/doc/libplc-driver1/changelog.gz
./usr/share/doc/libplc-driver1/copyright
./usr/share/lintian/overrides/libplc-driver1
EOF
)"
same_files libplc-driver-dev "$(listing "$dev_deb")" "$(sort <<EOF
$libdir/libplc_driver.so -> libplc_driver.so.1
./usr/include/plc_driver.h
./usr/share/doc/libplc-driver-dev/README.md
$(guides ./usr/share/doc/libplc-driver-dev)
./usr/share/doc/libplc-driver-dev/changelog.gz
./usr/share/doc/libplc-driver-dev/copyright
EOF
)"
if [[ $tools -eq 1 ]]; then
    tools_files=$(listing "$tools_deb")
    expected="./usr/share/doc/plc-driver-tools/README.md
$(guides ./usr/share/doc/plc-driver-tools)
./usr/share/doc/plc-driver-tools/changelog.gz
./usr/share/doc/plc-driver-tools/copyright"
    # Manual pages (compressed, as Debian ships them) and bash completion:
    # once the tools come with any, every tool has its own.
    for tool in modbus-sim panel-host panelctl; do
        expected+=$'\n'"./usr/bin/$tool"
        if grep -q '^./usr/share/man/man1/' <<<"$tools_files"; then
            expected+=$'\n'"./usr/share/man/man1/$tool.1.gz"
        fi
        if grep -q '^./usr/share/bash-completion/completions/' <<<"$tools_files"; then
            expected+=$'\n'"./usr/share/bash-completion/completions/$tool"
        fi
    done
    same_files plc-driver-tools "$tools_files" "$(sort <<<"$expected")"
fi
# The panel tools, each with its manual page and bash completion.
if [[ ${#panel_tools[@]} -gt 0 ]]; then
    expected="./usr/share/doc/plc-driver-panel-tools/README.md
$(guides ./usr/share/doc/plc-driver-panel-tools)
./usr/share/doc/plc-driver-panel-tools/changelog.gz
./usr/share/doc/plc-driver-panel-tools/copyright"
    for tool in "${panel_tools[@]}"; do
        expected+=$'\n'"./usr/bin/$tool"
        expected+=$'\n'"./usr/share/man/man1/$tool.1.gz"
        expected+=$'\n'"./usr/share/bash-completion/completions/$tool"
    done
    same_files plc-driver-panel-tools "$(listing "$panel_tools_deb")" "$(sort <<<"$expected")"
fi
top=plc_driver-${version}-linux-${arch}
same_files "$(basename "$archive")" "$(tar tzf "$archive" | grep -v '/$' | sort)" "$(sort <<EOF
$top/include/plc_driver.h
$top/lib/libplc_driver.so
$top/lib/libplc_driver.so.1
$top/lib/libplc_driver.so.$version
$top/share/doc/plc_driver/README.md
$(guides "$top/share/doc/plc_driver")
EOF
)"

# ---- lintian -----------------------------------------------------------------
lintian_args=(--fail-on error,warning)
# Until the tools come with manual pages, lintian's complaint about them is
# expected; once the package holds any, every tool must have its own.
if [[ $tools -eq 1 ]] && ! grep -q '/share/man/man1/' <<<"$tools_files"; then
    lintian_args+=(--suppress-tags no-manual-page)
fi
if ! lintian "${lintian_args[@]}" "${debs[@]}" >"$work/lintian.log" 2>&1; then
    fail "lintian:
$(grep -v 'root privileges' "$work/lintian.log")"
fi

# ---- the packaged library ----------------------------------------------------
root=$work/root
for deb in "${debs[@]}"; do
    dpkg-deb -x "$deb" "$root"
done
library=$root/usr/lib/$multiarch/libplc_driver.so.1
[[ -f "$library" ]] || die "the packages hold no $library"
soname=$("$readelf" -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ "$soname" == libplc_driver.so.1 ]] || fail "packaged library's SONAME is '$soname'"
cmake -DREADELF="$readelf" -DMAX_GLIBC="$glibc_max" \
    -P "$source/tests/needed_check.cmake" -- "$library" >"$work/needed.log" 2>&1 ||
    fail "packaged library: $(cat "$work/needed.log")"
cmake -DNM="$nm" -DLIBRARY="$library" -DEXPECTED="$source/driver/exports.list" \
    -P "$source/tests/export_check.cmake" >"$work/export.log" 2>&1 ||
    fail "packaged library: $(cat "$work/export.log")"

# ---- the packaged panel tools ------------------------------------------------
# As packaged (stripped): the C library alone, and where held, its floor.
for tool in "${panel_tools[@]}"; do
    [[ -f "$root/usr/bin/$tool" ]] || continue  # the file list has said so
    cmake -DREADELF="$readelf" -DMAX_GLIBC="$panel_glibc_max" \
        -P "$source/tests/needed_check.cmake" -- "$root/usr/bin/$tool" >"$work/needed.log" 2>&1 ||
        fail "packaged $tool: $(cat "$work/needed.log")"
done

# ---- the tools as installed --------------------------------------------------
# dpkg installs the library and tools packages into a throwaway root, and the
# tools run there under chroot, panel-host as /usr/bin/panel-host with no
# option but --duration: it must find the library where the package put it,
# through the cache that the package's ldconfig call builds, as on an
# installed machine. Besides the packages the root holds only what their
# dependencies put on such a machine, copied from this one: the loader and
# the libraries the tools link, the shell and ldconfig that the maintainer
# scripts run, and ldconfig's configuration. Private mount, IPC and pid
# namespaces give the root /dev and /proc and take them, and any IPC object
# left behind, away when the command ends. Without root a user namespace
# stands in; where neither is allowed, the tools run from the extracted
# packages with --driver instead, and the check says so.
installed=$work/installed
# from_host FILE...: each file, links followed, at the same path in the root.
from_host() {
    local file
    for file in "$@"; do
        [[ -e "$installed$file" ]] && continue
        mkdir -p "$installed$(dirname "$file")"
        cp -RL "$file" "$installed$file"
    done
}
# linked_libraries PROGRAM: the loader and the libraries PROGRAM links.
linked_libraries() {
    local out
    out=$(ldd "$1") || return 1
    ! grep -q 'not found' <<<"$out" || return 1
    awk '/=> \// { print $3 } /^[[:space:]]*\// { print $1 }' <<<"$out"
}

if [[ $tools -eq 1 ]]; then
    host_tools=(/usr/bin/panel-host /usr/bin/modbus-sim /usr/bin/panelctl)
    for tool in "${panel_tools[@]}"; do
        host_tools+=("/usr/bin/$tool")
    done
    installed_debs=("$lib_deb" "$tools_deb")
    [[ ${#panel_tools[@]} -gt 0 ]] && installed_debs+=("$panel_tools_deb")
    in_ns=(unshare --mount --ipc --pid --fork --kill-child)
    # A container may deny root the namespaces that a user namespace still gives.
    if [[ $(id -u) -ne 0 ]] || ! "${in_ns[@]}" true 2>/dev/null; then
        in_ns+=(--map-root-user)
    fi
    if "${in_ns[@]}" true 2>/dev/null; then
        mkdir -p "$installed/var/lib/dpkg" "$installed/dev" "$installed/proc"
        mkdir -m 1777 "$installed/tmp"
        touch "$installed/var/lib/dpkg/status"
        ldconfig=$(PATH=$PATH:/usr/sbin:/sbin command -v ldconfig) || die "no ldconfig"
        from_host /bin/sh "$ldconfig" /etc/ld.so.conf /etc/ld.so.conf.d
        from_host $(linked_libraries /bin/sh)
        # The dependencies are this machine's own libraries, which dpkg in
        # the root does not know of.
        "${in_ns[@]}" dpkg --root="$installed" --force-depends --install "${installed_debs[@]}" \
            >"$work/dpkg.log" 2>&1 || die "dpkg could not install the packages:
$(cat "$work/dpkg.log")"
        for tool in "${host_tools[@]}"; do
            libraries=$(linked_libraries "$installed$tool") ||
                die "installed $tool lacks libraries: $(ldd "$installed$tool" 2>&1)"
            from_host $libraries
        done
        # A command in the root, with /dev and /proc and a clean environment.
        run=("${in_ns[@]}" --mount-proc="$installed/proc" bash -c
             'mount --rbind /dev "$1/dev" && root=$1 && shift &&
              env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin chroot "$root" "$@"' _ "$installed")
        tool_root= host_args=() where=installed
    else
        echo "package_check: no namespaces for a root to install into; the tools run from the extracted packages" >&2
        run=() tool_root=$root where=extracted
        host_args=(--driver "$library" --state-file "$work/panel-host.state")
    fi
    for tool in "${host_tools[@]:1}"; do
        "${run[@]}" "$tool_root$tool" --help >/dev/null 2>&1 || fail "$where $tool --help failed"
    done
    status=0
    timeout 60 "${run[@]}" "$tool_root/usr/bin/panel-host" "${host_args[@]}" --duration 3 \
        >"$work/panel-host.log" 2>&1 || status=$?
    log=$(cat "$work/panel-host.log")
    [[ $status -eq 0 ]] || fail "$where panel-host exited with status $status:
$log"
    # As the loader names it, or as found beside bin/ in the packaged layout.
    grep -Eq "^panel-host: driver ($tool_root/usr(/bin/\.\.)?/lib/$multiarch/)?libplc_driver\.so\.1:" <<<"$log" ||
        fail "$where panel-host did not load the packaged library:
$log"
    grep -Eq '^status: .* answered=[1-9]' <<<"$log" ||
        fail "$where panel-host saw no answered poll:
$log"
fi

if [[ $failures -gt 0 ]]; then
    echo "package_check: $failures check(s) failed" >&2
    exit 1
fi
echo "package_check: $(printf '%s ' "${debs[@]##*/}")and $(basename "$archive") pass"
