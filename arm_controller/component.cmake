# The arm controller: one source, built once per arm with its type name and
# the default serial device of the arm's USB serial adapter.

# The two servants, shared by the three builds and the service tests.
add_library(arm_services STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ManipulatorCommonInterface_CommonSVC_impl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ManipulatorCommonInterface_MiddleLevelSVC_impl.cpp)
set_target_properties(arm_services PROPERTIES POSITION_INDEPENDENT_CODE ON)
rtc_component_flags(arm_services)
target_include_directories(arm_services PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(arm_services PUBLIC craneplus jara_arm_idl)

function(arm_controller type device)
  rtc_component(${type} ${ARGN}
    HEADER Limb.h
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/Limb.cpp
    LINK arm_services craneplus jara_arm_idl
    DEFINITIONS ARM_TYPE=${type} "ARM_DEVICE=\"${device}\"")
endfunction()

arm_controller(Limb4 "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_AL03EPWD-if00-port0" PROGRAM MODULE)
arm_controller(Limb3 "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_AL03ENZ3-if00-port0" MODULE)
arm_controller(Limb2 "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_AL03EQ1R-if00-port0" MODULE)

# Each build keeps its own driver object and servant state, even in a process
# that loads more than one arm's module.
foreach(target Limb4Comp Limb4 Limb3 Limb2)
  target_link_options(${target} PRIVATE -Wl,--exclude-libs,libcraneplus.a:libarm_services.a)
endforeach()
