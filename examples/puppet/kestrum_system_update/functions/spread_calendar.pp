# @summary The OnCalendar= value that starts this host's runs at its own
#   minute and second of each quarter hour: an offset of 0 to 899 seconds,
#   taken with fqdn_rand from the certname (and, as fqdn_rand does, the
#   host's fqdn). The same host gets the same offset on every run; across a
#   fleet the offsets fall evenly over the quarter hour.
#
# @param certname  The agent's certname.
# @return For example '*:07/15:30' (minutes 7, 22, 37 and 52, second 30).
function kestrum_system_update::spread_calendar(String[1] $certname) >> String[1] {
  $offset = fqdn_rand(900, "kestrum-system-update ${certname}")
  sprintf('*:%02d/15:%02d', $offset / 60, $offset % 60)
}
