# The endpoint hosts that cpack refuses as no service's (cmake/EndpointHost.cmake), with the
# reason it gives, and those it lets through.
# Usage: cmake -DSOURCE_DIR=... -P check_endpoint_hosts.cmake
include(${SOURCE_DIR}/cmake/EndpointHost.cmake)
set(name "a name kept for examples and tests")
set(odd "an address not written as four decimal numbers")
set(none "an address of no public host")
set(cases
    "api.quillmar.example=${name}" "example.com=${name}" "api.example.net=${name}" "x.example.org=${name}"
    "servers.quillmar.test=${name}" "a.invalid=${name}" "localhost=${name}" "app.localhost=${name}"
    "LOCALHOST=${name}" "localhost.=${name}" "Api.Example.NET.=${name}" "127.0.0.1=a loopback address"
    "127.0.0.1.=a loopback address" "127.255.0.9=a loopback address" "169.254.10.1=a link-local address"
    "10.0.0.1=a private address" "172.16.0.1=a private address" "172.31.255.255=a private address"
    "192.168.0.1=a private address" "0.0.0.0=${none}" "100.64.0.1=${none}" "192.0.2.1=${none}"
    "198.51.100.4=${none}" "203.0.113.7=${none}" "224.0.0.1=${none}" "255.255.255.255=${none}"
    "2130706433=${odd}" "127.1=${odd}" "0x7f.0.0.1=${odd}" "0X7F.0.0.1=${odd}" "010.0.0.1=${odd}"
    "256.1.1.1=${odd}" "api.1=${odd}" "8.8.8.8=" "172.15.0.1=" "172.32.0.1=" "100.128.0.1=" "192.169.0.1="
    "11.0.0.1=" "api.quillmar.net=" "a1.quillmar.net=" "1a.quillmar.net=" "example.quillmar.net="
    "api.testing.net=" "Api.Quillmar.NET.=")
foreach(case IN LISTS cases)
  string(REGEX MATCH "^([^=]*)=(.*)$" _ "${case}")
  set(host "${CMAKE_MATCH_1}")
  set(expected "${CMAKE_MATCH_2}")
  quillmar_endpoint_stand_in("${host}" said)
  if(NOT said STREQUAL expected)
    message(FATAL_ERROR "${host}: \"${said}\", not \"${expected}\"")
  endif()
endforeach()
