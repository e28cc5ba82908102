#include "cmd/execute.h"

#include <string>
#include <vector>

#include "cmd/command.h"
#include "cmd/root.h"

namespace depotsync::cmd {

int Execute(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return ExecuteTree(RootCmd(), args);
}

}  // namespace depotsync::cmd
