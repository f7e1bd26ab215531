# smbd beside the server, for the end-to-end tests of a drive served over
# NFS and SMB at once; sourced after lib.sh:
#
#   start_smbd C_ROOT [D_ROOT]   # shares [c] (and [d]) with the README's lines
#   smbc 'COMMANDS'              # smbclient on [c], as the guest
#   $SMBPY lock|hold|lease ...   # tests/e2e/smb_client.py (impacket's SMB 2)
#
# smbd keeps everything in $SMB ($E2E_TMP/samba), listens on lo port 445 of
# the test's namespace and is ended by PID with the rest.

SMB=
SMBPY="/usr/bin/python3 $(dirname "${BASH_SOURCE[0]}")/smb_client.py"

# smb_share NAME PATH: a share as the README's section gives it.
smb_share() {
  printf '[%s]\n  path = %s\n  read only = no\n  veto files = /ZRMAPTBL.IDX/zrwinsvr/\n' "$1" "$2"
  printf '  delete veto files = yes\n  create mask = 0666\n  directory mask = 0777\n'
  printf '  guest ok = yes\n'  # the test's own: its clients come as the guest
}

start_smbd() {
  command -v smbd >/dev/null && command -v smbclient >/dev/null ||
    e2e_abort "smbd and smbclient are not installed (scripts/install-deps.sh installs them)"
  SMB=$E2E_TMP/samba
  mkdir -p "$SMB"/{private,lock,state,cache,run}
  # What only a test needs (its own directories, loopback, the guest
  # account), then the README's lines.
  {
    cat <<CONF
[global]
  interfaces = lo
  bind interfaces only = yes
  smb ports = 445
  disable netbios = yes
  private dir = $SMB/private
  lock directory = $SMB/lock
  state directory = $SMB/state
  cache directory = $SMB/cache
  pid directory = $SMB/run
  ncalrpc dir = $SMB/run/ncalrpc
  log file = $SMB/smbd.log
  passdb backend = tdbsam:$SMB/private/passdb.tdb
  load printers = no
  printcap name = /dev/null
  disable spoolss = yes
  map to guest = Bad User
  guest account = root

[global]
  server role = standalone server
  store dos attributes = yes
  map archive = no
  map hidden = no
  map system = no
  map readonly = no
  kernel oplocks = yes
  posix locking = yes
CONF
    smb_share c "$1"
    [[ -n ${2:-} ]] && smb_share d "$2"
  } >"$SMB/smb.conf"
  # In a session of its own: smbd signals its process group when it ends.
  setsid smbd --foreground --no-process-group -s "$SMB/smb.conf" >"$SMB/smbd.out" 2>&1 &
  E2E_PIDS+=("$!")
  wait_until 15 smbc ls || e2e_abort "smbd does not answer: $(smbc ls)"
}

smbc() { timeout 20 smbclient -N //127.0.0.1/c -s "$SMB/smb.conf" -c "$1" 2>&1; }
