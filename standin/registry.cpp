// The kernels as the CUDA compiler's host code registers them, with the fat binary that holds
// their device code, and the host twins that run them here. A registered kernel is known by its
// host stub; its twin is matched to it by demangled name, and its static shared memory is read from
// the cubin that ptxas made for the emulated device.
#include <fatbinary_section.h>

#include <cxxabi.h>
#include <elf.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal.h"

namespace standin {
namespace {

constexpr int EMULATED_SM = 87;  // the cubin whose resource figures the launch checks use

std::mutex registry_mutex;
std::map<std::string, Twin>& twins() {
  static std::map<std::string, Twin> t;
  return t;
}
std::unordered_map<const void*, Kernel> kernels;                  // host stub -> kernel
std::map<const void*, std::map<std::string, long>> fatbin_shared;  // handle -> mangled -> bytes

// "void ns::(anonymous namespace)::k<128>(int*, float)" -> "k<128>"
std::string kernel_name(const char* mangled) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string s = status == 0 ? demangled : mangled;
  std::free(demangled);
  // The parameter list is the last parenthesised group at template depth 0.
  int depth = 0;
  size_t params = std::string::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '<') ++depth;
    if (s[i] == '>') --depth;
    if (s[i] == '(' && depth == 0) params = i;
  }
  // Only a '(' that closes at the end of the string opens the parameter list.
  if (params != std::string::npos && s.back() == ')') s.resize(params);
  depth = 0;
  size_t start = 0;
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] == '<') ++depth;
    if (s[i] == '>') --depth;
    if (depth == 0 && s[i] == ':' && s[i + 1] == ':') start = i + 2;
    if (depth == 0 && s[i] == ' ') start = i + 1;  // return type
  }
  return s.substr(start);
}

// Static shared memory of every kernel in the emulated device's cubin: the .nv.shared.<name>
// sections that ptxas laid out.
std::map<std::string, long> cubin_shared_sizes(const unsigned char* elf, size_t size) {
  std::map<std::string, long> result;
  if (size < sizeof(Elf64_Ehdr) || std::memcmp(elf, ELFMAG, SELFMAG) != 0) return result;
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(elf);
  const auto* sh = reinterpret_cast<const Elf64_Shdr*>(elf + eh->e_shoff);
  const char* names = reinterpret_cast<const char*>(elf + sh[eh->e_shstrndx].sh_offset);
  const std::string prefix = ".nv.shared.";
  for (int i = 0; i < eh->e_shnum; ++i) {
    const std::string name = names + sh[i].sh_name;
    if (name.compare(0, prefix.size(), prefix) == 0) result[name.substr(prefix.size())] = static_cast<long>(sh[i].sh_size);
  }
  return result;
}

// Walks the fat binary: a header, then entries each with its own header and payload.
std::map<std::string, long> fatbin_shared_sizes(const void* wrapper) {
  const auto* w = static_cast<const __fatBinC_Wrapper_t*>(wrapper);
  const auto* base = reinterpret_cast<const unsigned char*>(w->data);
  uint32_t magic;
  uint16_t header_size;
  uint64_t fat_size;
  std::memcpy(&magic, base, 4);
  std::memcpy(&header_size, base + 6, 2);
  std::memcpy(&fat_size, base + 8, 8);
  std::map<std::string, long> result;
  if (magic != 0xBA55ED50u) return result;
  const unsigned char* entry = base + header_size;
  const unsigned char* end = entry + fat_size;
  while (entry + 64 <= end) {
    uint16_t kind;
    uint32_t entry_header, payload;
    uint32_t sm;
    std::memcpy(&kind, entry, 2);
    std::memcpy(&entry_header, entry + 4, 4);
    std::memcpy(&payload, entry + 8, 4);
    std::memcpy(&sm, entry + 28, 4);
    if (kind == 2 && sm == EMULATED_SM) result = cubin_shared_sizes(entry + entry_header, payload);
    entry += entry_header + payload;
  }
  return result;
}

}  // namespace

const Kernel* find_kernel(const void* host_stub) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  auto it = kernels.find(host_stub);
  return it == kernels.end() ? nullptr : &it->second;
}

void register_twin(const char* name, TwinEntry entry, std::vector<size_t> arg_sizes) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  std::string n = name;
  const size_t colons = n.rfind("::", n.find('<'));
  if (colons != std::string::npos) n = n.substr(colons + 2);
  twins()[n] = Twin{entry, std::move(arg_sizes)};
  for (auto& k : kernels) {
    if (k.second.name == n) k.second.twin = &twins()[n];
  }
}

long static_shared_bytes(const void* host_stub) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  auto it = kernels.find(host_stub);
  return it == kernels.end() ? -1 : it->second.static_shared;
}

}  // namespace standin

using namespace standin;

// ---- registration, made by the CUDA compiler's generated host code ---------------------------

STANDIN_API void** __cudaRegisterFatBinary(void* fat_cubin) {
  auto sizes = fatbin_shared_sizes(fat_cubin);
  std::lock_guard<std::mutex> lock(registry_mutex);
  fatbin_shared[fat_cubin] = std::move(sizes);
  return static_cast<void**>(fat_cubin);
}

STANDIN_API void __cudaRegisterFatBinaryEnd(void**) {}

STANDIN_API void __cudaUnregisterFatBinary(void** handle) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  fatbin_shared.erase(handle);
}

STANDIN_API void __cudaRegisterFunction(void** handle, const char* host_fun, char*, const char* device_name, int,
                                        uint3*, uint3*, dim3*, dim3*, int*) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  Kernel k;
  k.name = kernel_name(device_name);
  const auto& shared = fatbin_shared[handle];
  auto it = shared.find(device_name);
  k.static_shared = it == shared.end() ? 0 : it->second;
  auto twin = twins().find(k.name);
  k.twin = twin == twins().end() ? nullptr : &twin->second;
  kernels[host_fun] = std::move(k);
}
