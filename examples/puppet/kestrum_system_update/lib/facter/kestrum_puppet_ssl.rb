# The agent's own host certificate and private key paths, resolved on the
# agent from its settings (puppet config print hostcert hostprivkey), so that
# a catalog compiled on a Puppet server names the agent's files, not the
# server's.
%w[hostcert hostprivkey].each do |setting|
  Facter.add("kestrum_puppet_#{setting}") do
    confine { defined?(Puppet) && Puppet.respond_to?(:[]) }
    setcode do
      value = Puppet[setting.to_sym].to_s
      value.empty? ? nil : value
    end
  end
end
