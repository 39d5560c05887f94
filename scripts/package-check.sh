#!/usr/bin/env bash
# The Debian package as a user gets it: built by `make package`, its
# contents and Depends inspected, installed with apt-get, the installed
# tavrelle-cli converting a generated clip, the manual pages, completion and
# AppStream metadata checked, and the package removed again.
#   scripts/package-check.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
cd "$here"

as_root=()
[[ $(id -u) -eq 0 ]] || as_root=(sudo)
fail() {
  echo "package check: $*" >&2
  exit 1
}

make package BUILD="$build"
version=$(sed -n 's/^project(Tavrelle VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb=$(realpath "$build/tavrelle_${version}_$(dpkg --print-architecture).deb")
[[ -f $deb ]] || fail "no package $deb"

depends=$(dpkg-deb -f "$deb" Depends)
for library in libavcodec59 libavformat59 libavfilter8 libswscale6 libswresample4 libavutil57 \
  libqt6widgets6 qt6-qpa-plugins; do
  [[ $depends == *"$library"* ]] || fail "Depends lacks $library: $depends"
done
contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
for path in ./usr/bin/tavrelle ./usr/bin/tavrelle-cli ./usr/lib/tavrelle/tavrelle \
  ./usr/lib/tavrelle/tavrelle-cli ./usr/lib/tavrelle/help.html ./usr/lib/tavrelle/lib/libmyutil.so \
  ./usr/lib/tavrelle/lib/libavcodec.so.59 ./usr/share/man/man1/tavrelle-cli.1.gz \
  ./usr/share/man/man1/tavrelle.1.gz ./usr/share/bash-completion/completions/tavrelle-cli \
  ./usr/share/zsh/vendor-completions/_tavrelle-cli \
  ./usr/share/metainfo/org.tavrelle.Tavrelle.metainfo.xml \
  ./usr/share/applications/tavrelle.desktop ./usr/share/icons/hicolor/scalable/apps/tavrelle.svg; do
  grep -qx -- "$path" <<<"$contents" || fail "the package lacks $path"
done

work=$(mktemp -d)
remove() {
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get remove -y -q tavrelle >/dev/null || true
  rm -rf "$work"
}
trap remove EXIT
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -q --no-install-recommends "$deb"

[[ $(/usr/bin/tavrelle-cli --version) == "tavrelle-cli $version" ]] || fail "tavrelle-cli --version"
[[ $(/usr/bin/tavrelle --version) == "tavrelle $version" ]] || fail "tavrelle --version"
"$build/bin/tavrelle-mkmedia" mkv "$work/clip.mkv" --duration 1 --size 320x240 >/dev/null
(cd "$work" && /usr/bin/tavrelle-cli convert --profile mp4-h264 --out "$work/out" clip.mkv)
output=$(find "$work/out" -name '*.mp4')
[[ -n $output ]] || fail "the installed tavrelle-cli wrote no output"
facts=$(/usr/bin/tavrelle-cli probe "$output")
[[ $facts == *'"VideoStreamCount":1'* && $facts == *'"AudioStreamCount":1'* ]] ||
  fail "the output lacks its streams: $facts"

for page in tavrelle-cli tavrelle; do
  [[ $(man -w "$page") == /usr/share/man/man1/$page.1.gz ]] || fail "man finds no $page page"
  warnings=$(zcat "/usr/share/man/man1/$page.1.gz" | groff -man -ww -z 2>&1)
  [[ -z $warnings ]] || fail "the $page page: $warnings"
done
# The bash completion as installed: profile keys and the flags of convert.
completions=$(bash -c '
  source /usr/share/bash-completion/completions/tavrelle-cli
  COMP_WORDS=(tavrelle-cli convert --profile mp4-); COMP_CWORD=3; _tavrelle_cli
  echo "${COMPREPLY[*]}"
  COMP_WORDS=(tavrelle-cli convert --lou); COMP_CWORD=2; _tavrelle_cli
  echo "${COMPREPLY[*]}"')
[[ $completions == *mp4-h264*mp4-hevc*--loudness* ]] || fail "bash completion gave: $completions"
zsh -n /usr/share/zsh/vendor-completions/_tavrelle-cli || fail "the zsh completion does not parse"
appstreamcli validate --no-net /usr/share/metainfo/org.tavrelle.Tavrelle.metainfo.xml

remove
trap - EXIT
[[ ! -e /usr/bin/tavrelle-cli ]] || fail "tavrelle-cli stays after the package was removed"
echo "package check: $(basename "$deb") installs, converts and is removed cleanly"
