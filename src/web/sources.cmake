target_sources(brisvane_web PRIVATE
  web/asio_impl.cpp
  web/beast_impl.cpp
  web/url_impl.cpp
  web/http.cpp
  web/json.cpp
  web/router.cpp
  web/extract.cpp
  web/session_cookie.cpp
  web/compress.cpp
  web/cors.cpp
  web/access_log.cpp
  web/multipart.cpp
  web/static_files.cpp
  web/server.cpp
)
