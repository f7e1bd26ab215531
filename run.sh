cupsd -f -c /tmp/cupst/cupsd.conf -s /tmp/cupst/cups-files.conf &
P=$!
for i in $(seq 50); do [ -S /tmp/cupst/cups.sock ] && break; sleep 0.1; done
export CUPS_SERVER=/tmp/cupst/cups.sock
lpadmin -p laser -E -v file:/dev/null 2>&1; echo lpadmin=$?
lpstat -p 2>&1
/tmp/cupst/../cupst_probe laser; /tmp/cupst/../cupst_probe LASER; /tmp/cupst/../cupst_probe nope
kill $P; wait $P
cat /tmp/cupst/log/error_log | tail -5
