# The scripted Bluetooth world's bluealsa-cli: the phone's stream (or the
# headphones' one) lives under $TQ58_ROOT/bt/stream (see bt_world.h).
w="$TQ58_ROOT/bt"
s="$w/stream"

case "$1" in
  list-pcms)
    if [ -f "$w/pcms.raw" ]; then
      cat "$w/pcms.raw"
    elif [ -f "$s/path" ]; then
      cat "$s/path"
      echo
    fi ;;
  info)
    if [ -f "$s/format" ] && { [ -f "$w/pcms.raw" ] || [ "$2" = "$(cat "$s/path" 2>/dev/null)" ]; }; then
      printf 'Device: /org/bluez/hci0/dev_%s\n' "$(cat "$s/dev" 2>/dev/null)"
      printf 'Sequence: 0\nTransport: A2DP-%s\nMode: %s\nRunning: true\n' \
        "$(cat "$s/transport")" "$(cat "$s/mode")"
      printf 'Format: %s\nChannels: %s\nSampling: %s Hz\n' \
        "$(cat "$s/format")" "$(cat "$s/channels")" "$(cat "$s/rate")"
      printf 'Available codecs: SBC AAC LDAC\nSelected codec: %s\n' "$(cat "$s/codec")"
      printf 'Delay: 150 (15.0 ms)\nClientDelay: 0 (0.0 ms)\nSoftVolume: true\nVolume: L: 127 R: 127\nMuted: L: false R: false\n'
    else
      echo "Couldn't get BlueALSA PCM: PCM not found" >&2
      exit 1
    fi ;;
esac
exit 0
