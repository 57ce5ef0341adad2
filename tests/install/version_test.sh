#!/usr/bin/env bash
# The project's version and the newest entry of the changelog agree.
#   version_test.sh PROJECT_VERSION CHANGELOG
set -u
version=$1 changelog=$2
newest=$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' "$changelog")
[ "$newest" = "$version" ] || { echo "FAIL: the project is $version, the changelog's newest entry $newest"; exit 1; }
echo "version $version"
