# The HTTP client's test runs against the stand-in server of tools/httpstub,
# which a fixture starts before and stops after it. The stub picks free ports
# and writes them to a state file in the build folder; the test (natively or
# under Wine) reads that file.
find_program(VARNIX_PYTHON3 python3 REQUIRED)
set(httpstub_script ${PROJECT_SOURCE_DIR}/tools/httpstub/httpstub.py)
set(httpstub_state ${CMAKE_CURRENT_BINARY_DIR}/httpstub/httpstub.state)

# A proxy that refuses everything: loopback requests must never go through it.
varnix_test(core_httpclient_test SOURCES httpclient_test.cpp LIBS varnix_core LABELS integration TIMEOUT 120
            ENV VARNIX_HTTPSTUB_STATE=${httpstub_state} http_proxy=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9
                no_proxy=)

set(httpstub_labels integration)
if(VARNIX_WINDOWS)
  list(APPEND httpstub_labels windows)
endif()
add_test(NAME core_httpclient_stub_start COMMAND ${VARNIX_PYTHON3} ${httpstub_script} start --state ${httpstub_state})
add_test(NAME core_httpclient_stub_stop COMMAND ${VARNIX_PYTHON3} ${httpstub_script} stop --state ${httpstub_state})
set_tests_properties(core_httpclient_stub_start PROPERTIES FIXTURES_SETUP core_httpstub TIMEOUT 30
                     LABELS "${httpstub_labels}")
set_tests_properties(core_httpclient_stub_stop PROPERTIES FIXTURES_CLEANUP core_httpstub TIMEOUT 30
                     LABELS "${httpstub_labels}")
set_tests_properties(core_httpclient_test PROPERTIES FIXTURES_REQUIRED core_httpstub)
