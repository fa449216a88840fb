# @summary The path of one of the agent's certificate files: the class
#   parameter when given, else the agent's own setting reported by this
#   module's fact. The environment file holds it unquoted, so it must be an
#   absolute path without blanks, quotes, dollars, backquotes or backslashes.
#
# @param given    The class parameter (undef when not given).
# @param fact     The fact's value (undef when the fact is missing).
# @param setting  The agent setting's name, for the error message.
# @return The path.
function kestrum_system_update::agent_path(
  Optional[String] $given,
  Optional[String] $fact,
  String[1] $setting,
) >> String {
  $path = $given ? {
    undef   => $fact,
    default => $given,
  }
  if $path =~ Undef {
    fail("kestrum_system_update: the agent did not report its ${setting} (is pluginsync off?); pass it as a parameter")
  }
  assert_type(Pattern[/\A\/[^\s"'$`\\]+\z/], $path) |$expected, $actual| {
    fail("kestrum_system_update: ${setting} '${path}' must be an absolute path without blanks or shell quoting characters")
  }
}
