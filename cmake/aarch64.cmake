# AArch64 release build: the same clang-19 and CUDA 12.8 tree, host side cross compiled against
# Debian's AArch64 cross toolchain, linked against the AArch64 libcudart.so.12 of the wheel.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER clang-19)
set(CMAKE_CXX_COMPILER clang++-19)
set(CMAKE_C_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu)
get_filename_component(LAYERNORM_TOOLCHAIN_ROOT "${CMAKE_CURRENT_LIST_DIR}/../.toolchain" ABSOLUTE)
set(LAYERNORM_CUDA_ROOT "${LAYERNORM_TOOLCHAIN_ROOT}/cuda-12.8" CACHE PATH "CUDA 12.8 tree (headers, ptxas, libdevice)")
set(LAYERNORM_CUDART "${LAYERNORM_TOOLCHAIN_ROOT}/cuda-12.8-aarch64/lib64/libcudart.so.12" CACHE FILEPATH "libcudart.so.12 to link against")
# The Python headers that the AArch64 wheel's extension module is compiled against: Debian's arm64
# Python of scripts/setup (its pyconfig.h is in the multiarch folder).
set(LAYERNORM_TARGET_PYTHON_INCLUDE_DIR "${LAYERNORM_TOOLCHAIN_ROOT}/arm64-python/usr/include/python3.11")
set(LAYERNORM_TARGET_PYTHON_MULTIARCH_DIR "${LAYERNORM_TOOLCHAIN_ROOT}/arm64-python/usr/include")
