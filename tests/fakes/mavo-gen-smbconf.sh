#!/bin/sh
# Stand-in for the product's smb.conf generator. Arguments: the options -home DIR [-homero],
# -docs DIR [-docsro], -devs "NAME..." [-devsro], -apps DIR, then nine positional ones: smbd
# directory, program directory, desktop, printcap, spool directory, MSI directory, smb.conf,
# instance directory, runtime pid. Writes a minimal smb.conf for an smbd run by inetd: every
# state directory under the smbd directory, one share per option, printing into the spool.
# Its arguments go one a line to /var/log/mavo/fake/mavo-gen-smbconf.argv; with the file
# /var/log/mavo/fake/mavo-gen-smbconf.fail it exits with the status written there.
mkdir -p /var/log/mavo/fake
printf '%s\n' "$@" > /var/log/mavo/fake/mavo-gen-smbconf.argv
[ -f /var/log/mavo/fake/mavo-gen-smbconf.fail ] && exit "$(cat /var/log/mavo/fake/mavo-gen-smbconf.fail)"

shares=""
add() { shares="$shares
[$1]
   path = $2
   read only = $3
   guest ok = yes
"; }
home="" homero=no docs="" docsro=no devs="" devsro=no apps=""
while [ $# -gt 9 ]; do
    case "$1" in
    -home) home="$2"; shift ;;
    -homero) homero=yes ;;
    -docs) docs="$2"; shift ;;
    -docsro) docsro=yes ;;
    -devs) devs="$2"; shift ;;
    -devsro) devsro=yes ;;
    -apps) apps="$2"; shift ;;
    *) echo "mavo-gen-smbconf.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
[ $# -eq 9 ] || { echo "mavo-gen-smbconf.sh: want 9 positional arguments, got $#" >&2; exit 2; }
dir="$1" printcap="$4" spool="$5" conf="$7"

[ -n "$home" ] && add home "$home" "$homero"
[ -n "$docs" ] && add docs "$docs" "$docsro"
for d in $devs; do add "$d" "/$d" "$devsro"; done
[ -n "$apps" ] && add apps "$apps" yes
mkdir -p "$dir/private" "$dir/lock" "$dir/state" "$dir/cache" "$dir/ncalrpc" || exit 1
cat > "$conf.tmp" <<CONF || exit 1
[global]
   server role = standalone server
   map to guest = Bad User
   guest account = nobody
   disable netbios = yes
   private dir = $dir/private
   lock directory = $dir/lock
   state directory = $dir/state
   cache directory = $dir/cache
   pid directory = $dir
   ncalrpc dir = $dir/ncalrpc
   log file = $dir/log.%m
   printing = bsd
   printcap name = $printcap
   load printers = yes
$shares
[printers]
   path = $spool
   printable = yes
   guest ok = yes
   print command = :
CONF
mv "$conf.tmp" "$conf"
