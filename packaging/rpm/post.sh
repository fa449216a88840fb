# The units are shipped disabled: the operator or configuration management
# enables kestrum-system-update.timer. Here systemd is only told about them.
if [ -d /run/systemd/system ]; then
	systemctl daemon-reload >/dev/null 2>&1 || :
fi
