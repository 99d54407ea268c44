# ggml, the tensor library of the local backends, built from the llama.cpp tree that
# scripts/fetch-ggml.sh clones into third_party/llama.cpp (never committed).
#
# Only the CPU backend is built, as static libraries linked into kel_inference. GGML_NATIVE is
# on: the CPU kernels are compiled with -march=native for the machine that builds them. Every
# machine of this project builds its own tree (developers and CI alike), so that is safe here;
# a build meant to run on other CPUs must pass -DGGML_NATIVE=OFF. OpenMP drives ggml's worker
# threads (the same setting llama-bench uses, so the benchmark compares like with like); under
# the sanitizers ggml's own thread pool is used instead, since libgomp is not instrumented.
# Nothing here reaches the network.
set(KEL_LLAMA_CPP_DIR ${CMAKE_SOURCE_DIR}/third_party/llama.cpp CACHE PATH
    "llama.cpp source tree (from scripts/fetch-ggml.sh)")
if(NOT EXISTS ${KEL_LLAMA_CPP_DIR}/ggml/CMakeLists.txt)
  message(FATAL_ERROR "ggml sources missing in ${KEL_LLAMA_CPP_DIR}: run scripts/bootstrap.sh "
                      "(or scripts/fetch-ggml.sh) first")
endif()

set(BUILD_SHARED_LIBS OFF)
set(GGML_STATIC OFF)
set(GGML_BACKEND_DL OFF)
set(GGML_CPU ON)
set(GGML_NATIVE ON CACHE BOOL "ggml: -march=native (see cmake/Ggml.cmake)")
set(GGML_BUILD_TESTS OFF)
set(GGML_BUILD_EXAMPLES OFF)
set(GGML_ALL_WARNINGS OFF)
set(GGML_LLAMAFILE ON) # llamafile's sgemm kernels for prompt products, as llama.cpp's own build has
set(GGML_CCACHE OFF) # the project's own launcher already applies ccache
foreach(backend BLAS CUDA METAL VULKAN SYCL HIP MUSA RPC OPENCL CANN KOMPUTE WEBGPU ZDNN OPENVINO)
  set(GGML_${backend} OFF)
endforeach()
if(KEL_SANITIZE)
  set(GGML_OPENMP OFF)
else()
  set(GGML_OPENMP ON)
endif()

add_subdirectory(${KEL_LLAMA_CPP_DIR}/ggml ${CMAKE_BINARY_DIR}/third_party/ggml EXCLUDE_FROM_ALL)
# The kernels are built -O3 whatever the project's build type, as llama.cpp's release build
# does (the benchmark compares against it); the project's -ffp-contract=off still applies.
foreach(target ggml-base ggml-cpu)
  target_compile_options(${target} PRIVATE -O3)
endforeach()
# ggml's headers are third-party: keep our warning flags off them.
foreach(target ggml ggml-base ggml-cpu)
  get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
  set_target_properties(${target} PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${dirs}")
endforeach()
