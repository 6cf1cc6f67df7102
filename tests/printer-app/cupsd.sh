# SPDX-License-Identifier: Apache-2.0
# Sourced by scripts/stage-printer.sh: a private cupsd on the loopback
# address, with its own configuration, spool, state and logs in $root/cups,
# for queues made as a desktop makes them (`lpadmin -m everywhere`).
#   start_cupsd          starts it; sets CUPS_SERVER for lp, lpadmin, lpstat
#   cups_queue NAME URI  a driverless queue to URI, enabled
#   lp_job QUEUE NAME FILE [lp options...]
#                        prints FILE with lp as job NAME and waits until cupsd
#                        has finished it (wait_job: sets job_state and
#                        job_message)
# cupsd runs its filters as lp, so its folders (and the way to them) are
# open to that user; it is stopped by its id with the stage's other servers.

start_cupsd() {
  local cups=$root/cups cport
  ensure_packages cups-daemon cups-client
  chmod 755 "$root"
  mkdir -p "$cups"/{conf/ppd,spool/tmp,cache,state,log}
  chown root:lp "$cups"/spool "$cups"/spool/tmp "$cups"/cache "$cups"/state "$cups"/log
  chmod 770 "$cups"/spool "$cups"/spool/tmp "$cups"/cache "$cups"/state "$cups"/log
  cat >"$cups/conf/cups-files.conf" <<EOC
User lp
Group lp
SystemGroup root
Sandboxing Relaxed
ServerRoot $cups/conf
RequestRoot $cups/spool
TempDir $cups/spool/tmp
CacheDir $cups/cache
StateDir $cups/state
ErrorLog $cups/log/error_log
AccessLog $cups/log/access_log
PageLog $cups/log/page_log
Printcap $cups/state/printcap
EOC
  cport=$(free_port)
  cat >"$cups/conf/cupsd.conf" <<EOC
Listen 127.0.0.1:$cport
LogLevel debug
MaxLogSize 0
HostNameLookups Off
Browsing No
BrowseLocalProtocols none
WebInterface No
DefaultAuthType None
JobRetryLimit 0
PreserveJobFiles No
PreserveJobHistory Yes
<Location />
  Order allow,deny
  Allow 127.0.0.1
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
EOC
  /usr/sbin/cupsd -f -c "$cups/conf/cupsd.conf" -s "$cups/conf/cups-files.conf" >"$cups/log/cupsd.out" 2>&1 &
  cupsd_pid=$!
  pids+=("$cupsd_pid")
  export CUPS_SERVER="127.0.0.1:$cport"
  cupsd_answers() { lpstat -r 2>/dev/null | grep -q 'is running'; }
  wait_for 15 cupsd_answers || { cat "$cups/log/cupsd.out" >&2; echo "stage-printer: cupsd did not start" >&2; return 1; }
  echo "cupsd (pid $cupsd_pid) listens on 127.0.0.1:$cport"
}

cups_queue() {
  lpadmin -p "$1" -E -v "$2" -m everywhere 2>&1 | grep -vi deprecat || true
}

lp_job() {
  local queue=$1 name=$2 file=$3 id
  shift 3
  id=$(lp -d "$queue" -t "$name" "$@" "$file" | sed -n 's/^request id is [^ ]*-\([0-9]*\) .*/\1/p')
  job_state=""
  if [ -z "$id" ]; then
    echo "  lp job $name: not accepted"
    return 0
  fi
  wait_job "ipp://$CUPS_SERVER/printers/$queue" "$id" "$name (lp, $queue)"
}
