# @summary Turns off the distribution's own automatic upgrades, which
#   upgrade outside the service window and compete for the package
#   manager's lock with the runs of kestrum-system-update.
#
# Debian and Ubuntu: unattended-upgrades no longer runs from
# apt-daily-upgrade.timer (APT::Periodic::Unattended-Upgrade "0"; the
# package lists are still refreshed). RHEL and CentOS: the timers of
# dnf-automatic (8, 9) and the yum-cron service (7) are stopped and
# disabled. Every family: PackageKit is stopped, disabled and masked, so
# that no D-Bus client can start it again: the link
# /etc/systemd/system/packagekit.service -> /dev/null, which is what
# `systemctl mask` writes, then `systemctl daemon-reload`. The mask is
# written on hosts without PackageKit too, where it changes nothing until
# the package is installed. The other units that the host does not have are
# left as they are.
#
# Declared by the main class when its disable_os_auto_updates is true.
class kestrum_system_update::os_auto_updates {
  case $facts['os']['family'] {
    'Debian': {
      file { '/etc/apt/apt.conf.d/51kestrum-system-update':
        ensure  => file,
        owner   => 'root',
        group   => 'root',
        mode    => '0644',
        content => @(APT),
          // Managed by Puppet (kestrum_system_update): upgrades run inside the service window only.
          APT::Periodic::Unattended-Upgrade "0";
          | APT
      }
    }
    'RedHat': {
      $units = $facts['os']['release']['major'] ? {
        '7'     => ['yum-cron.service'],
        default => ['dnf-automatic.timer', 'dnf-automatic-install.timer', 'dnf-automatic-download.timer',
                    'dnf-automatic-notifyonly.timer'],
      }
      service { $units:
        ensure => stopped,
        enable => false,
      }
    }
    default: {}
  }
  # Puppet's own `enable => mask` works only where its systemd provider is
  # chosen (systemd running as process 1); the link is the same mask
  # anywhere (a catalog applied in a chroot or a container too).
  service { 'packagekit.service':
    ensure => stopped,
    enable => false,
  }
  -> file { '/etc/systemd/system/packagekit.service':
    ensure => link,
    target => '/dev/null',
    notify => Exec['kestrum-system-update daemon-reload'],
  }
}
