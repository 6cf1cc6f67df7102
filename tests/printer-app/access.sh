# SPDX-License-Identifier: Apache-2.0
# Sourced by scripts/stage-printer.sh (its servers, helpers and counters):
# who may do what. Anonymous clients over TCP and user nobody on the local
# socket try to change, pause, disable, add, delete and stop, and to read and
# cancel another user's job: each is refused and its effect checked absent;
# printing stays open. Over TCP an administrator's password is checked by
# PAM: two throwaway users are made for it (one in the admin group lpadmin,
# one not) with the app's PAM service file installed under a name of this
# run's (the server was started with -o auth-service=$pam_service); both are
# removed on exit. Needs root (useradd, runuser); skipped otherwise.

echo "== 9c: administration for administrators only, printing open (at $SECONDS s)"
# ipp_request NAME URI OPERATION [ATTR...]: sends one request (an ATTR is
# "group|syntax name value") and sets ipp_status: successful-ok, or the
# status the request was refused with; ipptool's output in $work/NAME.out.
ipp_request() {
  local name=$1 uri=$2 operation=$3 entry group
  shift 3
  {
    echo "{"
    echo "  NAME \"$name\""
    echo "  OPERATION $operation"
    echo "  GROUP operation-attributes-tag"
    echo "  ATTR charset attributes-charset utf-8"
    echo "  ATTR language attributes-natural-language en"
    echo "  ATTR uri \$uri-kind \$uri"
    echo "  ATTR name requesting-user-name \$requester"
    group=operation-attributes-tag
    for entry in "$@"; do
      if [ "${entry%%|*}" != "$group" ]; then
        group=${entry%%|*}
        echo "  GROUP $group"
      fi
      echo "  ATTR ${entry#*|}"
    done
    echo "  STATUS successful-ok"
    echo "}"
  } | sed "s/\\\$uri-kind/${uri_kind:-printer-uri}/" >"$work/$name.test"
  ${as_user:-} ipptool -tv -T 10 -d requester="${user:-mallory}" "$uri" "$work/$name.test" >"$work/$name.out" 2>&1 || true
  if grep -q '\[PASS\]' "$work/$name.out"; then
    ipp_status=successful-ok
  else
    ipp_status=$(sed -n 's/^ *status-code = \([a-z-]*\).*/\1/p' "$work/$name.out" | head -n 1)
    [ -n "$ipp_status" ] || ipp_status="no answer: $(grep -m1 -v '^ *$' "$work/$name.out" | tail -c 120)"
  fi
}
# expect_status WHAT STATUS: the last request ended with STATUS.
expect_status() {
  if [ "$ipp_status" = "$2" ]; then ok "$1: $2"; else failed "$1: $ipp_status, not $2"; fi
}
printer_state() { attribute "$1" printer-state; }

if [ "$(id -u)" -ne 0 ]; then
  echo "  skipped: the checks of access make users and switch to them, which needs root"
else
  nopdf="$server/ipp/print/nopdf"
  system_uri="$server/ipp/system"
  nopdf_id=$(attribute "$nopdf" printer-id)

  # The local socket: the server's owner and the admin group only.
  mode=$(stat -c '%a %G' "$socket")
  if [ "$mode" = "660 lpadmin" ]; then ok "the local socket is $mode"; else failed "the local socket is $mode, not 660 lpadmin"; fi
  if runuser -u nobody -- /usr/bin/python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' \
      "$socket" 2>"$work/nobody-socket.out"; then
    failed "user nobody opens the local socket"
  else
    ok "user nobody cannot open the local socket: $(tail -n 1 "$work/nobody-socket.out")"
  fi
  socket_uri="$socket_server/ipp/print/nopdf"
  as_user="runuser -u nobody --" ipp_request nobody-set "$socket_uri" Set-Printer-Attributes \
    "printer-attributes-tag|keyword zel-enhance-default off"
  if [ "$ipp_status" != successful-ok ]; then ok "nobody's Set-Printer-Attributes through the socket fails"; else failed "nobody changed a default through the socket"; fi
  if [ "$(attribute "$nopdf" zel-enhance-default)" = on ]; then ok "nopdf's default is still on"; else failed "nobody changed nopdf's default"; fi

  # Anonymous over TCP: refused with 401, asked for credentials; nothing changes.
  # (Cancel-Current-Job is refused the same way, but PAPPL answers "not found"
  # before it asks while no job is printing.)
  anonymous_cases=(
    "set-default|$nopdf|Set-Printer-Attributes|printer-attributes-tag|keyword zel-enhance-default off"
    "pause|$nopdf|Pause-Printer"
    "disable|$nopdf|Disable-Printer"
    "cancel-all|$nopdf|Cancel-Jobs"
    "create-printer|$system_uri|Create-Printer|operation-attributes-tag|keyword printer-service-type print;operation-attributes-tag|text smi2699-device-command zel_ipp;operation-attributes-tag|uri smi2699-device-uri ipp://127.0.0.1:9/ipp/print;printer-attributes-tag|name printer-name evil"
    "delete-printer|$system_uri|Delete-Printer|operation-attributes-tag|integer printer-id $nopdf_id"
    "shutdown|$system_uri|Shutdown-All-Printers"
  )
  for entry in "${anonymous_cases[@]}"; do
    IFS='|' read -r name uri operation rest <<<"$entry"
    attrs=()
    if [ -n "$rest" ]; then
      IFS=';' read -r -a pairs <<<"$rest"
      for pair in "${pairs[@]}"; do attrs+=("$pair"); done
    fi
    kind=printer-uri
    [ "$uri" != "$system_uri" ] || kind=system-uri
    uri_kind=$kind ipp_request "anon-$name" "$uri" "$operation" "${attrs[@]}"
    expect_status "anonymous $operation over TCP is refused" client-error-not-authenticated
  done
  # The effects, absent: the default, the state, acceptance, the printers, the server.
  [ "$(attribute "$nopdf" zel-enhance-default)" = on ] && ok "nopdf's default is still on" || failed "nopdf's default changed"
  [ "$(printer_state "$nopdf")" = idle ] && ok "nopdf is still idle (not paused)" || failed "nopdf is $(printer_state "$nopdf")"
  [ "$(attribute "$nopdf" printer-is-accepting-jobs)" = true ] && ok "nopdf still accepts jobs" || failed "nopdf was disabled"
  [ -z "$(attribute "$server/ipp/print/evil" printer-name)" ] && ok "no printer \"evil\" was added" || failed "printer evil was added"
  [ "$(attribute "$nopdf" printer-id)" = "$nopdf_id" ] && ok "nopdf was not deleted, the server still answers" ||
    failed "nopdf is gone or the server stopped"

  # Another user's job: held, so that it stays.
  cat >"$work/alice-held.test" <<'EOF2'
{
  NAME "Print-Job held"
  OPERATION Print-Job
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR language attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR name requesting-user-name alice
  ATTR name job-name alice-secret-report
  ATTR mimeMediaType document-format image/jpeg
  GROUP job-attributes-tag
  ATTR keyword job-hold-until indefinite
  FILE $filename
  STATUS successful-ok
  DISPLAY job-id
}
EOF2
  ipptool -tv -T 10 -f "$top/samples/retina.jpg" "$nopdf" "$work/alice-held.test" >"$work/alice-held.out" 2>&1 || true
  alice_job=$(sed -n 's/^ *job-id (integer) = //p' "$work/alice-held.out" | head -n 1)
  if [ -z "$alice_job" ]; then
    failed "alice's held job was not accepted"
  else
    ok "anyone prints, no password asked: alice's job $alice_job accepted (held)"
    ipp_request mallory-jobs "$nopdf" Get-Jobs "operation-attributes-tag|keyword which-jobs not-completed" \
      "operation-attributes-tag|keyword requested-attributes job-id,job-name"
    if grep -q "alice-secret-report\|job-id (integer) = $alice_job\$" "$work/mallory-jobs.out"; then
      failed "mallory's Get-Jobs lists alice's job"
    else
      ok "mallory's Get-Jobs does not list alice's job"
    fi
    ipp_request mallory-job "$nopdf" Get-Job-Attributes "operation-attributes-tag|integer job-id $alice_job"
    if grep -q "job-state (enum)" "$work/mallory-job.out" && ! grep -q "alice-secret-report\|job-originating-user-name" "$work/mallory-job.out"; then
      ok "mallory sees the state of alice's job, not its name or owner"
    else
      failed "mallory's Get-Job-Attributes of alice's job: $(grep -c . "$work/mallory-job.out") lines, name shown or no state"
    fi
    ipp_request mallory-cancel "$nopdf" Cancel-Job "operation-attributes-tag|integer job-id $alice_job"
    expect_status "mallory cancelling alice's job" client-error-not-authenticated
    user=alice ipp_request alice-job "$nopdf" Get-Job-Attributes "operation-attributes-tag|integer job-id $alice_job"
    if grep -q "alice-secret-report" "$work/alice-job.out" && grep -q "pending-held" "$work/alice-job.out"; then
      ok "alice sees her job's name, and it is still held"
    else
      failed "alice does not see her held job"
    fi
    user=alice ipp_request alice-cancel "$nopdf" Cancel-Job "operation-attributes-tag|integer job-id $alice_job"
    expect_status "alice cancels her own job" successful-ok
  fi

  # Administrators over TCP: a password checked by PAM, and the admin group.
  pam_file=/etc/pam.d/$pam_service
  admin_user=zel-stage-admin$$
  plain_user=zel-stage-user$$
  install -m 644 "$top/tools/printer-app/zel-printer-app.pam" "$pam_file"
  cleanup_hooks+=("rm -f $pam_file" "userdel $admin_user" "userdel $plain_user")
  useradd -M -N -s /usr/sbin/nologin -G lpadmin "$admin_user"
  useradd -M -N -s /usr/sbin/nologin "$plain_user"
  echo "$admin_user:admin-pw-$$" | chpasswd
  echo "$plain_user:user-pw-$$" | chpasswd
  with_password() { sed "s|^ipp://|ipp://$1@|" <<<"$nopdf"; }
  password_cases=(
    "wrong-password|$admin_user:not-the-password|client-error-not-authenticated"
    "not-admin|$plain_user:user-pw-$$|client-error-forbidden"
    "admin|$admin_user:admin-pw-$$|successful-ok"
  )
  for entry in "${password_cases[@]}"; do
    IFS='|' read -r name credentials expected <<<"$entry"
    ipp_request "pw-$name" "$(with_password "$credentials")" Set-Printer-Attributes \
      "printer-attributes-tag|keyword zel-enhance-default off"
    expect_status "Set-Printer-Attributes as $name" "$expected"
    value=$(attribute "$nopdf" zel-enhance-default)
    if [ "$expected" = successful-ok ]; then
      [ "$value" = off ] && ok "the administrator's change took effect" || failed "the administrator's change did not take effect"
    else
      [ "$value" = on ] && ok "the default is unchanged after $name" || failed "the default changed after $name"
    fi
  done
  ipp_request pw-restore "$(with_password "$admin_user:admin-pw-$$")" Set-Printer-Attributes \
    "printer-attributes-tag|keyword zel-enhance-default on"
  expect_status "the administrator sets the default back" successful-ok

  # What the printer says of it: no authentication for the printer's URI
  # (printing asks for none), no TLS on this no-tls server.
  for name in uri-authentication-supported uri-security-supported; do
    value=$(attribute "$nopdf" "$name")
    [ "$value" = none ] && ok "$name = $value" || failed "$name = $value, not none"
  done
fi
echo "  (9b and 9c done at $SECONDS s)"
