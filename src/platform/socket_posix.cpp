#include <sys/socket.h>

#include "platform/socket.h"

namespace velmora::platform {

int open_socket_not_inherited(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

}  // namespace velmora::platform
