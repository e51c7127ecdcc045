# The recording fake platform, shared by the core's unit tests and the command-line tests.
include_guard(GLOBAL)
add_library(melvar_fake_platform STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_platform.cpp)
target_include_directories(melvar_fake_platform PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(melvar_fake_platform PUBLIC Threads::Threads)
