// Placeholder main job until the endpoints exist.
#include <iostream>

#include "tolvern/tolvern.h"

int main() {
  tolvern::Collection<std::string> c;
  c.Add("hello", "greeting");
  std::cout << c.Item("GREETING") << '\n';
  return 0;
}
