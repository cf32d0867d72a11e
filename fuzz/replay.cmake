# Fuzz seeds and regressions replay as tests through fuzz/replay_main.cpp, built with the normal
# compiler: velk_fuzz_replay(<name> [SOURCES ...] DEPS ...) for fuzz/<name>_fuzz.cpp.
function(velk_fuzz_replay name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_replay ${PROJECT_SOURCE_DIR}/fuzz/${name}_fuzz.cpp ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp
                                ${ARG_SOURCES})
  target_link_libraries(${name}_replay PRIVATE ${ARG_DEPS})
  add_test(NAME fuzz_replay.${name}
           COMMAND ${name}_replay ${PROJECT_SOURCE_DIR}/fuzz/seeds/${name} ${PROJECT_SOURCE_DIR}/fuzz/regressions/${name})
endfunction()

velk_fuzz_replay(tunnel_frame DEPS velk_tunnel)
