target_sources(brisvane_web PRIVATE
  web/asio_impl.cpp
  web/beast_impl.cpp
  web/url_impl.cpp
  web/http.cpp
  web/json.cpp
  web/utf8.cpp
  web/router.cpp
  web/extract.cpp
  web/session_cookie.cpp
  web/compress.cpp
  web/cors.cpp
  web/access_log.cpp
  web/multipart.cpp
  web/static_files.cpp
  web/server.cpp
  web/connection.cpp
)
# GCC 12 with optimisation reports a false mismatched new/delete inside Asio's coroutine frame
# allocator for the connection and accept coroutines.
set_source_files_properties(web/server.cpp web/connection.cpp PROPERTIES
  COMPILE_OPTIONS $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
