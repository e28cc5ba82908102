#include "cmd/execute.h"

namespace depotsync::cmd {
int Execute(int, char**) { return 255; }
}  // namespace depotsync::cmd
