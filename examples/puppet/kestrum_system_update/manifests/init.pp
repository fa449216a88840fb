# @summary Installs kestrum-system-update, points it at this agent's own host
#   certificate and key, and schedules it with its systemd timer.
#
# The certificate and key paths come from the agent itself (the facts
# kestrum_puppet_hostcert and kestrum_puppet_hostprivkey of this module,
# which read the agent's hostcert and hostprivkey settings), so nothing here
# names a certname. $settings::hostcert would not do: on a Puppet server it
# is the server's own certificate.
#
# @example Every server of the fleet
#   include kestrum_system_update
#
# @example Servers that report their runs to Prometheus
#   class { 'kestrum_system_update':
#     metrics_file => '/var/lib/prometheus/node-exporter/kestrum_system_update.prom',
#   }
#
# @example Servers that must not reboot by themselves
#   class { 'kestrum_system_update': no_reboot => true }
#
# @param package_ensure
#   Passed to the package: 'installed', 'latest' or a version.
# @param timer_enable
#   true: the timer is enabled and running. false: stopped and disabled.
# @param no_reboot
#   Runs never reboot into a new kernel (the program's -no-reboot).
# @param reboot_when_required
#   Runs also reboot when the distribution asks for a reboot after the
#   upgrade although the kernel did not change (a new C library, systemd,
#   OpenSSL: KESTRUM_REBOOT_WHEN_REQUIRED=yes). no_reboot still keeps the
#   host up. Default: off.
# @param metrics_file
#   When set, every run writes its outcome there for the node exporter's
#   textfile collector (KESTRUM_METRICS_FILE), for example
#   '/var/lib/prometheus/node-exporter/kestrum_system_update.prom' (Debian's
#   prometheus-node-exporter reads that directory). Default: none.
# @param boot_fallback
#   On Debian and Ubuntu, GRUB_DEFAULT=saved (a drop-in of
#   /etc/default/grub.d) and update-grub, so that a reboot into a new kernel
#   boots it once and keeps the running one as the default until the new
#   one has come back (see kestrum_system_update::boot_fallback). RHEL,
#   CentOS and SLES keep a saved default as installed. Default: off.
# @param hostcert
#   The agent's host certificate, when the fact cannot be used.
# @param hostprivkey
#   The agent's private key, when the fact cannot be used.
# @param env_file
#   The environment file that the service reads. The packaged unit reads
#   /etc/default/kestrum-system-update; for any other path the class points
#   the service at this file with a drop-in (10-env-file.conf in
#   service_dropin_dir: EnvironmentFile= cleared, then this file), and
#   removes that drop-in again when the path is the packaged one.
# @param manage_package
#   Whether this class manages the package.
# @param manage_timer
#   Whether this class manages the timers' states: the timer's (enabled and
#   running, timer_enable) and the boot timer's (enabled, boot_run).
# @param boot_run
#   The run at the boot after a reboot that a run started: the boot timer
#   kestrum-system-update-boot.timer (which the packages enable on install)
#   starts the service as soon as the host is up when the reboot record is
#   there, and does nothing at any other boot, so that the post-reboot hooks
#   put the host back at once instead of at the timer's next start. true:
#   enabled, whatever timer_enable says (a run started by hand reboots too);
#   false: disabled. Never started by the class: it would start a run
#   whenever a reboot record is there.
# @param spread_timer
#   On systemd before 229 (RHEL/CentOS 7, SLES 12), which ignores the
#   timer's RandomizedDelaySec=, a drop-in gives the timer this host's own
#   minute and second of each quarter hour (kestrum_system_update::spread_calendar),
#   so that a fleet's runs are spread as the randomized delay spreads them
#   elsewhere. Written whatever manage_timer says. false: no drop-in (one
#   written before is removed). On newer systemd there is never one.
# @param timer_dropin_dir
#   The timer's drop-in directory, which holds the drop-in as 10-spread.conf.
#   systemd applies a unit's drop-ins in the byte order of their names, so
#   the override.conf that `systemctl edit` writes comes after it and an
#   operator's own schedule wins. The drop-in that earlier versions of this
#   class wrote, spread.conf (after override.conf in that order), is removed.
# @param service_dropin_dir
#   The service's drop-in directory, which holds 10-env-file.conf (env_file).
# @param disable_os_auto_updates
#   Turns off the distribution's own automatic upgrades on the host
#   (unattended-upgrades, dnf-automatic, yum-cron, PackageKit), which upgrade
#   outside the service window and compete for the package manager's lock
#   (see kestrum_system_update::os_auto_updates). Default: left as they are.
# @param hooks
#   The program's hooks, by stage ('pre-upgrade', 'pre-reboot',
#   'post-reboot'): each a hash of file name (A-Z, a-z, 0-9, _ and - only,
#   the names the program runs) to the file's content, written as an
#   executable of root (mode 0755) into the stage's directory
#   (hooks_dir/STAGE.d). Hooks that are not named here are left alone.
#   Default: none.
# @param hooks_dir
#   The directory of the stages' directories.
#
# @example Draining a Kubernetes node around its reboot
#   class { 'kestrum_system_update':
#     hooks => {
#       'pre-reboot'  => { '10-kubectl-drain' => "#!/bin/sh\nexec kubectl drain \"\$(hostname)\" --ignore-daemonsets\n" },
#       'post-reboot' => { '10-kubectl-uncordon' => "#!/bin/sh\nexec kubectl uncordon \"\$(hostname)\"\n" },
#     },
#   }
class kestrum_system_update (
  String[1] $package_ensure = 'installed',
  Boolean $timer_enable = true,
  Boolean $no_reboot = false,
  Boolean $reboot_when_required = false,
  Optional[Pattern[/\A\/[^\s"'$`\\]+\z/]] $metrics_file = undef,
  Optional[Pattern[/\A\/[^\s"'$`\\]+\z/]] $hostcert = undef,
  Optional[Pattern[/\A\/[^\s"'$`\\]+\z/]] $hostprivkey = undef,
  Pattern[/\A\/[^\s"'$`\\]+\z/] $env_file = '/etc/default/kestrum-system-update',
  Boolean $manage_package = true,
  Boolean $manage_timer = true,
  Boolean $boot_run = true,
  Boolean $spread_timer = true,
  Pattern[/\A\/[^\s"'$`\\]+\z/] $timer_dropin_dir = '/etc/systemd/system/kestrum-system-update.timer.d',
  Pattern[/\A\/[^\s"'$`\\]+\z/] $service_dropin_dir = '/etc/systemd/system/kestrum-system-update.service.d',
  Boolean $disable_os_auto_updates = false,
  Boolean $boot_fallback = false,
  Hash[Enum['pre-upgrade', 'pre-reboot', 'post-reboot'], Hash[Pattern[/\A[A-Za-z0-9_-]+\z/], String]] $hooks = {},
  Pattern[/\A\/[^\s"'$`\\]+\z/] $hooks_dir = '/etc/kestrum-system-update',
) {
  $cert = kestrum_system_update::agent_path($hostcert, $facts['kestrum_puppet_hostcert'], 'hostcert')
  $key = kestrum_system_update::agent_path($hostprivkey, $facts['kestrum_puppet_hostprivkey'], 'hostprivkey')

  if $manage_package {
    package { 'kestrum-system-update':
      ensure => $package_ensure,
      before => File[$env_file],
    }
  }

  $options = $no_reboot ? { true => '-no-reboot', default => '' }
  file { $env_file:
    ensure  => file,
    owner   => 'root',
    group   => 'root',
    mode    => '0644',
    content => epp('kestrum_system_update/default.epp', {
      'hostcert'             => $cert,
      'hostprivkey'          => $key,
      'options'              => $options,
      'metrics'              => $metrics_file,
      'reboot_when_required' => $reboot_when_required,
    }),
  }

  # The fact is this module's own (systemctl --version), an Integer; an
  # external fact of that name may give it as a string. Without it (no
  # systemctl) there is nothing to spread.
  $systemd = $facts['kestrum_systemd_version'] ? {
    Integer            => $facts['kestrum_systemd_version'],
    Pattern[/\A\d+\z/] => Integer($facts['kestrum_systemd_version']),
    default            => undef,
  }
  # Digits sort before letters: override.conf (systemctl edit) and the
  # operator's other named drop-ins come after the class's own.
  $dropin = "${timer_dropin_dir}/10-spread.conf"
  if $spread_timer and $systemd =~ Integer and $systemd < 229 {
    file { $timer_dropin_dir:
      ensure => directory,
      owner  => 'root',
      group  => 'root',
      mode   => '0755',
    }
    file { $dropin:
      ensure  => file,
      owner   => 'root',
      group   => 'root',
      mode    => '0644',
      content => epp('kestrum_system_update/spread.conf.epp', {
        'calendar' => kestrum_system_update::spread_calendar($trusted['certname']),
      }),
      notify  => Exec['kestrum-system-update daemon-reload'],
    }
  } else {
    file { $dropin:
      ensure => absent,
      notify => Exec['kestrum-system-update daemon-reload'],
    }
  }
  # Written under this name by earlier versions of the class; sorting after
  # override.conf, its empty OnCalendar= dropped the operator's schedule.
  file { "${timer_dropin_dir}/spread.conf":
    ensure => absent,
    notify => Exec['kestrum-system-update daemon-reload'],
  }

  # The packaged unit reads /etc/default/kestrum-system-update; another
  # env_file is read only through a drop-in that replaces that path.
  $env_dropin = "${service_dropin_dir}/10-env-file.conf"
  if $env_file != '/etc/default/kestrum-system-update' {
    file { $service_dropin_dir:
      ensure => directory,
      owner  => 'root',
      group  => 'root',
      mode   => '0755',
    }
    file { $env_dropin:
      ensure  => file,
      owner   => 'root',
      group   => 'root',
      mode    => '0644',
      content => epp('kestrum_system_update/env-file.conf.epp', { 'env_file' => $env_file }),
      notify  => Exec['kestrum-system-update daemon-reload'],
    }
  } else {
    file { $env_dropin:
      ensure => absent,
      notify => Exec['kestrum-system-update daemon-reload'],
    }
  }

  # systemd reads a changed drop-in (or PackageKit's mask, see
  # os_auto_updates) only when told; a running timer is armed again with the
  # new schedule, the service's next start reads the new environment file.
  exec { 'kestrum-system-update daemon-reload':
    command     => 'systemctl daemon-reload',
    path        => $facts['path'],
    refreshonly => true,
  }

  if $manage_timer {
    $timer_ensure = $timer_enable ? { true => 'running', default => 'stopped' }
    service { 'kestrum-system-update.timer':
      ensure  => $timer_ensure,
      enable  => $timer_enable,
      require => [File[$env_file], Exec['kestrum-system-update daemon-reload']],
    }
    # Enabled or disabled only (no ensure): the boot timer elapses as soon as
    # it starts.
    service { 'kestrum-system-update-boot.timer':
      enable  => $boot_run,
      require => File[$env_file],
    }
  }

  # The packages ship the stages' directories; they are declared here too
  # (root, 0755: the program runs nothing from a directory that another
  # user can change) for the stages that have hooks.
  unless $hooks.empty {
    file { $hooks_dir:
      ensure => directory,
      owner  => 'root',
      group  => 'root',
      mode   => '0755',
    }
  }
  $hooks.each |$stage, $files| {
    file { "${hooks_dir}/${stage}.d":
      ensure => directory,
      owner  => 'root',
      group  => 'root',
      mode   => '0755',
    }
    $files.each |$name, $content| {
      file { "${hooks_dir}/${stage}.d/${name}":
        ensure  => file,
        owner   => 'root',
        group   => 'root',
        mode    => '0755',
        content => $content,
      }
    }
  }

  if $disable_os_auto_updates {
    contain kestrum_system_update::os_auto_updates
  }

  if $boot_fallback {
    contain kestrum_system_update::boot_fallback
  }
}
