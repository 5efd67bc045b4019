# TEMPORARY until the per-folder lists land.
include(${CMAKE_SOURCE_DIR}/cmake/Duktape.cmake)
jorv_duktape_library(jorv_duktape)
jorv_library(jorv_pacrt
  SOURCES core/net/pac_runtime.cpp core/net/pac_prelude.cpp core/net/pac_lookup.cpp core/net/pac_fetch.cpp
  DEPS jorv_http jorv_rt jorv_duktape jorv_url jorv_log jorv_text_encoding)
target_compile_options(jorv_pacrt PRIVATE -Wno-mismatched-new-delete)
jorv_test(pac_runtime_test SOURCES tests/core/net/pac_runtime_test.cpp DEPS jorv_pacrt LABELS unit)
