#!/usr/bin/env bash
# Builds the compression benchmark corpus (about 30 MB) from what a Debian system carries:
#   text.txt     6 MiB  plain-text documentation and licences (/usr/share/doc, common-licenses, perl pods)
#   source.txt   6 MiB  C and C++ headers (/usr/include)
#   elf.bin      8 MiB  ELF executables (/usr/bin)
#   doc.tar      6 MiB  the start of a tar of /usr/share/doc (mostly gzip-compressed files)
#   zeros.bin    2 MiB  zero bytes
#   random.bin   2 MiB  random bytes
# Files are taken in name order, so the corpus only changes when the installed packages do.
# Usage: make_corpus.sh [DIR]   (default build/corpus)
# No pipefail: the producers of file lists are cut short by SIGPIPE once a file is full.
set -eu
dir=${1:-build/corpus}
mkdir -p "$dir"
MiB=$((1024 * 1024))

# Concatenates the files named on stdin into $1 until it holds $2 bytes.
fill() {
  local out=$1 want=$2
  : >"$out"
  while IFS= read -r f; do
    [ -f "$f" ] && [ -r "$f" ] || continue
    cat "$f" >>"$out" 2>/dev/null || true
    [ "$(stat -c %s "$out")" -ge "$want" ] && break
  done
  if [ "$(stat -c %s "$out")" -gt "$want" ]; then truncate -s "$want" "$out"; fi
}

text_files() {
  {
    find /usr/share/common-licenses -type f
    find /usr/share/doc -type f \( -name '*.txt' -o -name '*.md' -o -name '*.rst' -o -name 'README*' \
      -o -name 'copyright' -o -name 'NEWS' -o -name 'AUTHORS' -o -name 'THANKS' \) ! -name '*.gz'
    find /usr/share/perl /usr/share/perl5 -type f -name '*.pod' 2>/dev/null
  } | LC_ALL=C sort | while IFS= read -r f; do
    # Plain text only: grep -I treats a file with a zero byte as binary.
    grep -Iq . "$f" 2>/dev/null && printf '%s\n' "$f"
  done
}

text_files | fill "$dir/text.txt" $((6 * MiB))
find /usr/include -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.hh' -o -name '*.tcc' \) |
  LC_ALL=C sort | fill "$dir/source.txt" $((6 * MiB))
find /usr/bin -maxdepth 1 -type f | LC_ALL=C sort | while IFS= read -r f; do
  [ "$(head -c 4 "$f" 2>/dev/null | od -An -tx1 | tr -d ' ')" = 7f454c46 ] && printf '%s\n' "$f"
done | fill "$dir/elf.bin" $((8 * MiB))
tar --sort=name -cf - -C /usr/share doc 2>/dev/null | head -c $((6 * MiB)) >"$dir/doc.tar"
head -c $((2 * MiB)) /dev/zero >"$dir/zeros.bin"
head -c $((2 * MiB)) /dev/urandom >"$dir/random.bin"

for f in text.txt source.txt elf.bin doc.tar zeros.bin random.bin; do
  printf '%-11s %9d bytes\n' "$f" "$(stat -c %s "$dir/$f")"
done
