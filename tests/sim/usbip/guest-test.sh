#!/bin/sh
# Runs inside the Linux guest: attaches the board over USB/IP and reports, as lines that
# start with "KV ", what the kernel's own drivers make of it. The host side checks them.
say() { echo "KV $*"; }
fail() { say "fail $*"; say done; exit 1; }

korvana-attach 1-1 >/tmp/attach.log 2>&1 || fail "attach: $(cat /tmp/attach.log)"
say "attach $(cat /tmp/attach.log)"

# The device, once the hub driver has enumerated it and the class drivers have bound.
dev=
for i in $(seq 1 300); do
  for d in /sys/bus/usb/devices/*; do
    [ -f "$d/idVendor" ] && [ "$(cat "$d/idVendor")" != 1d6b ] && dev=$d
  done
  [ -n "$dev" ] && [ -e /dev/ttyACM0 ] && [ -e /proc/asound/card0/stream0 ] && break
  sleep 0.1
done
[ -n "$dev" ] || fail "no device enumerated"
say "device $(basename "$dev")"
for f in idVendor idProduct bcdDevice bDeviceClass bDeviceSubClass bDeviceProtocol bNumConfigurations bNumInterfaces bConfigurationValue speed; do
  say "$f=$(cat "$dev/$f")"
done
for f in manufacturer product serial; do
  say "$f=[$(cat "$dev/$f")]"
done
for i in "$dev":1.*; do
  drv=none
  [ -e "$i/driver" ] && drv=$(basename "$(readlink "$i/driver")")
  say "interface $(cat "$i/bInterfaceNumber") class=$(cat "$i/bInterfaceClass") driver=$drv"
  say "interface $(cat "$i/bInterfaceNumber") string=[$(cat "$i/interface" 2>/dev/null)]"
done
sed "s/^/KV cards: /" /proc/asound/cards
sed 's/^/KV stream: /' /proc/asound/card0/stream0
ls /dev/snd | tr '\n' ' ' | sed 's/^/KV snd: /'; echo

# Mixer: the controls of the feature unit, read and set through ALSA. Each request has
# completed when amixer (or stty below) returns, so the next line finds its effect.
amixer -c 0 controls | sed 's/^/KV control: /'
vol=$(amixer -c 0 controls | sed -n "s/.*\(name='[^']*Playback Volume'\).*/\1/p" | head -n 1)
sw=$(amixer -c 0 controls | sed -n "s/.*\(name='[^']*Playback Switch'\).*/\1/p" | head -n 1)
amixer -c 0 cget "$vol" | sed 's/^/KV volume-info: /'
amixer -c 0 cget "$sw" | sed 's/^/KV switch-info: /'
say "mixer-step set-volume 32"
amixer -q -c 0 cset "$vol" 32 || say "mixer-error volume"
say "mixer-step set-mute"
amixer -q -c 0 cset "$sw" off || say "mixer-error mute"
say "mixer-step set-unmute"
amixer -q -c 0 cset "$sw" on || say "mixer-error unmute"
say "volume-now $(amixer -c 0 cget "$vol" | sed -n 's/.*: values=//p')"
say "switch-now $(amixer -c 0 cget "$sw" | sed -n 's/.*: values=//p')"

# The virtual COM port: raw mode first, so nothing the board sends is echoed back.
stty -F /dev/ttyACM0 raw -echo 115200 || say "stty-error"
say "line-step 115200"
# A tone played while a reader collects spectrum frames.
aplay -q -D hw:0,0 /tone.wav 2>/tmp/aplay.log &
player=$!
# Frames from before the stream runs hold older samples; start reading once it plays.
for i in $(seq 1 100); do
  grep -q RUNNING /proc/asound/card0/pcm0p/sub0/status 2>/dev/null && break
  sleep 0.05
done
say "stream $(sed -n 's/^state: //p' /proc/asound/card0/pcm0p/sub0/status)"
# About 30 frames: the first ones may still hold samples from before the tone.
timeout 10 head -c 2000 /dev/ttyACM0 >/tmp/acm.bin
od -An -v -tx1 /tmp/acm.bin | sed 's/^/KV acm:/'
wait $player
say "aplay rc=$? $(cat /tmp/aplay.log)"
stty -F /dev/ttyACM0 19200 || say "stty-error"
say "line-step 19200"
# What the kernel logged about the device; errors among it are reported on their own.
dmesg | grep -E "usb 1-1|cdc_acm|snd-usb-audio" | sed 's/^/KV dmesg: /'
dmesg | grep -E "usb 1-1|cdc_acm|snd-usb-audio" | grep -iE "error|fail|cannot|unable|timeout|not accepting" |
  sed 's/^/KV kernel-error: /'
say done
