# Duktape for proxy auto-config scripts, built from the amalgamation Debian ships in duktape-dev.
# The three files are copied into the build tree (compiling the shipped file in place would silently
# use the unpatched configuration), the configuration gets our settings at its override marker, and the
# engine is compiled as C++ so that its errors unwind through our host functions. The system's
# libduktape is never linked.
set(JORV_DUKTAPE_SOURCE_DIR /usr/share/duktape CACHE PATH "Folder of the Duktape amalgamation")

function(jorv_duktape_library name)
  set(src ${JORV_DUKTAPE_SOURCE_DIR})
  set(out ${CMAKE_BINARY_DIR}/duktape)
  foreach(f duktape.c duktape.h duk_config.h)
    if(NOT EXISTS ${src}/${f})
      message(FATAL_ERROR "${src}/${f} is missing: install duktape-dev (scripts/install-deps)")
    endif()
  endforeach()
  # The engine looks at the clock once per so many instructions; its default (256 Ki) lets a loop of
  # heavy built-in calls run for seconds past a deadline.
  file(READ ${src}/duktape.c engine)
  set(interval "#define DUK_HTHREAD_INTCTR_DEFAULT (256L * 1024L)")
  string(FIND "${engine}" "${interval}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${src}/duktape.c: interrupt interval not found")
  endif()
  string(REPLACE "${interval}" "#define DUK_HTHREAD_INTCTR_DEFAULT (4L * 1024L)" engine "${engine}")
  file(WRITE ${out}/duktape.c.new "${engine}")
  file(COPY_FILE ${out}/duktape.c.new ${out}/duktape.c ONLY_IF_DIFFERENT)
  configure_file(${src}/duktape.h ${out}/duktape.h COPYONLY)

  file(READ ${src}/duk_config.h config)
  set(marker "/* __OVERRIDE_DEFINES__ */")
  string(FIND "${config}" "${marker}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${src}/duk_config.h has no override marker")
  endif()
  # The time-out check reads the deadline of the worker that owns the heap (its user data).
  string(CONCAT overrides "${marker}\n"
    "#define DUK_USE_INTERRUPT_COUNTER\n"
    "int jorv_duk_exec_timeout_check(void *udata);\n"
    "#define DUK_USE_EXEC_TIMEOUT_CHECK(udata) jorv_duk_exec_timeout_check((udata))\n"
    "#define DUK_USE_CPP_EXCEPTIONS\n")
  string(REPLACE "${marker}" "${overrides}" config "${config}")
  # Written only when it changes, so that a new configure run does not rebuild the engine.
  file(WRITE ${out}/duk_config.h.new "${config}")
  file(COPY_FILE ${out}/duk_config.h.new ${out}/duk_config.h ONLY_IF_DIFFERENT)

  add_library(${name} STATIC ${out}/duktape.c)
  set_source_files_properties(${out}/duktape.c PROPERTIES LANGUAGE CXX)
  # Third-party code: its own warnings are not ours to fix.
  target_compile_options(${name} PRIVATE -w)
  target_include_directories(${name} SYSTEM PUBLIC ${out})
  target_link_libraries(${name} PUBLIC m)
endfunction()
