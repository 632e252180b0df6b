#!/usr/bin/env bash
# The Debian package's version for a commit (default HEAD): the project version, then the
# commit's date (UTC), how many commits lead to it and its hash, e.g.
# 0.9.0+git20270102.184.ge2f7d4b. dpkg orders these by date, then by count, so every later
# commit of the branch gets a greater version. Outside a git checkout: the project version.
# Usage: scripts/package-version.sh <project version> [commit]
set -euo pipefail
version=$1
commit=${2:-HEAD}
cd "$(dirname "$0")/.."
if ! git rev-parse --verify --quiet "$commit^{commit}" >/dev/null 2>&1; then
  echo "$version"
  exit 0
fi
date=$(TZ=UTC git log -1 --format=%cd --date=format-local:%Y%m%d "$commit")
count=$(git rev-list --count "$commit")
hash=$(git rev-parse --short=7 "$commit")
echo "$version+git$date.$count.g$hash"
