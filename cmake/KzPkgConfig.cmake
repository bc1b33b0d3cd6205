# kz_pkg_check_modules(<prefix> <pkg_check_modules arguments>...):
# pkg_check_modules with the same result on every configure run.
#
# FindPkgConfig moves "-isystem <dir>" flags of a package (libzmq has some)
# into its include directories only on the run that asks pkg-config; later
# runs take its cached answers, where the flags stay compile options. The
# compile command of everything using such a package would then change
# between the first configure and the next one and rebuild it all. Asking
# pkg-config on every run (a few milliseconds) keeps the commands the same.
find_package(PkgConfig REQUIRED)

macro(kz_pkg_check_modules prefix)
  unset(__pkg_config_checked_${prefix} CACHE)
  pkg_check_modules(${prefix} ${ARGN})
endmacro()
