# The daemon's constants. They reach the code only through the settings value that main builds
# from the header generated here; nothing else hard-codes them.

if(APPLE)
  set(_base "/Library/Application Support/Quillmar")
  set(_firewall pf)
  set(_ifconfig /sbin/ifconfig)
else()
  set(_base /opt/quillmar)
  set(_firewall nft)
  set(_ifconfig /sbin/ifconfig)
endif()

set(QUILLMAR_BASE "${_base}" CACHE STRING "Support directory: holds the engine and the run directory")
set(QUILLMAR_PORT 47651 CACHE STRING "Loopback TCP port of the control channel")
set(QUILLMAR_CONTROL_GROUP "" CACHE STRING "Group whose members (and root) may drive the helper and read its logs; empty: every local user")
# Placeholders: a daemon built with them reaches no real service and unscrambles no real
# credentials, so configuring with them is allowed (tests, the demo) but warned about.
set(_placeholder_api "https://api.quillmar.example/api/servers")
set(_placeholder_obf_key "5d1f8a3ce2470b96c4715ea8")
set(QUILLMAR_API "${_placeholder_api}" CACHE STRING "Server-list endpoint (https, path /api/servers)")
set(QUILLMAR_OBF_KEY "${_placeholder_obf_key}" CACHE STRING "Credential scrambler key: 24 hex digits, the 12 key bytes")
set(QUILLMAR_FIREWALL "${_firewall}" CACHE STRING "Packet-filter backend: pf or nft")
set(QUILLMAR_PFCTL /sbin/pfctl CACHE FILEPATH "pfctl executable")
set(QUILLMAR_NFT /usr/sbin/nft CACHE FILEPATH "nft executable")
set(QUILLMAR_IFCONFIG "${_ifconfig}" CACHE FILEPATH "ifconfig executable")
set(QUILLMAR_PKILL /usr/bin/pkill CACHE FILEPATH "pkill executable")
set(QUILLMAR_PGREP /usr/bin/pgrep CACHE FILEPATH "pgrep executable")

if(NOT QUILLMAR_BASE MATCHES "^/" OR QUILLMAR_BASE MATCHES "/$" OR QUILLMAR_BASE MATCHES "[\"\\\\\n]")
  message(FATAL_ERROR "QUILLMAR_BASE must be an absolute path without a trailing slash, quotes or backslashes: '${QUILLMAR_BASE}'")
endif()
if(NOT QUILLMAR_PORT MATCHES "^[0-9]+$" OR QUILLMAR_PORT LESS 1 OR QUILLMAR_PORT GREATER 65535)
  message(FATAL_ERROR "QUILLMAR_PORT must be a port number from 1 to 65535: '${QUILLMAR_PORT}'")
endif()
if(NOT QUILLMAR_CONTROL_GROUP STREQUAL "" AND NOT QUILLMAR_CONTROL_GROUP MATCHES "^[a-z_][a-z0-9_-]*$")
  message(FATAL_ERROR "QUILLMAR_CONTROL_GROUP must be empty or a group name (lower-case letters, digits, _ and -): '${QUILLMAR_CONTROL_GROUP}'")
endif()
if(NOT QUILLMAR_API MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?/api/servers$")
  message(FATAL_ERROR "QUILLMAR_API must be an https URL whose path is /api/servers, without a query: '${QUILLMAR_API}'")
endif()
if(NOT QUILLMAR_OBF_KEY MATCHES "^[0-9A-Fa-f]+$")
  message(FATAL_ERROR "QUILLMAR_OBF_KEY must be 24 hex digits: '${QUILLMAR_OBF_KEY}'")
endif()
string(LENGTH "${QUILLMAR_OBF_KEY}" _key_length)
if(NOT _key_length EQUAL 24)
  message(FATAL_ERROR "QUILLMAR_OBF_KEY must be 24 hex digits (12 bytes), got ${_key_length}: '${QUILLMAR_OBF_KEY}'")
endif()
if(NOT QUILLMAR_FIREWALL MATCHES "^(pf|nft)$")
  message(FATAL_ERROR "QUILLMAR_FIREWALL must be pf or nft: '${QUILLMAR_FIREWALL}'")
endif()
foreach(_tool QUILLMAR_PFCTL QUILLMAR_NFT QUILLMAR_IFCONFIG QUILLMAR_PKILL QUILLMAR_PGREP)
  if(NOT ${_tool} MATCHES "^/[^\"\\\\\n]*$")
    message(FATAL_ERROR "${_tool} must be an absolute path: '${${_tool}}'")
  endif()
endforeach()

# Warned about once per build tree, when a setting first takes its placeholder value.
foreach(_setting API OBF_KEY)
  string(TOLOWER "${_setting}" _name)
  if(QUILLMAR_${_setting} STREQUAL _placeholder_${_name} AND NOT _QUILLMAR_WARNED_${_setting})
    message(WARNING "QUILLMAR_${_setting} holds its placeholder value '${_placeholder_${_name}}': the "
                    "helper built from this tree cannot use the real service. Set -DQUILLMAR_${_setting}=... "
                    "for a build that is to be installed.")
  endif()
  if(QUILLMAR_${_setting} STREQUAL _placeholder_${_name})
    set(_QUILLMAR_WARNED_${_setting} ON CACHE INTERNAL "")
  else()
    unset(_QUILLMAR_WARNED_${_setting} CACHE)
  endif()
endforeach()

# Settings that only stand in for the service's own: the placeholders, an endpoint at a name kept
# for examples and tests (the placeholder's is one) or at an address that is no public host's (cmake/EndpointHost.cmake),
# and the keys of the README's examples. No connect of a helper built with one can succeed: the
# package refuses them (cmake/PackagePrefix.cmake) and `quillmarctl doctor` reports them.
set(QUILLMAR_STAND_INS "")
include(${CMAKE_CURRENT_LIST_DIR}/EndpointHost.cmake)
string(REGEX REPLACE "^https://([^/:]+).*$" "\\1" _api_host "${QUILLMAR_API}")
quillmar_endpoint_stand_in("${_api_host}" _why)
if(_why)
  list(APPEND QUILLMAR_STAND_INS "QUILLMAR_API=${QUILLMAR_API} (${_why})")
endif()
string(TOLOWER "${QUILLMAR_OBF_KEY}" _key)
if(_key STREQUAL _placeholder_obf_key OR _key STREQUAL "0123456789abcdef01234567" OR _key MATCHES "^0+$")
  list(APPEND QUILLMAR_STAND_INS "QUILLMAR_OBF_KEY=${QUILLMAR_OBF_KEY}")
endif()
if(QUILLMAR_STAND_INS)
  set(QUILLMAR_PLACEHOLDERS true)
else()
  set(QUILLMAR_PLACEHOLDERS false)
endif()

# The key as a C++ initialiser list: 0x5d, 0x1f, ...
string(REGEX REPLACE "([0-9A-Fa-f][0-9A-Fa-f])" "0x\\1, " QUILLMAR_OBF_KEY_BYTES "${QUILLMAR_OBF_KEY}")

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.hpp.in ${CMAKE_BINARY_DIR}/generated/build_settings.hpp @ONLY)
add_library(quillmar_build_settings INTERFACE)
target_include_directories(quillmar_build_settings INTERFACE ${CMAKE_BINARY_DIR}/generated)
