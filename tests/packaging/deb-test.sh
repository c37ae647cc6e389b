#!/usr/bin/env bash
# cpack -G DEB into a temporary folder: the control fields, dependencies that name the package of
# every shared library the programs load (and no development package), the same files as
# cmake --install puts under a prefix, and programs that run from the unpacked package.
#   deb-test.sh BUILD_DIR VERSION "PROGRAM;PROGRAM..." STANDINS
# STANDINS is 1 when the build carries the stand-in images, 0 with the maker's.
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
build=$1 version=$2 standins=${4:-1}
IFS=';' read -r -a programs <<<"$3"

if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  fail "cpack -G DEB failed"
  finish
fi
debs=("$work"/out/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  fail "cpack made ${#debs[@]} packages: ${debs[*]}"
  finish
fi
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "tovrel_${version}-1_${arch}.deb" ] || fail "package file $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
expect_field() {
  [ "$(field "$1")" = "$2" ] || fail "$1 is '$(field "$1")', expected '$2'"
}
expect_field Package tovrel
expect_field Version "$version-1"
expect_field Architecture "$arch"
expect_field Section comm
expect_field Priority optional
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer '$(field Maintainer)'"
description=$(field Description)
[ "$(printf '%s\n' "$description" | wc -l)" -gt 2 ] || fail "Description without a long text: $description"
if printf '%s\n' "$description" | awk 'length > 80 { found = 1 } END { exit !found }'; then
  fail "Description lines longer than 80 characters"
fi
# A build with stand-in images says so in its summary and its long text; one with the maker's
# images does not.
if [ "$standins" = 1 ]; then
  printf '%s\n' "$description" | head -n 1 | grep -q "(stand-in images)" ||
    fail "the summary of a build with stand-in images does not say so: $(printf '%s\n' "$description" | head -n 1)"
  printf '%s\n' "$description" | grep -q "STAND-IN IMAGES, not the maker's firmware" ||
    fail "the description of a build with stand-in images does not say so: $description"
  printf '%s\n' "$description" | grep -q -- "--simulated-modem" ||
    fail "the description does not name --simulated-modem: $description"
elif printf '%s\n' "$description" | grep -qi "stand-in"; then
  fail "the description of a build with the maker's images speaks of stand-ins: $description"
fi

# Every shared library that a packaged program links (its NEEDED entries, where ldd finds them)
# belongs to a package that Depends names.
dpkg-deb -x "$deb" "$work/root"
depends=$(field Depends)
[ -n "$depends" ] || fail "no Depends"
case ", $depends" in *-dev\ * | *-dev,* | *-dev) fail "Depends names a development package: $depends" ;; esac
for p in "${programs[@]}"; do
  binary="$work/root/usr/bin/$p"
  needed=$(objdump -p "$binary" | awk '$1 == "NEEDED" { print $2 }')
  [ -n "$needed" ] || fail "objdump finds no NEEDED entries in $p"
  for name in $needed; do
    lib=$(ldd "$binary" | awk -v name="$name" '$1 == name && $2 == "=>" { print $3 }')
    [ -n "$lib" ] || { fail "ldd does not find $name, which $p links"; continue; }
    owner=""
    for candidate in "$lib" "/usr$lib" "${lib#/usr}" "$(realpath "$lib")"; do
      owner=$(dpkg -S "$candidate" 2>/dev/null | head -n 1 | cut -d: -f1) && [ -n "$owner" ] && break
    done
    if [ -z "$owner" ]; then
      fail "no package owns $lib, which $p links"
      continue
    fi
    case ", ${depends//|/,}," in
      *", $owner "* | *", $owner,"*) ;;
      *) fail "$p links $lib of $owner, which Depends does not name: $depends" ;;
    esac
  done
done

# The package holds what cmake --install puts under a prefix, moved to /usr.
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 || fail "cmake --install failed"
if ! diff <(cd "$work/prefix" && find . \( -type f -o -type l \) -printf 'usr/%P\n' | sort) \
  <(cd "$work/root" && find . \( -type f -o -type l \) -printf '%P\n' | sort) >"$work/files.diff"; then
  fail "the package's files differ from the installed ones (< installed only, > packaged only):"$'\n'"$(cat "$work/files.diff")"
fi

# The programs as packaged (stripped) run, and find the packaged carriers file.
check_installed_programs "$work/root/usr" "$build/src/cli/tovrel-cli"

finish
