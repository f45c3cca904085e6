# x86-64 build: clang-19 compiles the CUDA source over the pinned CUDA 12.8 tree of scripts/setup.
set(CMAKE_C_COMPILER clang-19)
set(CMAKE_CXX_COMPILER clang++-19)
get_filename_component(LAYERNORM_TOOLCHAIN_ROOT "${CMAKE_CURRENT_LIST_DIR}/../.toolchain" ABSOLUTE)
set(LAYERNORM_CUDA_ROOT "${LAYERNORM_TOOLCHAIN_ROOT}/cuda-12.8" CACHE PATH "CUDA 12.8 tree (headers, ptxas, libdevice)")
set(LAYERNORM_CUDART "${LAYERNORM_CUDA_ROOT}/lib64/libcudart.so.12" CACHE FILEPATH "libcudart.so.12 to link against")
