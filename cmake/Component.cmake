# RT component deliverables.
#
# rtc_component(<Type>
#   SOURCES <component sources...>
#   HEADER <header that declares the class and <Type>Init>
#   [PROGRAM] [MODULE]
#   [LINK <libraries...>] [DEFINITIONS <compile definitions...>])
#
# PROGRAM builds <Type>Comp from the shared program frame
# (arm_controller/frame/ComponentMain.cpp); MODULE builds the loadable
# module <Type>.so that exports <Type>Init. Component code is gnu++14 in both
# runtime modes, since the real OpenRTM-aist 1.2 headers need it.

set(COMPONENT_FRAME_DIR ${CMAKE_SOURCE_DIR}/arm_controller/frame)

function(rtc_component_flags target)
  set_target_properties(${target} PROPERTIES CXX_STANDARD 14 CXX_EXTENSIONS ON)
  target_compile_options(${target} PRIVATE ${PROJECT_WARNINGS})
endfunction()

function(rtc_component type)
  cmake_parse_arguments(ARG "PROGRAM;MODULE" "HEADER" "SOURCES;LINK;DEFINITIONS" ${ARGN})
  set(libs rtm timescale ${ARG_LINK})
  # One object library per type, so the program and the module share one compile.
  set(includes ${CMAKE_CURRENT_SOURCE_DIR} ${COMPONENT_FRAME_DIR})
  add_library(${type}_objects OBJECT ${ARG_SOURCES})
  rtc_component_flags(${type}_objects)
  target_link_libraries(${type}_objects PUBLIC ${libs})
  target_include_directories(${type}_objects PUBLIC ${includes})
  target_compile_definitions(${type}_objects PUBLIC ${ARG_DEFINITIONS})
  if(ARG_MODULE)
    add_library(${type} MODULE $<TARGET_OBJECTS:${type}_objects>)
    set_target_properties(${type} PROPERTIES PREFIX "")
    target_link_libraries(${type} PRIVATE ${libs})
  endif()
  if(ARG_PROGRAM)
    add_executable(${type}Comp ${COMPONENT_FRAME_DIR}/ComponentMain.cpp $<TARGET_OBJECTS:${type}_objects>)
    rtc_component_flags(${type}Comp)
    target_link_libraries(${type}Comp PRIVATE ${libs})
    target_include_directories(${type}Comp PRIVATE ${includes})
    target_compile_definitions(${type}Comp PRIVATE ${ARG_DEFINITIONS})
    target_compile_definitions(${type}Comp PRIVATE
      COMPONENT_HEADER="${ARG_HEADER}" COMPONENT_TYPE=${type})
    # The registration function must stay visible to a manager that looks it up.
    set_target_properties(${type}Comp PROPERTIES ENABLE_EXPORTS ON)
  endif()
endfunction()
