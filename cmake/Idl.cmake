# omniidl code generation.
#
# idl_library(<target> IDL <files...> [ANY] [INCLUDE_DIRS <dirs...>] [LINK <targets...>])
# generates <stem>.hh, <stem>SK.cc (and <stem>DynSK.cc with ANY: TypeCode and
# Any support) for each file into ${IDL_GENERATED_DIR}, and builds them as a
# shared library, so that modules loaded into one manager share one copy of
# each TypeCode and proxy factory.

set(IDL_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${IDL_GENERATED_DIR})

function(idl_library target)
  cmake_parse_arguments(ARG "ANY" "" "IDL;INCLUDE_DIRS;LINK" ${ARGN})
  set(sources)
  set(include_flags)
  foreach(dir ${ARG_INCLUDE_DIRS})
    list(APPEND include_flags -I${dir})
  endforeach()
  set(flags -bcxx -Wbh=.hh -Wbs=SK.cc -Wbd=DynSK.cc -Wbkeep_inc_path)
  if(ARG_ANY)
    list(APPEND flags -Wba)
  endif()
  foreach(idl ${ARG_IDL})
    get_filename_component(abs ${idl} ABSOLUTE)
    get_filename_component(stem ${idl} NAME_WE)
    get_filename_component(dir ${abs} DIRECTORY)
    set(outputs ${IDL_GENERATED_DIR}/${stem}.hh ${IDL_GENERATED_DIR}/${stem}SK.cc)
    if(ARG_ANY)
      list(APPEND outputs ${IDL_GENERATED_DIR}/${stem}DynSK.cc)
    endif()
    add_custom_command(
      OUTPUT ${outputs}
      COMMAND ${OMNIIDL} ${flags} -I${dir} ${include_flags} -C ${IDL_GENERATED_DIR} ${abs}
      DEPENDS ${abs}
      COMMENT "omniidl ${stem}.idl"
      VERBATIM)
    list(APPEND sources ${outputs})
  endforeach()
  add_library(${target} SHARED ${sources})
  target_include_directories(${target} SYSTEM PUBLIC ${IDL_GENERATED_DIR})
  target_link_libraries(${target} PUBLIC PkgConfig::OMNIORB ${ARG_LINK})
  # Generated code is omniORB's, not ours: keep its warnings out of the build log.
  target_compile_options(${target} PRIVATE -w)
endfunction()
