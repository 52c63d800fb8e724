# The servo-bus driver with the arm's geometry; linked into every arm
# controller build and into the driver's tests.
add_library(craneplus STATIC
  ${CMAKE_CURRENT_LIST_DIR}/Craneplus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CraneplusGeometry.cpp)
set_target_properties(craneplus PROPERTIES POSITION_INDEPENDENT_CODE ON)
rtc_component_flags(craneplus)
target_include_directories(craneplus PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(craneplus PUBLIC Threads::Threads)
