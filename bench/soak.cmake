# The soak program: every kind of traffic between a server endpoint and its clients for a given
# time, with counts that must balance (bench/soak.cpp). Included from bench/CMakeLists.txt.
add_executable(tolvern_soak ${CMAKE_CURRENT_LIST_DIR}/soak.cpp)
target_link_libraries(tolvern_soak PRIVATE tolvern::tolvern tolvern_warnings)
if(TOLVERN_BUILD_TESTS)
  # A short run in the test suite whenever the benchmarks are built along with the tests.
  add_test(NAME Soak.ShortRunBalances COMMAND tolvern_soak --seconds 5 --clients 4)
  add_test(NAME Soak.ShortRunWithSmallBoundsBalances
    COMMAND tolvern_soak --seconds 5 --clients 4 --small-bounds)
endif()
