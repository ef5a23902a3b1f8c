#!/bin/sh
# ippeveprinter runs this once per job with the spooled document. It keeps
# the document and the job's IPP attributes in DIR/out, and plays a printer
# out of cards (DIR/hold names the reason) or one that botches the next
# job (DIR/fail).
dir=$(dirname "$0")
if [ -e "$dir/fail" ]; then
  rm -f "$dir/fail"
  echo "ERROR: Karte verklemmt" >&2
  exit 1
fi
if [ -e "$dir/hold" ]; then
  reason=$(cat "$dir/hold")
  echo "STATE: +$reason" >&2
  while [ -e "$dir/hold" ]; do sleep 0.05; done
  echo "STATE: -$reason" >&2
fi
env | grep '^IPP_' | sort > "$dir/out/.$IPP_JOB_ID.env"
cp "$1" "$dir/out/.$IPP_JOB_ID.pdf"
mv "$dir/out/.$IPP_JOB_ID.env" "$dir/out/$IPP_JOB_ID.env"
mv "$dir/out/.$IPP_JOB_ID.pdf" "$dir/out/$IPP_JOB_ID.pdf"
exit 0
