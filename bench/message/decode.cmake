# Reading throughput of whole messages (Google Benchmark).
if(benchmark_FOUND)
  add_executable(bench_decode ${CMAKE_CURRENT_LIST_DIR}/bench_decode.cpp)
  target_link_libraries(bench_decode PRIVATE vellumo_message benchmark::benchmark)
endif()
