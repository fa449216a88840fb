# The version of the host's systemd as an Integer, from the first line of
# `systemctl --version` ("systemd 219", "systemd 252 (252.38-1~deb12u1)").
# Not set where systemctl is missing or says something else. The class
# decides by it whether the timer needs a schedule of its own (systemd
# before 229 knows no randomized delay).
Facter.add(:kestrum_systemd_version) do
  confine kernel: 'Linux'
  setcode do
    out = Facter::Core::Execution.execute('systemctl --version', on_fail: nil, timeout: 10)
    m = /\Asystemd (\d+)\b/.match(out.to_s)
    m && m[1].to_i
  end
end
