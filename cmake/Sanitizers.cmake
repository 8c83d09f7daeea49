# AddressSanitizer and UndefinedBehaviorSanitizer over every target.
#
# Two builds take these flags: the sanitizer build (-DOMBREL_SANITIZE=ON, whose whole test
# suite tools/test runs after the plain one) and the fuzz build (-DOMBREL_FUZZ=ON,
# tools/fuzz-build), where tests/CMakeLists.txt adds libFuzzer to each fuzz target.
set(OMBREL_GTK_SANITIZER_ENVIRONMENT "")
if(NOT (OMBREL_SANITIZE OR OMBREL_FUZZ))
  function(ombrel_web_process_module target)
  endfunction()
  return()
endif()

add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)

# ombrel_web_process_module(<target>)
# A module that WebKit loads into its own web process, a program built without sanitizers:
# an AddressSanitizer module cannot load there, since the ASan runtime must come first in a
# process (gcc) or is linked only into executables (clang). Undefined behaviour in it still
# stops that process, with a trap that needs no runtime.
function(ombrel_web_process_module target)
  target_compile_options(${target} PRIVATE -fno-sanitize=address -fsanitize-undefined-trap-on-error)
  target_link_options(${target} PRIVATE -fno-sanitize=all)
endfunction()

if(NOT OMBREL_SANITIZE)
  return()
endif()

# Undefined behaviour ends a program as an ASan report does, so that it fails the test even
# where a test runs the program with an environment of its own.
add_compile_options(-fno-sanitize-recover=all)
add_link_options(-fno-sanitize-recover=all)

# The sanitizers' runtime settings, for every test ctest starts here and for the programs
# those tests start with the environment they inherit.
set(OMBREL_SANITIZER_REPORTS ${PROJECT_BINARY_DIR}/sanitizer-reports)
set(OMBREL_LSAN_SUPPRESSIONS ${CMAKE_CURRENT_LIST_DIR}/lsan.supp)
configure_file(${CMAKE_CURRENT_LIST_DIR}/sanitizer-environment.cmake.in
  ${PROJECT_BINARY_DIR}/sanitizer-environment.cmake @ONLY)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES
  ${PROJECT_BINARY_DIR}/sanitizer-environment.cmake)

# Where a test runs GTK programs (ombrel_add_desktop_test), two settings differ, because GTK
# 4.8 loses memory of its own there and LeakSanitizer's stacks, which stop at the first frame
# of a library built without frame pointers, cannot tell those losses from ours:
# - GLib keeps its slice allocator: GTK's lost slices (the GTask of a clipboard read that finds
#   no text, lists its X11 selection code builds) then stay inside GLib's slabs, while a lost
#   block of ours from malloc, new or g_malloc is still reported;
# - GDK goes to GLX at once: on Xvfb its first try, EGL, fails and unloads Mesa's driver, which
#   leaves what that driver allocated without a library name for lsan.supp to match.
set(OMBREL_GTK_SANITIZER_ENVIRONMENT "G_SLICE=unset:;GDK_DEBUG=set:gl-glx")
