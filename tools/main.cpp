// tolvern: pokes a Tolvern server endpoint from a shell. See `tolvern --help`.
#include <string>
#include <vector>

#include "tool.h"

int main(int argc, char** argv) {
  return tolvern::tool::Main(std::vector<std::string>(argv + 1, argv + argc));
}
