# holbrix_flat_unload(target): a DLL that gives back at unload what the static
# posix-model run-time keeps for the life of a process (src/com/runtime_unload.cpp):
# its own once and the run-time's static locks tracked, and an entry point
# that frees them after the run-time's own teardown.
function(holbrix_flat_unload target)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/com/runtime_unload.cpp)
  target_link_options(${target} PRIVATE
    -Wl,--wrap=pthread_once,--wrap=pthread_mutex_lock,--wrap=pthread_mutex_trylock
    -Wl,--wrap=pthread_cond_wait,--wrap=pthread_cond_timedwait)
  if(HOLBRIX_ARCH STREQUAL "x86")
    target_link_options(${target} PRIVATE -Wl,-e,_HolbrixDllEntry@12)
  else()
    target_link_options(${target} PRIVATE -Wl,-e,HolbrixDllEntry)
  endif()
endfunction()
