# The figures both benchmarks read the same way; bench/run and
# bench/fastcgi/run source this file.

# ratio A B: A over B to two places, or "-" when B is zero or missing (a
# cell that was not measured), which no target meets.
ratio() { awk -v a="${1:-0}" -v b="${2:-0}" 'BEGIN { if (b + 0 == 0) print "-"; else printf "%.2f", a / b }'; }

# Peak memory is the kernel's high-water mark of a process's resident set,
# in KiB: VmHWM in /proc/PID/status while the process runs. A process tree
# (a responder's processes, fcgiwrap's, php-fpm's children) is read process
# by process, since the targets bound each process: the benchmarks take the
# largest, and the growth of each one.
#
# peak_kib PID: that process's VmHWM, 0 once it has ended.
peak_kib() {
  local kib
  kib=$(awk '/^VmHWM:/ { print $2 }' "/proc/$1/status" 2>/dev/null)
  echo "${kib:-0}"
}

# peak_kib_at_exit PROGRAM [NAME=VALUE...]: the VmHWM of a process that
# ends by itself (a CGI program), run with only those variables, as it
# stood when it ended: /proc loses it then, so it is the maximum resident
# set the kernel reports to the parent (the same counter), through
# /usr/bin/time, which runs PROGRAM itself so that nothing else is counted.
# Its standard output goes to a pipe that is drained, as a web server
# reads a page; standard input is the caller's.
peak_kib_at_exit() {
  local file
  file=$(mktemp)
  { env -i "${@:2}" /usr/bin/time -f %M -o "$file" "$1" || true; } | cat >/dev/null
  tail -n 1 "$file"
  rm -f "$file"
}
