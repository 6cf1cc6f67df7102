# SPDX-License-Identifier: Apache-2.0
# Sourced by scripts/stage-printer.sh with ZEL_PRINTER_MEASURE=1, after the
# main server has stopped: the figures of docs/printer-app.md for PDF jobs
# drawn for a printer without PDF (a measurement, not a check). For each PDF,
# resolution and setting of zel-enhance a fresh server runs under
# /usr/bin/time -v, prints the one job to the nopdf printer and is shut
# down; the job's time is from submission to completion, the server's peak
# resident memory and CPU time are time's.
echo "== measurements: PDF pages drawn for a printer without PDF ($(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'))"
img2pdf --pagesize A4 -o "$work/photo-a4.pdf" "$top/samples/retina.jpg"
measure_pdf() {
  local label=$1 file=$2 dpi=$3 setting=$4 mport pid start end
  mport=$(free_port)
  /usr/bin/time -v -o "$work/time-$label-$dpi-$setting.txt" "$app" server -o server-port="$mport" \
    -o listen-hostname=127.0.0.1 -o spool-directory="$root/spool" -o log-file="$root/measure-pdf.log" \
    -o log-level=info -o state-file="$root/measure-pdf-$label-$dpi-$setting.state" -o server-options=no-tls &
  pid=$!
  pids+=("$pid")
  wait_for 15 listening "$mport"
  "$app" add -d m -m zel_ipp -v "$nopdf_printer_uri" >/dev/null
  start=$(date +%s.%N)
  PRINTER="ipp://127.0.0.1:$mport/ipp/print/m" print_job "measure-$label-$dpi-$setting" application/pdf "$file" \
    "resolution printer-resolution ${dpi}dpi" "keyword zel-enhance $setting" >/dev/null
  end=$(date +%s.%N)
  "$app" shutdown
  wait "$pid" || true
  printf '  %-6s %4s dpi zel-enhance=%-3s  job %5.2f s   server: peak %6s kB, CPU %s s user + %s s system\n' \
    "$label" "$dpi" "$setting" "$(awk "BEGIN { print $end - $start }")" \
    "$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time-$label-$dpi-$setting.txt")" \
    "$(sed -n 's/.*User time (seconds): //p' "$work/time-$label-$dpi-$setting.txt")" \
    "$(sed -n 's/.*System time (seconds): //p' "$work/time-$label-$dpi-$setting.txt")"
}
for pdf in "photo|$work/photo-a4.pdf" "kinds|$kinds" "text|$work/text.pdf"; do
  IFS='|' read -r label file <<<"$pdf"
  for dpi in 300 600; do
    for setting in off on; do measure_pdf "$label" "$file" "$dpi" "$setting"; done
  done
done
grep -E "Page [0-9]+ \([0-9]+x[0-9]+\) sent unchanged in|images enhanced" "$root/measure-pdf.log" | sed 's/^.*\] /  log: /'
