# SPDX-License-Identifier: Apache-2.0
# Sourced by scripts/stage-printer.sh after its table of advertised values
# (the function `attribute` and the printers "real" and "gone" are its own):
# attributes a client takes at their word.
echo "== 0b: attributes a client relies on"
# answers URL: the web server answers URL with 200.
answers_http() {
  /usr/bin/python3 -c 'import sys, urllib.request; sys.exit(urllib.request.urlopen(sys.argv[1], timeout=10).status != 200)' "$1" 2>/dev/null
}
supply_uri=$(attribute "$printer" printer-supply-info-uri)
if [ -n "$supply_uri" ] && answers_http "$supply_uri"; then
  ok "printer-supply-info-uri $supply_uri answers"
else
  failed "printer-supply-info-uri ${supply_uri:-(none)} does not answer"
fi
# One table: printer, attribute, expected value (a server started with
# cups-job-options=yes; borderless media only where the real printer takes
# 0 for every margin: ippeveprinter 2.4.2 in colour does for the left and
# right margins alone, and a printer that does not answer is taken to have
# margins).
attribute_cases=(
  "real|printer-mandatory-job-attributes|zel-enhance,print-scaling"
  "real|orientation-requested-default|none"
  "real|media-left-margin-supported|423"
  "gone|media-left-margin-supported|423"
)
for entry in "${attribute_cases[@]}"; do
  IFS='|' read -r queue name expected <<<"$entry"
  got=$(attribute "$server/ipp/print/$queue" "$name")
  if [ "$got" = "$expected" ]; then ok "$queue advertises $name = $got"; else failed "$queue advertises $name = ${got:-nothing}, not $expected"; fi
done
# A size limit of 0-0 reads as "nothing of this format".
for name in jpeg-k-octets-supported pdf-k-octets-supported job-k-octets-supported; do
  got=$(attribute "$printer" "$name")
  case $got in
    "" | 0-0) failed "real advertises $name = ${got:-nothing}" ;;
    *) ok "real advertises $name = $got" ;;
  esac
done
# What a client may send, and what the device ID says: formats clients know,
# nothing of the app's own.
for name in document-format-supported printer-device-id; do
  got=$(attribute "$printer" "$name")
  stray=$(tr ',;' '\n\n' <<<"$got" | grep -v -x -E 'application/(octet-stream|pdf)|image/(jpeg|png|pwg-raster|urf)|(MFG|MDL|CMD):.*|PDF|JPEG|PNG|PWGRaster|URF|' || true)
  if [ -n "$got" ] && [ -z "$stray" ]; then ok "real advertises $name = $got"; else failed "real advertises $name = ${got:-nothing}, with ${stray//$'\n'/ }"; fi
done
