#!/usr/bin/env bash
# Installs the build into a staging directory (DESTDIR, no root needed) and
# runs the installed programs from outside the source and build trees: they
# must find their demo models in <prefix>/share/plumaris/demo and nothing of
# the tree they were built in. Installed with the prefix ~/.local, the demo
# models stay out of the user's own variant directories.
#   install_test.sh BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail
build=$(realpath "$1") source=$(realpath "$2") version=$3
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null
usr=$stage/usr
cd "$stage"
export HOME=$stage/home XDG_DATA_HOME= OMP_NUM_THREADS=1 PLUMARIS_THREADS=1
mkdir -p "$HOME"

for f in bin/plumaris bin/plumaris-cli bin/plumaris-train share/applications/plumaris.desktop \
         share/icons/hicolor/scalable/apps/plumaris.svg share/metainfo/plumaris.metainfo.xml \
         share/man/man1/plumaris.1.gz share/man/man1/plumaris-cli.1.gz share/man/man1/plumaris-train.1.gz \
         share/doc/plumaris/copyright share/doc/plumaris/changelog.gz \
         share/plumaris/demo/model/config.json share/plumaris/demo/model/vocab.txt \
         share/plumaris/demo/poemmodel/model.safetensors share/plumaris/demo/poemmodel/LICENSE.chinese-poetry; do
  [[ -f $usr/$f ]] || fail "$f is not installed"
done

# No path into the build or source tree is baked into the executables.
for exe in "$usr"/bin/*; do
  readelf -d "$exe" | grep -E 'R(UN)?PATH' | grep -qE "$build|$source" && fail "$exe keeps a path into the tree"
  [[ $("$exe" --version) == "$(basename "$exe") $version" ]] || fail "$exe --version"
done

# The command-line tool with the installed demo model.
out=$("$usr/bin/plumaris-cli" generate --model "$usr/share/plumaris/demo/poemmodel" --prompt 春风 --length 20 --samples 1 --seed 1 --threads 1)
grep -q "SAMPLE 1" <<<"$out" || fail "plumaris-cli generate wrote: $out"
grep -q "春风" <<<"$out" || fail "the sample does not continue the prompt: $out"

# The window, offscreen, loads the installed variant 0 and keeps running
# until stopped. Without that variant it opens with one that loads (对联),
# naming where it looked for 散文; without any it stops at once.
export QT_QPA_PLATFORM=offscreen
status=0
timeout 5 "$usr/bin/plumaris" >/dev/null 2>"$stage/window.err" || status=$?
[[ $status == 124 ]] || fail "the installed window ended with status $status: $(cat "$stage/window.err")"
mv "$usr/share/plumaris/demo/model" "$usr/share/plumaris/demo/model.away"
status=0
timeout 5 "$usr/bin/plumaris" >/dev/null 2>"$stage/window.err" || status=$?
[[ $status == 124 ]] || fail "the window without its first variant ended with status $status: $(cat "$stage/window.err")"
grep -q "$usr/share/plumaris/demo/model/vocab.txt" "$stage/window.err" || fail "the window looked elsewhere: $(cat "$stage/window.err")"
grep -q "opens with 对联" "$stage/window.err" || fail "the window did not open with 对联: $(cat "$stage/window.err")"
mv "$usr/share/plumaris/demo/poemmodel" "$usr/share/plumaris/demo/poemmodel.away"
status=0
timeout 300 "$usr/bin/plumaris" >/dev/null 2>"$stage/window.err" || status=$?
[[ $status == 1 ]] || fail "the window without any variant ended with status $status"
grep -q "$usr/share/plumaris/demo/model/vocab.txt" "$stage/window.err" || fail "the window looked elsewhere: $(cat "$stage/window.err")"
mv "$usr/share/plumaris/demo/poemmodel.away" "$usr/share/plumaris/demo/poemmodel"

# Into the user's own prefix: the demo models go apart from the variant
# directories of the user's data directory (~/.local/share/plumaris), which
# stay free for pull and plumaris-train, and the programs still find them.
userprefix=$HOME/.local
cmake --install "$build" --prefix "$userprefix" >/dev/null
for v in model poemmodel; do
  [[ -e $userprefix/share/plumaris/$v ]] && fail "the demo model $v was installed as the user's own variant"
  [[ -f $userprefix/share/plumaris/demo/$v/config.json ]] || fail "the demo model $v is not in $userprefix/share/plumaris/demo"
done
listing=$("$userprefix/bin/plumaris-cli" models)
grep -q "directory: $userprefix/share/plumaris/demo/model/" <<<"$listing" || fail "plumaris-cli models: $listing"
grep -q "directory: $userprefix/share/plumaris/demo/poemmodel/" <<<"$listing" || fail "plumaris-cli models: $listing"

# Desktop entry and AppStream metadata, when the validators are installed.
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$usr/share/applications/plumaris.desktop" || fail "desktop entry"
fi
if command -v appstreamcli >/dev/null; then
  report=$(appstreamcli validate --no-net "$usr/share/metainfo/plumaris.metainfo.xml" || true)
  grep -q '^E:' <<<"$report" && fail "metainfo: $report"
fi
echo "installed programs work from $stage"
