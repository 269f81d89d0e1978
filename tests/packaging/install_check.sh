#!/usr/bin/env bash
# The programs as a user installs them: a build without tests, installed into a scratch
# prefix and packaged as a .deb, unpacked into a scratch root; the build tree is deleted
# and the installed qvnote, run in tmux from a history's directory, shows its help on F1.
# Usage: install_check.sh SOURCE_DIR [JOBS]
set -u
SRC=$(cd "$1" && pwd)
JOBS=${2:-8}
source "$SRC/tests/e2e/tmux_lib.sh"
WORK=$(mktemp -d /tmp/qv-install-XXXXXX)
trap 'tmx_stop; rm -rf "$WORK"' EXIT

BUILD=$WORK/build
PREFIX=$WORK/prefix
ROOT=$WORK/root
VERSION=""
INSTALLED=(bin/qvnote bin/qvrekey bin/qvhist share/qv/QV.HLP share/man/man1/qvnote.1
           share/man/man1/qvrekey.1 share/man/man1/qvhist.1 share/doc/qvtools/LICENSE)

# Configures and builds without tests (GoogleTest not needed), in the default build type,
# installs and packages, both stripped.
build_install_package() {
  cmake -S "$SRC" -B "$BUILD" -DBUILD_TESTING=OFF >"$WORK/log" 2>&1 &&
    cmake --build "$BUILD" -j"$JOBS" >>"$WORK/log" 2>&1 &&
    cmake --install "$BUILD" --prefix "$PREFIX" --strip >>"$WORK/log" 2>&1 &&
    (cd "$BUILD" && cpack -G DEB >>"$WORK/log" 2>&1) || { cat "$WORK/log" >&2; return 1; }
}

only_the_programs_built() {
  [ "$(ls "$BUILD/bin")" = "$(printf '%s\n' QV.HLP qvhist qvnote qvrekey)" ]
}

all_installed() {
  local f
  for f in "${INSTALLED[@]}"; do [ -f "$1/$f" ] || { echo "missing: $f" >&2; return 1; }; done
}

deb_file() { ls "$BUILD"/qvtools_*.deb; }

deb_lists_every_file() {
  local listing f
  listing=$(dpkg-deb -c "$(deb_file)") || return 1
  for f in "${INSTALLED[@]}"; do
    grep -q " \./usr/$f\$" <<<"$listing" || { echo "not in the package: $f" >&2; return 1; }
  done
}

deb_depends_on_ncursesw() { dpkg-deb -f "$(deb_file)" Depends | grep -q "libncursesw6"; }

no_source_path_in() { ! grep -qF "$SRC" "$1"/bin/*; }

# Both programs name the version the package has.
version_answered() {
  local p
  for p in qvnote qvrekey; do [ "$("$1/bin/$p" --version)" = "$p $VERSION" ] || return 1; done
}

man_pages_render_cleanly() {
  local page out
  for page in "$1"/share/man/man1/*.1; do
    out=$(LC_ALL=C.UTF-8 groff -man -ww -z -Tutf8 "$page" 2>&1)
    [ -z "$out" ] || { echo "$page: $out" >&2; return 1; }
  done
}

# The installed qvnote in tmux, in the history's directory: F1 shows the list's help.
help_shown_by() {
  local bin=$1 dir=$WORK/history
  rm -rf "$dir"
  "$bin/qvhist" make "$dir" --events 40 --seed 3 --base HIST.LOG >/dev/null || return 1
  tmx_start "$dir" "$bin/qvnote" HIST.LOG
  tmx_wait_for "*** Top Of Database ***" || return 1
  tmx_keys F1
  tmx_wait_for "[ Help ]" && tmx_wait_for "THE COMMENT LIST" || return 1
  tmx_keys Escape
  tmx_wait_gone "[ Help ]" || return 1
  tmx_keys Escape
  tmx_ended_with 1 || return 1
  tmx_stop
}

test_installed_programs() {
  build_install_package || return 1
  tmx_check "a build without tests builds only the programs" only_the_programs_built
  tmx_check "everything installed into the prefix" all_installed "$PREFIX"
  tmx_check "the .deb lists every file" deb_lists_every_file
  tmx_check "the .deb depends on ncursesw" deb_depends_on_ncursesw
  dpkg-deb -x "$(deb_file)" "$ROOT" || return 1
  VERSION=$(dpkg-deb -f "$(deb_file)" Version)
  rm -rf "$BUILD"
  tmx_check "the build tree is gone" [ ! -e "$BUILD" ]
  tmx_check "no source-tree path in an installed program" no_source_path_in "$PREFIX"
  tmx_check "nor in a program of the .deb" no_source_path_in "$ROOT/usr"
  tmx_check "--version shows the project version" version_answered "$PREFIX"
  tmx_check "the manual pages render without warnings" man_pages_render_cleanly "$PREFIX"
  tmx_check "F1 shows the help of qvnote installed in the prefix" help_shown_by "$PREFIX/bin"
  tmx_check "F1 shows the help of qvnote unpacked from the .deb" help_shown_by "$ROOT/usr/bin"
}

tmx_run_tests test_installed_programs
