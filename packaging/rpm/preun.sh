# On erase (not on upgrade) the timer is stopped and disabled. A run in
# progress is left alone: it may be upgrading packages.
if [ "$1" -eq 0 ]; then
	systemctl --no-reload disable --now kestrum-system-update.timer >/dev/null 2>&1 || :
fi
