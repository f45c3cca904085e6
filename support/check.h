// Minimal checking for the test programs: each failed check prints its case; main returns the
// summary, "N passed, N failed".
#ifndef LAYERNORM_TESTS_CHECK_H
#define LAYERNORM_TESTS_CHECK_H

#include <cstdio>

namespace check {

inline int& passed() { static int n = 0; return n; }
inline int& failed() { static int n = 0; return n; }

inline bool that(bool ok, const char* file, int line, const char* what) {
  if (ok) {
    ++passed();
  } else {
    ++failed();
    std::printf("FAILED %s:%d: %s\n", file, line, what);
  }
  return ok;
}

inline int summary() {
  std::printf("%d passed, %d failed\n", passed(), failed());
  return failed() == 0 ? 0 : 1;
}

}  // namespace check

// CHECK(condition, printf-style description of the case)
#define CHECK(cond, ...)                                                   \
  do {                                                                     \
    if (!check::that(static_cast<bool>(cond), __FILE__, __LINE__, #cond)) { \
      std::printf("    case: ");                                          \
      std::printf(__VA_ARGS__);                                            \
      std::printf("\n");                                                   \
    }                                                                      \
  } while (0)

#endif
