target_sources(brisvane_web PRIVATE
  web/asio_impl.cpp
  web/beast_impl.cpp
  web/url_impl.cpp
)
