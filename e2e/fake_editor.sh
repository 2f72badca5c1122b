#!/bin/sh
# A stand-in editor for the process-level tests. The launcher's environment reaches it, so
# the test picks its behaviour: VK7R_FAKE_DIR names a folder where it reports what it was
# given and reads what to do ("mode", one word; "line", the first line to print). Processes it
# leaves behind on purpose are listed in "strays".
dir=${VK7R_FAKE_DIR:?}
echo $$ >>"$dir/pids"
# Read without starting a process, so that it works under a process limit too.
mode=open
[ -f "$dir/mode" ] && { read -r mode <"$dir/mode" || :; }
address='http://127.0.0.1:9/#AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA'
case $mode in
open)
  # What it was given: arguments, the environment as the system handed it over (the shell
  # keeps its own order), and its open descriptors. The shell itself holds the script open and
  # may keep copies of its standard streams while it redirects; those are left out.
  { printf '%s\n' "$@"; } >"$dir/args"
  tr '\0' '\n' </proc/$$/environ >"$dir/env"
  readlink /proc/$$/fd/0 >"$dir/stdin"
  out=$(readlink /proc/$$/fd/1)
  ls -l /proc/$$/fd >"$dir/fds.raw"
  awk -v self="$0" -v out="$out" '
    NF < 11 { next }
    { key = substr($1, 1, 4) " " $NF }
    NR == FNR { if ($9 == 0 || $9 == 2) std[key] = 1; std["l-wx " out] = 1; next }
    $9 <= 2 || ($NF != self && !(key in std)) { print $9 }
  ' "$dir/fds.raw" "$dir/fds.raw" | sort -n >"$dir/fds"
  printf '%s\r\n' "$address"
  # Stays open until the test writes the status to end with.
  while [ ! -f "$dir/exit" ]; do sleep 0.05; done
  exit "$(cat "$dir/exit")"
  ;;
line) cat "$dir/line" ;;
address)
  # Its address, and then nothing that needs another process.
  printf '%s\n' "$address"
  exec sleep 300
  ;;
many)
  # Its address, then 150,000 files in 150 folders of its own folder; "ready" once written.
  printf '%s\n' "$address"
  perl -e 'my $d = shift; for my $i (1 .. 150) { mkdir "$d/$i" or die "$!\n";
    for my $j (1 .. 1000) { open(my $f, ">", "$d/$i/$j") or die "$!\n"; close $f } }' "${0%/*}"
  : >"$dir/ready"
  ;;
swap)
  # Its address, then its folder moved aside and a link to "victim" (a folder of the test's
  # holding an editor.exe of its own) put in its place; then it exits 1.
  printf '%s\n' "$address"
  mv "${0%/*}" "${0%/*}.moved" && ln -s "$dir/victim" "${0%/*}"
  exit 1
  ;;
terminal-modes)
  # Its address, then the terminal's signal keys and echo turned off; then it exits 1.
  printf '%s\n' "$address"
  stty -isig -echo </dev/tty
  exit 1
  ;;
terminal-foreground)
  # Its address, then its own process group made the terminal's foreground; then it exits 1.
  printf '%s\n' "$address"
  exec perl -e 'use POSIX; open(my $t, "+<", "/dev/tty") or die "/dev/tty: $!\n";
    tcsetpgrp(fileno($t), getpgrp()) or die "tcsetpgrp: $!\n"; exit 1'
  ;;
flood)
  # Its address, then 1 MiB more on its standard output, many times a pipe's buffer;
  # "flooded" once all of it has been taken. Then it stays open as "open" does.
  printf '%s\n' "$address"
  head -c 1048576 /dev/zero
  : >"$dir/flooded"
  while [ ! -f "$dir/exit" ]; do sleep 0.05; done
  exit "$(cat "$dir/exit")"
  ;;
folders)
  # Its address, then two subfolders of its own folder with a file each; then it exits 1.
  printf '%s\n' "$address"
  mkdir "${0%/*}/a" "${0%/*}/b" && : >"${0%/*}/a/file" && : >"${0%/*}/b/file"
  exit 1
  ;;
long) head -c 65536 /dev/zero | tr '\0' a; echo ;;
early) exit 3 ;;
silent) ;;
chatty)
  # A word on the launcher's standard error before the address.
  echo "fake editor: starting" >&2
  printf '%s\n' "$address"
  ;;
leave | leave-silent)
  # Moves into the launcher's process group, out of reach of a signal to its own, then prints
  # its address (or nothing) and stays.
  [ "$mode" = leave ] || address=
  exec perl -e 'use POSIX; setpgid(0, getpgrp(getppid())) or die "setpgid: $!\n"; $| = 1;
    print "$ARGV[0]\n" if $ARGV[0] ne ""; exec "sleep", "60"' "$address"
  ;;
orphan)
  # Leaves a process behind that holds its standard output (not its standard error, which the
  # test reads to its end), and exits without a line.
  sleep 300 2>/dev/null &
  echo $! >>"$dir/strays"
  exit 1
  ;;
orphan-quiet)
  # The same with a process that holds none of its streams, so that its output ends with it.
  sleep 300 >/dev/null 2>&1 &
  echo $! >>"$dir/strays"
  exit 1
  ;;
stray-silent)
  # Starts a process in a session of its own, out of reach of its group, that holds its
  # standard output; prints nothing.
  setsid sleep 300 2>/dev/null &
  echo $! >>"$dir/strays"
  ;;
esac
exec sleep 60
