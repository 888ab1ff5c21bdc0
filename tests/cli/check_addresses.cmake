# The endpoint hosts that cpack refuses as no public host's (cmake/EndpointAddress.cmake), and
# those it lets through, with the reason it gives.
# Usage: cmake -DSOURCE_DIR=... -P check_addresses.cmake
include(${SOURCE_DIR}/cmake/EndpointAddress.cmake)
set(cases
    "127.0.0.1=a loopback address" "127.255.0.9=a loopback address" "169.254.10.1=a link-local address"
    "10.0.0.1=a private address" "172.16.0.1=a private address" "172.31.255.255=a private address"
    "192.168.0.1=a private address" "0.0.0.0=an address of no public host" "100.64.0.1=an address of no public host"
    "192.0.2.1=an address of no public host" "198.51.100.4=an address of no public host"
    "203.0.113.7=an address of no public host" "224.0.0.1=an address of no public host"
    "255.255.255.255=an address of no public host" "2130706433=an address not written as four decimal numbers"
    "127.1=an address not written as four decimal numbers" "0x7f.0.0.1=an address not written as four decimal numbers"
    "010.0.0.1=an address not written as four decimal numbers" "256.1.1.1=an address not written as four decimal numbers"
    "api.1=an address not written as four decimal numbers" "8.8.8.8=" "172.15.0.1=" "172.32.0.1=" "100.128.0.1="
    "192.169.0.1=" "11.0.0.1=" "api.quillmar.net=" "a1.quillmar.net=" "1a.quillmar.net=")
foreach(case IN LISTS cases)
  string(REGEX MATCH "^([^=]*)=(.*)$" _ "${case}")
  set(host "${CMAKE_MATCH_1}")
  set(expected "${CMAKE_MATCH_2}")
  quillmar_address_stand_in("${host}" said)
  if(NOT said STREQUAL expected)
    message(FATAL_ERROR "${host}: \"${said}\", not \"${expected}\"")
  endif()
endforeach()
