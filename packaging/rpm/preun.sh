# On erase (not on upgrade) the timers are stopped and disabled. A run in
# progress is left alone: it may be upgrading packages.
if [ "$1" -eq 0 ]; then
	systemctl --no-reload disable --now kestrum-system-update.timer >/dev/null 2>&1 || :
	systemctl --no-reload disable kestrum-system-update-boot.timer >/dev/null 2>&1 || :
	if [ -d /run/systemd/system ]; then
		systemctl stop kestrum-system-update-boot.timer >/dev/null 2>&1 || :
	fi
fi
