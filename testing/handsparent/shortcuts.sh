#!/bin/sh
# A stand-in for the Shortcuts command: "list" prints the names, "run NAME ..." acts by name.
if [ "$1" = list ]; then
  printf 'Echo\n\n  Flood\t\nSleep\nStubborn\nNoFile\nCutChar\nFail\n'
  exit 0
fi
[ "$1" = run ] || exit 2
name=$2
shift 2
in= out=
while [ $# -gt 0 ]; do
  case $1 in
    --input-path) in=$2; shift 2 ;;
    --output-path) out=$2; shift 2 ;;
    --output-type) shift 2 ;;
    *) exit 2 ;;
  esac
done
case $name in
  Echo) if [ -n "$in" ]; then cat "$in" > "$out"; else printf 'no input' > "$out"; fi ;;
  Flood) head -c 300000 /dev/zero | tr '\0' 'a' ;;
  CutChar) head -c 262143 /dev/zero | tr '\0' 'a'; printf '\303\251' ;;
  Sleep) exec sleep 30 ;;
  Stubborn) trap '' TERM; sleep 30 & wait; sleep 30 ;;
  NoFile) printf 'from stdout' ;;
  Fail) printf 'bad' > "$out"; exit 3 ;;
esac
