#pragma once
// This build's source and build folders, for tests that start its programs or read its fixtures.

namespace jorv::test {
const char* source_dir();
const char* binary_dir();
}  // namespace jorv::test

#define JORV_SOURCE_DIR (::jorv::test::source_dir())
#define JORV_BINARY_DIR (::jorv::test::binary_dir())
