#!/bin/sh
# A scripted analyzer command for the tests:  analyzer_stub.sh DIR
# Keeps each request byte for byte in DIR as probe.request or
# analyze.request (the probe is the one exact probe text). Then, for that
# operation OP: prints DIR/OP.reply when it exists; sleeps DIR/OP.sleep
# seconds when that exists, and otherwise exits with the code in
# DIR/OP.exit (0 without). With DIR/analyze.noread, once probed, it
# answers the analyze request without reading it.
dir=$1
if [ -f "$dir/analyze.noread" ] && [ -f "$dir/probe.request" ]; then
  op=analyze
else
  cat >"$dir/request.tmp"
  if [ "$(cat "$dir/request.tmp")" = '{"tessor_analyzer":1,"op":"probe"}' ]; then op=probe; else op=analyze; fi
  mv "$dir/request.tmp" "$dir/$op.request"
fi
[ -f "$dir/$op.reply" ] && cat "$dir/$op.reply"
# exec: a kill at the deadline must leave no sleeping grandchild behind.
[ -f "$dir/$op.sleep" ] && exec sleep "$(cat "$dir/$op.sleep")"
exit "$(cat "$dir/$op.exit" 2>/dev/null || echo 0)"
