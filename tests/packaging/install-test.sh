#!/usr/bin/env bash
# cmake --install into a temporary prefix: exactly the expected files; programs that run from
# there, find their libraries and the installed Carriers.ini, and reach each other; a valid
# desktop entry with its icons; manual pages that render without a warning and name every
# option that the programs' --help lists, the wizard's every interface of the update.
#   install-test.sh BUILD_DIR SOURCE_DIR "PROGRAM;PROGRAM..."
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
build=$1 source=$2
IFS=';' read -r -a programs <<<"$3"
has_wizard=0
for p in "${programs[@]}"; do [ "$p" = tovrel ] && has_wizard=1; done

prefix="$work/prefix"
if ! cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  fail "cmake --install failed"
  finish
fi

# Exactly these files: nothing missing, nothing installed by accident. The desktop entry and the
# icons come with the wizard only: without it there is nothing for them to start.
icon_sizes=(16 24 32 48 64 128 256)
expected=(share/tovrel/Carriers.ini share/doc/tovrel/README.md)
for p in "${programs[@]}"; do expected+=("bin/$p" "share/man/man1/$p.1.gz"); done
if [ $has_wizard = 1 ]; then
  expected+=(share/applications/tovrel.desktop share/icons/hicolor/scalable/apps/tovrel.svg)
  for s in "${icon_sizes[@]}"; do expected+=("share/icons/hicolor/${s}x${s}/apps/tovrel.png"); done
fi
if ! diff <(printf '%s\n' "${expected[@]}" | sort) \
  <(cd "$prefix" && find . \( -type f -o -type l \) -printf '%P\n' | sort) >"$work/files.diff"; then
  fail "the installed files differ from the expected ones (< missing, > not expected):"$'\n'"$(cat "$work/files.diff")"
fi

for p in "${programs[@]}"; do
  [ -x "$prefix/bin/$p" ] || fail "bin/$p is not executable"
  if ldd "$prefix/bin/$p" 2>&1 | grep -q 'not found'; then
    fail "bin/$p misses libraries: $(ldd "$prefix/bin/$p" 2>&1 | grep 'not found')"
  fi
done
check_installed_programs "$prefix" "$build/src/cli/tovrel-cli"

# The installed programs against each other: the simulated modem identifies itself to tovrel-cli.
"$prefix/bin/tovrel-modem-sim" --ota 127.0.0.1:0 --ready-file "$work/sim.ready" 2>"$work/sim.log" &
started_pids+=($!)
if wait_for_line "$work/sim.ready" 30; then
  address=$(head -n 1 "$work/sim.ready")
  if ! identified=$("$prefix/bin/tovrel-cli" identify --interface IP --address "$address" --json \
    2>"$work/identify.err"); then
    fail "tovrel-cli identify against the installed simulator failed: $identified $(cat "$work/identify.err")"
  fi
  case "$identified" in
    *'"product":"Halcyx EV-DO+"'* | *'"product": "Halcyx EV-DO+"'*) ;;
    *) fail "tovrel-cli identify did not show the simulator's product: $identified" ;;
  esac
else
  fail "the installed tovrel-modem-sim did not get ready: $(cat "$work/sim.log")"
fi

# An installed program writes nothing beside itself. From a prefix that cannot be written (and
# whose files are compared again afterwards, for a user such as root who may write anyway), a
# serial update that the simulated modem refuses (foreign hardware) changes the port setting:
# the program INI and the update log are in the user's folders, as `settings` says.
chmod -R a-w "$prefix"
config_ini="$XDG_CONFIG_HOME/Tarvex/tovrel.ini"
state_log="$XDG_STATE_HOME/Tarvex/tovrel.log"
head -c 4096 /dev/zero | tr '\0' 'Z' >"$work/zepra.bin"
"$prefix/bin/tovrel-modem-sim" --serial "$work/tty" --reset \
  --hardware-id 0d140100000300000000000000000000 --ready-file "$work/serial.ready" \
  2>"$work/serial-sim.log" &
started_pids+=($!)
if wait_for_line "$work/serial.ready" 30; then
  port=$(head -n 1 "$work/serial.ready")
  status=0
  "$prefix/bin/tovrel-cli" update --interface Boot --port "$port" --zepra "$work/zepra.bin" \
    >"$work/update.out" 2>"$work/update.err" || status=$?
  [ $status = 4 ] || fail "the refused serial update ended with $status, not 4: $(cat "$work/update.err")"
  grep -qxF "Interface=$port" "$config_ini" 2>/dev/null ||
    fail "the update did not keep its port in $config_ini: $(cat "$config_ini" 2>&1)"
  grep -qF "HardwareRev:     0d140100000300000000000000000000" "$state_log" 2>/dev/null ||
    fail "the update did not log to $state_log: $(cat "$state_log" 2>&1)"
else
  fail "the installed tovrel-modem-sim --serial did not get ready: $(cat "$work/serial-sim.log")"
fi
if shown=$("$prefix/bin/tovrel-cli" settings --json 2>"$work/settings.err"); then
  for file in "\"programIni\": \"$config_ini\"" "\"logFile\": \"$state_log\"" \
    "\"commonSettings\": \"$XDG_CONFIG_HOME/Tarvex/Common.ini\""; do
    grep -qF -- "$file" <<<"$shown" || fail "tovrel-cli settings does not show $file: $shown"
  done
else
  fail "tovrel-cli settings failed: $(cat "$work/settings.err")"
fi
if ! diff <(printf '%s\n' "${expected[@]}" | sort) \
  <(cd "$prefix" && find . \( -type f -o -type l \) -printf '%P\n' | sort) >"$work/after.diff"; then
  fail "the programs wrote into the prefix (> not installed):"$'\n'"$(cat "$work/after.diff")"
fi
chmod -R u+w "$prefix"

# The desktop entry: valid, and starting an installed program with the installed icon. Without
# the wizard the source file is still checked.
entry="$source/packaging/tovrel.desktop"
[ $has_wizard = 1 ] && entry="$prefix/share/applications/tovrel.desktop"
if ! validated=$(desktop-file-validate "$entry" 2>&1) || [ -n "$validated" ]; then
  fail "desktop-file-validate $entry: $validated"
fi
icon=$(sed -n 's/^Icon=//p' "$entry")
[ "$icon" = tovrel ] || fail "the desktop entry names the icon '$icon', the icon installed is tovrel"
while read -r program _; do
  [ "$program" = tovrel ] || fail "the desktop entry starts '$program', not the wizard tovrel"
  if [ $has_wizard = 1 ] && [ ! -x "$prefix/bin/$program" ]; then
    fail "the desktop entry starts $program, which is not installed"
  fi
done < <(sed -n 's/^Exec=//p' "$entry")

# Each PNG is as large as the folder it sits in says (the installed ones, else the source ones).
png_size() {
  od -An -tu1 -j16 -N8 "$1" |
    awk '{ printf "%dx%d", $1 * 16777216 + $2 * 65536 + $3 * 256 + $4, $5 * 16777216 + $6 * 65536 + $7 * 256 + $8 }'
}
for s in "${icon_sizes[@]}"; do
  png="$source/packaging/icons/tovrel-$s.png"
  [ $has_wizard = 1 ] && png="$prefix/share/icons/hicolor/${s}x${s}/apps/tovrel.png"
  [ "$(od -An -tx1 -N8 "$png" | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "$png is no PNG"
  [ "$(png_size "$png")" = "${s}x${s}" ] || fail "$png is $(png_size "$png"), not ${s}x${s}"
done

# Manual pages: rendered by man without a warning, under the program's name, and naming every
# option that the program's --help (and each command's or mode's) lists.
options_of() { "$@" --help 2>/dev/null | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u; }
for p in "${programs[@]}"; do
  page="$prefix/share/man/man1/$p.1.gz"
  [ -f "$page" ] || continue
  if ! MANWIDTH=100 man --warnings -l "$page" >"$work/$p.txt" 2>"$work/$p.warnings"; then
    fail "man -l $page failed: $(cat "$work/$p.warnings")"
  fi
  [ -s "$work/$p.warnings" ] && fail "man -l $page warns:"$'\n'"$(cat "$work/$p.warnings")"
  grep -Eq "^ +$p - " "$work/$p.txt" || fail "$page has no NAME line for $p"

  zcat "$page" | sed 's/\\-/-/g' >"$work/$p.roff"
  helps=()
  case "$p" in
    tovrel) helps=("$prefix/bin/tovrel") ;;
    tovrel-cli)
      helps=("$prefix/bin/tovrel-cli")
      while read -r command _; do
        helps+=("$prefix/bin/tovrel-cli $command")
      done < <("$prefix/bin/tovrel-cli" --help | sed -n '/^Subcommands:/,/^$/p' | sed '1d;/^$/d')
      ;;
    tovrel-modem-sim)
      helps=("$prefix/bin/tovrel-modem-sim" "$prefix/bin/tovrel-modem-sim --serial $work/tty"
        "$prefix/bin/tovrel-modem-sim --ppp $work/tty")
      ;;
  esac
  for help in "${helps[@]}"; do
    # shellcheck disable=SC2086  # the command and its words
    listed=$(options_of $help)
    [ -n "$listed" ] || fail "'$help --help' lists no options"
    for option in $listed; do
      grep -qE -- "(^|[^a-z0-9-])$option([^a-z0-9-]|\$)" "$work/$p.roff" || fail "$p.1 does not describe $option of '$help'"
    done
  done
done

# Both front-ends offer the same interfaces: the wizard's page describes each one that the
# command line's update takes.
if [ $has_wizard = 1 ] && [ -f "$work/tovrel.roff" ]; then
  interfaces=$("$prefix/bin/tovrel-cli" update --help |
    sed -n 's/.*--interface TEXT:{\([^}]*\)}.*/\1/p' | tr ',' ' ')
  [ -n "$interfaces" ] || fail "'tovrel-cli update --help' lists no interfaces"
  for i in $interfaces; do
    grep -qx "\.B $i" "$work/tovrel.roff" || fail "tovrel.1 does not describe the $i interface"
  done
fi

finish
