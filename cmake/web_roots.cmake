# The web roots the HTTPS client trusts, compiled in from Debian's ca-certificates bundle at build
# time: the running program never reads a trust store from the disk or the environment.
set(TARNWICK_WEB_ROOTS_BUNDLE /etc/ssl/certs/ca-certificates.crt CACHE FILEPATH "PEM bundle of web roots to compile in")
set(TARNWICK_WEB_ROOTS_SOURCE ${CMAKE_BINARY_DIR}/generated/web_roots.cpp)
add_custom_command(
  OUTPUT ${TARNWICK_WEB_ROOTS_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DBUNDLE=${TARNWICK_WEB_ROOTS_BUNDLE} -DOUTPUT=${TARNWICK_WEB_ROOTS_SOURCE}
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_web_roots.cmake
  DEPENDS ${TARNWICK_WEB_ROOTS_BUNDLE} ${CMAKE_SOURCE_DIR}/cmake/embed_web_roots.cmake
  COMMENT "Compiling in the web roots from ${TARNWICK_WEB_ROOTS_BUNDLE}"
  VERBATIM)
target_sources(tarnwick_core PRIVATE ${TARNWICK_WEB_ROOTS_SOURCE})
