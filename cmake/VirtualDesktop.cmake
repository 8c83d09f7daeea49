# The one lookup of the programs that give a test, a benchmark or tools/run a desktop of its
# own: a virtual X display and a D-Bus session bus. Everything that needs them takes them from
# here, through the variables and the script below.
find_program(OMBREL_XVFB_RUN xvfb-run REQUIRED)
find_program(OMBREL_DBUS_RUN_SESSION dbus-run-session REQUIRED)
# tests/atspi/session.sh starts the X server itself, to let it choose a free display (-displayfd).
find_program(OMBREL_XVFB Xvfb REQUIRED)

# <build>/virtual-desktop WIDTHxHEIGHT COMMAND [ARGS...] runs the command on a virtual display
# of that size with a session bus of its own, both ending with the command.
set(OMBREL_VIRTUAL_DESKTOP ${PROJECT_BINARY_DIR}/virtual-desktop)
configure_file(${CMAKE_CURRENT_LIST_DIR}/virtual-desktop.in ${OMBREL_VIRTUAL_DESKTOP} @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# ombrel_add_desktop_test(<name> <WIDTHxHEIGHT> <command> [<arg>...])
# A test whose command runs on a virtual desktop; in the sanitizer build its GTK programs get
# the settings Sanitizers.cmake gives them.
function(ombrel_add_desktop_test name screen)
  add_test(NAME ${name} COMMAND ${OMBREL_VIRTUAL_DESKTOP} ${screen} ${ARGN})
  if(OMBREL_GTK_SANITIZER_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT_MODIFICATION "${OMBREL_GTK_SANITIZER_ENVIRONMENT}")
  endif()
endfunction()
