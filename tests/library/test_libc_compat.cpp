// What a C++ program gets from the C library through its runtime: exceptions unwound through
// frames of another object (the unwinder looks each one up by address), random numbers for
// std::random_device, and atomic reference counts once threads run. On a C library older than the
// compiler's, these reach the stand-ins of util/libc_compat.c; elsewhere the C library's own
// functions, which the same expectations hold for.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if CPTEST_LIBC_COMPAT
// libstdc++ reads it; the stand-in is linked into this program like into every C++ target.
extern "C" char __libc_single_threaded;
#endif

namespace {

struct Unordered : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// qsort is the C library's code: an exception from its comparator unwinds through the C
// library's frames before it reaches ours, so the unwinder must find both objects' tables.
int CompareOrThrow(const void* a, const void* b) {
  const int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
  if (x == 13 || y == 13) throw Unordered("13 has no place");
  return (x > y) - (x < y);
}

TEST(LibcCompat, exception_unwinds_through_the_c_library_to_the_caller) {
  struct Case {
    std::vector<int> values;
    bool throws;
  };
  const std::vector<Case> cases = {{{3, 1, 2}, false}, {{3, 13}, true}, {{13, 1, 2, 5, 4}, true}};
  for (const Case& c : cases) {
    std::vector<int> values = c.values;
    std::string caught;
    try {
      std::qsort(values.data(), values.size(), sizeof(int), CompareOrThrow);
    } catch (const Unordered& e) {
      caught = e.what();
    }
    EXPECT_EQ(c.throws ? "13 has no place" : "", caught) << values.size() << " values";
    if (!c.throws) {
      EXPECT_EQ((std::vector<int>{1, 2, 3}), values);
    }
  }
}

// Many frames of this program between the throw and the catch: each is looked up by its
// address, and the exception arrives as it was thrown.
[[noreturn]] void ThrowFromHere(int depth) {
  if (depth == 0) throw std::out_of_range("depth reached");
  ThrowFromHere(depth - 1);
}

TEST(LibcCompat, exception_from_deep_frames_keeps_its_type_and_text) {
  for (int depth : {0, 1, 20}) {
    try {
      ThrowFromHere(depth);
      ADD_FAILURE() << "nothing thrown at depth " << depth;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ("depth reached", e.what());
    } catch (...) {
      ADD_FAILURE() << "another type arrived at depth " << depth;
    }
  }
}

TEST(LibcCompat, random_device_from_arc4random_gives_varied_numbers) {
  std::random_device device("arc4random");
  std::set<unsigned> seen;
  for (int i = 0; i < 64; ++i) seen.insert(device());
  // 64 draws of 32 bits: two alike are already unlikely (about 1 in 2 million).
  EXPECT_GE(seen.size(), 63u);
}

TEST(LibcCompat, reference_counts_stay_exact_across_threads) {
  auto shared = std::make_shared<int>(7);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([shared] {
      for (int i = 0; i < 20000; ++i) {
        std::shared_ptr<int> copy = shared;
        (void)copy;
      }
    });
  }
#if CPTEST_LIBC_COMPAT
  // Told "one thread", libstdc++ would count without atomics.
  EXPECT_EQ(0, __libc_single_threaded);
#endif
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(1, shared.use_count());
}

}  // namespace
