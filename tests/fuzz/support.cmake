# What the fuzz targets, the seed generator and the hardening tests share: the
# in-process engine runner, the package walk and the seed installation.
include_guard(GLOBAL)
set(PARVANE_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(parvane_hardening STATIC
  ${PARVANE_FUZZ_DIR}/engine_runner.cpp
  ${PARVANE_FUZZ_DIR}/package_walk.cpp
  ${PARVANE_FUZZ_DIR}/seed_tree.cpp)
target_include_directories(parvane_hardening PUBLIC ${PARVANE_FUZZ_DIR})
target_link_libraries(parvane_hardening PUBLIC parvane_engine parvane_test_support)
