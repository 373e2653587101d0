# Sourced by the install scripts: tells whether Debian packages are installed already, so that a machine
# that has everything needs neither root nor the package archive.

# all_installed PACKAGE...: true when every package is installed.
all_installed() {
  local status
  status=$(dpkg-query -W -f='${db:Status-Status}\n' "$@" 2>/dev/null) || return 1
  ! grep -qv '^installed$' <<<"$status"
}
