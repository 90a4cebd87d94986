# Coder throughput (Google Benchmark) and the whole-process extraction comparison.
if(benchmark_FOUND)
  add_executable(bench_coders ${CMAKE_CURRENT_LIST_DIR}/bench_coders.cpp)
  target_link_libraries(bench_coders PRIVATE vellumo_message benchmark::benchmark)
endif()

# Our side of the whole-process comparison: load each file, extract every part.
add_executable(bench_extract_ours ${CMAKE_CURRENT_LIST_DIR}/extract_ours.cpp)
target_link_libraries(bench_extract_ours PRIVATE vellumo_message)

# The GMime 3 side, built only here and only when the library is installed.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(GMIME3 QUIET IMPORTED_TARGET gmime-3.0)
  if(GMIME3_FOUND)
    add_executable(bench_extract_gmime ${CMAKE_CURRENT_LIST_DIR}/extract_gmime.c)
    target_link_libraries(bench_extract_gmime PRIVATE PkgConfig::GMIME3)
  endif()
endif()
