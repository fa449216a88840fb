# The timer is shipped disabled: the operator or configuration management
# enables kestrum-system-update.timer. The boot timer, which starts a run at
# the boot after a reboot that a run started and does nothing at any other
# boot, is enabled on the first install ($1 is 1); an upgrade leaves it as
# the administrator has it. Then systemd is told about the units.
if [ "$1" -eq 1 ]; then
	systemctl --no-reload enable kestrum-system-update-boot.timer >/dev/null 2>&1 || :
fi
if [ -d /run/systemd/system ]; then
	systemctl daemon-reload >/dev/null 2>&1 || :
fi
