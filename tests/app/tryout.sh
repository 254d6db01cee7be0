#!/bin/bash
# Tries the window program as a user would: run it under Xvfb with a window
# manager and a tray host, e.g.
#   xvfb-run -a -s "-screen 0 1024x768x24" tests/app/tryout.sh build/cmd/brackenfold/brackenfold
# Needs openbox, trayer, xdotool, x11-utils, imagemagick and xdg-utils. Screenshots go to $OUT.
set -u
APPBIN=$(realpath "${1:-build/cmd/brackenfold/brackenfold}")
OUT=${OUT:-/tmp/brackenfold-tryout}; mkdir -p "$OUT"
T=$(mktemp -d)
export HOME=$T/home XDG_CONFIG_HOME=$T/home/.config XDG_STATE_HOME=$T/home/.local/state XDG_DATA_HOME=$T/home/.local/share XDG_CACHE_HOME=$T/home/.cache
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME/applications" "$T/in box"
# A log "viewer" that records what it was asked to open.
cat > "$XDG_DATA_HOME/applications/logviewer.desktop" <<EOT
[Desktop Entry]
Type=Application
Name=Log viewer
Exec=$T/viewer.sh %f
MimeType=text/plain;
EOT
printf '#!/bin/sh\necho "$1" > %s/opened\n' "$T" > "$T/viewer.sh"; chmod +x "$T/viewer.sh"
printf '[Default Applications]\ntext/plain=logviewer.desktop\n' > "$XDG_CONFIG_HOME/mimeapps.list"
shot() { import -window root "$OUT/$1.png"; }
state() { xwininfo -id "$WID" | awk '/Map State/ {print $3}'; }

openbox >/dev/null 2>&1 & sleep 1
trayer --edge bottom --align right --widthtype pixel --width 100 --heighttype pixel --height 28 >/dev/null 2>&1 & sleep 1
start_app() {
  "$APPBIN" > "$T/app.log" 2>&1 & APP=$!
  for i in $(seq 50); do WID=$(xdotool search --onlyvisible --name '^Brackenfold$' 2>/dev/null | head -1); [ -n "$WID" ] && break; sleep 0.2; done
  sleep 1
  eval "$(xwininfo -id "$WID" | awk '/Absolute upper-left X/ {print "WX="$4} /Absolute upper-left Y/ {print "WY="$4}')"
  ICON=$(xwininfo -root -tree | awk '/"brackenfold": \("brackenfold" "brackenfold"\)  22x26/ {print $1}')
  eval "$(xwininfo -id "$ICON" | awk '/Absolute upper-left X/ {print "IX="$4+11} /Absolute upper-left Y/ {print "IY="$4+13}')"
  echo "window $WID at $WX,$WY; tray icon $ICON at $IX,$IY"
}
click() { xdotool mousemove $((WX + $1)) $((WY + $2)) click 1; sleep 0.7; }

start_app
xdotool mousemove $IX $IY; sleep 2.5; shot 1-start-with-tip
echo "map state at start: $(state)"

xdotool windowminimize "$WID"; sleep 1
echo "after minimise: $(state)"; shot 2-minimised
xdotool mousemove $IX $IY click --repeat 2 --delay 80 1; sleep 1
echo "after double click on the tray icon: $(state)"; shot 3-restored
eval "$(xwininfo -id "$WID" | awk '/Absolute upper-left X/ {print "WX="$4} /Absolute upper-left Y/ {print "WY="$4}')"

# "..." and pick the folder by typing its path into the picker.
click 557 19
DLG=$(xdotool search --name '^Select a folder$' | head -1); echo "picker: ${DLG:-none}"; shot 4-picker
xdotool type --delay 20 "$T/in box"; xdotool key Return; sleep 1

# Start, drop two archives, a stored name with blanks too.
click 140 287
(cd "$T" && python3 -c "
import zipfile
for name in ['photos.zip', 'my docs.zip']:
    with zipfile.ZipFile(name, 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('readme.txt', 'hello ' * 1000)
        z.writestr('notes.txt', 'notes')
") && mv "$T/photos.zip" "$T/in box/" && cp "$T/my docs.zip" "$T/in box/"
sleep 2; shot 5-monitoring
click 140 287   # Stop (Check2 sits where Check3 was)
click 420 287   # View Log
sleep 1; echo "viewer opened: $(cat $T/opened 2>/dev/null)"
click 166 47    # run at logon on
echo "autostart entry:"; cat "$XDG_CONFIG_HOME/autostart/brackenfold.desktop" 2>/dev/null | sed 's/^/    /'
click 232 87    # Option2
shot 6-options
echo "settings:"; sed 's/^/    /' "$XDG_CONFIG_HOME/Tamberlyn/Brackenfold.ini"
click 166 47    # run at logon off
echo "autostart entry after clearing: $(ls "$XDG_CONFIG_HOME/autostart/" 2>/dev/null | wc -l) file(s)"
echo "log:"; sed 's/^/    /' "$(dirname "$APPBIN")/log.txt" 2>/dev/null || sed 's/^/    /' "$XDG_STATE_HOME/brackenfold/log.txt"
echo "extracted:"; (cd "$T/in box" && find . -type f | sort | sed 's/^/    /')

xprop -id "$WID" _MOTIF_WM_HINTS WM_NORMAL_HINTS | sed 's/^/    /'
xdotool windowactivate --sync "$WID"; xdotool key alt+F4
for i in $(seq 50); do kill -0 $APP 2>/dev/null || break; sleep 0.1; done
kill -0 $APP 2>/dev/null && echo "STILL RUNNING" || { wait $APP; echo "program ended, exit $?"; }
sleep 0.5; echo "tray icons left: $(xwininfo -root -tree | grep -c '"brackenfold": ("brackenfold" "brackenfold")  22x26')"

start_app
shot 7-restarted
kill -TERM $APP; wait $APP; echo "ended by SIGTERM, exit $?"
echo "done: $T"
