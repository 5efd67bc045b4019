# The download manager: the engine object, its runs, queues, events and settings operations.
jorv_library(jorv_adds SOURCES core/adds/adds.cpp DEPS jorv_url jorv_text_encoding jorv_model)
jorv_library(jorv_manager
  SOURCES core/manager/clock.cpp core/manager/events.cpp core/manager/remote_status.cpp
          core/manager/queue_rules.cpp core/manager/neighbours.cpp core/manager/manager.cpp
          core/manager/runs.cpp core/manager/record_ops.cpp core/manager/queue_ops.cpp
          core/manager/when_done.cpp core/manager/restart.cpp core/manager/config_ops.cpp
          core/manager/orphan_ops.cpp core/manager/hooks.cpp
  DEPS jorv_engine jorv_http jorv_store jorv_settings jorv_files jorv_adds jorv_json jorv_log
       nlohmann_json::nlohmann_json)
target_compile_options(jorv_manager PRIVATE -Wno-mismatched-new-delete)

jorv_test(manager_test SOURCES tests/core/manager/manager_test.cpp
  DEPS jorv_manager jorv_testservers SQLite::SQLite3)
jorv_test(manager_runs_test SOURCES tests/core/manager/runs_test.cpp
  DEPS jorv_manager jorv_testservers OpenSSL::Crypto LABELS integration TIMEOUT 600)
if(TARGET manager_runs_test)
  target_compile_options(manager_runs_test PRIVATE -Wno-mismatched-new-delete)
endif()
