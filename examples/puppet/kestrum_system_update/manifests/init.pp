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
# @param metrics_file
#   When set, every run writes its outcome there for the node exporter's
#   textfile collector (KESTRUM_METRICS_FILE), for example
#   '/var/lib/prometheus/node-exporter/kestrum_system_update.prom' (Debian's
#   prometheus-node-exporter reads that directory). Default: none.
# @param hostcert
#   The agent's host certificate, when the fact cannot be used.
# @param hostprivkey
#   The agent's private key, when the fact cannot be used.
# @param env_file
#   The environment file that the service reads.
# @param manage_package
#   Whether this class manages the package.
# @param manage_timer
#   Whether this class manages the timer.
# @param disable_os_auto_updates
#   Turns off the distribution's own automatic upgrades on the host
#   (unattended-upgrades, dnf-automatic, yum-cron, PackageKit), which upgrade
#   outside the service window and compete for the package manager's lock
#   (see kestrum_system_update::os_auto_updates). Default: left as they are.
class kestrum_system_update (
  String[1] $package_ensure = 'installed',
  Boolean $timer_enable = true,
  Boolean $no_reboot = false,
  Optional[Pattern[/\A\/[^\s"'$`\\]+\z/]] $metrics_file = undef,
  Optional[Pattern[/\A\/[^\s"'$`\\]+\z/]] $hostcert = undef,
  Optional[Pattern[/\A\/[^\s"'$`\\]+\z/]] $hostprivkey = undef,
  Pattern[/\A\/[^\s"'$`\\]+\z/] $env_file = '/etc/default/kestrum-system-update',
  Boolean $manage_package = true,
  Boolean $manage_timer = true,
  Boolean $disable_os_auto_updates = false,
) {
  $cert = kestrum_system_update::agent_path($hostcert, $facts['kestrum_puppet_hostcert'], 'hostcert')
  $key = kestrum_system_update::agent_path($hostprivkey, $facts['kestrum_puppet_hostprivkey'], 'hostprivkey')

  if $manage_package {
    package { 'kestrum-system-update':
      ensure => $package_ensure,
      before => File[$env_file],
    }
  }

  file { $env_file:
    ensure  => file,
    owner   => 'root',
    group   => 'root',
    mode    => '0644',
    content => epp('kestrum_system_update/default.epp', {
      'hostcert'    => $cert,
      'hostprivkey' => $key,
      'options'     => $no_reboot ? { true => '-no-reboot', default => '' },
      'metrics'     => $metrics_file,
    }),
  }

  if $manage_timer {
    service { 'kestrum-system-update.timer':
      ensure  => $timer_enable ? { true => 'running', default => 'stopped' },
      enable  => $timer_enable,
      require => File[$env_file],
    }
  }

  if $disable_os_auto_updates {
    contain kestrum_system_update::os_auto_updates
  }
}
