# HTTP/1.1 framing without I/O, the FTP transfer source and FTP through an HTTP proxy.
jorv_library(jorv_http1 SOURCES core/net/http1.cpp)
jorv_library(jorv_ftp
  SOURCES core/net/ftp.cpp core/net/ftp_wire.cpp core/net/ftp_proxy.cpp
  DEPS jorv_http1 jorv_http jorv_settings jorv_url jorv_grabber_match jorv_text_encoding jorv_log jorv_asio
       OpenSSL::Crypto)
target_compile_options(jorv_ftp PRIVATE -Wno-mismatched-new-delete)

if(JORV_TESTS)
  # vsftpd and squid launchers and the fault server's FTP mode.
  jorv_library(jorv_ftpservers
    SOURCES tests/servers/ftp_servers.cpp tests/servers/ftp_fault_server.cpp
    DEPS jorv_testservers jorv_asio)
  target_compile_options(jorv_ftpservers PRIVATE -Wno-mismatched-new-delete)

  jorv_test(ftp_test SOURCES tests/core/ftp_test.cpp DEPS jorv_ftp jorv_ftpservers LABELS integration)
  target_compile_options(ftp_test PRIVATE -Wno-mismatched-new-delete)
  jorv_test(ftp_proxy_test SOURCES tests/core/ftp_proxy_test.cpp DEPS jorv_ftp jorv_ftpservers LABELS integration)
  target_compile_options(ftp_proxy_test PRIVATE -Wno-mismatched-new-delete)
  jorv_test(http1_test SOURCES tests/core/http1_test.cpp DEPS jorv_http1)
endif()
