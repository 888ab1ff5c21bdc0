# Sets OUT to why HOST, the host of the server-list endpoint, cannot be the service's, or to the
# empty text. Names are judged as DNS reads them: without case and without a trailing dot.
#
# A name kept for examples and tests (example.com and the like, .example, .test, .invalid,
# .localhost) is no service's. An endpoint given as an address must be a public one: a loopback,
# link-local or private address (or one kept for documentation, shared or multicast use) is this
# machine's or a local network's, never the service's. A host whose last label begins with a
# digit is an address to libcurl, which also reads forms such as 127.1 or 2130706433; only the
# four decimal numbers are judged, and any other form is refused. Names are not resolved here.
function(quillmar_endpoint_stand_in host out)
  string(TOLOWER "${host}" host)
  string(REGEX REPLACE "\\.$" "" host "${host}")
  set(why "")
  if(host MATCHES "^([a-z0-9-]+\\.)*(example(\\.(com|net|org))?|test|invalid|localhost)$")
    set(why "a name kept for examples and tests")
  elseif(host MATCHES "(^|\\.)[0-9][^.]*$")
    set(number "(0|[1-9][0-9]?[0-9]?)")
    if(host MATCHES "^${number}\\.${number}\\.${number}\\.${number}$" AND CMAKE_MATCH_1 LESS 256
       AND CMAKE_MATCH_2 LESS 256 AND CMAKE_MATCH_3 LESS 256 AND CMAKE_MATCH_4 LESS 256)
      set(a ${CMAKE_MATCH_1})
      set(b ${CMAKE_MATCH_2})
      set(c ${CMAKE_MATCH_3})
      if(a EQUAL 127)
        set(why "a loopback address")
      elseif(a EQUAL 169 AND b EQUAL 254)
        set(why "a link-local address")
      elseif(a EQUAL 10 OR (a EQUAL 172 AND b GREATER_EQUAL 16 AND b LESS_EQUAL 31) OR (a EQUAL 192 AND b EQUAL 168))
        set(why "a private address")
      elseif(a EQUAL 0 OR (a EQUAL 100 AND b GREATER_EQUAL 64 AND b LESS_EQUAL 127) OR (a EQUAL 192 AND b EQUAL 0)
             OR (a EQUAL 198 AND (b EQUAL 18 OR b EQUAL 19)) OR (a EQUAL 198 AND b EQUAL 51 AND c EQUAL 100)
             OR (a EQUAL 203 AND b EQUAL 0 AND c EQUAL 113) OR a GREATER_EQUAL 224)
        set(why "an address of no public host")
      endif()
    else()
      set(why "an address not written as four decimal numbers")
    endif()
  endif()
  set(${out} "${why}" PARENT_SCOPE)
endfunction()
