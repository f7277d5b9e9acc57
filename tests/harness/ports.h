// TCP ports on the loopback address for the servers a test starts.
#pragma once

// A port of 127.0.0.1 that nothing listened on a moment ago (the system's pick).
int free_port();

// Whether something accepts a connection on 127.0.0.1:`port` now.
bool port_open(int port);
