// Writes numbered values to a store without end and prints each number once its writes have
// returned, so a test that kills it knows what was committed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/linux/SqliteKeyValueStore.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: brevora_store_writer PATH FIRST\n");
    return 2;
  }
  std::string error;
  auto store = platform::linux_sqlite::SqliteKeyValueStore::open(argv[1], error);
  if (!store) {
    std::fprintf(stderr, "brevora_store_writer: %s\n", error.c_str());
    return 3;
  }
  for (long i = std::atol(argv[2]);; ++i) {
    std::string n = std::to_string(i);
    store->setString("crash." + n, "value-" + n);
    store->setBool("crash.flag." + n, i % 2 == 1);
    store->setString("crash.last", n);
    // Unbuffered: the line leaves the process only after the writes above returned.
    std::string line = n + "\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return 4;
    }
  }
}
