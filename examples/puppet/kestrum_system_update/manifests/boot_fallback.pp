# @summary Lets GRUB keep a saved default on Debian and Ubuntu, so that
#   kestrum-system-update can boot a new kernel once with the running one
#   as the fallback (GRUB_DEFAULT=saved).
#
# Writes /etc/default/grub.d/90-kestrum-system-update.cfg, which
# grub-mkconfig reads after /etc/default/grub (the operator's file stays as
# it is), and runs update-grub when that file changes. RHEL, CentOS and SLES
# keep a saved default as installed: nothing to do there.
#
# Declared by the main class when its boot_fallback is true.
class kestrum_system_update::boot_fallback {
  if $facts['os']['family'] == 'Debian' {
    file { '/etc/default/grub.d':
      ensure => directory,
      owner  => 'root',
      group  => 'root',
      mode   => '0755',
    }
    file { '/etc/default/grub.d/90-kestrum-system-update.cfg':
      ensure  => file,
      owner   => 'root',
      group   => 'root',
      mode    => '0644',
      content => @(GRUB),
        # Managed by Puppet (kestrum_system_update): GRUB boots its saved default,
        # so that a new kernel is booted once and the running one stays the fallback.
        GRUB_DEFAULT=saved
        | GRUB
      notify  => Exec['kestrum_system_update update-grub'],
    }
    exec { 'kestrum_system_update update-grub':
      command     => 'update-grub',
      path        => ['/usr/sbin', '/usr/bin', '/sbin', '/bin'],
      refreshonly => true,
    }
  }
}
