# The recording fake platform, shared by the core's unit tests and the command-line tests, and
# the helpers every kind of test uses.
include_guard(GLOBAL)
add_library(melvar_fake_platform STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_platform.cpp)
target_include_directories(melvar_fake_platform PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(melvar_fake_platform PUBLIC Threads::Threads)

add_library(melvar_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/files.cpp
            ${CMAKE_CURRENT_LIST_DIR}/process.cpp)
target_include_directories(melvar_test_support PUBLIC ${PROJECT_SOURCE_DIR})
