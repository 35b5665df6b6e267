# The hubs' faults measured with the default options (bench/cluster_faults.cpp): a program of its
# own, which waits through real partitions. Included from bench/CMakeLists.txt where the cluster
# library and the tests' support library are built.
if(TARGET tolvern_cluster AND TARGET tolvern_test_support)
  add_executable(tolvern_cluster_faults ${CMAKE_CURRENT_LIST_DIR}/cluster_faults.cpp)
  if(TARGET tolvern_cluster_static)
    target_link_libraries(tolvern_cluster_faults PRIVATE tolvern_cluster_static)
  else()
    target_link_libraries(tolvern_cluster_faults PRIVATE tolvern_cluster)
  endif()
  target_link_libraries(tolvern_cluster_faults PRIVATE tolvern_cluster_internals
    tolvern_test_support tolvern_warnings)
endif()
