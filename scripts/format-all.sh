#!/usr/bin/env bash
# Formats every C and C++ file of the project with the pinned .clang-format,
# once, as a commit of its own; from then on scripts/lint.sh holds every
# file to it. Run it on a clean work tree where nobody has work to merge:
#   scripts/format-all.sh
# It makes two commits: the formatting, and .git-blame-ignore-revs naming it,
# so that "git blame" (with blame.ignoreRevsFile set, as below) looks
# through it.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/need-packages.sh
need_packages clang-format
if [ -n "$(git status --porcelain)" ]; then
    echo "format-all: the work tree has changes; commit or stash them first" >&2
    exit 1
fi

git ls-files -- src pxproxy pxhost tests bench include | grep -E '\.(c|cpp|h)$' | xargs clang-format -i
cat >scripts/formatted-files.txt <<'LIST'
# Files held to .clang-format by scripts/lint.sh: "all" is every C and C++
# file of the project.
all
LIST
git add -A
git commit -q -m "Format the tree with the pinned .clang-format

One commit of formatting only, so that the history of every line stays
readable around it: .git-blame-ignore-revs names it. From here on
scripts/lint.sh checks every file."
echo "$(git rev-parse HEAD)  # the one-time formatting" >>.git-blame-ignore-revs
git add .git-blame-ignore-revs
git commit -q -m "Let git blame look through the one-time formatting

git config blame.ignoreRevsFile .git-blame-ignore-revs makes blame skip
it."
git log --oneline -2
