// Makes the test run's CA and server certificates before the tests start.
#include <cstdio>

#include "support/test_pki.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  if (!cptest::MakePki(argv[1])) {
    std::fprintf(stderr, "cannot make the test certificates in %s\n", argv[1]);
    return 1;
  }
  return 0;
}
