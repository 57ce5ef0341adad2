#!/usr/bin/env bash
# Builds the locales that give Wine the ANSI code pages 932 and 1251 with
# UTF-8 on the Unix side, into a folder of the caller's, for LOCPATH: the
# machine's own locales stay as they are. Wine takes its code page from the
# locale's name, the host's character set from the locale itself.
#   locales.sh DIR    makes DIR/ja_JP.UTF-8 (932) and DIR/ru_RU.UTF-8 (1251)
set -u
dir=${1:?usage: locales.sh DIR}
mkdir -p "$dir" || exit 1
for locale in ja_JP ru_RU; do
    [ -f "$dir/$locale.UTF-8/LC_CTYPE" ] && continue
    timeout 120 localedef -i "$locale" -f UTF-8 "$dir/$locale.UTF-8" ||
        { echo "localedef could not make $locale.UTF-8 (package locales)" >&2; exit 1; }
done
