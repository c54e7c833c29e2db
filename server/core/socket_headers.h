// The system headers for BSD-style sockets and address conversion
// (getaddrinfo, inet_pton, sockaddr_in...), which Windows keeps elsewhere.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
// After winsock2.h, which it relies on.
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif
