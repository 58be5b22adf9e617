# The transfer engine, the kept-alive handle and the response files; the device stand-ins.
cloudprint_add_test(test_transfer SOURCES test_transfer.cpp test_response_files.cpp test_response_file_reuse.cpp)
cloudprint_add_test(test_keepalive SOURCES test_keepalive.cpp SERVICE_PORT)
cloudprint_add_test(test_idle_close SOURCES test_idle_close.cpp SERVICE_PORT TIMEOUT 120)
cloudprint_add_test(test_keepalive_timeout SOURCES test_keepalive_timeout.cpp SERVICE_PORT LABELS slow TIMEOUT 180)
cloudprint_add_test(test_platform SOURCES test_platform.cpp)
# The core library's error triple as every caller reads it; it shares the printer configuration.
cloudprint_add_test(test_core_error_order SOURCES test_core_error_order.cpp SERVICE_PORT)
# Servers that end connections under the kept-alive handle: closes under a request, HTTP/2 going away.
cloudprint_add_test(test_close_under_request SOURCES test_close_under_request.cpp SERVICE_PORT)
cloudprint_add_test(test_goaway SOURCES test_goaway.cpp SERVICE_PORT TIMEOUT 120)
