#pragma once

// Sockets that the programs this one starts do not inherit.

namespace velmora::platform {

#ifndef _WIN32
/// Opens a socket as `::socket(family, type, protocol)` would, close-on-exec, so that no program
/// started later holds its connection. Returns the descriptor, or -1 with errno set. (Windows needs
/// none: the processes this program starts inherit only the handles named to them.)
int open_socket_not_inherited(int family, int type, int protocol);
#endif

}  // namespace velmora::platform
