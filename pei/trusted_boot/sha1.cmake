# Sha1Lib: SHA-1 for the trusted-boot measurement, a freestanding library that TrustedBootPei links.
# Included from pei/trusted_boot/CMakeLists.txt; paths are relative to this file.
set(_sha1_dir ${CMAKE_CURRENT_LIST_DIR})

fw_library(Sha1Lib PHASE PEI SOURCES ${_sha1_dir}/sha1.cpp)

# OpenSSL only as the reference the tests and the benchmark compare against.
if(NOT FW_ARCH)
  if(BUILD_TESTS OR BUILD_BENCHMARKS)
    find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  endif()
  fw_test(sha1_tests PHASE PEI SOURCES ${_sha1_dir}/tests/sha1_test.cpp LIBS Sha1Lib OpenSSL::Crypto)
  fw_benchmark(sha1_bench SOURCES ${_sha1_dir}/bench/sha1_bench.cpp LIBS Sha1Lib OpenSSL::Crypto)
endif()
