// The two-window calls run inside the client host of a private network (tests/support/janus):
// main() creates it before any thread exists, and the windows started from there are in it too.
// Listing the tests and machines that cannot run them (the tests then skip) need no network.
#include <gtest/gtest.h>

#include "tests/support/janus/JanusNet.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests) || brevora::test::janusNetUnavailable()) return RUN_ALL_TESTS();
  return brevora::test::runInClientNamespace([] { return RUN_ALL_TESTS(); });
}
