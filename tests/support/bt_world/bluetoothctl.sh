# The scripted Bluetooth world's bluetoothctl: peers live under
# $TQ58_ROOT/bt (see bt_world.h) and are printed and changed as BlueZ's
# bluetoothctl prints and changes them in its non-interactive form.
w="$TQ58_ROOT/bt"

valid_addr() {
  [[ "$1" =~ ^[0-9A-F]{2}(:[0-9A-F]{2}){5}$ ]]
}
dir_of() { printf '%s/peers/%s' "$w" "$1"; }
known() { valid_addr "$1" && [ -d "$w/peers/$1" ]; }
# Reads a peer's file into $v without starting a process (the listing
# runs often).
get() { v=; IFS= read -r v <"$w/peers/$1/$2" 2>/dev/null || true; }
yes_no() { get "$1" "$2"; if [ "$v" = yes ]; then echo yes; else echo no; fi; }
set_flag() { printf '%s' "$3" >"$(dir_of "$1")/$2"; }
not_available() { echo "Device $1 not available"; exit 1; }

list() {
  if [ "$1" = all ] && [ -f "$w/devices.raw" ]; then
    cat "$w/devices.raw"
    return
  fi
  [ -f "$w/order" ] || return 0
  while IFS= read -r a; do
    known "$a" || continue
    case "$1" in
      paired) get "$a" paired; [ "$v" = yes ] || continue ;;
      connected) get "$a" connected; [ "$v" = yes ] || continue ;;
    esac
    get "$a" name
    printf 'Device %s %s\n' "$a" "$v"
  done <"$w/order"
}

case "$1" in
  devices)
    case "$2" in
      Connected) list connected ;;
      Paired) list paired ;;
      *) list all ;;
    esac ;;
  paired-devices) list paired ;;
  info)
    known "$2" || not_available "$2"
    n=$(cat "$(dir_of "$2")/name")
    printf 'Device %s (public)\n\tName: %s\n\tAlias: %s\n\tClass: 0x00240404\n' "$2" "$n" "$n"
    printf '\tPaired: %s\n\tBonded: %s\n\tTrusted: %s\n\tBlocked: no\n\tConnected: %s\n' \
      "$(yes_no "$2" paired)" "$(yes_no "$2" paired)" "$(yes_no "$2" trusted)" \
      "$(yes_no "$2" connected)" ;;
  connect)
    known "$2" || not_available "$2"
    echo "Attempting to connect to $2"
    if [ -f "$(dir_of "$2")/refuses" ]; then
      echo "Failed to connect: org.bluez.Error.Failed br-connection-page-timeout"
      exit 1
    fi
    set_flag "$2" connected yes
    echo "[CHG] Device $2 Connected: yes"
    echo "Connection successful" ;;
  disconnect)
    known "$2" || not_available "$2"
    echo "Attempting to disconnect from $2"
    set_flag "$2" connected no
    echo "[CHG] Device $2 Connected: no"
    echo "Successful disconnected" ;;
  pair)
    known "$2" || not_available "$2"
    echo "Attempting to pair with $2"
    set_flag "$2" paired yes
    echo "[CHG] Device $2 Paired: yes"
    echo "Pairing successful" ;;
  trust)
    known "$2" || not_available "$2"
    set_flag "$2" trusted yes
    echo "Changing $2 trust succeeded" ;;
  remove)
    known "$2" || not_available "$2"
    rm -rf "$(dir_of "$2")"
    echo "[DEL] Device $2"
    echo "Device has been removed" ;;
  discoverable)
    mkdir -p "$w"
    printf '%s\n' "$2" >"$w/discoverable"
    echo "Changing discoverable $2 succeeded" ;;
  scan)
    echo "Discovery started"
    echo "[CHG] Controller 00:1A:7D:DA:71:13 Discovering: yes" ;;
esac
exit 0
