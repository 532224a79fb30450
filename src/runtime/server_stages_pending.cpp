// Stages of the server command line whose builders are not in this tree yet.
#include "server_command_line.h"

namespace Runtime {}  // namespace Runtime
