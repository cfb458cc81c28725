# llama.cpp for the coach: a static CPU build made by scripts/llama.sh into a per-machine cache
# outside the clone. scripts/build.sh passes its prefix as TARNWELL_LLAMA_DIR; a plain
# `cmake -S . -B build` runs the script itself (instant once the cache is there).
set(TARNWELL_LLAMA_DIR "$ENV{TARNWELL_LLAMA_DIR}" CACHE PATH
    "Install prefix of the llama.cpp build from scripts/llama.sh (empty: run the script)")

set(_tarnwell_llama_prefix "${TARNWELL_LLAMA_DIR}")
if(NOT _tarnwell_llama_prefix OR NOT EXISTS "${_tarnwell_llama_prefix}/lib/cmake/llama/llama-config.cmake")
  message(STATUS "llama.cpp: running scripts/llama.sh")
  execute_process(
    COMMAND bash "${CMAKE_SOURCE_DIR}/scripts/llama.sh"
    OUTPUT_VARIABLE _tarnwell_llama_prefix
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _tarnwell_llama_rc)
  if(NOT _tarnwell_llama_rc EQUAL 0)
    message(FATAL_ERROR "scripts/llama.sh failed (${_tarnwell_llama_rc})")
  endif()
endif()
file(GLOB _tarnwell_llama_patches CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/scripts/llama-patches/*.patch")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/scripts/llama.sh" ${_tarnwell_llama_patches})

# The package files cache the library paths they find; forget them when the prefix moved (other
# flags, another cache folder), or the build would keep linking the old libraries.
if(NOT "${_tarnwell_llama_prefix}" STREQUAL "${TARNWELL_LLAMA_PREFIX_USED}")
  foreach(_v llama_DIR ggml_DIR llama_LIBRARY GGML_LIBRARY GGML_BASE_LIBRARY GGML_CPU_LIBRARY)
    unset(${_v} CACHE)
  endforeach()
endif()
set(TARNWELL_LLAMA_PREFIX_USED "${_tarnwell_llama_prefix}" CACHE INTERNAL "")
find_package(llama CONFIG REQUIRED PATHS "${_tarnwell_llama_prefix}" NO_DEFAULT_PATH)
message(STATUS "llama.cpp: ${_tarnwell_llama_prefix} (llama ${LLAMA_VERSION}, commit ${LLAMA_BUILD_COMMIT})")

# The vocabulary the generated test models use; scripts/llama.sh keeps it beside the prefix.
get_filename_component(_tarnwell_llama_root "${_tarnwell_llama_prefix}" DIRECTORY)
set(TARNWELL_LLAMA_VOCAB "${_tarnwell_llama_root}/share/ggml-vocab-phi-3.gguf")
if(NOT EXISTS "${TARNWELL_LLAMA_VOCAB}")
  message(WARNING "llama.cpp vocabulary not found at ${TARNWELL_LLAMA_VOCAB}: test models cannot be made")
endif()

# What the GPU report states as compiled-in back ends.
foreach(_b CUDA HIP METAL)
  if(GGML_${_b})
    set(TARNWELL_GGML_${_b} 1)
  else()
    set(TARNWELL_GGML_${_b} 0)
  endif()
endforeach()
