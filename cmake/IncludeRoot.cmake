# ombrel_include_root(<root> <folder>...): makes <root>, a folder of the build tree that holds a
# link to each given source folder (absolute paths), under the folder's own name, and nothing
# else. A library whose include path is such a root finds "core/lines.h" only where core/ is
# among the linked folders: an include that points up a layer does not build.
function(ombrel_include_root root)
  file(MAKE_DIRECTORY ${root})
  foreach(folder ${ARGN})
    get_filename_component(name ${folder} NAME)
    file(CREATE_LINK ${folder} ${root}/${name} SYMBOLIC)
  endforeach()
endfunction()
